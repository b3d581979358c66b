#include "core/platform/loopback_port_guard.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace {

bool bound_on_loopback(int fd, sockaddr_in& address)
{
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || length != sizeof address) return false;
    return address.sin_family == AF_INET && address.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && address.sin_port != 0;
}

bool is_datagram_socket(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

// A socket on 0.0.0.0 sharing the port (network order) among this user's sockets; -1 when
// it cannot be bound.
int bind_wildcard_guard(std::uint16_t port)
{
    const int on = 1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Whatever reaches the guard (sent to another local address) is dropped, not kept.
    const int smallest = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    // Without SO_REUSEADDR, which would let another user's socket with it share the port.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = port;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0)
        return fd;
    ::close(fd);
    return -1;
}

}  // namespace

loopback_port_guard::loopback_port_guard(int socket_fd)
{
    sockaddr_in address{};
    if (socket_fd < 0 || !is_datagram_socket(socket_fd) || !bound_on_loopback(socket_fd, address)) return;
    const int on = 1;
    const int off = 0;
    // Set after the socket's own bind, which therefore stayed exclusive.
    if (::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return;
    fd_ = bind_wildcard_guard(address.sin_port);
    if (fd_ < 0) ::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
}

loopback_port_guard loopback_port_guard::holding(std::uint16_t port)
{
    loopback_port_guard guard;
    if (port != 0) guard.fd_ = bind_wildcard_guard(htons(port));
    return guard;
}

loopback_port_guard loopback_port_guard::sharing(std::uint16_t port)
{
    if (port == 0) return {};
    // A plain bind of the wildcard address (no SO_REUSEPORT, no SO_REUSEADDR) fails whenever
    // any socket holds the port on any IPv4 address, whoever it belongs to.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return {};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    const bool in_use = ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 && errno == EADDRINUSE;
    ::close(probe);
    if (!in_use) return {};
    return holding(port);
}

loopback_port_guard::~loopback_port_guard() { release(); }

loopback_port_guard::loopback_port_guard(loopback_port_guard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

loopback_port_guard& loopback_port_guard::operator=(loopback_port_guard&& other) noexcept
{
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void loopback_port_guard::release()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int find_loopback_udp_socket(std::uint16_t port)
{
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory) return -1;
    int found = -1;
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 0 || fd == own) continue;
        sockaddr_in address{};
        if (is_datagram_socket(static_cast<int>(fd)) && bound_on_loopback(static_cast<int>(fd), address) &&
            ntohs(address.sin_port) == port) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(directory);
    return found;
}
