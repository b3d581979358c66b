/*
 * Plays the core's side of loopback SIP for tests. A socket bound to a loopback port of the
 * system's choice feeds a background thread, which stores every datagram with its sender port and
 * arrival time. The thread also answers any request whose method maps to a nonzero status in
 * answers_. Tests read the stored datagrams through received, requests and wait_for, and may
 * change the per-method answers at any time; all of these share mutex_ with the thread. Responses,
 * which begin with "SIP/2.0", are stored but never answered.
 */
#include "support/sip_core_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace tavlo::test {

namespace {

// Header names are compared after passing through this, so "Content-Length" and "content-length"
// match alike.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

sip_core_peer::sip_core_peer()
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed sin_port asks for a port of the system's choice; getsockname below reads which
    // one it was.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Only these methods are answered at first; any other method, NOTIFY for instance, goes
    // unanswered until answer() names it.
    answers_["REGISTER"] = {200, "OK"};
    answers_["SUBSCRIBE"] = {200, "OK"};
    answers_["OPTIONS"] = {200, "OK"};
    answers_["MESSAGE"] = {200, "OK"};
    answers_["WHISPER"] = {200, "OK"};
    // Started last, so the loop never sees answers_ or fd_ before they are set.
    thread_ = std::thread([this] { receive_loop(); });
}

sip_core_peer::~sip_core_peer()
{
    {
        std::lock_guard lock(mutex_);
        // The loop checks this at least once per 20 ms poll timeout, so the join below returns
        // soon.
        stopping_ = true;
    }
    thread_.join();
    ::close(fd_);
}

void sip_core_peer::answer(const std::string& method, int status, const std::string& reason)
{
    std::lock_guard lock(mutex_);
    answers_[method] = {status, reason};
}

void sip_core_peer::send_to(std::uint16_t port, std::string_view text)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::string sip_core_peer::response_to(const std::string& request, int status, const std::string& reason)
{
    std::string response = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    std::size_t at = request.find("\r\n");
    const std::size_t end = request.find("\r\n\r\n");
    // Walks the header lines after the request line up to the blank line, and replaces any
    // Content-Length so the response claims no body. Example: "MESSAGE sip:a SIP/2.0", "Call-ID:
    // x", "Content-Length: 5", blank, "hello" gives "SIP/2.0 200 OK", "Call-ID: x",
    // "content-length: 0", blank.
    while (at != std::string::npos && at < end) {
        const std::size_t next = request.find("\r\n", at + 2);
        const std::string line = request.substr(at + 2, next - at - 2);
        at = next;
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == "content-length")
            response += "content-length: 0\r\n";
        else
            response += line + "\r\n";
    }
    return response + "\r\n";
}

std::vector<sip_core_peer::datagram> sip_core_peer::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t sip_core_peer::received_count() const
{
    std::lock_guard lock(mutex_);
    return received_.size();
}

std::optional<sip_core_peer::datagram> sip_core_peer::wait_for(const std::function<bool(const std::string&)>& match,
                                                               std::chrono::milliseconds deadline,
                                                               std::size_t seen) const
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Scanning starts at index seen, so a test that passes an earlier received_count()
            // skips what had already arrived; the lock is held while match runs.
            for (std::size_t i = seen; i < received_.size(); ++i)
                if (match(received_[i].text)) return received_[i];
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        // Polls every 2 ms rather than waiting on a condition; the deadline is checked after a
        // full scan, so a zero deadline still looks once.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<sip_core_peer::datagram> sip_core_peer::requests(const std::string& method) const
{
    std::vector<datagram> out;
    std::lock_guard lock(mutex_);
    for (const auto& d : received_)
        if (d.text.rfind(method + " ", 0) == 0) out.push_back(d);
    return out;
}

std::string sip_core_peer::header_of(const std::string& text, std::string_view name)
{
    const std::string wanted = lower(name);
    std::size_t at = text.find("\r\n");
    const std::size_t end = text.find("\r\n\r\n");
    while (at != std::string::npos && at < end) {
        const std::size_t next = text.find("\r\n", at + 2);
        const std::string line = text.substr(at + 2, next - at - 2);
        at = next;
        const auto colon = line.find(':');
        // Lines without a colon, and lines with other names, are skipped. The first match wins,
        // with the leading spaces of its value dropped, so "Call-ID:   x" gives "x".
        if (colon == std::string::npos || lower(line.substr(0, colon)) != wanted) continue;
        std::size_t value = colon + 1;
        while (value < line.size() && line[value] == ' ') ++value;
        return line.substr(value);
    }
    return "";
}

void sip_core_peer::receive_loop()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        // Large enough for any UDP datagram.
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        datagram d{std::string(buffer, static_cast<std::size_t>(n)), ntohs(from.sin_port),
                   std::chrono::steady_clock::now()};
        std::pair<int, std::string> reply{0, ""};
        {
            std::lock_guard lock(mutex_);
            const auto method = d.text.substr(0, d.text.find(' '));
            // The method is the text before the first space. The reply is looked up under the same
            // lock as answer() uses, and the datagram is sent only after the lock is released.
            if (const auto it = answers_.find(method); it != answers_.end()) reply = it->second;
            received_.push_back(d);
        }
        // A status of 0 set through answer() leaves the request unanswered.
        if (reply.first != 0 && d.text.rfind("SIP/2.0", 0) != 0)
            send_to(d.from_port, response_to(d.text, reply.first, reply.second));
    }
}

}  // namespace tavlo::test
