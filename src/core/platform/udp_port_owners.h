#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Who holds the UDP sockets of a local port. Any socket bound to a port may send from it
// with any local source address (IP_PKTINFO), so a datagram from 127.0.0.1:P may come from
// whoever holds P on any address: only the owners of every such socket are known senders.
class udp_port_owners_interface {
public:
    virtual ~udp_port_owners_interface() = default;
    // The owning uid of every UDP socket bound to `port` (host order) in this network
    // namespace that can send from an IPv4 address: IPv4 ones and IPv6 ones that are not
    // v6-only (all IPv6 ones where the system does not say); nullopt when it cannot tell.
    virtual std::optional<std::vector<uid_t>> owners_of(std::uint16_t port) = 0;
};

// Asks the kernel's socket diagnostics (netlink), or reads /proc/net/udp and udp6 where the
// diagnostics are missing; udp6 does not tell v6-only sockets apart. One object per thread:
// it keeps its netlink socket open.
class linux_udp_port_owners final : public udp_port_owners_interface {
public:
    linux_udp_port_owners() = default;
    ~linux_udp_port_owners() override;
    linux_udp_port_owners(const linux_udp_port_owners&) = delete;
    linux_udp_port_owners& operator=(const linux_udp_port_owners&) = delete;

    std::optional<std::vector<uid_t>> owners_of(std::uint16_t port) override;

    // The /proc path alone, for tests; `proc_net` is the directory holding udp and udp6.
    static std::optional<std::vector<uid_t>> owners_from_proc(std::uint16_t port,
                                                              const std::string& proc_net = "/proc/net");

private:
    std::optional<std::vector<uid_t>> owners_from_netlink(std::uint16_t port);

    int netlink_fd_ = -1;
    std::uint32_t sequence_ = 0;
    bool netlink_unavailable_ = false;
};

// Whether only `uid` can send from `port`: some socket holds it, and every one is that user's.
bool port_held_only_by(udp_port_owners_interface& owners, std::uint16_t port, uid_t uid);
