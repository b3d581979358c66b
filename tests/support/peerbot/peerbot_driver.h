#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavlo::test {

class netns;
class two_core_bed;

// How to run one peerbot: its data folder and what its options say (see peerbot.h for the
// program's options and commands).
struct peerbot_options {
    // The data folder ($XDG_DATA_HOME of the program; the core's files go to "Tavlo" in it).
    std::string dir;
    // The DHT routers, "address:port,..."; empty for none.
    std::string routers;
    // The core's external socket on every address (inside a namespace) or on loopback only.
    bool all_addresses = false;
    // The core's SIP port (0: the system's choice) and the agent's RTP port pair.
    std::uint16_t sip_port = 0;
    std::uint16_t rtp_port = 4001;
    // Further options, as the program takes them ("--registration-url", URL, ...).
    std::vector<std::string> extra;
    // "NAME=value" additions to the program's environment.
    std::vector<std::string> env;
};

// The other user of an acceptance test: the headless peer program in a process of its own
// (inside a namespace of the bed when one is given), driven one command line at a time,
// with every event line it prints kept for the test to wait for and count.
class peerbot {
public:
    // ns: the namespace to run in, or null for this process's own.
    peerbot(const netns* ns, peerbot_options options);
    // Quits (or kills, past a deadline) a program still running.
    ~peerbot();
    peerbot(const peerbot&) = delete;
    peerbot& operator=(const peerbot&) = delete;

    // Writes one command line.
    void command(const std::string& line);

    // The first event at or after index `from` that starts with the prefix, waiting up to
    // the deadline; nothing when none came.
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds deadline,
                                        std::size_t from = 0);
    // Every event so far that starts with the prefix.
    std::vector<std::string> events(const std::string& prefix = "") const;
    std::size_t event_count() const;

    // The steps every test takes, each waiting for its answer; on a missing answer they throw
    // std::runtime_error with the program's last words.
    // Creates "default_user" with the nickname and returns its public key.
    std::string create(const std::string& nickname, std::chrono::milliseconds deadline = std::chrono::seconds(30));
    void start(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // The code of "kDidRegisterUser".
    long register_user(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    void subscribe(const std::string& key);
    // Sends a message (or a whisper when seconds is not 0) and returns the id the program gave it.
    std::uint64_t send(const std::string& key, const std::string& text, int whisper_seconds = 0);
    // The milliseconds the stop took ("stopped MS").
    long stop(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // Sends "quit" and waits for the exit status (-1 when the program had to be killed).
    int quit(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    bool running() const { return pid_ > 0; }

    // The last lines of events and of the program's standard error, for failure messages.
    std::string last_words(std::size_t lines = 30) const;

    // Text as the program prints it in one line (backslash, newline and carriage return
    // escaped), and back.
    static std::string escape(const std::string& text);

private:
    std::string expect(const std::string& prefix, std::chrono::milliseconds deadline, std::size_t from);
    void read_loop();
    bool reap(bool block);
    void kill_now();

    std::string stderr_path_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int exit_status_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::string partial_;
    std::thread reader_;
};

// A peerbot for the user of core i of the bed: in that core's namespace, over the core's
// folder, with the bed's swarm as routers and its DHT state seeded as a core that ran before.
peerbot_options bed_peerbot_options(const two_core_bed& bed, int i);

}  // namespace tavlo::test
