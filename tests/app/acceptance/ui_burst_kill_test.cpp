// The real program killed with SIGKILL in the middle of bursts from a peer on the namespace
// test bed, and started again each time: every message the peer was told was delivered is in
// the store, and none is stored twice. Each kill comes once about a fifth of the burst is
// stored: a program that answered before its store had committed would have told the peer of
// messages the kill then took away.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::eventually_true;
using tavlo::test::program_and_peer;
using tavlo::test::shown_program;
using tavlo::test::store_file;

constexpr int kRounds = 5;
constexpr int kBurst = 200;

std::string text_of(int round, int i) { return "burst " + std::to_string(round) + "-" + std::to_string(i); }

long long stored_of_round(const std::string& store, int round)
{
    store_file file(store);
    return std::atoll(file.value("SELECT count(*) FROM Message WHERE data LIKE ?", {"burst " + std::to_string(round) + "-%"})
                          .c_str());
}

TEST(ui_burst_kill, a_message_the_peer_was_told_was_delivered_survives_a_kill_and_is_stored_once)
{
    TAVLO_REQUIRE_NETNS();
    program_and_peer both;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    const std::string store = both.profile.store();

    std::map<std::uint64_t, std::string> sent;  // by the peer's message id
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t before = both.bob->events("sending ").size();
        for (int i = 0; i < kBurst; ++i)
            both.bob->command("send " + both.my_key + " " + tavlo::test::peerbot::escape(text_of(round, i)));
        // The peer names each send as it takes it, in order.
        ASSERT_TRUE(eventually_true([&] { return both.bob->events("sending ").size() == before + kBurst; }, 30s))
            << both.last_words();
        const auto named = both.bob->events("sending ");
        for (int i = 0; i < kBurst; ++i)
            sent[std::strtoull(named[before + static_cast<std::size_t>(i)].c_str() + 8, nullptr, 10)] = text_of(round, i);
        // Killed while the burst is being stored: once some of it is in, never all of it.
        ASSERT_TRUE(eventually_true([&] { return stored_of_round(store, round) >= kBurst / 5; }, 120s))
            << "round " << round << ": " << stored_of_round(store, round) << " stored\n" << both.last_words();
        both.program->process->signal(SIGKILL);
        ASSERT_TRUE(both.program->process->wait_exit(10s).has_value()) << "round " << round;
        std::printf("  round %d: killed with %lld of %d stored\n", round, stored_of_round(store, round), kBurst);
        both.program = std::make_unique<shown_program>(both.profile, both.x, &both.bed,
                                                       std::vector<std::string>{"TZ=UTC"});
        ASSERT_TRUE(both.program->main_window_shown()) << "round " << round << "\n" << both.last_words();
    }

    // The peer's side sends again what was not answered; wait until each message was told
    // delivered, or the deadline passed (what was told is what is checked).
    auto told_delivered = [&] {
        std::map<std::uint64_t, bool> told;
        for (const auto& line : both.bob->events("confirmed ")) {
            const auto space = line.find(' ', 10);
            if (line.substr(space + 1) == "200") told[std::strtoull(line.c_str() + 10, nullptr, 10)] = true;
        }
        return told;
    };
    (void)eventually_true([&] { return told_delivered().size() == sent.size(); }, 180s);
    const auto told = told_delivered();

    store_file file(store);
    ASSERT_TRUE(file.open());
    std::map<std::string, int> copies;
    for (const auto& text : file.column("SELECT data FROM Message WHERE data LIKE 'burst %' ORDER BY rowid")) ++copies[text];
    int missing = 0;
    int duplicated = 0;
    for (const auto& [id, yes] : told)
        if (yes && copies.count(sent[id]) == 0) {
            ++missing;
            ADD_FAILURE() << "told delivered, not stored: " << sent[id];
        }
    for (const auto& [text, n] : copies)
        if (n > 1) {
            ++duplicated;
            ADD_FAILURE() << "stored " << n << " times: " << text;
        }
    // Out of order: a message stored after one sent later in the same round.
    int out_of_order = 0;
    std::map<int, int> last_of_round;
    for (const auto& text : file.column("SELECT data FROM Message WHERE data LIKE 'burst %' ORDER BY rowid")) {
        const int round = std::atoi(text.c_str() + 6);
        const int i = std::atoi(text.c_str() + text.find('-') + 1);
        auto [at, fresh] = last_of_round.try_emplace(round, i);
        if (!fresh) {
            if (i < at->second) ++out_of_order;
            else at->second = i;
        }
    }
    std::printf("  %d rounds of %d: %zu told delivered, %zu stored, %d told and missing, %d duplicated, "
                "%d stored out of order\n",
                kRounds, kBurst, told.size(), copies.size(), missing, duplicated, out_of_order);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(duplicated, 0);
    EXPECT_GT(told.size(), sent.size() / 2) << "most messages were told delivered at last";
}

}  // namespace
