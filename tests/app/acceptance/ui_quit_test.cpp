// How long the real program's quit takes, from SIGTERM to its exit, with Bob as a peer on the
// namespace test bed: with nothing to put, and with a message to Bob answered 202 just before
// (Bob has just quit), while the DHT answers, sleeps, or cannot be reached at all; and with a
// message to Bob still unanswered (his link cut). Each case prints its figure and the lines
// the quit logged.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::eventually_true;
using tavlo::test::program_and_peer;
using tavlo::test::row_of;
using tavlo::test::store_file;

const std::string kContacts = "contactListTableView";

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

}  // namespace
