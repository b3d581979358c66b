#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/netns.h"
#include "support/sip_agent.h"
#include "support/temp_dir.h"

namespace tavlo::test {

// This process's environment with the "NAME=value" overrides applied, for a child program.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides);

// Writes a DHT state file naming these nodes ("address", port), as a core that ran before
// keeps it; with none, a core starts knowing no node but its routers.
void write_dht_state(const std::string& path, const std::vector<std::pair<std::string, std::uint16_t>>& nodes);

// One DHT ping from inside `ns` to the node at "address:port" and its answer; nullopt when
// none came within two seconds.
std::optional<std::chrono::microseconds> dht_ping(const netns& ns, const std::string& node);

// One chat core in a process of its own (the core-host program), inside a network
// namespace, with everything it prints (its log included) kept for the test to read.
class core_process {
public:
    // env: "NAME=value" settings for the core (routers, key store, ...).
    core_process(const netns& ns, const std::string& dir, const std::vector<std::string>& env);
    ~core_process();
    core_process(const core_process&) = delete;
    core_process& operator=(const core_process&) = delete;

    // Waits for the core to listen; false after the deadline or when it could not start.
    bool wait_started(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    std::uint16_t sip_port() const { return sip_port_; }
    // The port of the core's external socket (DHT and peers); 0 before it started.
    std::uint16_t external_port() const { return external_port_; }

    // The first line printed so far or until the deadline that contains the text; "" when none.
    std::string wait_for_line(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    std::vector<std::string> lines() const;

    // Moves the clock of the core's call tunnels ahead (the steady clock otherwise) and waits
    // until their checks ran on it, with the log lines those wrote; false when the core did not
    // confirm within the deadline.
    bool advance_tunnel_clock(std::chrono::milliseconds by,
                              std::chrono::milliseconds deadline = std::chrono::seconds(20));

    // Names the port of an agent in the core's namespace to the core (0 withdraws it), as the
    // application does once its agent is bound; the core's answer, -1 when none came.
    int name_agent(std::uint16_t port, std::chrono::milliseconds deadline = std::chrono::seconds(20));

    // Asks the core to stop and waits for its exit status (-1 when it had to be killed).
    int stop(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // SIGKILL, as a crash or a power cut would end it.
    void kill_now();
    // SIGSTOP (a machine asleep) or SIGCONT.
    void pause(bool paused);
    bool running() const { return pid_ > 0; }

private:
    void read_loop();
    void reap(bool block);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    // Read by the test's thread without the lock, written by the reader thread.
    std::atomic<std::uint16_t> sip_port_{0};
    std::atomic<std::uint16_t> external_port_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::string partial_;
    int exit_status_ = -1;
    std::thread reader_;
    // How far the tunnels' clock was moved; the test's thread only.
    std::chrono::milliseconds tunnel_clock_ahead_{0};
};

// Two cores, each in its own process and network namespace, joined through a bridge
// namespace; beside them a small DHT swarm of core processes on the same bridge. Addresses
// come from the documentation range 198.51.100.0/24; nothing reaches the host's network.
// Needs root (the test skips otherwise).
class two_core_bed {
public:
    static constexpr int core_count = 2;

    explicit two_core_bed(int swarm_size = 12);
    ~two_core_bed();
    two_core_bed(const two_core_bed&) = delete;
    two_core_bed& operator=(const two_core_bed&) = delete;

    // Starts core i (again, after a stop or a kill) over its own configuration directory.
    core_process& start_core(int i);
    core_process& core(int i) { return *cores_[i]; }
    const netns& core_namespace(int i) const { return *core_ns_[i]; }
    std::string core_address(int i) const;
    const std::string& core_dir(int i) const { return core_dirs_[i]; }
    // "address:port" of the swarm's nodes, comma-separated, as the cores take their routers.
    const std::string& routers() const { return routers_; }
    // Writes dir/dht.dat naming the swarm's nodes, unless the file exists: a core that ran
    // before keeps the nodes it met, and a fresh swarm hands out none for its first minutes.
    void seed_dht_state(const std::string& dir) const;
    // Address and DHT port of each swarm node but the router.
    const std::vector<std::pair<std::string, std::uint16_t>>& swarm_nodes() const { return swarm_nodes_; }

    // Stops every node of the swarm but the router, or lets them go on: nodes the cores still
    // list that answer nothing.
    void pause_swarm(bool paused);

    // Core i's link, down as a cable pulled, or up again with its default route through the
    // bridge, as a network manager puts it back. A core whose namespace has a default route
    // when it starts starts online, and its network monitor then sees the link go.
    void set_link(int i, bool up);
    void add_default_route(int i);

    // A scripted SIP agent inside core i's namespace, talking to its loopback SIP port, named
    // to the core.
    std::unique_ptr<sip_agent> make_agent(int i);

    // The public key (64 hex digits) a core logged when its agent registered; "" when none.
    std::string registered_key(int i, std::chrono::milliseconds deadline = std::chrono::seconds(10));

private:
    std::unique_ptr<netns> attach(const std::string& address, int index);

    temp_dir dir_;
    std::unique_ptr<netns> bridge_;
    std::vector<std::unique_ptr<netns>> swarm_ns_;
    std::vector<std::unique_ptr<core_process>> swarm_;
    std::unique_ptr<netns> core_ns_[core_count];
    std::unique_ptr<core_process> cores_[core_count];
    std::string core_dirs_[core_count];
    std::string routers_;
    // Address and DHT port of each swarm node but the router.
    std::vector<std::pair<std::string, std::uint16_t>> swarm_nodes_;
};

// The core's lines about its connectivity, for a failure message.
std::string connectivity_lines(const core_process& core);

// The core has greeted its friend and every ONLINE or OFFLINE it sent has been answered: the
// announces of its start (made again once its DHT has nodes) greet nobody for a while, and
// until its periodic ONLINE, minutes later, it sends the friend nothing.
bool greetings_answered(const core_process& core);

}  // namespace tavlo::test
