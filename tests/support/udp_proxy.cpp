/*
 * Runs the fault-injecting UDP proxy. The constructor binds two loopback sockets, front for the
 * client and back toward the target, and starts a thread that loops in run until the destructor
 * sets stop_. Each datagram read is forwarded from the other socket, with its loss, duplicate and
 * reorder chances taken from faults_, which set_faults may change under mutex_ while the thread
 * runs. The client is whoever last sent to the front socket, and answers arriving before any
 * client is known are dropped.
 */
#include "support/udp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavlo::test {

namespace {

sockaddr_in to_sockaddr(const boost::asio::ip::udp::endpoint& where)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(where.port());
    address.sin_addr.s_addr = htonl(where.address().to_v4().to_uint());
    return address;
}

int open_loopback(boost::asio::ip::udp::endpoint& bound)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error("udp_proxy: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("udp_proxy: bind");
    }
    // A 4 MiB receive buffer lets bursts queue in the kernel between polls.
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    bound = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(ntohl(address.sin_addr.s_addr)),
                                           ntohs(address.sin_port));
    return fd;
}

}  // namespace

struct udp_proxy::held_datagram {
    std::string bytes;
    int socket;
    sockaddr_in to;
    std::chrono::steady_clock::time_point since;
};

udp_proxy::udp_proxy(const endpoint& target, faults shares, unsigned seed)
    : target_(target), faults_(shares), random_(seed)
{
    endpoint back;
    front_socket_ = open_loopback(front_);
    // Only the back socket is kept, since the target sees the proxy at whatever port the kernel
    // chose.
    back_socket_ = open_loopback(back);
    // The thread starts last, once both sockets exist, because run uses them at once.
    thread_ = std::thread([this] { run(); });
}

udp_proxy::~udp_proxy()
{
    // poll waits at most 5 ms before stop_ is checked again, so join returns after about one loop.
    stop_ = true;
    thread_.join();
    ::close(front_socket_);
    ::close(back_socket_);
}

void udp_proxy::set_faults(faults shares)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = shares;
}

void udp_proxy::run()
{
    std::optional<sockaddr_in> client;
    const sockaddr_in target = to_sockaddr(target_);
    // One held datagram per direction: it goes out after the next one.
    std::optional<held_datagram> held[2];
    std::uniform_real_distribution<double> share(0, 1);
    char buffer[65536];

    auto send = [&](int socket, const std::string& bytes, const sockaddr_in& to) {
        ::sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        ++forwarded_;
    };

    while (!stop_) {
        pollfd fds[2] = {{front_socket_, POLLIN, 0}, {back_socket_, POLLIN, 0}};
        ::poll(fds, 2, 5);
        const auto now = std::chrono::steady_clock::now();
        for (auto& h : held) {
            // A held datagram waits about 20 ms at most; if no later one came in its direction, it
            // goes out anyway, so reordering delays a datagram and never loses it.
            if (h && now - h->since > std::chrono::milliseconds(20)) {
                send(h->socket, h->bytes, h->to);
                h.reset();
            }
        }
        for (int direction = 0; direction < 2; ++direction) {
            if (!(fds[direction].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t size = sizeof(from);
            // MSG_DONTWAIT keeps the loop from blocking on a read, and a failed read is skipped.
            const ssize_t n = ::recvfrom(fds[direction].fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &size);
            if (n < 0) continue;
            int out_socket;
            sockaddr_in to;
            if (direction == 0) {
                // Direction 0 is the front socket: its sender becomes the client that answers go
                // to, replacing any earlier one.
                client = from;
                out_socket = back_socket_;
                to = target;
            } else {
                if (!client) continue;
                out_socket = front_socket_;
                to = *client;
            }
            faults f;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Faults are copied under the lock once per datagram, so a set_faults call takes
                // effect from the next datagram.
                f = faults_;
            }
            const std::string bytes(buffer, static_cast<std::size_t>(n));
            // Draws come in the order loss, duplicate, reorder, so one seed repeats the same
            // decisions. With loss 0.1, a draw of 0.05 drops the datagram.
            if (share(random_) < f.loss) {
                ++lost_;
                continue;
            }
            const bool twice = share(random_) < f.duplicate;
            if (twice) ++duplicated_;
            auto& slot = held[direction];
            // A datagram is held only while the slot is empty; a duplicate of it goes out at once,
            // ahead of the held original.
            if (!slot && share(random_) < f.reorder) {
                ++reordered_;
                slot = held_datagram{bytes, out_socket, to, now};
                if (twice) send(out_socket, bytes, to);
                continue;
            }
            send(out_socket, bytes, to);
            if (twice) send(out_socket, bytes, to);
            // The held datagram goes out after the one just sent, which swaps their order.
            if (slot) {
                send(slot->socket, slot->bytes, slot->to);
                slot.reset();
            }
        }
    }
}

}  // namespace tavlo::test
