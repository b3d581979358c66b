/*
 * Runs the peerbot program as a child process, optionally inside a network namespace, and talks to
 * it over two pipes: commands go to its standard input one line at a time, and a reader thread
 * splits its standard output into event lines kept under a mutex. Each test step notes the event
 * count before writing its command and then waits for a prefix from that index on, so an older
 * event with the same prefix cannot answer a newer command. The destructor quits or kills the
 * child, closes the command pipe and joins the reader, which ends once the child's output reaches
 * end of file.
 */
#include "support/peerbot/peerbot_driver.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/netns.h"
#include "support/two_core_bed.h"
#include "support/wait.h"

namespace tavlo::test {

namespace {

std::vector<std::string> tail(const std::vector<std::string>& lines, std::size_t n)
{
    return {lines.size() > n ? lines.end() - static_cast<std::ptrdiff_t>(n) : lines.begin(), lines.end()};
}

}  // namespace

// Backslashes are doubled so that a literal backslash followed by "n" in the text stays distinct
// from an escaped line break when the program unescapes it.
std::string peerbot::escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// The child's standard error is appended to peerbot.stderr in the data folder, so output from
// earlier runs in the same folder stays there for last_words.
peerbot::peerbot(const netns* ns, peerbot_options options)
{
    const std::string program = TAVLO_PEERBOT_PATH;
    if (::access(program.c_str(), X_OK) != 0) throw std::runtime_error("no peerbot program at " + program);
    if (options.dir.empty()) throw std::runtime_error("a peerbot needs a data folder");
    boost::filesystem::create_directories(options.dir);
    stderr_path_ = options.dir + "/peerbot.stderr";

    // A SIP port of 0 is passed on as 0, which leaves the choice to the system; --routers always
    // gets a value, even an empty one.
    std::vector<std::string> args{program, "--dir", options.dir, "--sip-port", std::to_string(options.sip_port),
                                  "--rtp-port", std::to_string(options.rtp_port),
                                  "--routers", options.routers};
    if (options.all_addresses) args.emplace_back("--all-addresses");
    args.insert(args.end(), options.extra.begin(), options.extra.end());
    std::vector<std::string> environment = merged_environment(options.env);
    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    std::vector<char*> argv, envp;
    // The argv and envp pointers point into args and environment, which must stay alive until
    // execve in the child.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // O_CLOEXEC keeps these pipe ends out of later children; dup2 clears the flag only on
    // descriptors 0, 1 and 2 of this child.
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // A named namespace is opened through its file under /run/netns.
    const int ns_fd = ns ? ::open(("/run/netns/" + ns->name()).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // On failure every descriptor opened so far is closed; the -1 entries are skipped.
    if (err < 0 || (ns && ns_fd < 0)) {
        for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1], err, ns_fd})
            if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot open the peerbot's standard error or namespace");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // The child enters the namespace before exec so the program's sockets live in it; exit 126
        // marks a failed setns and 127 a failed execve, and quit reports either status.
        if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Closing the write end of the output pipe here is what lets read_loop see end of file once
    // the child exits.
    for (const int fd : {to_child[0], from_child[1], err, ns_fd})
        if (fd >= 0) ::close(fd);
    input_ = to_child[1];
    output_ = from_child[0];
    // The child's ends are already closed, so only the parent's two remain to close.
    if (pid_ < 0) {
        ::close(input_);
        ::close(output_);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    // The reader starts last, once output_ is set.
    reader_ = std::thread([this] { read_loop(); });
}

peerbot::~peerbot()
{
    if (pid_ > 0) {
        try {
            // Any exception from quit falls back to SIGKILL.
            quit(std::chrono::seconds(40));
        } catch (...) {
            kill_now();
        }
    }
    if (input_ >= 0) ::close(input_);
    if (reader_.joinable()) reader_.join();
    // output_ is closed only after the join, because the reader is still reading from it until
    // then.
    if (output_ >= 0) ::close(output_);
}

// A line may arrive across several chunks, so the unfinished tail waits in partial_; a last line
// without a newline is never added to lines_.
void peerbot::read_loop()
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Returns at end of file or on any error other than EINTR.
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        partial_.append(chunk, static_cast<std::size_t>(n));
        for (auto newline = partial_.find('\n'); newline != std::string::npos; newline = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, newline));
            partial_.erase(0, newline + 1);
        }
    }
}

// Writes the line and its newline in a loop, since a pipe write may take only part of the text.
void peerbot::command(const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the peerbot does not read its commands any more:\n" + last_words());
        written += static_cast<std::size_t>(n);
    }
}

