/*
 * Runs the core-host program as a child process with pipes on its standard input and output, reads
 * its start-up lines to learn the SIP port, and then lets a test name an agent port and stop it.
 * Every read goes through `read_line`, which keeps partial output in a buffer and also appends all
 * of it to a record that `output` returns. The constructor must finish before `name_agent` or
 * `stop` is used. The destructor stops a child that is still running and closes both pipes.
 */
#include "support/core_host_runner.h"

#include "support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace tavlo::test {

core_host_runner::core_host_runner(const std::string& program, bool all_addresses)
{
    int to_child[2];
    int from_child[2];
    // If either pipe fails, `pid_` stays -1 and `sip_port_` stays 0, which reports that nothing
    // started.
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return;
    }
    spawn_options options;
    // Port 0 lets the core pick a free port; the real port is read back from its "listening" line.
    options.arguments = {"--dir", dir_.str(), "--sip-port", "0"};
    if (all_addresses) options.arguments.emplace_back("--all-addresses");
    options.environment = {{"TAVLO_PORT_MAPPING", "0"}, {"TAVLO_DHT_ROUTERS", ""},   {"TAVLO_RELAY_HOST", ""},
                           {"TAVLO_TURN_HOST", ""},     {"TAVLO_STATISTICS", "0"},   {"TAVLO_CRASH_HANDLER", "0"},
                           {"TAVLO_KEY_STORE", "memory"}};
    // The child's standard input is mapped from `to_child[0]` and its standard output to
    // `from_child[1]`.
    options.descriptors = {{to_child[0], 0}, {from_child[1], 1}};
    options.error_file = "/dev/null";
    pid_ = spawn_process(program, options);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    if (pid_ < 0) return;
    using namespace std::chrono_literals;
    // Stops on "listening N", on a failed start, or when `read_line` gives an empty string (an
    // empty line, 30 s of silence or end of output), which leaves `sip_port_` at 0.
    for (std::string line = read_line(30s); !line.empty(); line = read_line(30s)) {
        if (line.rfind("listening ", 0) == 0) {
            sip_port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + 10));
            break;
        }
        // "started 0" is followed by a "listening" line, so the loop keeps reading; any other code
        // means none will come.
        if (line.rfind("started ", 0) == 0 && line != "started 0") break;
    }
}

core_host_runner::~core_host_runner()
{
    if (pid_ > 0) stop();
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
}

std::string core_host_runner::read_line(std::chrono::milliseconds deadline)
{
    // One deadline covers the whole call, however many polls it takes.
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Lines already buffered are returned first, so several lines read in one chunk are handed
        // out one per call.
        const auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd ready{output_, POLLIN, 0};
        // On a poll timeout or error the loop rechecks the deadline.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[512];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        // End of file or a read error returns "", the same value as a timeout.
        if (n <= 0) return "";
        buffer_.append(chunk, static_cast<std::size_t>(n));
        all_.append(chunk, static_cast<std::size_t>(n));
    }
}

int core_host_runner::name_agent(std::uint16_t port)
{
    const std::string command = "agent " + std::to_string(port) + "\n";
    if (input_ < 0 || ::write(input_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return -1;
    const std::string answer = "agent " + std::to_string(port) + ": ";
    using namespace std::chrono_literals;
    // Skips log lines until the reply for this port; for example, naming 5060 waits for "agent
    // 5060: " and returns the number after it.
    for (std::string line = read_line(20s); !line.empty(); line = read_line(20s))
        if (line.rfind(answer, 0) == 0) return std::atoi(line.c_str() + answer.size());
    return -1;
}

std::string core_host_runner::output() { return all_; }

int core_host_runner::stop()
{
    if (pid_ <= 0) return -1;
    if (input_ >= 0) {
        (void)!::write(input_, "stop\n", 5);
        ::close(input_);
        input_ = -1;
    }
    using namespace std::chrono_literals;
    const auto end = std::chrono::steady_clock::now() + 40s;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        // Drains the child's output while waiting, so it does not block on a full pipe and its
        // last lines reach the record.
        read_line(20ms);
    }
    pid_ = -1;
    // Gives the child's exit status, or -1 when a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tavlo::test
