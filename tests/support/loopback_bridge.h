#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace tavlo::test {

// Carries TCP connections made to a loopback port in one namespace to the same loopback
// port in another, so both users reach one registration server.
class loopback_bridge {
public:
    loopback_bridge(const netns& from, const netns& to, std::uint16_t port) : port_(port)
    {
        listener_ = from.run([port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
                ::close(fd);
                throw std::runtime_error("the bridge cannot listen");
            }
            return fd;
        });
        // Connections out are opened from inside the other namespace.
        acceptor_ = to.thread([this] { accept_loop(); });
    }

    ~loopback_bridge()
    {
        // The acceptor is joined before the listener is closed and the pumps are joined, so
        // accept_loop never polls a closed descriptor and no pump is added during the join.
        stop_ = true;
        acceptor_.join();
        ::close(listener_);
        std::lock_guard lock(mutex_);
        for (auto& pump : pumps_) pump.join();
    }

private:
    void accept_loop()
    {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // When the far side refuses, both sockets are closed and the client sees its
            // connection end.
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            std::lock_guard lock(mutex_);
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
    }

    void pump(int a, int b)
    {
        char buffer[16384];
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, 100) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                // POLLHUP and POLLERR also lead to a read, so a closed peer yields 0 or an error
                // and ends the pair.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; an
                // end, a failure or a short send closes both directions together.
                if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) closed = true;
            }
            if (closed) break;
        }
        ::close(a);
        ::close(b);
    }

    std::uint16_t port_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

}  // namespace tavlo::test
