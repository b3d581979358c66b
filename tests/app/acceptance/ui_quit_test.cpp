// How long the real program's quit takes, from SIGTERM to its exit, with Bob as a peer on the
// namespace test bed: with nothing to put, and with a message to Bob answered 202 just before
// (Bob has just quit), while the DHT answers, sleeps, or cannot be reached at all; and with a
// message to Bob still unanswered (his link cut). Each case prints its figure and the lines
// the quit logged. And how soon a launch made while the quit still puts shows its main window
// once the quitting program has gone, against a plain start.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::eventually_true;
using tavlo::test::peer_setup;
using tavlo::test::process_state;
using tavlo::test::program_and_peer;
using tavlo::test::row_of;
using tavlo::test::store_file;

const std::string kContacts = "contactListTableView";
const std::string kMainWindow = "window shown: ApplicationWindow";

// The lines of the program's log (its standard error; one launch per profile here).
std::vector<std::string> log_lines(const program_and_peer& both)
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(both.profile.root)) {
        if (entry.path().extension() != ".stderr") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
}

// The lines of the program's log that say what its quit waited for.
std::string quit_lines(const program_and_peer& both)
{
    std::string out;
    for (const std::string& line : log_lines(both)) {
        bool shown = line.ends_with("] stopped");
        for (const char* part : {"INFO: Quitting", "waiting for the answers", "messages unanswered", "peers did not answer",
                                 "waiting up to", "stopping communicator", "did not stop in time"})
            shown = shown || line.find(part) != std::string::npos;
        if (shown) out += "    " + line + "\n";
    }
    return out;
}

// The time in the program's log of the first line holding `text`.
std::optional<long long> logged_at(const program_and_peer& both, const std::string& text)
{
    for (const std::string& line : log_lines(both))
        if (line.size() > 1 && line[0] == '[' && line.find(text) != std::string::npos) return std::atoll(line.c_str() + 1);
    return std::nullopt;
}

