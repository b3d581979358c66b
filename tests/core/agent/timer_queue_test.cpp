/*
 * Checks that timer_queue runs callbacks in due-time order, ties in scheduling order, each only
 * once, and cancelled ones never, and that one run_due call also runs timers its callbacks
 * schedule at or before the given time.
 */
#include "core/agent/timer_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(timer_queue, timers_run_in_due_order_once_and_a_cancelled_one_never)
{
    vmccore::timer_queue timers;
    std::string ran;
    EXPECT_FALSE(timers.next_due()) << "nothing to wake up for";
    timers.schedule(300, [&] { ran += "c"; });
    timers.schedule(100, [&] { ran += "a"; });
    timers.schedule(100, [&] { ran += "b"; });
    const auto cancelled = timers.schedule(200, [&] { ran += "x"; });
    timers.cancel(cancelled);
    // A second cancel of the same handle must leave the queue unchanged.
    timers.cancel(cancelled);
    EXPECT_EQ(timers.next_due(), 100);

    // 99 is just before the earliest due time of 100, so nothing runs.
    timers.run_due(99);
    EXPECT_EQ(ran, "");
    // 250 covers a and b at 100 and the cancelled x at 200, but not c at 300.
    timers.run_due(250);
    EXPECT_EQ(ran, "ab") << "equal times in the order scheduled";
    EXPECT_EQ(timers.next_due(), 300);
    timers.run_due(250);
    EXPECT_EQ(ran, "ab") << "each runs once";
}

TEST(timer_queue, a_jump_runs_what_the_timers_run_schedule_within_it)
{
    vmccore::timer_queue timers;
    std::string ran;
    // A resend that schedules the next one, as the agent's schedule does.
    timers.schedule(500, [&] {
        ran += "1";
        timers.schedule(1500, [&] {
            ran += "2";
            timers.schedule(3500, [&] { ran += "3"; });
        });
    });
    // 2000 covers 500 and the 1500 scheduled from inside it, but not 3500.
    timers.run_due(2000);
    EXPECT_EQ(ran, "12");
    EXPECT_EQ(timers.next_due(), 3500);
    timers.run_due(10000);
    EXPECT_EQ(ran, "123");
    EXPECT_TRUE(timers.empty());
}

}  // namespace
