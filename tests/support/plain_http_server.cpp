/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds a listener on a port the system
 * picks and starts an acceptor thread, which starts one serving thread per connection. Each
 * serving thread buffers bytes and splits out whole requests by head and Content-Length. It passes
 * each request to the handler, records it under the shared mutex and writes a JSON reply. A pipe
 * carries the stop signal: one byte written by the destructor wakes every poll, and the destructor
 * then joins the acceptor before the serving threads and closes the sockets.
 */
#include "support/plain_http_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavlo::test {

struct plain_http_server::impl {
    handler on_request;
    int listener = -1;
    // The stop byte is never read back, so the read end stays readable and every thread polling it
    // sees the stop.
    int wake[2] = {-1, -1};  // readable once the server stops
    std::uint16_t port = 0;
    std::atomic<bool> answering{true};

    // Guards requests, threads and connections, which the acceptor, the serving threads and the
    // test thread all touch.
    mutable std::mutex mutex;
    std::vector<plain_request> requests;
    std::vector<std::thread> threads;
    std::vector<int> connections;
    std::thread acceptor;

    // Waits until fd is readable; false when the server stops first.
    bool wait_readable(int fd) const
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // A stop is checked before fd readiness, so a pending stop wins even when data is also
            // waiting.
            if (ready < 0 || (fds[1].revents & POLLIN)) return false;
            // Any event on fd, hangup or error included, counts as readable, leaving the following
            // recv to report end of stream or failure.
            if (fds[0].revents) return true;
        }
    }

    void accept_loop()
    {
        while (wait_readable(listener)) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is skipped, and the loop goes back to waiting instead of ending.
            if (fd < 0) continue;
            // The fd and thread are stored under the lock, so the destructor, which swaps the
            // thread list under the same lock, joins every thread this loop started.
            std::lock_guard<std::mutex> lock(mutex);
            connections.push_back(fd);
            threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            // Requests already whole in the buffer are handled before reading more, so several
            // requests from one recv are each answered in turn.
            const std::size_t head_end = buffer.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                plain_request request;
                const std::size_t length = parse_head(buffer.substr(0, head_end), request);
                // Example: a head ending at offset 100 with Content-Length 5 needs at least 109
                // bytes buffered; with fewer, control falls through to read more.
                if (buffer.size() >= head_end + 4 + length) {
                    request.body = buffer.substr(head_end + 4, length);
                    buffer.erase(0, head_end + 4 + length);
                    // Only the exact value "close" ends the connection after the reply; the header
                    // name was already lowercased by parse_head.
                    const bool close_after = request.headers["connection"] == "close";
                    plain_reply reply = on_request(request);
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        // The request is recorded after the handler runs but before any reply is
                        // written, so a client holding its reply can count on the record being
                        // there.
                        requests.push_back(request);
                    }
                    if (!answering) {
                        // Holds the connection, silent, until the server stops.
                        while (wait_readable(wake[0])) {
                        }
                        break;
                    }
                    // The reason phrase is always "Status" and the content type always JSON,
                    // whatever the handler returns.
                    const std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n" +
                                             "Content-Type: application/json\r\nContent-Length: " +
                                             std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
                    // A failed send ends the connection, as does a close request once its reply is
                    // out.
                    if (!send_all(fd, text) || close_after) break;
                    continue;
                }
            }
            if (!wait_readable(fd)) break;
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero means the peer closed, negative a receive error; either ends this thread.
            if (got <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    // Loops because send may take only part of the text; MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE.
    static bool send_all(int fd, const std::string& text)
    {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Fills method, target and headers; returns the Content-Length.
    static std::size_t parse_head(const std::string& head, plain_request& request)
    {
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const std::size_t space1 = first.find(' ');
        // Example: "GET /a HTTP/1.1" gives method "GET" and target "/a"; without a second space
        // the target runs to the end of the line, and without any space both stay empty.
        const std::size_t space2 = first.find(' ', space1 == std::string::npos ? 0 : space1 + 1);
        if (space1 != std::string::npos) {
            request.method = first.substr(0, space1);
            request.target = first.substr(space1 + 1, space2 == std::string::npos ? std::string::npos
                                                                                  : space2 - space1 - 1);
        }
        // Each later line is split at its first colon. Lines without one are skipped, names are
        // lowercased, leading spaces are stripped from values, and a repeated name keeps its last
        // value.
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                                       : line_end - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers[name] = value;
        }
        const auto length = request.headers.find("content-length");
        // A missing or non-numeric Content-Length gives zero, so the request is whole at the end
        // of its head.
        return length == request.headers.end() ? 0 : std::strtoul(length->second.c_str(), nullptr, 10);
    }
};

plain_http_server::plain_http_server(handler on_request) : impl_(std::make_unique<impl>())
{
    impl_->on_request = std::move(on_request);
    // The pipe is made first, so wait_readable always has a stop fd to poll.
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port zero lets the system pick a free port, which getsockname reads back into the same
    // struct.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(impl_->listener, 64) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("plain_http_server: cannot listen on 127.0.0.1");
    impl_->port = ntohs(address.sin_port);
    // The acceptor starts last, after every field it reads has been set.
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

plain_http_server::~plain_http_server()
{
    const char stop = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake[1], &stop, 1);
    // Joining the acceptor first means no thread is added to the list after it is swapped out
    // below.
    impl_->acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        threads.swap(impl_->threads);
    }
    // Each serving thread ends on the stop byte, including those held silent with answering off.
    for (std::thread& thread : threads) thread.join();
    // Sockets are closed only after every thread using them has been joined; serve itself only
    // shuts them down.
    for (int fd : impl_->connections) ::close(fd);
    ::close(impl_->listener);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

std::uint16_t plain_http_server::port() const
{
    return impl_->port;
}

std::string plain_http_server::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

void plain_http_server::set_answering(bool answer)
{
    // Serving threads read this after each handled request, so the change affects requests that
    // complete after the call.
    impl_->answering = answer;
}

std::vector<plain_request> plain_http_server::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Returns a copy, so the caller can keep it while threads go on recording.
    return impl_->requests;
}

std::size_t plain_http_server::request_count() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests.size();
}

void plain_http_server::clear_records()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
}

}  // namespace tavlo::test