// Sends SIGTERM and returns how long the program took to exit (0 as its status).
std::chrono::milliseconds quit(program_and_peer& both, const char* figure)
{
    const auto asked = std::chrono::steady_clock::now();
    both.program->process->signal(SIGTERM);
    const auto status = both.program->process->wait_exit(40s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(status, 0) << both.last_words();
    std::printf("[ figures  ] quit %s: %lld ms\n%s", figure, static_cast<long long>(took.count()),
                quit_lines(both).c_str());
    return took;
}

// Opens Bob's conversation (his row shown as `cell`) and sends the text from the window.
bool write_to_bob(const tavlo::test::widget_remote& look, const std::string& cell, const std::string& text)
{
    return look.act("clickrow " + kContacts + " " + std::to_string(row_of(look, kContacts, {cell}))) &&
           look.act("type composeMessageView/textView " + text) && look.act("key composeMessageView/textView Return");
}

// Bob quits; once the program shows him offline, the user writes to him through the window,
// and the message is stored as sent (answered 202: Bob is gone, so it went to the DHT).
void write_to_a_friend_just_gone(program_and_peer& both)
{
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    ASSERT_EQ(both.bob->quit(), 0);
    ASSERT_TRUE(eventually_true([&] { return row_of(look, kContacts, {"ContactOfflineCell"}) >= 0; }, 60s))
        << both.last_words();
    const std::string text = "written as Bob had just gone";
    ASSERT_TRUE(write_to_bob(look, "ContactOfflineCell", text));
    store_file store(both.profile.store());
    ASSERT_TRUE(eventually_true([&] { return store.value("SELECT status FROM Message WHERE data = ?1", {text}) == "1"; },
                                30s))
        << "not answered 202\n" << both.last_words();
}

TEST(ui_quit, with_nothing_to_put_the_quit_ends_within_3_s)
{
    TAVLO_REQUIRE_NETNS();
    program_and_peer both;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    EXPECT_LT(quit(both, "with nothing to put"), 3s);
}

// A put in flight: a quit may wait for it, but within 8 s, whether the DHT answers, sleeps
// (every node but its router stopped) or cannot be reached at all (the program's link down).
TEST(ui_quit, with_a_put_in_flight_the_quit_ends_within_8_s)
{
    TAVLO_REQUIRE_NETNS();
    struct row {
        const char* figure;
        std::function<void(program_and_peer&)> before_quit;
    };
    const row rows[] = {
        {"with a put in flight", [](program_and_peer&) {}},
        {"with a put in flight, the DHT asleep", [](program_and_peer& both) { both.bed.pause_swarm(true); }},
        {"with a put in flight, no DHT answer at all",
         [](program_and_peer& both) { both.bed.core_namespace(0).ip("link set eth0 down"); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.figure);
        program_and_peer both;
        write_to_a_friend_just_gone(both);
        if (HasFatalFailure()) return;
        r.before_quit(both);
        EXPECT_LT(quit(both, r.figure), 8s);
        both.bed.pause_swarm(false);
    }
}

// Bob's link goes down without a word: the program still shows him online, and a message
// written to him has no answer yet when the user quits, just as the DHT's nodes fall asleep.
// The agent waits for that answer while the core waits for its puts: side by side, the quit
// takes about the longer of the two (one after the other it took their sum, 4.1 s), and the
// core's stop begins before the agent's wait ends.
TEST(ui_quit, a_quit_just_after_writing_to_a_friend_gone_without_a_word_ends_within_8_s)
{
    TAVLO_REQUIRE_NETNS();
    program_and_peer both;
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    both.bed.core_namespace(1).ip("link set eth0 down");
    ASSERT_TRUE(write_to_bob(look, "ContactOnlineCell", "written as Bob's link went down"));
    both.bed.pause_swarm(true);
    EXPECT_LT(quit(both, "just after writing to a friend gone without a word, the DHT asleep"), 8s);
    both.bed.pause_swarm(false);
    const auto wait_began = logged_at(both, "sip agent: waiting for the answers to 1 messages");
    const auto core_stop = logged_at(both, "stopping communicator");
    ASSERT_TRUE(wait_began.has_value()) << "the message was answered before the quit\n" << both.last_words();
    ASSERT_TRUE(core_stop.has_value()) << both.last_words();
    // Its end is logged only when the wait runs out; an answer ends it sooner.
    if (const auto wait_ended = logged_at(both, "sip agent: stopping with 1 messages unanswered")) {
        EXPECT_LT(*core_stop, *wait_ended) << "the core's stop began only after the agent's wait";
    }
}

// The user quits just after writing to a friend who is offline and opens the program again
// while the quit still puts the message: the launch waits behind a window of its own, and once
// the quitting program has gone its main window comes as soon as a plain start's does, not
// after a wait of its own on top. The quitting program holds itself at the start of its quit
// (TAVLO_STOP_WHEN_QUITTING) until the launch waits for it, so the two overlap however loaded
// the machine. The figures are compared as medians of a few rounds, as ratios, since the
// machine is shared.
TEST(ui_quit, a_launch_during_the_quit_shows_its_window_as_soon_after_the_quit_as_a_plain_start)
{
    TAVLO_REQUIRE_NETNS();
    constexpr int kRounds = 3;
    constexpr double kRatio = 1.2;
    const std::string holdAtQuit = "TAVLO_STOP_WHEN_QUITTING=1";
    peer_setup setup;
    setup.environment = {holdAtQuit};
    program_and_peer both(setup);
    write_to_a_friend_just_gone(both);
    if (HasFatalFailure()) return;
    int launches = 0;
    const auto launch = [&](bool heldAtQuit) {
        std::vector<std::string> environment{"TZ=UTC"};
        if (heldAtQuit) environment.push_back(holdAtQuit);
        // The quitting program takes its inspection socket's file with it.
        return std::make_unique<tavlo::test::shown_program>(both.profile, both.x, &both.bed, environment, std::string(),
                                                            "inspect." + std::to_string(++launches) + ".socket");
    };
    std::vector<long long> afterQuit, plain;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            const std::string text = "written before quit " + std::to_string(round);
            ASSERT_TRUE(write_to_bob(both.program->look, "ContactOfflineCell", text)) << both.last_words();
            store_file store(both.profile.store());
            ASSERT_TRUE(eventually_true([&] { return store.value("SELECT status FROM Message WHERE data = ?1", {text}) == "1"; },
                                        30s))
                << "not answered 202\n" << both.last_words();
        }
        // The DHT's nodes fall asleep: the quit's puts stay in flight.
        both.bed.pause_swarm(true);
        const auto quitting = std::move(both.program);
        quitting->process->signal(SIGTERM);
        ASSERT_TRUE(eventually_true([&] { return process_state(quitting->process->pid()) == 'T'; }, 30s))
            << "the program did not hold at its quit\n" << quitting->last_words();
        both.program = launch(false);
        ASSERT_TRUE(both.program->process->wait_for_line("window shown: LaunchWaitWindow", 30s))
            << both.last_words() << "\nthe quitting one:\n" << quitting->last_words();
        quitting->process->signal(SIGCONT);
        ASSERT_EQ(quitting->process->wait_exit(40s), 0) << quitting->last_words();
        const auto gone = std::chrono::steady_clock::now();
        both.bed.pause_swarm(false);
        const auto window = both.program->process->wait_for_line(kMainWindow, 40s);
        ASSERT_TRUE(window) << both.last_words();
        EXPECT_TRUE(both.program->process->logged_part("the running program is ending")) << both.last_words();
        const auto shownAt = both.program->process->started() + *window;
        afterQuit.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(shownAt - gone).count());

        // Once that program has gone too, a plain start.
        both.program->process->signal(SIGTERM);
        ASSERT_EQ(both.program->process->wait_exit(40s), 0) << both.last_words();
        both.program = launch(true);
        const auto plainWindow = both.program->process->wait_for_line(kMainWindow, 40s);
        ASSERT_TRUE(plainWindow) << both.last_words();
        plain.push_back(plainWindow->count());
        ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
        std::printf("[ figures  ] round %d: main window %lld ms after the quitting program had gone; a plain start's %lld ms "
                    "after its launch\n",
                    round, afterQuit.back(), plain.back());
    }
    const auto median = [](std::vector<long long> figures) {
        std::sort(figures.begin(), figures.end());
        return figures[figures.size() / 2];
    };
    const long long relaunch = median(afterQuit), start = median(plain);
    std::printf("[ figures  ] medians: %lld ms after the quit, %lld ms for a plain start (ratio %.2f)\n", relaunch, start,
                static_cast<double>(relaunch) / static_cast<double>(start));
    RecordProperty("after_quit_ms", std::to_string(relaunch));
    RecordProperty("plain_start_ms", std::to_string(start));
    EXPECT_LE(static_cast<double>(relaunch), kRatio * static_cast<double>(start))
        << "the launch made during the quit waited on after the quitting program had gone";
}

}  // namespace
