/*
 * Finds a loopback UDP port p whose neighbour p + 1 can also be bound. The kernel picks p through
 * a bind to port 0, and a second socket tries p + 1. Both sockets are closed before returning, and
 * 0 comes back after 100 failed attempts.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tavlo::test {

// A UDP port p on 127.0.0.1 with p + 1 free as well, for an agent's RTP pair.
inline std::uint16_t free_udp_pair()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(a, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(a, reinterpret_cast<sockaddr*>(&address), &length);
        const std::uint16_t port = ntohs(address.sin_port);
        const int b = ::socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_port = htons(static_cast<std::uint16_t>(port + 1));
        // The check port < 65535 keeps port + 1 from wrapping to 0 in the 16-bit cast.
        const bool ok = port < 65535 && ::bind(b, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(a);
        ::close(b);
        if (ok) return port;
    }
    return 0;
}

}  // namespace tavlo::test
