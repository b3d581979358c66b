/*
 * Scripts a SIP user agent over UDP on loopback for tests. The constructor binds the socket and
 * starts a receive thread that records every datagram under a mutex. When answering is on, the
 * thread replies 200 OK to each request by copying its routing headers. The send methods build
 * requests on common_headers, using a call id that also sets the branch, the tag and the CSeq, and
 * send them to the core port. Tests poll the recorded datagrams with wait_for or wait_for_response
 * and pick them apart with status_of, first_line and header_of.
 */
#include "support/sip_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace tavlo::test {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Wall-clock milliseconds since the epoch, for the created and timestamp headers; wait_for uses
// the steady clock instead.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

sip_agent::sip_agent(std::uint16_t core_port, std::uint16_t local_port) : core_port_(core_port)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("sip_agent: socket failed");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A local_port of zero lets the system pick; getsockname below reads the chosen one back.
    local.sin_port = htons(local_port);
    socklen_t size = sizeof local;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        ::close(fd_);
        // The socket is closed before throwing, since the destructor does not run for a
        // constructor that throws.
        throw std::runtime_error("sip_agent: bind failed");
    }
    port_ = ntohs(local.sin_port);
    // Shared after the bind, as the application's agent shares its port, so that the core
    // may hold it too once it is named.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // A 50 ms receive timeout makes recv return regularly, so the loop sees stopping_ within about
    // that time.
    timeval timeout{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The thread starts only after port_ and the socket options are set.
    thread_ = std::thread([this] { receive_loop(); });
}

sip_agent::~sip_agent()
{
    stopping_ = true;
    // The join waits about one receive timeout at most for the loop to notice stopping_.
    thread_.join();
    ::close(fd_);
}

void sip_agent::send_raw(std::string_view datagram)
{
    sockaddr_in core{};
    core.sin_family = AF_INET;
    core.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The core port is read atomically on every send, so a change made while the thread runs
    // applies to the next datagram.
    core.sin_port = htons(core_port_.load());
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&core), sizeof core);
}

void sip_agent::receive_loop()
{
    char buffer[65536];
    while (!stopping_) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // A timeout or error returns without data, and the loop goes round to recheck stopping_.
        if (n <= 0) continue;
        std::string datagram(buffer, static_cast<std::size_t>(n));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Every datagram is recorded, responses and ACKs included, before the answer check.
            received_.push_back(datagram);
        }
        // Answer the core's requests as an agent does; never answer a response or an ACK.
        if (!answer_requests_ || datagram.rfind("SIP/2.0", 0) == 0 || datagram.rfind("ACK ", 0) == 0) continue;
        // Only the five headers that identify the transaction are copied, each under its
        // lower-case name; any the request lacks are left out.
        std::string response = "SIP/2.0 200 OK\r\n";
        for (const char* name : {"via", "from", "to", "call-id", "cseq"}) {
            const std::string value = header_of(datagram, name);
            if (!value.empty()) response += std::string(name) + ": " + value + "\r\n";
        }
        response += "content-length: 0\r\n\r\n";
        // The reply goes to the core port, not to the datagram's source address.
        send_raw(response);
    }
}

std::string sip_agent::next_call_id()
{
    // Example: on port 5070 the third call gives "agent5070x3". The counter is incremented first,
    // so common_headers, called after, puts the same number in CSeq.
    return "agent" + std::to_string(port_) + "x" + std::to_string(++sequence_);
}

std::string sip_agent::common_headers(const std::string& method, const std::string& from_user,
                                      const std::string& to_uri, const std::string& call_id)
{
    const std::string local = "127.0.0.1:" + std::to_string(port_);
    std::string text;
    // The branch and the From tag are built from the call id, so each request gets its own
    // transaction and dialog values.
    text += "Via: SIP/2.0/UDP " + local + ";branch=z9hG4bK" + call_id + "\r\n";
    text += "Max-Forwards: 70\r\n";
    text += "From: <sip:" + from_user + "@127.0.0.1>;tag=" + call_id + "t\r\n";
    text += "To: <" + to_uri + ">\r\n";
    text += "Call-ID: " + call_id + "\r\n";
    text += "CSeq: " + std::to_string(sequence_) + " " + method + "\r\n";
    text += "Contact: <sip:" + from_user + "@" + local + ">\r\n";
    text += "User-Agent: scripted agent\r\n";
    return text;
}

std::string sip_agent::send_register(const std::string& user, int expires)
{
    const std::string call_id = next_call_id();
    const std::string uri = "sip:" + user + "@127.0.0.1";
    // The To header names the registering user itself.
    std::string text = "REGISTER sip:127.0.0.1 SIP/2.0\r\n" + common_headers("REGISTER", user, uri, call_id);
    text += "Expires: " + std::to_string(expires) + "\r\nContent-Length: 0\r\n\r\n";
    send_raw(text);
    return call_id;
}

std::string sip_agent::send_subscribe(const std::string& user, const std::string& target, int expires,
                                      const std::string& event)
{
    const std::string call_id = next_call_id();
    const std::string uri = "sip:" + target + "@127.0.0.1";
    std::string text = "SUBSCRIBE " + uri + " SIP/2.0\r\n" + common_headers("SUBSCRIBE", user, uri, call_id);
    text += "Event: " + event + "\r\nAccept: application/pidf+xml\r\n";
    // Passing no_expires leaves the Expires header out.
    if (expires != no_expires) text += "Expires: " + std::to_string(expires) + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    send_raw(text);
    return call_id;
}

