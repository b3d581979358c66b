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
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "program_footprint.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace tavlo::bench;
using tavlo::test::program_process;
using tavlo::test::program_profile;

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
