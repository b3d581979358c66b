#include "Core/loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Pairs looked at above the wanted one before the system is asked: near the default, so that
// the calls' own pairs (searched upward from the agent's) stay in the same range.
constexpr int kPairsSearched = 256;
constexpr int kSystemChoices = 32;

// A socket bound to the port (0: the system's choice), or -1.
int bindUdp(std::uint16_t port, bool loopbackOnly)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

}  // namespace

namespace LoopbackPorts {

bool udpPortIsFree(std::uint16_t port, bool loopbackOnly)
{
    if (port == 0) return true;
    const int fd = bindUdp(port, loopbackOnly);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool udpPairIsFree(std::uint16_t port)
{
    if (port == 0 || port == 65535) return false;
    // On every address: the agent holds its pair on all of them, and cannot where another
    // program holds it on any.
    const int first = bindUdp(port, false);
    if (first < 0) return false;
    const bool free = udpPortIsFree(static_cast<std::uint16_t>(port + 1), false);
    ::close(first);
    return free;
}

std::uint16_t freeUdpPairFrom(std::uint16_t from)
{
    unsigned port = from;
    for (int n = 0; port != 0 && n < kPairsSearched && port < 65535; ++n, port += 2)
        if (udpPairIsFree(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    for (int n = 0; n < kSystemChoices; ++n) {
        const int fd = bindUdp(0, false);
        if (fd < 0) return 0;
        const std::uint16_t chosen = boundPort(fd);
        const bool free =
            chosen != 0 && chosen < 65535 && udpPortIsFree(static_cast<std::uint16_t>(chosen + 1), false);
        ::close(fd);
        if (free) return chosen;
    }
    return 0;
}

}  // namespace LoopbackPorts
