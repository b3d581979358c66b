// The core's loopback SIP entry as the program runs it (run locally, its agent's port named)
// beside the same core listening on every address, where nothing about the sender is checked,
// side by side in one run: the round trip of a request the core answers itself, and the rate
// of a burst of them kept a window deep. Then the same with 10,000 UDP sockets held elsewhere
// on the machine (in a network namespace of their own, where one can be made), since the
// system's socket look-ups walk every socket of every namespace. Core-host processes on
// loopback; medians of three rounds, the two cores taking turns.
//
//   bench_loopback_entry [requests]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/core_host_runner.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The value below which the fraction p of the values lie; 0 for none.
double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The agent's side: one socket on 127.0.0.1, shared as the application's agent shares its port.
class client {
public:
    explicit client(std::uint16_t core_port) : core_port_(core_port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        const int queue = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
        wait_at_most(std::chrono::milliseconds(200));
    }
    ~client() { ::close(fd_); }

    std::uint16_t port() const { return port_; }

    void send(unsigned id)
    {
        const std::string local = "127.0.0.1:" + std::to_string(port_);
        const std::string text = "OPTIONS sip:default_user@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + local +
                                 ";branch=noforward\r\nFrom: <sip:default_user@127.0.0.1>;tag=b\r\nTo: "
                                 "<sip:default_user@127.0.0.1>\r\nCall-ID: b" +
                                 std::to_string(id) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(core_port_);
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The id of the next answer, or -1 when none came within the receive time-out.
    long next_answer()
    {
        char buffer[2048];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer - 1, 0);
            if (n < 0) return -1;
            buffer[n] = '\0';
            const char* call_id = std::strstr(buffer, "\r\ncall-id: b");
            if (!call_id) call_id = std::strstr(buffer, "\r\nCall-ID: b");
            if (call_id) return std::strtol(call_id + 12, nullptr, 10);
        }
    }

    void wait_at_most(std::chrono::milliseconds limit)
    {
        timeval t{0, static_cast<suseconds_t>(limit.count() * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t core_port_;
};

// Round trips of one request at a time; microseconds.
std::vector<double> round_trips(client& c, int requests, unsigned& next_id)
{
    std::vector<double> micros;
    for (int i = 0; i < requests; ++i) {
        const unsigned id = next_id++;
        const auto start = clock_type::now();
        c.send(id);
        long got;
        while ((got = c.next_answer()) >= 0 && static_cast<unsigned>(got) != id) {
        }
        if (got < 0) continue;
        micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    return micros;
}

// Answers a second for a burst with `window` requests in flight; a lost one frees its place
// once the answers pause.
double burst_rate(client& c, int requests, unsigned window, unsigned& next_id)
{
    const auto start = clock_type::now();
    unsigned in_flight = 0;
    int sent = 0, answered = 0;
    while (answered < requests && sent < 2 * requests) {
        while (in_flight < window && sent < 2 * requests) {
            c.send(next_id++);
            ++sent;
            ++in_flight;
        }
        if (c.next_answer() >= 0)
            ++answered;
        in_flight = in_flight > 0 ? in_flight - 1 : 0;
    }
    return answered / std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

struct figures {
    std::vector<double> latency_median, latency_p99, rate;
};

void measure(client& c, int requests, figures& into, unsigned& next_id)
{
    const auto trips = round_trips(c, requests, next_id);
    into.latency_median.push_back(percentile(trips, 0.5));
    into.latency_p99.push_back(percentile(trips, 0.99));
    into.rate.push_back(burst_rate(c, 10000, 32, next_id));
}

// A child holding `count` UDP sockets, in a network namespace of its own where it may make one;
// killed when this goes.
class sockets_elsewhere {
public:
    explicit sockets_elsewhere(int count)
    {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const bool own_namespace = ::unshare(CLONE_NEWNET) == 0;
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
            int held = 0;
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in any{};
                any.sin_family = AF_INET;
                if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) ++held;
            }
            const int report[2] = {held, own_namespace ? 1 : 0};
            if (::write(ready[1], report, sizeof report) != sizeof report) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        int report[2] = {0, 0};
        if (::read(ready[0], report, sizeof report) == sizeof report) {
            held_ = report[0];
            own_namespace_ = report[1] != 0;
        }
        ::close(ready[0]);
    }
    ~sockets_elsewhere()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int held() const { return held_; }
    bool own_namespace() const { return own_namespace_; }

private:
    pid_t pid_ = -1;
    int held_ = 0;
    bool own_namespace_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    const int requests = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    tavlo::test::core_host_runner named_core(TAVLO_CORE_HOST);
    tavlo::test::core_host_runner open_core(TAVLO_CORE_HOST, true);
    if (named_core.sip_port() == 0 || open_core.sip_port() == 0) {
        std::fprintf(stderr, "a core host did not start\n");
        return 1;
    }
    client named(named_core.sip_port());
    client open(open_core.sip_port());
    const int naming = named_core.name_agent(named.port());
    if (naming != 0) std::printf("the core took no named agent (%d): it checks each datagram instead\n", naming);
    unsigned next_id = 1;
    for (client* c : {&named, &open}) {
        c->wait_at_most(std::chrono::milliseconds(5000));
        if (round_trips(*c, 1, next_id).empty()) {
            std::fprintf(stderr, "a core does not answer\n");
            return 1;
        }
        c->wait_at_most(std::chrono::milliseconds(200));
        round_trips(*c, 200, next_id);
    }

    const auto run = [&](const char* setting) {
        figures checked, unchecked;
        for (int round = 0; round < 3; ++round) {
            measure(named, requests, checked, next_id);
            measure(open, requests, unchecked, next_id);
        }
        const auto line = [&](const char* what, figures& f) {
            std::printf("%-40s %-34s latency median %6.0f us, p99 %6.0f us; burst %7.0f answers/s\n", setting, what,
                        median(f.latency_median), median(f.latency_p99), median(f.rate));
        };
        line("run locally, agent named", checked);
        line("every address, nothing checked", unchecked);
        std::printf("%-40s %-34s latency %.2fx, burst %.2fx\n", setting, "named beside unchecked",
                    median(checked.latency_median) / median(unchecked.latency_median),
                    median(checked.rate) / median(unchecked.rate));
    };
    run("quiet machine");
    {
        const sockets_elsewhere others(10000);
        const std::string where = std::to_string(others.held()) + " sockets held " +
                                  (others.own_namespace() ? "in another namespace" : "in this namespace");
        run(where.c_str());
    }
    return 0;
}
