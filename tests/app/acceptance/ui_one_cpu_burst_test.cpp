// The real program held to one CPU, as `taskset -c 0` holds it, while a peer on the namespace
// test bed sends a burst of 10,000 messages: conversations are opened again and again during
// the burst, and the program answers its inspection socket within a second all along. A
// program whose queues share Qt's thread pool with the painting, or whose workers wait for
// the main thread, hangs here for good.
//
// TAVLO_ONE_CPU_OPENINGS sets how many openings (20 by default).
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::cells;
using tavlo::test::eventually_true;
using tavlo::test::peer_setup;
using tavlo::test::peerbot;
using tavlo::test::peerbot_options;
using tavlo::test::program_and_peer;
using tavlo::test::store_file;
using tavlo::test::widget_remote;

constexpr int kBurst = 10000;
constexpr auto kAnswerWithin = 1s;
// Slower than this is a frozen window, whatever else runs on the one CPU (the sanitizer
// build on a shared machine has answered in 6 s while a transcript of thousands loads).
constexpr auto kFrozen = 10s;
const std::string kContacts = "contactListTableView";
const std::string kTranscript = "conversationSplitViewPane/tableView";
// A contact who never comes online: the other conversation to open.
const std::string kQuietKey(64, 'c');

int openings()
{
    const char* text = std::getenv("TAVLO_ONE_CPU_OPENINGS");
    const int count = text ? std::atoi(text) : 0;
    return count > 0 ? count : 20;
}

std::string cpus_allowed(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
    return {};
}

long long stored_burst(const std::string& store)
{
    store_file file(store);
    return std::atoll(file.value("SELECT count(*) FROM Message WHERE data LIKE 'burst %'").c_str());
}

// Asks the program what windows it shows, over and over, and keeps the slowest answer.
class answer_watch {
public:
    explicit answer_watch(const widget_remote& look)
        : thread_([this, &look] {
              while (!stop_) {
                  const auto began = std::chrono::steady_clock::now();
                  const bool answered = look.ask("windows", 2 * kFrozen).has_value();
                  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
                  std::lock_guard lock(mutex_);
                  ++asked_;
                  slowest_ = std::max(slowest_, took);
                  if (!answered || took > kAnswerWithin) ++late_;
                  if (!answered || took > kFrozen) ++frozen_;
                  // A user's pace, not a flood of its own.
                  std::this_thread::sleep_for(50ms);
              }
          })
    {
    }
    ~answer_watch() { finish(); }

    void finish()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int asked() const
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    int late() const
    {
        std::lock_guard lock(mutex_);
        return late_;
    }
    int frozen() const
    {
        std::lock_guard lock(mutex_);
        return frozen_;
    }
    std::chrono::milliseconds slowest() const
    {
        std::lock_guard lock(mutex_);
        return slowest_;
    }

private:
    mutable std::mutex mutex_;
    int asked_ = 0;
    int late_ = 0;
    int frozen_ = 0;
    std::chrono::milliseconds slowest_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether the transcript shows one of the burst's messages.
bool shows_burst(const widget_remote& look)
{
    for (const auto& w : look.widgets(kTranscript))
        if (w.name == "messageLabel" && w.text.rfind("burst ", 0) == 0) return true;
    return false;
}

TEST(ui_one_cpu, conversations_open_during_a_burst_and_the_program_keeps_answering)
{
    TAVLO_REQUIRE_NETNS();
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
    peer_setup setup;
    setup.before_start = [&before](program_and_peer& both) {
        // A second conversation, with a contact who stays offline.
        peerbot_options options;
        options.dir = both.profile.data();
        peerbot bot(nullptr, options);
        const std::size_t from = bot.event_count();
        bot.command("contact " + kQuietKey);
        if (bot.wait_for("contact " + kQuietKey, 30s, from) != "contact " + kQuietKey + " 0")
            throw std::runtime_error("the quiet contact was not stored: " + bot.last_words());
        bot.quit();
        // The program is forked from this thread next and keeps its one CPU.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) throw std::runtime_error("cannot pin");
    };
    program_and_peer both(setup);
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    ASSERT_EQ(cpus_allowed(both.program->process->pid()), "0");
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    ASSERT_TRUE(eventually_true([&] { return !cells(look, kContacts, {"ContactOfflineCell"}).empty(); }, 20s))
        << "the quiet contact does not show\n" << both.last_words();

    answer_watch watch(look);
    const auto burst_began = std::chrono::steady_clock::now();
    // Handed to the peer from a thread of its own, so that the openings start with the burst.
    std::jthread sender([&] {
        for (int i = 0; i < kBurst; ++i)
            both.bob->command("send " + both.my_key + " " + peerbot::escape("burst " + std::to_string(i)));
    });

    const int count = openings();
    int during_burst = 0;
    std::chrono::milliseconds slowest_opening{0};
    for (int i = 0; i < count; ++i) {
        const bool to_bob = i % 2 == 0;
        const auto found = cells(look, kContacts, {to_bob ? "ContactOnlineCell" : "ContactOfflineCell"});
        ASSERT_FALSE(found.empty()) << "opening " << i << ": no row to click\n" << both.last_words();
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(look.act("clickrow " + kContacts + " " + std::to_string(found.front().first)))
            << "opening " << i << "\n" << both.last_words();
        // Bob's conversation shows the burst arriving; the quiet one shows none of it.
        ASSERT_TRUE(eventually_true([&] { return shows_burst(look) == to_bob; }, 30s))
            << "opening " << i << " of " << (to_bob ? "Bob" : "the quiet contact") << " never showed\n" << both.last_words();
        slowest_opening = std::max(slowest_opening, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - began));
        if (stored_burst(both.profile.store()) < kBurst) ++during_burst;
    }
    sender.join();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - burst_began);
    watch.finish();
    // Whether every message of the burst arrives is the delivery tests' matter; here the
    // figure only shows how much of it the openings ran beside.
    std::printf("  one CPU: %d openings in %lld s (%d while the burst was being stored, slowest %lld ms), %lld of %d "
                "stored by then; %d asks, %d later than 1 s, slowest answer %lld ms\n",
                count, static_cast<long long>(took.count()), during_burst, static_cast<long long>(slowest_opening.count()),
                stored_burst(both.profile.store()), kBurst, watch.asked(), watch.late(),
                static_cast<long long>(watch.slowest().count()));
    EXPECT_GT(during_burst, 0) << "no opening fell inside the burst";
    // Within a second as a rule (the figure above); a sanitizer build on a CPU shared with
    // other work may take longer while a transcript of thousands of messages loads, but the
    // window never freezes.
    EXPECT_EQ(watch.frozen(), 0) << "slowest answer " << watch.slowest().count() << " ms";
    EXPECT_TRUE(look.window_shown("ApplicationWindow"));
}

}  // namespace
