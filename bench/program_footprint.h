/*
 * Gives the benchmarks that drive the desktop program a private Xvfb display, an onboarded profile
 * and a sampler of a running process's idle cost read from /proc. A virtual_display picks a
 * display number that no socket or lock file claims and starts Xvfb on it. Its name() then feeds
 * the child environment from on_display and the xwininfo query in has_window. measure takes
 * per-thread context-switch counts and CPU ticks before and after a sleep, turns the differences
 * into rates and reads memory once at the end; print_footprint formats that result with its
 * busiest threads.
 */
#pragma once
// What the benchmarks that run the desktop program share: a virtual display, a profile that
// has finished the first run, and the idle footprint of a process (memory, CPU time and
// wake-ups, counted as the context switches of every thread).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QSettings>
#include <QString>

#include "app/acceptance/program_runner.h"
#include "support/peerbot/peerbot_driver.h"
#include "support/spawn.h"

namespace tavlo::bench {

using tavlo::test::program_profile;

inline const std::string kMainWindow = "window shown: ApplicationWindow";

// A virtual display on a free number, for the run.
class virtual_display {
public:
    virtual_display()
    {
        // Scans 99 through 399 and stops at the first number with neither a socket in
        // /tmp/.X11-unix nor a /tmp/.X<n>-lock file; if every number is taken the loop ends with
        // number_ at 400 and Xvfb is still started there.
        for (number_ = 99; number_ < 400; ++number_) {
            struct stat st {};
            if (::stat(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str(), &st) != 0 &&
                ::stat(("/tmp/.X" + std::to_string(number_) + "-lock").c_str(), &st) != 0)
                break;
        }
        // Started without a fork of this process, whose threads may hold a lock a copy would inherit.
        tavlo::test::spawn_options options;
        // Display :N, one 1280x800 screen at depth 24, and no TCP listener, so clients reach it
        // only through the local socket the wait below looks for.
        options.arguments = {":" + std::to_string(number_), "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        options.search_path = true;
        pid_ = tavlo::test::spawn_process("Xvfb", options);
        if (pid_ < 0) throw std::runtime_error("Xvfb did not start");
        // Waits up to 100 rounds of 100 ms, about ten seconds, for the display's socket to appear,
        // and throws if it never does, so a constructed object always has a display that accepts
        // connections.
        for (int i = 0; i < 100; ++i) {
            struct stat st {};
            if (::stat(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str(), &st) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("Xvfb did not start");
    }
    // Stops Xvfb and reaps it, so the display number's socket and lock can be freed for later
    // runs.
    ~virtual_display()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string name() const { return ":" + std::to_string(number_); }

private:
    int number_ = 99;
    pid_t pid_ = -1;
};

// Environment entries for a child: the chosen display, and Qt's xcb platform plugin so the program
// draws on that X display.
inline std::vector<std::string> on_display(const virtual_display& display)
{
    return {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb"};
}

// A profile whose user finished the first-run sequence.
inline void make_onboarded(const program_profile& profile)
{
    // The folders must exist before the peerbot below works in the data folder.
    profile.make_folders();
    {
        // The block ends the peerbot after it creates the user "Me" and quits, before the defaults
        // file is written.
        tavlo::test::peerbot_options options;
        options.dir = profile.data();
        tavlo::test::peerbot bot(nullptr, options);
        bot.create("Me");
        bot.quit();
    }
    // Marks onboarding as done in the profile's INI defaults; sync writes it to disk now, before a
    // program started on this profile can read it.
    QSettings defaults(QString::fromStdString(profile.defaults()), QSettings::IniFormat);
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.onboarding"), 1);
    defaults.sync();
}

// Sizes are in MB, from the kB values in /proc divided by 1024; busiest holds only threads that
// woke at least once, sorted from most to fewest wake-ups per second.
struct footprint {
    double rss_mb = 0;
    double anon_mb = 0;
    double cpu_percent = 0;
    double wakeups_per_second = 0;
    int threads = 0;
    std::vector<std::pair<std::string, double>> busiest;  // thread name, wake-ups/s
};

// Returns the integer after "field:" at the start of a line, e.g. "VmRSS:   51200 kB" gives 51200
// (strtol skips the spaces and stops at the unit); a missing file or field gives 0.
inline long status_value(const std::string& path, const std::string& field)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

// Empty when the file can't be read; getline drops the trailing newline of a comm file.
inline std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Per thread: name and context switches.
inline std::vector<std::pair<std::string, long>> thread_switches(pid_t pid)
{
    std::vector<std::pair<std::string, long>> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (!tasks) return out;
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips "." and "..", leaving one entry per thread id.
        if (entry->d_name[0] == '.') continue;
        const std::string task = dir + "/" + entry->d_name;
        const std::string status = task + "/status";
        // Keyed "name/tid", so threads that share a name stay apart; the count is voluntary plus
        // involuntary switches so far.
        out.emplace_back(first_line(task + "/comm") + "/" + entry->d_name,
                         status_value(status, "voluntary_ctxt_switches") +
                             status_value(status, "nonvoluntary_ctxt_switches"));
    }
    ::closedir(tasks);
    return out;
}

// Parses after the last ')' because the command name in parentheses may hold spaces; the text
// after ") " starts at field 3, so the counter reaches utime at 14 and stime at 15, both in clock
// ticks, which are divided by ticks per second.
inline double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU percent is CPU seconds used over wall seconds, e.g. 0.05 s over 10 s gives 0.5 %; a thread's
// wake-ups are its switches after minus before, matched by "name/tid", so a thread that began
// during the sleep counts from zero and one that ended is left out.
inline footprint measure(pid_t pid, std::chrono::seconds duration)
{
    const auto before = thread_switches(pid);
    const double cpu_before = cpu_seconds(pid);
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(duration);
    // Divides by the measured time rather than duration, since the sleep can run longer than
    // asked.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto after = thread_switches(pid);
    footprint f;
    f.cpu_percent = 100.0 * (cpu_seconds(pid) - cpu_before) / elapsed;
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    f.rss_mb = static_cast<double>(status_value(status, "VmRSS")) / 1024.0;
    f.anon_mb = static_cast<double>(status_value(status, "RssAnon")) / 1024.0;
    f.threads = static_cast<int>(after.size());
    long total = 0;
    for (const auto& [name, switches] : after) {
        long earlier = 0;
        for (const auto& [old_name, old_switches] : before)
            if (old_name == name) earlier = old_switches;
        total += switches - earlier;
        if (switches - earlier > 0) f.busiest.emplace_back(name, static_cast<double>(switches - earlier) / elapsed);
    }
    std::sort(f.busiest.begin(), f.busiest.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    f.wakeups_per_second = static_cast<double>(total) / elapsed;
    return f;
}

// The window time is printed only when given, and at most six of the busiest threads are listed.
inline void print_footprint(const char* who, const footprint& f, std::optional<double> window_ms)
{
    std::printf("%-9s RSS %6.1f MB  anonymous %6.1f MB  CPU %6.3f %%  wake-ups %7.2f /s  threads %3d", who, f.rss_mb,
                f.anon_mb, f.cpu_percent, f.wakeups_per_second, f.threads);
    if (window_ms) std::printf("  window after %.0f ms", *window_ms);
    std::printf("\n");
    for (std::size_t i = 0; i < f.busiest.size() && i < 6; ++i)
        std::printf("            %-28s %7.2f wake-ups/s\n", f.busiest[i].first.c_str(), f.busiest[i].second);
}

// Whether a top-level window whose name holds `title` is mapped on the display.
inline bool has_window(const virtual_display& display, const std::string& title)
{
    // Dumps the whole window tree of the chosen display with xwininfo and reports whether any
    // output line holds title; with stderr discarded, a missing tool or failed query simply yields
    // false.
    const std::string command = "DISPLAY=" + display.name() + " xwininfo -root -tree 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    char line[1024];
    bool found = false;
    while (std::fgets(line, sizeof line, pipe))
        if (std::string(line).find(title) != std::string::npos) found = true;
    ::pclose(pipe);
    return found;
}

}  // namespace tavlo::bench
