#pragma once

#include <cstdint>

// Keeps the UDP port of a socket bound on 127.0.0.1 away from every other user of the machine.
// A socket bound to a port on any address may send from it with any local source address
// (IP_PKTINFO), so another user holding the port on 127.0.0.2 could send as 127.0.0.1:P. The
// guard holds the port on 0.0.0.0 too, shared with the guarded socket through SO_REUSEPORT,
// which the kernel grants only among sockets of one user: nobody else can then bind the port
// on any IPv4 address, nor on a dual-stack IPv6 one. Datagrams to 127.0.0.1 still reach the
// guarded socket, whose address is the more exact; the guard never reads its own.
class loopback_port_guard {
public:
    loopback_port_guard() = default;
    // Guards the port of `socket_fd`, a UDP socket bound on 127.0.0.1. Not held when someone
    // holds the port on another address: the caller then takes another port.
    explicit loopback_port_guard(int socket_fd);
    // Another guard of a port this user's sockets already share (SO_REUSEPORT), or nobody
    // holds: not held when anyone else holds it on an address it could send from as
    // 127.0.0.1, or this user without sharing it. The kernel's answer, so it cannot go stale
    // while the guard lives.
    static loopback_port_guard holding(std::uint16_t port);
    // Another guard of a port that a socket of this user holds and shares: not held when
    // nobody holds it (a datagram read after its sender closed), when another user holds it
    // on any address, or when this user's socket does not share it. Two binds, not one
    // answer: a holder that closes between them passes, so what came from the port before
    // the guard was taken proves nothing about who sent it.
    static loopback_port_guard sharing(std::uint16_t port);
    ~loopback_port_guard();
    loopback_port_guard(loopback_port_guard&& other) noexcept;
    loopback_port_guard& operator=(loopback_port_guard&& other) noexcept;
    loopback_port_guard(const loopback_port_guard&) = delete;
    loopback_port_guard& operator=(const loopback_port_guard&) = delete;

    bool held() const { return fd_ >= 0; }
    // Lets the port go; for when the guarded socket closes.
    void release();

private:
    int fd_ = -1;
};

// This process's UDP socket bound on 127.0.0.1:port, for sockets a library binds and keeps to
// itself; -1 when there is none.
int find_loopback_udp_socket(std::uint16_t port);
