#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::test {

// The user no program here runs as, for what another user of the machine can do.
constexpr uid_t other_user = 65534;

// One way another user may try to take a UDP port.
struct port_grab {
    const char* address;  // an IPv4 or IPv6 literal
    bool reuse_address = false;
    bool reuse_port = false;
    bool v6_only = false;  // IPv6 only: false leaves the socket dual-stack
};

// "127.0.0.2:P SO_REUSEPORT": for failure messages.
std::string describe(const port_grab& grab);

// Tries every grab of `port` in a child process running as other_user (root only), each on a
// socket of its own, and gives each bind's errno (0 when it bound). A socket that binds sends
// `datagram`, when not empty, to 127.0.0.1:`to_port` as from 127.0.0.1 (IP_PKTINFO) and
// closes. Empty when the child could not run or become that user.
std::vector<int> grab_as_other_user(std::uint16_t port, const std::vector<port_grab>& grabs,
                                    const std::string& datagram = {}, std::uint16_t to_port = 0);

// A process of other_user (root only) forked from the calling thread, so that it lives in
// that thread's network namespace; killed when the object goes.
class other_user_process {
public:
    other_user_process(const other_user_process&) = delete;
    other_user_process& operator=(const other_user_process&) = delete;
    ~other_user_process();
    // Whether it became the other user and got its socket(s).
    bool ready() const { return ready_; }

protected:
    other_user_process() = default;
    // Runs body(pipe) in the child; body writes one byte, 1 once it is ready, then whatever it
    // reports, and never returns. System calls only: another thread may hold a lock at the fork.
    void start(void (*body)(int pipe, const void* arguments), const void* arguments);

    pid_t pid_ = -1;
    int pipe_ = -1;
    bool ready_ = false;
};

// Floods 127.0.0.1:to_port from sockets of the other user's own, as fast as it can.
class other_user_flood : public other_user_process {
public:
    explicit other_user_flood(std::uint16_t to_port, int sockets = 8);
};

// Sends one RTP packet of `payload_type` to each even port of 127.0.0.1 from `first` to
// `last`, each from a new socket of the other user's that closes once it has sent, `rounds`
// times a second, as one who reads a call's ports in /proc/net/udp can.
class other_user_one_shot_rtp : public other_user_process {
public:
    other_user_one_shot_rtp(std::uint16_t first, std::uint16_t last, int payload_type, int rounds);
};

// Holds 127.0.0.1:port as the other user and keeps what reaches it.
class other_user_listener : public other_user_process {
public:
    explicit other_user_listener(std::uint16_t port);
    // Every datagram that reached it so far, waiting up to `linger` for more.
    std::vector<std::string> received(std::chrono::milliseconds linger);

private:
    std::string buffered_;
    std::vector<std::string> received_;
};

// What an impostor did.
struct impostor_report {
    long long tries = 0;        // binds tried
    long long bound_after = 0;  // the try that bound the port; 0: never bound
    long long sent = 0;         // requests sent from it
    long long answers = 0;      // datagrams that came back
    long long answered_ok = 0;  // of them, 200s
    int bind_error = 0;         // why the last bind that failed failed (errno)
};

// Another user waiting for 127.0.0.1:port to come free, as the core's port does when its
// program quits: tries to bind it again and again and, once it holds it, sends `request` to
// 127.0.0.1:to_port, each copy with every "########" of its text made a number of its own,
// waiting up to a millisecond for answers after each; until finish() or `limit`.
class other_user_impostor : public other_user_process {
public:
    other_user_impostor(std::uint16_t port, std::uint16_t to_port, const std::string& request,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));
    ~other_user_impostor();
    // Stops it; what it did, or nothing when it did not say.
    std::optional<impostor_report> finish();

private:
    int stop_ = -1;
};

// The UDP ports first to last on `address` (IPv4, host order; 0.0.0.0 by default), held by a
// child process running as other_user (root only) in the calling thread's network namespace
// until the object goes.
class ports_held_by_other_user {
public:
    ports_held_by_other_user(std::uint16_t first, std::uint16_t last, std::uint32_t address = 0);
    ~ports_held_by_other_user();
    ports_held_by_other_user(const ports_held_by_other_user&) = delete;
    ports_held_by_other_user& operator=(const ports_held_by_other_user&) = delete;

    // How many of them it holds; 0 when the child could not run or become that user.
    std::size_t held() const { return held_; }

private:
    // One child per share of the ports that its descriptor limit allows.
    std::vector<pid_t> children_;
    int release_ = -1;
    std::size_t held_ = 0;
};

}  // namespace tavlo::test
