// Latency of one chat message from agent A's MESSAGE to its arrival at agent B, across two
// cores in processes and network namespaces of their own (the two-core bed), once the
// connection is up; then messages per second with A sending back to back. Needs root.
// Beside each message, in the same run, a plain UDP datagram takes the same path through two
// forwarding threads in the two namespaces: the floor this machine's scheduling sets.
//
//   bench_message_latency [messages]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/sip_agent.h"
#include "support/two_core_bed.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A UDP socket bound to the address on a port the system picks; the port is written back.
int bound_udp_socket(std::uint32_t address, std::uint16_t& port)
{
    // Binding with the port left at zero from the value-initialised address lets the kernel choose
    // a free port; getsockname then reads the chosen one back, which is why `length` is set to the
    // full size of `local` first.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    // sin_port is in network byte order, so ntohs turns it into the number written back through
    // `port`.
    port = ntohs(local.sin_port);
    return fd;
}

// A local agent that stamps every datagram as it arrives and answers requests at once.
class timed_agent {
public:
    // The socket is bound on the loopback address before the thread starts, because loop() reads
    // fd_ from its first pass and port() must already hold the chosen port.
    timed_agent(std::uint16_t core_port) : core_port_(core_port)
    {
        fd_ = bound_udp_socket(INADDR_LOOPBACK, port_);
        // Shared, as the application's agent shares its port, for the core to hold it too.
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        // 4 << 20 asks for a 4,194,304-byte receive buffer, so a back-to-back burst can wait in
        // the kernel while the loop thread is busy answering and queueing.
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        thread_ = std::thread([this] { loop(); });
    }
    // loop() sees stopping_ after at most its 100 ms poll timeout, so join returns within about
    // that time; the socket is closed only after the thread can no longer use it.
    ~timed_agent()
    {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }

    // send goes to the core's SIP port given at construction; send_to reaches any loopback port in
    // the agent's namespace, as the reference path's first hop needs.
    void send(const std::string& text) { send_to(core_port_, text); }

    void send_to(std::uint16_t port, const std::string& text)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // `at` is taken right after recv returns, before any parsing or answering, so measured
    // latencies leave out the agent's own reply work.
    struct arrival {
        clock_type::time_point at;
        std::string datagram;
    };

    // The first arrival (removed from the queue) that matches, or none after the deadline.
    template <typename Match>
    std::optional<arrival> take(Match match, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto end = clock_type::now() + deadline;
        for (;;) {
            // The scan runs in arrival order and removes only the first match, so datagrams other
            // callers wait for stay queued.
            for (auto it = queue_.begin(); it != queue_.end(); ++it)
                if (match(it->datagram)) {
                    arrival found = std::move(*it);
                    queue_.erase(it);
                    return found;
                }
            // Each notify from loop() leads to a fresh scan of the whole queue; a timeout returns
            // none.
            if (cv_.wait_until(lock, end) == std::cv_status::timeout) return std::nullopt;
        }
    }

    // Drops every queued arrival, which keeps the queue short between rounds and far from the
    // 10,000 cap.
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
    }

