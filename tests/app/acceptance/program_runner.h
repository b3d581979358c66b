#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/peerbot/peerbot_driver.h"

extern char** environ;

namespace tavlo::test {

// A profile of the desktop program in a folder of the test's: its own data, configuration,
// runtime and home folders, and an environment in which everything the program could reach
// is on loopback or off (no routers, relay or TURN host, port mapping and statistics off,
// servers on a closed loopback port, no session bus, keys in files, no sound device).
struct program_profile {
    std::string root;

    std::string data() const { return root + "/data"; }
    std::string config() const { return root + "/config"; }
    std::string runtime() const { return root + "/run"; }
    std::string home() const { return root + "/home"; }
    std::string application_folder() const { return data() + "/Tavlo"; }
    std::string store() const { return application_folder() + "/com.velmora.tavlo.osx.sqlite"; }
    std::string defaults() const { return config() + "/Tavlo/defaults.ini"; }
    std::string autostart() const { return config() + "/autostart/tavlo.desktop"; }

    void make_folders() const
    {
        for (const auto& dir : {root, config(), home()}) ::mkdir(dir.c_str(), 0700);
        ::mkdir(runtime().c_str(), 0700);
    }

    // extra: "NAME=value" entries that replace or add to the profile's own.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const
    {
        std::map<std::string, std::string> fixed{
            {"XDG_DATA_HOME", data()},
            {"XDG_CONFIG_HOME", config()},
            {"XDG_RUNTIME_DIR", runtime()},
            {"XDG_CACHE_HOME", root + "/cache"},
            {"HOME", home()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/no-bus"},
            {"TAVLO_DHT_ROUTERS", ""},
            {"TAVLO_RELAY_HOST", ""},
            {"TAVLO_TURN_HOST", ""},
            {"TAVLO_REGISTRATION_URL", "https://127.0.0.1:9/"},
            {"TAVLO_PICTURE_URL", "https://127.0.0.1:9/"},
            {"TAVLO_STATS_URL", "https://127.0.0.1:9/"},
            {"TAVLO_PORT_MAPPING", "0"},
            {"TAVLO_STATISTICS", "0"},
            {"TAVLO_CRASH_HANDLER", "0"},
            {"TAVLO_KEY_STORE", "file"},
            {"TAVLO_SOUND_DEVICE", "null"},
            {"TAVLO_SIP_PORT", "0"},
            {"TAVLO_REPORT_WINDOWS", "1"},
        };
        for (const auto& entry : extra) fixed[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        // Unless the test says otherwise, the network counts as reachable while the
        // registration server answers, so a namespace of the test's needs no route out.
        if (!fixed.count("TAVLO_REACHABILITY_HOST")) {
            std::string host = fixed["TAVLO_REGISTRATION_URL"];
            if (const auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
            fixed["TAVLO_REACHABILITY_HOST"] = host.substr(0, host.find('/'));
        }
        std::vector<std::string> out;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (fixed.count(name) || name == "DISPLAY" || name == "WAYLAND_DISPLAY") continue;
            out.push_back(entry);
        }
        for (const auto& [name, value] : fixed) out.push_back(name + "=" + value);
        return out;
    }
};

// A program in a process of its own (the desktop program unless `program` names another),
// its standard output read line by line; inside the named network namespace when one is given.
class program_process {
public:
    program_process(const program_profile& profile, std::vector<std::string> arguments,
                    const std::vector<std::string>& extra_environment = {}, const std::string& netns_name = {},
                    const std::string& program = TAVLO_PROGRAM_PATH)
    {
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env = profile.environment(extra_environment);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        stderr_path_ = profile.root + "/tavlo." + std::to_string(++launches()) + ".stderr";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int ns_fd = netns_name.empty() ? -1 : ::open(("/run/netns/" + netns_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (!netns_name.empty() && ns_fd < 0) throw std::runtime_error("no namespace " + netns_name);
        started_ = std::chrono::steady_clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
            ::dup2(out[1], 1);
            if (err >= 0) ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (err >= 0) ::close(err);
        if (ns_fd >= 0) ::close(ns_fd);
        output_ = out[0];
        if (pid_ < 0) throw std::runtime_error("fork");
        reader_ = std::thread([this] { read_loop(); });
    }

    ~program_process()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
        ::close(output_);
    }

    std::chrono::steady_clock::time_point started() const { return started_; }

    // The time from the start of the process to the first line equal to `line`.
    std::optional<std::chrono::milliseconds> wait_for_line(const std::string& line, std::chrono::milliseconds deadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& [text, at] : lines_)
                    if (text == line) return std::chrono::duration_cast<std::chrono::milliseconds>(at - started_);
            }
            if (exited()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    // The time from the start of the process to the first line equal to `line`, if it came.
    std::optional<std::chrono::milliseconds> seen(const std::string& line) const
    {
        std::lock_guard lock(mutex_);
        for (const auto& [text, at] : lines_)
            if (text == line) return std::chrono::duration_cast<std::chrono::milliseconds>(at - started_);
        return std::nullopt;
    }

    int count(const std::string& line) const
    {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& entry : lines_) n += entry.first == line ? 1 : 0;
        return n;
    }

    void signal(int number) const { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // The exit status, or nullopt when the process did not end within the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds deadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (exited()) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return exited() ? std::optional<int>(status_) : std::nullopt;
    }

    // Where its standard error (its log) goes.
    const std::string& log_path() const { return stderr_path_; }

    // Whether the program wrote `line` to its standard error (its log) so far.
    bool logged(const std::string& line) const
    {
        std::ifstream in(stderr_path_);
        for (std::string text; std::getline(in, text);)
            if (text == line) return true;
        return false;
    }

    // Whether a line of its log so far holds `text`.
    bool logged_part(const std::string& text) const
    {
        std::ifstream in(stderr_path_);
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // Its whole log so far.
    std::string log() const
    {
        std::ifstream in(stderr_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string last_words() const
    {
        std::ifstream in(stderr_path_);
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        if (all.size() > 4000) all = all.substr(all.size() - 4000);
        std::lock_guard lock(mutex_);
        std::string out = "stdout:\n";
        for (const auto& entry : lines_) out += entry.first + "\n";
        return out + "stderr:\n" + all;
    }

private:
    static int& launches()
    {
        static int n = 0;
        return n;
    }

    bool exited()
    {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }

    void read_loop()
    {
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) break;
            partial.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            while ((newline = partial.find('\n')) != std::string::npos) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(partial.substr(0, newline), std::chrono::steady_clock::now());
                partial.erase(0, newline + 1);
            }
        }
    }

    pid_t pid_ = -1;
    int output_ = -1;
    int status_ = -1;
    std::string stderr_path_;
    std::chrono::steady_clock::time_point started_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines_;
    std::thread reader_;
};

// The state letter the kernel gives the process ('T' once it is stopped).
inline char process_state(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("State:", 0) == 0) return line[line.find_first_not_of(" \t", 6)];
    return '?';
}

// The key of the profile's account, read by a peer on its folder (the program not running).
inline std::string account_key(const program_profile& profile)
{
    using namespace std::chrono_literals;
    peerbot_options options;
    options.dir = profile.data();
    peerbot bot(nullptr, options);
    bot.command("key");
    const auto line = bot.wait_for("key ", 30s);
    bot.quit();
    return line ? line->substr(4) : std::string();
}

}  // namespace tavlo::test
