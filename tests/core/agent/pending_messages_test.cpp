/*
 * Tests the tracker of sent messages that still wait for a final answer. A first final answer is
 * reported once. Messages left unanswered past the threshold are reported as 480 by the tracker's
 * own thread, and one later 2xx corrects a 480. Stopping drops everything without a report. The
 * fixture pins a settable clock at 1,000,000 ms so tests move time by hand, and builds the tracker
 * with a recording listener, a 5 ms polling period and a 15000 ms threshold.
 */
#include "core/agent/pending_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recording_listeners.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

struct pending : testing::Test {
    // A non-zero fixed time stops the clock from following real time, so only advance() moves it
    // and every time-out below is deterministic.
    pending() { clock.set(1'000'000); }
    // Stops the tracker's thread even when a test already stopped it; the test of stopping
    // therefore calls stop twice.
    ~pending() override { messages.stop(); }

    // The creation time is the clock's current value, so a message's age counts from the moment it
    // is added; only the id differs between messages.
    vmccore::TEXT_MSG_INFO info(std::uint64_t id) { return {clock.GetCurrentTimeMs(), "key", "user", "text", id, 0}; }

    tavlo::test::recording_notify notify;
    tavlo::test::settable_clock clock;
    // Declared after notify and clock, so both exist when the tracker is built with pointers to
    // them.
    vmccore::pending_messages messages{&notify, &clock, {5ms, 15000}};
};

TEST_F(pending, a_final_answer_is_reported_once)
{
    messages.start();
    messages.add(info(1));
    // 202 is final, so settle returns true and reports it; the next two settles return false
    // because id 1 was already settled and id 2 was never added.
    EXPECT_TRUE(messages.settle(1, 202));
    EXPECT_FALSE(messages.settle(1, 200)) << "a repeated answer";
    EXPECT_FALSE(messages.settle(2, 200)) << "an answer to nothing we sent";
    ASSERT_EQ(notify.of("result").size(), 1u);
    EXPECT_EQ(notify.of("result")[0].code, 202);
}

TEST_F(pending, unanswered_messages_become_480_together_and_a_late_2xx_corrects_once)
{
    messages.start();
    messages.add(info(1));
    messages.add(info(2));
    // Messages 1 and 2 are now exactly 15000 ms old, and message 3 is added at this time with age
    // 0.
    clock.advance(15000);
    messages.add(info(3));
    EXPECT_FALSE(notify.wait_for("result", 1, 100ms)) << "15000 ms is not yet more than the threshold";
    // At 15001 ms messages 1 and 2 exceed the threshold while 3 is 1 ms old, so exactly two 480s
    // come out together and one message stays pending.
    clock.advance(1);
    ASSERT_TRUE(notify.wait_for("result", 2));
    auto results = notify.of("result");
    EXPECT_EQ(results[0].message_id, 1u);
    EXPECT_EQ(results[1].message_id, 2u);
    EXPECT_EQ(results[0].code, 480);
    EXPECT_EQ(messages.pending_count(), 1u);

    // After its 480 a message still takes one correction: a failure code is ignored, while a
    // success is reported and uses the correction up.
    EXPECT_FALSE(messages.settle(1, 404)) << "a late failure changes nothing";
    EXPECT_TRUE(messages.settle(2, 200)) << "a late success is the correction";
    EXPECT_FALSE(messages.settle(2, 200)) << "only once";
    // A correction that meets its 480 still on its way goes out right after it.
    ASSERT_TRUE(notify.wait_for("result", 3));
    results = notify.of("result");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].message_id, 2u);
    EXPECT_EQ(results[2].code, 200);
}

TEST_F(pending, stopping_drops_what_is_pending_without_a_report)
{
    messages.start();
    messages.add(info(1));
    // After stop the clock jumps far past the threshold, yet no 480 appears and the dropped id can
    // no longer be settled.
    messages.stop();
    clock.advance(60000);
    EXPECT_FALSE(notify.wait_for("result", 1, 50ms));
    EXPECT_FALSE(messages.settle(1, 200));
}

TEST_F(pending, a_reused_id_starts_afresh)
{
    messages.start();
    messages.add(info(1));
    clock.advance(20000);
    // The first id 1 timed out at 20000 ms; adding id 1 again makes a new pending entry, so a 404
    // now counts as that entry's final answer rather than as an ignored late failure.
    ASSERT_TRUE(notify.wait_for("result", 1));
    messages.add(info(1));
    EXPECT_TRUE(messages.settle(1, 404)) << "the new message's own answer";
    // A reported final answer, unlike a 480, admits no correction.
    EXPECT_FALSE(messages.settle(1, 200));
}

// Each tick of the time-out thread reads the clock once.
class counting_clock : public tavlo::test::settable_clock {
public:
    // Counts every read, including the test's own, so the test compares counts only across spans
    // in which it does not read the clock itself.
    std::int64_t GetCurrentTimeMs() override
    {
        ++reads;
        return settable_clock::GetCurrentTimeMs();
    }
    // Atomic because the time-out thread increments it while the test thread reads it.
    std::atomic<long> reads{0};
};

// The time-out thread ticks only while a message waits, however it stops waiting.
TEST(pending_timer, ticks_only_while_a_message_waits)
{
    tavlo::test::recording_notify notify;
    counting_clock clock;
    clock.set(1'000'000);
    vmccore::pending_messages messages{&notify, &clock, {5ms, 15000}};
    messages.start();
    // Sleeps 40 polling periods, 200 ms, and returns how many clock reads, hence ticks, happened
    // meanwhile.
    const auto idle_ticks = [&] {
        const long before = clock.reads;
        std::this_thread::sleep_for(40 * 5ms);
        return clock.reads - before;
    };
    EXPECT_EQ(idle_ticks(), 0) << "nothing pending from the start";

    // The two ways a message stops waiting: a final answer through settle, or a 20000 ms jump that
    // makes the tracker report 480 itself.
    const std::vector<std::pair<std::string, std::function<void(std::uint64_t)>>> endings{
        {"answered", [&](std::uint64_t id) { EXPECT_TRUE(messages.settle(id, 200)); }},
        {"timed out",
         [&](std::uint64_t id) {
             clock.advance(20000);
             // The id doubles as the expected count of results: the answered message reports one
             // result, and the timed-out second one brings the total to two.
             EXPECT_TRUE(notify.wait_for("result", id)) << "the 480";
         }},
    };
    std::uint64_t id = 0;
    for (const auto& [how, end] : endings) {
        SCOPED_TRACE(how);
        ++id;
        messages.add({clock.GetCurrentTimeMs(), "key", "user", "text", id, 0});
        // The read inside the add call above happens before this count is taken, so only the
        // time-out thread's reads count toward the three below.
        const long added = clock.reads;
        EXPECT_TRUE(tavlo::test::wait_until([&] { return clock.reads >= added + 3; }, 5s))
            << "a waiting message is looked at every period";
        end(id);
        // A tick already under way may still read the clock once.
        EXPECT_LE(idle_ticks(), 1) << "nothing pending any more";
    }
    messages.stop();
}

}  // namespace