private:
    void loop()
    {
        std::vector<char> buffer(65536);
        while (!stopping_) {
            pollfd ready{fd_, POLLIN, 0};
            // The 100 ms poll timeout lets the thread check stopping_ even when nothing arrives.
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            const auto at = clock_type::now();
            if (n <= 0) continue;
            std::string datagram(buffer.data(), static_cast<std::size_t>(n));
            // Anything not starting with "SIP/2.0" (a response) or "ACK " is treated as a request
            // and answered with 200 OK at once, copying its Via, From, To, Call-ID and CSeq; the
            // reference datagram starts with "SIP/2.0 299" and so gets no answer.
            if (datagram.rfind("SIP/2.0", 0) != 0 && datagram.rfind("ACK ", 0) != 0) {
                std::string response = "SIP/2.0 200 OK\r\n";
                for (const char* name : {"via", "from", "to", "call-id", "cseq"})
                    response += std::string(name) + ": " + tavlo::test::sip_agent::header_of(datagram, name) + "\r\n";
                // The answer goes to the core's port through send, not back to the datagram's
                // source.
                send(response + "Content-Length: 0\r\n\r\n");
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                queue_.push_back({at, std::move(datagram)});
                // Past 10,000 queued arrivals the oldest is dropped, so datagrams nobody takes
                // cannot grow memory without end, but a datagram awaited later can be lost if
                // 10,000 come after it first.
                if (queue_.size() > 10000) queue_.pop_front();
            }
            // Notified after the lock is released; every waiting take wakes and rescans.
            cv_.notify_all();
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t core_port_;
    // Atomic because the destructor writes it from another thread while loop() reads it.
    std::atomic<bool> stopping_{false};
    // mutex_ guards queue_; cv_ is notified after each push.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<arrival> queue_;
    std::thread thread_;
};

// Hands every datagram it receives on to one address, as fast as a thread can: the reference
// path's stand-in for a core.
class forwarder {
public:
    // The kernel picks the port; main binds to INADDR_ANY so the forwarder receives on any address
    // of its namespace, and to_ is filled once and reused for every datagram.
    forwarder(std::uint32_t bind_address, const std::string& to_address, std::uint16_t to_port)
    {
        fd_ = bound_udp_socket(bind_address, port_);
        to_.sin_family = AF_INET;
        ::inet_pton(AF_INET, to_address.c_str(), &to_.sin_addr);
        to_.sin_port = htons(to_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~forwarder()
    {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    // Each datagram goes on unchanged from the same socket, so the next hop sees this forwarder's
    // port as the source; the 100 ms poll lets the destructor stop it.
    void loop()
    {
        std::vector<char> buffer(65536);
        while (!stopping_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            // A zero-length read is not forwarded.
            if (n > 0)
                ::sendto(fd_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to_),
                         sizeof to_);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in to_{};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// call_id doubles as the branch suffix and, with "t" added, the From tag: call_id "lat5" gives a
// branch ending in "lat5", tag "lat5t" and Call-ID "lat5". `extra` must end in CRLF itself, since
// Content-Length follows it directly; the body "message 12" gives Content-Length 10.
std::string request(const timed_agent& agent, const std::string& method, const std::string& target,
                    const std::string& call_id, const std::string& extra, const std::string& body = "")
{
    const std::string local = "127.0.0.1:" + std::to_string(agent.port());
    const std::string uri = "sip:" + target + "@127.0.0.1";
    return method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local + ";branch=z9hG4bK" + call_id +
           "\r\nFrom: <sip:default_user@127.0.0.1>;tag=" + call_id + "t\r\nTo: <" + uri + ">\r\nCall-ID: " + call_id +
           "\r\nCSeq: 1 " + method + "\r\nContact: <sip:default_user@" + local + ">\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The Call-ID is compared whole rather than as a prefix, so each round waits for its own datagram
// only.
bool has_call_id(const std::string& datagram, const std::string& call_id)
{
    return tavlo::test::sip_agent::header_of(datagram, "call-id") == call_id;
}

// Nearest rank with rounding on a sorted copy: for 5 values, p 0.5 gives 0.5 × 4 + 0.5 = 2.5,
// index 2; p 0.99 gives 4.46, index 4, the largest. Callers check that the vector is not empty
// first.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv)
{
    // A non-numeric argument gives 0 from atoi, so no message is timed and the run ends with "no
    // message arrived".
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (const std::string why = tavlo::test::netns_unavailable_reason(); !why.empty()) {
        std::fprintf(stderr, "message_latency: %s\n", why.c_str());
        return 1;
    }
    tavlo::test::two_core_bed bed(12);
    bed.start_core(0);
    bed.start_core(1);
    // Each agent is built inside the call to core_namespace(i).run, so its socket and thread are
    // created there; main uses it afterwards through the pointer.
    std::unique_ptr<timed_agent> agents[2];
    std::string keys[2];
    for (int i = 0; i < 2; ++i) {
        const std::uint16_t port = bed.core(i).sip_port();
        agents[i] = bed.core_namespace(i).run([port] { return std::make_unique<timed_agent>(port); });
        // A non-zero answer from name_agent counts as failure.
        if (bed.core(i).name_agent(agents[i]->port()) != 0) {
            std::fprintf(stderr, "core %d did not take its agent's port\n", i);
            return 1;
        }
        agents[i]->send(request(*agents[i], "REGISTER", "default_user", "reg" + std::to_string(i),
                                "Expires: 3600\r\n"));
        // A key of any length other than 64 characters, empty included, is taken as a failed
        // registration.
        keys[i] = bed.registered_key(i);
        if (keys[i].size() != 64) {
            std::fprintf(stderr, "core %d did not register\n", i);
            return 1;
        }
    }
    bool online = false;
    // At most 6 rounds; each resends both SUBSCRIBEs, each agent subscribing to the other's key,
    // and waits up to 15 s per side, so giving up can take about 6 × 30 s = 3 minutes.
    for (int round = 0; round < 6 && !online; ++round) {
        for (int i = 0; i < 2; ++i)
            agents[i]->send(request(*agents[i], "SUBSCRIBE", keys[1 - i], "sub" + std::to_string(i),
                                    "Event: presence\r\nExpires: 3600\r\n"));
        const auto is_open = [](const std::string& d) {
            return d.rfind("NOTIFY ", 0) == 0 && d.find("<impp:basic>open<") != std::string::npos;
        };
        // take removes the NOTIFY it finds; && skips B's wait when A's fails, and the round
        // repeats.
        online = agents[0]->take(is_open, 15s).has_value() && agents[1]->take(is_open, 15s).has_value();
    }
    if (!online) {
        std::fprintf(stderr, "the cores did not find each other\n");
        return 1;
    }

    // Warm-up: the connection comes up with the first messages.
    for (int i = 0; i < 20; ++i) {
        const std::string id = "warm" + std::to_string(i);
        // Warm-up messages are not timed, but each must reach B within 10 s or the run fails.
        agents[0]->send(request(*agents[0], "MESSAGE", keys[1], id, "Content-Type: text/plain\r\n", "warm"));
        if (!agents[1]->take([&](const std::string& d) { return has_call_id(d, id); }, 10s)) {
            std::fprintf(stderr, "warm-up message %d did not arrive\n", i);
            return 1;
        }
    }

    // The reference path: agent A -> forwarder in A's namespace -> forwarder in B's -> agent B.
    const std::uint16_t agent_b_port = agents[1]->port();
    auto far_forwarder = bed.core_namespace(1).run(
        [agent_b_port] { return std::make_unique<forwarder>(INADDR_ANY, "127.0.0.1", agent_b_port); });
    // The near forwarder in A's namespace sends to core 1's address, so the datagram crosses
    // between the namespaces as the core's traffic does.
    const std::string far_address = bed.core_address(1);
    const std::uint16_t far_port = far_forwarder->port();
    auto near_forwarder = bed.core_namespace(0).run(
        [&] { return std::make_unique<forwarder>(INADDR_ANY, far_address, far_port); });

    std::vector<double> latencies, reference;
    latencies.reserve(static_cast<std::size_t>(count));
    reference.reserve(static_cast<std::size_t>(count));
    int lost = 0, reference_lost = 0;
    // Each round times one reference datagram and then one chat message, so both see the same
    // conditions of the machine at nearly the same time.
    for (int i = 0; i < count; ++i) {
        {
            const std::string id = "ref" + std::to_string(i);
            const auto sent = clock_type::now();
            // The Call-ID line is all B's take needs to pick the datagram out; the reference gets
            // 2 s, the message 10 s.
            agents[0]->send_to(near_forwarder->port(), "SIP/2.0 299 Reference\r\nCall-ID: " + id + "\r\n\r\n");
            const auto got = agents[1]->take([&](const std::string& d) { return has_call_id(d, id); }, 2s);
            if (got)
                reference.push_back(std::chrono::duration<double, std::micro>(got->at - sent).count());
            else
                ++reference_lost;
        }
        const std::string id = "lat" + std::to_string(i);
        const std::string text =
            request(*agents[0], "MESSAGE", keys[1], id, "Content-Type: text/plain\r\n", "message " + std::to_string(i));
        const auto sent = clock_type::now();
        agents[0]->send(text);
        const auto got = agents[1]->take([&](const std::string& d) { return has_call_id(d, id); }, 10s);
        // A lost message skips the clear below; its late arrival, if any, stays in B's queue
        // unmatched.
        if (!got) {
            ++lost;
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(got->at - sent).count());
        // Drops what A received during this round, such as the core's answers, so A's queue stays
        // short.
        agents[0]->clear();
    }

    // Back to back: how many per second the pair carries. Like any SIP user agent over UDP,
    // A sends a request again until it is answered (500 ms, doubling up to 4 s): what the
    // loopback queue of A's core drops is A's to repeat, what the core took is the core's to
    // deliver exactly once.
    const auto first = clock_type::now();
    // The same text is built for an index each time, so a resend carries the same Call-ID as the
    // first send.
    const auto burst_text = [&](int i) {
        return request(*agents[0], "MESSAGE", keys[1], "burst" + std::to_string(i), "Content-Type: text/plain\r\n",
                       "burst " + std::to_string(i));
    };
    // All `count` messages are sent at once, with no wait between them.
    for (int i = 0; i < count; ++i) agents[0]->send(burst_text(i));
    const auto is_burst = [](const std::string& d) {
        return d.rfind("MESSAGE ", 0) == 0 && tavlo::test::sip_agent::header_of(d, "call-id").rfind("burst", 0) == 0;
    };
    const auto is_burst_answer = [](const std::string& d) {
        return d.rfind("SIP/2.0 200", 0) == 0 && tavlo::test::sip_agent::header_of(d, "call-id").rfind("burst", 0) == 0;
    };
    // Skips the five characters of "burst" and reads the number: "burst42" gives 42.
    const auto index_of = [](const std::string& d) {
        return std::atoi(tavlo::test::sip_agent::header_of(d, "call-id").c_str() + 5);
    };
    std::vector<char> arrived(static_cast<std::size_t>(count), 0), answered(static_cast<std::size_t>(count), 0);
    // Every index starts with a 500 ms interval and its first resend due 500 ms after the burst
    // began.
    std::vector<clock_type::duration> interval(static_cast<std::size_t>(count), 500ms);
    std::vector<clock_type::time_point> resend_at(static_cast<std::size_t>(count), first + 500ms);
    int arrivals = 0, duplicates = 0, retransmissions = 0;
    clock_type::time_point last = first;
    const auto give_up = first + 30s;
    // Ends when every index has arrived, or 30 s after the first send.
    while (arrivals < count && clock_type::now() < give_up) {
        // Blocks at most 10 ms when nothing arrives, which also paces the resend checks below.
        while (const auto got = agents[1]->take(is_burst, 10ms)) {
            const int i = index_of(got->datagram);
            if (i < 0 || i >= count) continue;
            // A second arrival of the same index counts as a duplicate, not as a delivery.
            if (arrived[static_cast<std::size_t>(i)]) {
                ++duplicates;
                continue;
            }
            arrived[static_cast<std::size_t>(i)] = 1;
            ++arrivals;
            // The arrival stamp, not the time it is taken from the queue, marks the end of the
            // burst.
            last = std::max(last, got->at);
        }
        // 0 ms makes this a non-blocking drain of A's 200 answers to burst requests.
        while (const auto answer = agents[0]->take(is_burst_answer, 0ms)) {
            const int i = index_of(answer->datagram);
            if (i >= 0 && i < count) answered[static_cast<std::size_t>(i)] = 1;
        }
        const auto now = clock_type::now();
        // Every unanswered index whose time has come is sent again and its interval doubled up to
        // 4 s: resends fall 500 ms after the start, then 1 s, 2 s, 4 s and every 4 s after that;
        // an index that arrived but whose answer is missing is still resent.
        for (std::size_t i = 0; i < answered.size(); ++i) {
            if (answered[i] || now < resend_at[i]) continue;
            agents[0]->send(burst_text(static_cast<int>(i)));
            ++retransmissions;
            interval[i] = std::min<clock_type::duration>(interval[i] * 2, 4s);
            resend_at[i] = now + interval[i];
        }
    }
    // From the first send to the latest arrival stamp; with no arrival it stays 0, which the rate
    // below guards against.
    const double seconds = std::chrono::duration<double>(last - first).count();

    if (latencies.empty()) {
        std::fprintf(stderr, "no message arrived\n");
        return 1;
    }
    std::printf("message latency over %zu messages (lost %d): median %.0f us, p99 %.0f us, min %.0f us, max %.0f us\n",
                latencies.size(), lost, percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 0.0), percentile(latencies, 1.0));
    // The factor is core over reference: a 300 us median against a 100 us one prints 3.0x.
    if (!reference.empty())
        std::printf("plain UDP over the same path, same run (lost %d): median %.0f us, p99 %.0f us, max %.0f us; "
                    "the core's median is %.1fx, its p99 %.1fx\n",
                    reference_lost, percentile(reference, 0.5), percentile(reference, 0.99),
                    percentile(reference, 1.0), percentile(latencies, 0.5) / percentile(reference, 0.5),
                    percentile(latencies, 0.99) / percentile(reference, 0.99));
    std::printf("back to back: %d of %d delivered in %.3f s (%d delivered twice, %d sent again by the agent): "
                "%.0f messages/s\n",
                arrivals, count, seconds, duplicates, retransmissions, seconds > 0 ? arrivals / seconds : 0.0);
    // The cores are stopped before return; the forwarders and agents are then destroyed before
    // `bed`, since they were declared after it.
    bed.core(0).stop();
    bed.core(1).stop();
    return 0;
}
