// The desktop program's start and its idle cost, on a virtual display (Xvfb) with every server
// on a closed loopback port, no routers and no port mapping:
//   1. exec to the main window shown, over a fresh account and over one whose store holds
//      2,000 contacts and 200,000 messages;
//   2. the idle footprint at the main window over a minute, in an empty network namespace:
//      resident and anonymous memory, CPU time and wake-ups (context switches of every
//      thread), beside a bare Qt window of the same widgets (bench_reference_window) measured
//      the same way in the same run, in a namespace of its own with a temporary HOME.
// Needs root (namespaces).
//
//   bench_startup_footprint [idle-seconds] [launches]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QSettings>
#include <QString>
#include <sqlite3.h>

#include "app/acceptance/program_runner.h"
#include "support/netns.h"
#include "support/peerbot/peerbot_driver.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::program_process;
using tavlo::test::program_profile;

const std::string kMainWindow = "window shown: ApplicationWindow";

// A virtual display on a free number, for the run.
class virtual_display {
public:
    virtual_display()
    {
        for (number_ = 99; number_ < 400; ++number_) {
            struct stat st {};
            if (::stat(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str(), &st) != 0 &&
                ::stat(("/tmp/.X" + std::to_string(number_) + "-lock").c_str(), &st) != 0)
                break;
        }
        tavlo::test::spawn_options options;
        options.arguments = {":" + std::to_string(number_), "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        options.search_path = true;
        pid_ = tavlo::test::spawn_process("Xvfb", options);
        if (pid_ < 0) throw std::runtime_error("Xvfb did not start");
        for (int i = 0; i < 100; ++i) {
            struct stat st {};
            if (::stat(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str(), &st) == 0) return;
            std::this_thread::sleep_for(100ms);
        }
        throw std::runtime_error("Xvfb did not start");
    }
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

std::vector<std::string> on_display(const virtual_display& display)
{
    return {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb"};
}

// A profile whose user finished the first-run sequence.
void make_onboarded(const program_profile& profile)
{
    profile.make_folders();
    {
        tavlo::test::peerbot_options options;
        options.dir = profile.data();
        tavlo::test::peerbot bot(nullptr, options);
        bot.create("Me");
        bot.quit();
    }
    QSettings defaults(QString::fromStdString(profile.defaults()), QSettings::IniFormat);
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.onboarding"), 1);
    defaults.sync();
}

void exec_sql(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : "unknown";
        sqlite3_free(error);
        throw std::runtime_error("sqlite: " + text);
    }
}

// Fills the store the program made: contacts, each with an equal share of the messages, the
// newest of each conversation unread.
void fill_store(const program_profile& profile, int contacts, int messages)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(profile.store().c_str(), &db) != SQLITE_OK) throw std::runtime_error("no store");
    exec_sql(db, "BEGIN");
    sqlite3_stmt* contact = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Contact (nickname, publicKey) VALUES (?, ?)", -1, &contact, nullptr);
    sqlite3_stmt* message = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO Message (id, data, toKey, fromKey, conversationKey, hasBeenRead, status, type, "
                       "timestamp, foldedData) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, lower(?2))",
                       -1, &message, nullptr);
    const std::string me(64, '0');
    std::vector<std::string> keys;
    for (int i = 0; i < contacts; ++i) {
        char key[65];
        std::snprintf(key, sizeof key, "%064x", i + 1);
        keys.emplace_back(key);
        const std::string nickname = "Friend " + std::to_string(i);
        sqlite3_bind_text(contact, 1, nickname.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(contact, 2, key, -1, SQLITE_TRANSIENT);
        sqlite3_step(contact);
        sqlite3_reset(contact);
    }
    const long long start = 1700000000000LL;
    for (int i = 0; i < messages; ++i) {
        const std::string& key = keys[static_cast<std::size_t>(i % contacts)];
        const bool received = i % 2 == 0;
        const std::string id = "msg-" + std::to_string(i);
        const std::string text = "Message number " + std::to_string(i) + " about the weekend plans";
        sqlite3_bind_text(message, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 3, (received ? me : key).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 4, (received ? key : me).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 5, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(message, 6, i + contacts < messages ? 1 : 0);
        sqlite3_bind_int(message, 7, received ? 3 : 1);
        sqlite3_bind_int64(message, 8, start + i * 1000LL);
        sqlite3_step(message);
        sqlite3_reset(message);
    }
    sqlite3_finalize(contact);
    sqlite3_finalize(message);
    exec_sql(db, "COMMIT");
    sqlite3_close(db);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Launches the program `launches` times and gives the times to its main window in ms.
std::vector<double> time_to_main_window(const program_profile& profile, const virtual_display& display, int launches)
{
    std::vector<double> times;
    for (int i = 0; i < launches; ++i) {
        program_process tavlo(profile, {}, on_display(display));
        const auto shown = tavlo.wait_for_line(kMainWindow, 60s);
        if (!shown) {
            std::fprintf(stderr, "no main window:\n%s\n", tavlo.last_words().c_str());
            break;
        }
        times.push_back(static_cast<double>(shown->count()));
        tavlo.signal(SIGTERM);
        tavlo.wait_exit(40s);
    }
    return times;
}

struct footprint {
    double rss_mb = 0;
    double anon_mb = 0;
    double cpu_percent = 0;
    double wakeups_per_second = 0;
    int threads = 0;
    std::vector<std::pair<std::string, double>> busiest;  // thread name, wake-ups/s
};

long status_value(const std::string& path, const std::string& field)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Per thread: name and context switches.
std::vector<std::pair<std::string, long>> thread_switches(pid_t pid)
{
    std::vector<std::pair<std::string, long>> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (!tasks) return out;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = dir + "/" + entry->d_name;
        const std::string status = task + "/status";
        out.emplace_back(first_line(task + "/comm") + "/" + entry->d_name,
                         status_value(status, "voluntary_ctxt_switches") +
                             status_value(status, "nonvoluntary_ctxt_switches"));
    }
    ::closedir(tasks);
    return out;
}

double cpu_seconds(pid_t pid)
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

footprint measure(pid_t pid, std::chrono::seconds duration)
{
    const auto before = thread_switches(pid);
    const double cpu_before = cpu_seconds(pid);
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(duration);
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

void print_footprint(const char* who, const footprint& f, std::optional<double> window_ms)
{
    std::printf("%-9s RSS %6.1f MB  anonymous %6.1f MB  CPU %6.3f %%  wake-ups %7.2f /s  threads %3d", who, f.rss_mb,
                f.anon_mb, f.cpu_percent, f.wakeups_per_second, f.threads);
    if (window_ms) std::printf("  window after %.0f ms", *window_ms);
    std::printf("\n");
    for (std::size_t i = 0; i < f.busiest.size() && i < 6; ++i)
        std::printf("            %-28s %7.2f wake-ups/s\n", f.busiest[i].first.c_str(), f.busiest[i].second);
}

// Whether a top-level window whose name holds `title` is mapped on the display.
bool has_window(const virtual_display& display, const std::string& title)
{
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

}  // namespace

int main(int argc, char** argv)
{
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int launches = argc > 2 ? std::atoi(argv[2]) : 5;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_startup_footprint needs root (network namespaces)\n");
        return 2;
    }
    try {
        virtual_display display;

        tavlo::test::temp_dir fresh_dir;
        program_profile fresh{fresh_dir.str()};
        make_onboarded(fresh);
        const auto fresh_times = time_to_main_window(fresh, display, launches);

        tavlo::test::temp_dir full_dir;
        program_profile full{full_dir.str()};
        make_onboarded(full);
        time_to_main_window(full, display, 1);  // makes the store
        const auto filling = std::chrono::steady_clock::now();
        fill_store(full, 2000, 200000);
        std::printf("store filled with 2,000 contacts and 200,000 messages in %.1f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - filling).count());
        const auto full_times = time_to_main_window(full, display, launches);

        std::printf("exec to main window, %d launches each (median, min, max in ms):\n", launches);
        const auto line = [](const char* what, std::vector<double> t) {
            if (t.empty()) return std::printf("  %-44s no window\n", what);
            return std::printf("  %-44s %7.0f %7.0f %7.0f\n", what, median(t), *std::min_element(t.begin(), t.end()),
                               *std::max_element(t.begin(), t.end()));
        };
        line("fresh account (target < 1000)", fresh_times);
        line("2,000 contacts, 200,000 messages (target < 1500)", full_times);

        std::printf("idle at the main window for %d s, in an empty network namespace:\n", idle_seconds);
        {
            tavlo::test::netns ns;
            program_process tavlo(fresh, {}, on_display(display), ns.name());
            const auto shown = tavlo.wait_for_line(kMainWindow, 60s);
            if (!shown) throw std::runtime_error("no main window in the namespace:\n" + tavlo.last_words());
            std::this_thread::sleep_for(5s);
            const footprint f = measure(tavlo.pid(), std::chrono::seconds(idle_seconds));
            print_footprint("tavlo", f, static_cast<double>(shown->count()));
            tavlo.signal(SIGTERM);
            tavlo.wait_exit(40s);
        }

        {
            tavlo::test::netns ns;
            tavlo::test::temp_dir reference_dir;
            program_profile reference_profile{reference_dir.str()};
            reference_profile.make_folders();
            program_process reference(reference_profile, {}, on_display(display), ns.name(), TAVLO_REFERENCE_WINDOW_PATH);
            const auto began = std::chrono::steady_clock::now();
            std::optional<double> window_ms;
            while (std::chrono::steady_clock::now() - began < 60s) {
                if (has_window(display, "Reference window")) {
                    window_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            std::this_thread::sleep_for(5s);
            print_footprint("reference", measure(reference.pid(), std::chrono::seconds(idle_seconds)), window_ms);
            reference.signal(SIGTERM);
            reference.wait_exit(20s);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_startup_footprint: %s\n", e.what());
        return 1;
    }
    return 0;
}