// Each poll scans lines_ from `from` under the lock and keeps the first line that starts with the
// prefix; "key " matches "key ABC" but not "keyX".
std::optional<std::string> peerbot::wait_for(const std::string& prefix, std::chrono::milliseconds deadline,
                                             std::size_t from)
{
    std::optional<std::string> found;
    wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t k = from; k < lines_.size(); ++k)
                if (lines_[k].compare(0, prefix.size(), prefix) == 0) {
                    found = lines_[k];
                    return true;
                }
            return false;
        },
        deadline);
    return found;
}

// An empty prefix matches every line.
std::vector<std::string> peerbot::events(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

std::size_t peerbot::event_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::string peerbot::expect(const std::string& prefix, std::chrono::milliseconds deadline, std::size_t from)
{
    auto line = wait_for(prefix, deadline, from);
    if (!line) throw std::runtime_error("no \"" + prefix + "\" from the peerbot in time:\n" + last_words());
    return *line;
}

std::string peerbot::create(const std::string& nickname, std::chrono::milliseconds deadline)
{
    const std::size_t from = event_count();
    command("create " + nickname);
    const std::string created = expect("created ", deadline, from);
    // Code 3 (the user exists already) is accepted as well, so a folder that already holds the
    // user still works.
    if (created != "created 0" && created != "created 3") throw std::runtime_error("the user was not made: " + created);
    // substr(4) drops "key ".
    return expect("key ", deadline, from).substr(4);
}

void peerbot::start(std::chrono::milliseconds deadline)
{
    const std::size_t from = event_count();
    command("start");
    expect("started", deadline, from);
}

long peerbot::register_user(std::chrono::milliseconds deadline)
{
    const std::size_t from = event_count();
    command("register");
    // Adding 11 skips "registered "; "registered 7" gives 7.
    return std::strtol(expect("registered ", deadline, from).c_str() + 11, nullptr, 10);
}

void peerbot::subscribe(const std::string& key) { command("subscribe " + key); }

std::uint64_t peerbot::send(const std::string& key, const std::string& text, int whisper_seconds)
{
    const std::size_t from = event_count();
    if (whisper_seconds != 0)
        command("whisper " + key + " " + escape(text) + " " + std::to_string(whisper_seconds));
    else
        command("send " + key + " " + escape(text));
    // The text is escaped so that its line breaks stay inside one command line; adding 8 skips
    // "sending ".
    return std::strtoull(expect("sending ", std::chrono::seconds(10), from).c_str() + 8, nullptr, 10);
}

long peerbot::stop(std::chrono::milliseconds deadline)
{
    const std::size_t from = event_count();
    command("stop");
    // Adding 8 skips "stopped ".
    return std::strtol(expect("stopped ", deadline, from).c_str() + 8, nullptr, 10);
}

int peerbot::quit(std::chrono::milliseconds deadline)
{
    // A child that was already reaped returns its saved status.
    if (pid_ <= 0) return exit_status_;
    try {
        command("quit");
    } catch (const std::runtime_error&) {
        // Gone already: its status tells how.
    }
    // Polls a non-blocking reap until the deadline passes, then kills the child and reports -1.
    if (!wait_until([this] { return reap(false); }, deadline)) {
        kill_now();
        return -1;
    }
    return exit_status_;
}

bool peerbot::reap(bool block)
{
    if (pid_ <= 0) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs; any result other than pid_
    // counts as not yet reaped.
    if (::waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
    // A death by signal is saved as -1.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // pid_ of -1 marks the child as reaped, so later calls return at once.
    pid_ = -1;
    return true;
}

void peerbot::kill_now()
{
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so the blocking reap returns once the child is gone.
    reap(true);
    exit_status_ = -1;
}

std::string peerbot::last_words(std::size_t lines) const
{
    std::string text = "  events:";
    {
        // Only the event list needs the lock; the standard error file is read afterwards without
        // it, and a missing file adds no lines.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : tail(lines_, lines)) text += "\n    " + l;
    }
    std::vector<std::string> err;
    std::ifstream in(stderr_path_);
    for (std::string l; std::getline(in, l);) err.push_back(l);
    text += "\n  standard error:";
    for (const auto& l : tail(err, lines)) text += "\n    " + l;
    return text;
}

peerbot_options bed_peerbot_options(const two_core_bed& bed, int i)
{
    peerbot_options options;
    options.dir = bed.core_dir(i);
    options.routers = bed.routers();
    // All addresses are used because the peerbot runs inside the core's namespace.
    options.all_addresses = true;
    const std::string core_folder = options.dir + "/Tavlo";
    boost::filesystem::create_directories(core_folder);
    ::chmod(core_folder.c_str(), 0700);
    bed.seed_dht_state(core_folder);
    return options;
}

}  // namespace tavlo::test
