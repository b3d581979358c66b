/*
 * Creates throwaway Linux network namespaces for tests by running the "ip" tool through
 * run_program, which spawns without a shell and captures stdout and stderr together through one
 * pipe. A netns names its namespace from the pid and a process-wide counter. On first construction
 * it sweeps namespaces left by dead test processes, then brings loopback up, and it deletes the
 * namespace when destroyed. Code runs inside a namespace either through "ip netns exec" or by
 * moving a thread there with setns, which thread() and run() build on. netns_unavailable_reason
 * probes once and caches the answer.
 */
#include "support/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavlo::test {
namespace {

// Splits at any run of whitespace; empty input yields no words, so ip("") runs only "ip -n
// <name>".
std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string joined(const std::vector<std::string>& argv)
{
    std::string text;
    // Puts single spaces between arguments and none in front: {"ip","netns","add","x"} gives "ip
    // netns add x"; used only in error messages.
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

void run_or_throw(const std::vector<std::string>& argv)
{
    std::string output;
    // The captured output includes stderr, because run_program dups both streams onto the pipe, so
    // the exception carries the tool's own error text.
    const int status = run_program(argv, &output);
    if (status != 0)
        throw std::runtime_error("'" + joined(argv) + "' exited with " + std::to_string(status) + ": " + output);
}

// Namespaces left behind by test programs that crashed; each name carries its creator's pid.
void remove_stale_namespaces()
{
    const std::string prefix = "tavlo-test-";
    DIR* dir = ::opendir("/run/netns");
    if (!dir) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0) continue;
        // strtol stops at the '-' after the pid, so "tavlo-test-4321-0" gives 4321; a name without
        // digits gives 0 and is skipped.
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 only probes. ESRCH means no such process, while EPERM (a live process of
        // another user) keeps the namespace.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::closedir(dir);
    // Deletes after closedir so the directory is not read while entries vanish; failures are
    // ignored.
    for (const auto& name : stale) run_program({"ip", "netns", "delete", name});
}

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string* output)
{
    int pipe_fds[2];
    // O_CLOEXEC keeps the original pipe ends out of the child, leaving only the dup2'd copies, so
    // the read loop sees end of file once the child side closes its output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0]; a nonzero return is an error number and means no
    // child exists to wait for.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end was closed just above; otherwise read would never return 0.
    std::string text;
    if (spawned == 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) break;
        }
    }
    ::close(pipe_fds[0]);
    if (output) *output = text;
    // A program that could not be spawned reports 127, the status shells use for a command that
    // cannot be run.
    if (spawned != 0) return 127;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 reports 137, as a shell would.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string netns_unavailable_reason()
{
    // call_once runs the probe at most once per process, even with concurrent callers; later calls
    // return the cached string.
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] {
        if (::geteuid() != 0) {
            reason = "network namespaces need root; skipped";
            return;
        }
        try {
            // The probe namespace is created and deleted again on leaving the block; only whether
            // creation threw matters.
            netns probe;
        } catch (const std::exception& e) {
            reason = std::string("cannot create a network namespace: ") + e.what();
        }
    });
    return reason;
}

netns::netns()
{
    // With the pid, the counter keeps names distinct across threads of this process and across
    // concurrent test processes.
    static std::atomic<unsigned> counter{0};
    static std::once_flag cleaned;
    // The sweep runs once per process, before the first namespace is added.
    std::call_once(cleaned, remove_stale_namespaces);
    name_ = "tavlo-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    run_or_throw({"ip", "netns", "add", name_});
    // If loopback cannot be brought up, the namespace is deleted here, because no destructor runs
    // for an object whose constructor throws.
    try {
        ip("link set lo up");
    } catch (...) {
        run_program({"ip", "netns", "delete", name_});
        throw;
    }
}

netns::~netns()
{
    // Any failure is ignored so the destructor never throws.
    run_program({"ip", "netns", "delete", name_});
}

void netns::ip(const std::string& arguments) const
{
    std::vector<std::string> argv{"ip", "-n", name_};
    // No quoting is understood, so no single argument can contain a space.
    for (auto& word : split(arguments)) argv.push_back(std::move(word));
    run_or_throw(argv);
}

bool netns::set_local_port_range(unsigned first, unsigned last) const
{
    // The write happens on a thread that entered the namespace, so the /proc/sys/net file resolves
    // to this namespace's setting rather than the host's.
    return run([first, last] {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << first << ' ' << last << '\n';
        range.flush();
        // A failed open or write leaves the stream failed and yields false; the flush makes a
        // rejected write show before the check.
        return static_cast<bool>(range);
    });
}

int netns::exec(const std::vector<std::string>& argv, std::string* output) const
{
    // The program runs as a child of "ip netns exec", so the calling thread never leaves its own
    // namespace.
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_program(full, output);
}

void netns::enter() const
{
    const std::string path = "/run/netns/" + name_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    // setns with CLONE_NEWNET moves only the calling thread. errno is saved first because close
    // may overwrite it.
    const int r = ::setns(fd, CLONE_NEWNET);
    const int error = errno;
    ::close(fd);
    if (r != 0) throw std::runtime_error("setns " + name_ + ": " + std::strerror(error));
}

std::thread netns::thread(std::function<void()> body) const
{
    // Entering happens before the thread starts running `body`, so a failure shows here.
    std::promise<void> entered;
    auto ready = entered.get_future();
    // The thread reports through the promise whether enter() succeeded, and runs body only after a
    // successful enter.
    std::thread t([this, &entered, body = std::move(body)] {
        try {
            enter();
        } catch (...) {
            entered.set_exception(std::current_exception());
            return;
        }
        entered.set_value();
        body();
    });
    try {
        ready.get();
    } catch (...) {
        // On failure the thread has already returned, so the join is immediate and the caller
        // receives enter()'s exception.
        t.join();
        throw;
    }
    return t;
}

void add_veth(const netns& a, const std::string& name_a, const netns& b, const std::string& name_b)
{
    // The peer end is created directly in b through "netns <b>": add_veth(a,"v0",b,"v1") runs "ip
    // -n <a> link add v0 type veth peer name v1 netns <b>". Both ends start down, hence the two
    // link set calls.
    a.ip("link add " + name_a + " type veth peer name " + name_b + " netns " + b.name());
    a.ip("link set " + name_a + " up");
    b.ip("link set " + name_b + " up");
}

}  // namespace tavlo::test