std::string sip_agent::send_message(const std::string& method, const std::string& user, const std::string& to,
                                    const std::string& body, const std::string& message_id, int timeout_seconds)
{
    const std::string call_id = next_call_id();
    const std::string uri = "sip:" + to + "@127.0.0.1";
    // One timestamp feeds both created headers, so they always match.
    const std::string created = std::to_string(now_ms());
    std::string text = method + " " + uri + " SIP/2.0\r\n" + common_headers(method, user, uri, call_id);
    text += "messageid: " + message_id + "\r\n";
    text += "X-Created: " + created + "\r\n";
    text += "messageTS: " + created + "\r\n";
    text += "X-Timeout: " + std::to_string(timeout_seconds) + "\r\n";
    text += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    send_raw(text);
    return call_id;
}

std::string sip_agent::send_options(const std::string& user, bool noforward)
{
    const std::string call_id = next_call_id();
    const std::string uri = "sip:127.0.0.1";
    std::string headers = common_headers("OPTIONS", user, uri, call_id);
    if (noforward) {
        const auto at = headers.find(";branch=");
        // Inserts right after the eight characters of ";branch=", so the branch reads "noforward"
        // followed by its usual value; common_headers always writes that marker.
        headers.insert(at + 8, "noforward");
    }
    send_raw("OPTIONS " + uri + " SIP/2.0\r\n" + headers + "Content-Length: 0\r\n\r\n");
    return call_id;
}

std::string sip_agent::send_sized_message(const std::string& user, const std::string& to, std::size_t size)
{
    const std::string call_id = next_call_id();
    const std::string uri = "sip:" + to + "@127.0.0.1";
    std::string head = "MESSAGE " + uri + " SIP/2.0\r\n" + common_headers("MESSAGE", user, uri, call_id) +
                       "Content-Type: text/plain\r\nContent-Length: ";
    // The length header's own digits count too: settle them first.
    std::size_t body = 0;
    // Three rounds settle the digit count. Example: with a 300-byte head and size 1000, round one
    // assumes a body of 0 (one digit), giving fixed 305 and body 695. The next two rounds count
    // three digits, giving fixed 307 and body 693, and 300 + 3 + 4 + 693 = 1000.
    for (int round = 0; round < 3; ++round) {
        // The 4 is the blank line that ends the head.
        const std::size_t fixed = head.size() + std::to_string(body).size() + 4;
        // A size no larger than the head gives an empty body, and the datagram then runs longer
        // than asked.
        body = size > fixed ? size - fixed : 0;
    }
    send_raw(head + std::to_string(body) + "\r\n\r\n" + std::string(body, 'x'));
    return call_id;
}

std::vector<std::string> sip_agent::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy taken under the lock, so the receive thread may go on appending.
    return received_;
}

std::size_t sip_agent::received_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

std::optional<std::string> sip_agent::wait_for(const std::function<bool(const std::string&)>& match,
                                               std::chrono::milliseconds deadline, std::size_t seen) const
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Scans from index seen, so a test can pass a received_count() taken before sending to
            // skip older datagrams. The first match in arrival order wins, and match runs with the
            // lock held.
            for (std::size_t i = seen; i < received_.size(); ++i)
                if (match(received_[i])) return received_[i];
        }
        // The check comes after a scan, so a zero deadline still scans once; otherwise the buffer
        // is polled every 2 ms.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<std::string> sip_agent::wait_for_response(const std::string& call_id,
                                                        std::chrono::milliseconds deadline) const
{
    return wait_for(
        [&](const std::string& datagram) {
            // Matches only responses carrying the Call-ID that a send method returned.
            return datagram.rfind("SIP/2.0 ", 0) == 0 && header_of(datagram, "call-id") == call_id;
        },
        deadline);
}

std::string sip_agent::status_of(const std::string& datagram)
{
    if (datagram.rfind("SIP/2.0 ", 0) != 0) return "";
    // Example: "SIP/2.0 200 OK" gives "200"; a datagram without the response prefix gives an empty
    // string.
    return datagram.substr(8, 3);
}

std::string sip_agent::first_line(const std::string& datagram)
{
    // Without a line break, the whole datagram is returned.
    return datagram.substr(0, datagram.find("\r\n"));
}

std::string sip_agent::header_of(const std::string& datagram, std::string_view name)
{
    // Names are compared in lower case on both sides, so matching ignores case.
    const std::string wanted = lower(name);
    std::size_t start = datagram.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const std::size_t end = datagram.find("\r\n", start);
        // A blank line ends the head, so body text is never searched; a line with no closing break
        // is not read.
        if (end == std::string::npos || end == start) break;
        const std::string line = datagram.substr(start, end - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            // Trailing spaces on the name and leading spaces on the value are stripped; the first
            // matching header wins.
            std::string key = line.substr(0, colon);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            if (lower(key) == wanted) {
                std::size_t value = colon + 1;
                while (value < line.size() && line[value] == ' ') ++value;
                return line.substr(value);
            }
        }
        start = end;
    }
    // Empty when the header is absent, which the answer builder in receive_loop reads as missing.
    return "";
}

}  // namespace tavlo::test
