/*
 * Tests the logger: the line format with a millisecond stamp since log_start_time, the cut of long
 * messages, the hook that sees each message with its level, debug lines written only while turned
 * on, and a rate limiter keyed by source. Lines are gathered and written to standard error later:
 * by log_flush, by a timer within log_flush_interval, at exit, or by log_flush_from_signal. Each
 * check that reads standard error therefore flushes first. stderr_pipe swaps in a non-blocking
 * pipe for the timing test, and the death tests check that gathered lines reach a child's output
 * before it ends.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/log.h"
#include "support/wait.h"

namespace {

// Same origin as the line stamps, so a stamp must lie between readings taken before and after
// logging.
long long elapsed_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - log_start_time)
        .count();
}

// Lines are gathered before they are written: what earlier tests logged goes out before the
// capture starts, and what this one logged before it ends.
void start_capture()
{
    log_flush();
    testing::internal::CaptureStderr();
}

std::string captured()
{
    log_flush();
    return testing::internal::GetCapturedStderr();
}

TEST(Log, WritesOneLineWithTheMillisecondsSinceStart)
{
    // Info and error lines are expected in the same format.
    for (auto* log : {&log_info, &log_error}) {
        const long long before = elapsed_ms();
        start_capture();
        log("hello %s %d", "world", 42);
        const std::string out = captured();
        const long long after = elapsed_ms();

        // "[", the time right-aligned in 12 columns, "] ", the message, one line end.
        ASSERT_EQ(out.size(), 1 + 12 + 2 + 14 + 1) << out;
        EXPECT_EQ(out.substr(0, 1), "[");
        EXPECT_EQ(out.substr(13), "] hello world 42\n");
        // Leading spaces pad the stamp to 12 columns; after them, only digits may follow.
        const std::string column = out.substr(1, 12);
        const std::size_t digits = column.find_first_not_of(' ');
        ASSERT_NE(digits, std::string::npos) << out;
        EXPECT_EQ(column.find_first_not_of("0123456789", digits), std::string::npos) << out;
        const long long stamp = std::atoll(column.c_str() + digits);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
}

TEST(Log, KeepsTheMessagesOwnLineEndsAndCutsLongMessages)
{
    start_capture();
    log_error("failed to lock file \"%s\"\n", "x");
    std::string out = captured();
    // The message's own newline is kept and the logger adds its own, so the line ends in two.
    EXPECT_EQ(out.substr(out.find(']')), "] failed to lock file \"x\"\n\n");

    const std::string long_text(10000, 'x');
    start_capture();
    log_info("%s", long_text.c_str());
    out = captured();
    // A 10000-character message is cut to 4998 characters plus one line end.
    const std::string expected = "] " + std::string(4998, 'x') + "\n";
    EXPECT_EQ(out.substr(out.find(']')), expected);
}

TEST(Log, HookSeesEachMessageWithItsLevel)
{
    std::vector<std::pair<log_level, std::string>> seen;
    // The hook gets the bare message, with no stamp and no line end.
    set_log_hook([&](log_level level, std::string_view message) { seen.emplace_back(level, std::string(message)); });
    start_capture();
    log_info("started %d", 1);
    log_error("refused");
    // With the hook unset, lines go only to standard error.
    set_log_hook(nullptr);
    log_info("after the hook is gone");
    const std::string out = captured();

    const std::vector<std::pair<log_level, std::string>> expected = {
        {log_level::info, "started 1"},
        {log_level::error, "refused"},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_NE(out.find("] after the hook is gone\n"), std::string::npos) << "standard error still gets every line";
}

// Standard error as a pipe, for a test that must see when bytes are written.
class stderr_pipe {
public:
    stderr_pipe()
    {
        log_flush();
        // The original standard error is kept for the destructor to put back.
        saved_ = ::dup(STDERR_FILENO);
        int ends[2];
        // Non-blocking, so take drains what is there and returns instead of waiting for more.
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
        read_end_ = ends[0];
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
    }
    ~stderr_pipe()
    {
        // Lines gathered while the pipe was in place go into it before standard error is restored.
        log_flush();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(read_end_);
    }
    // Everything written since the last call.
    std::string take()
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(read_end_, chunk, sizeof chunk);
            // An empty pipe makes read fail with EAGAIN, which ends the loop.
            if (n <= 0) break;
            got_.append(chunk, static_cast<std::size_t>(n));
        }
        return std::exchange(got_, {});
    }

private:
    int saved_ = -1;
    int read_end_ = -1;
    std::string got_;
};

TEST(Log, LinesAreWrittenTogetherWithinTheFlushInterval)
{
    std::string out;
    {
        stderr_pipe pipe;
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) log_info("line %d", i);
        const std::string at_once = pipe.take();
        // A thread held off the processor for half the interval may see the timer's write.
        if (std::chrono::steady_clock::now() - begin < log_flush_interval / 2) {
            EXPECT_EQ(at_once, "") << "each line went out with a system call of its own";
        }
        out = at_once;
        // With no further logging, the timer must write all 20 lines within 2 seconds.
        EXPECT_TRUE(tavlo::test::wait_until(
            [&] {
                out += pipe.take();
                return out.find("] line 19\n") != std::string::npos;
            },
            std::chrono::milliseconds(2000)))
            << "the timer did not write the lines out: " << out;
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(out.find("] line " + std::to_string(i) + "\n"), std::string::npos) << i << ": " << out;
}

// _exit skips exit-time handlers, so only the signal-safe flush can get the line out.
void flush_and_end(int)
{
    log_flush_from_signal();
    ::_exit(3);
}

TEST(LogDeathTest, GatheredLinesSurviveTheEndOfTheProcess)
{
    // The threadsafe style re-runs the test binary for each death statement instead of forking
    // this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit runs exit-time handlers, which must write the gathered line; the pattern is
    // matched against the child's standard error.
    EXPECT_EXIT(
        {
            log_info("last words before exit");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "last words before exit");
    EXPECT_EXIT(
        {
            std::signal(SIGUSR1, flush_and_end);
            log_info("last words before a crash");
            std::raise(SIGUSR1);
        },
        testing::ExitedWithCode(3), "last words before a crash");
}

TEST(Log, DebugLinesAreWrittenOnlyWhileTurnedOn)
{
    struct step {
        bool on;
        const char* text;
        bool written;
    };
    const step steps[] = {
        {false, "off by default", false},
        {true, "turned on", true},
        {false, "turned off again", false},
    };
    std::vector<std::pair<log_level, std::string>> seen;
    set_log_hook([&](log_level level, std::string_view message) { seen.emplace_back(level, std::string(message)); });
    EXPECT_FALSE(log_debug_enabled());
    for (const auto& s : steps) {
        seen.clear();
        // set_log_debug is called only when turning on or when debug is on, so the first step sees
        // the untouched default.
        if (s.on || log_debug_enabled()) set_log_debug(s.on);
        start_capture();
        log_debug("%s", s.text);
        const std::string out = captured();
        EXPECT_EQ(out.find(s.text) != std::string::npos, s.written) << s.text << ": " << out;
        if (s.written) {
            ASSERT_EQ(seen.size(), 1u) << s.text;
            EXPECT_EQ(seen[0].first, log_level::debug);
            EXPECT_EQ(seen[0].second, s.text);
        } else {
            EXPECT_TRUE(seen.empty()) << s.text;
        }
    }
    set_log_hook(nullptr);
    // Turned off again so later tests start from the default.
    set_log_debug(false);
}

TEST(LogRateLimiter, LetsABurstThroughPerIntervalAndCountsTheRest)
{
    using namespace std::chrono_literals;
    struct event {
        const char* source;
        std::chrono::milliseconds at;
        bool allowed;
        const char* count_line;  // logged before the answer; "" for none
    };
    const event events[] = {
        {"a", 0ms, true, ""},
        {"a", 1ms, true, ""},
        {"a", 2ms, false, ""},
        {"a", 3ms, false, ""},
        {"b", 4ms, true, ""},  // another source has a budget of its own
        {"a", 999ms, false, ""},
        {"a", 1000ms, true, "lines held back from a in the last 1 s: 3"},
        {"a", 1001ms, true, ""},
        {"a", 1002ms, false, ""},
        {"a", 3500ms, true, "lines held back from a in the last 2 s: 1"},  // b ended with nothing to say
        {"a", 5000ms, true, ""},
        {"c", 5001ms, true, ""},
        {"d", 5002ms, true, ""},  // the table is full ...
        {"e", 5003ms, true, ""},  // ... and newcomers share one budget
        {"f", 5004ms, true, ""},
        {"g", 5005ms, false, ""},
        {"h", 5006ms, false, ""},
        {"h", 6010ms, true, "lines held back from other sources in the last 1 s: 2"},
    };
    std::vector<std::string> seen;
    set_log_hook([&](log_level, std::string_view message) { seen.emplace_back(message); });
    // Traced through the events: two lines per source per second, and three sources tracked,
    // beyond which newcomers share one budget.
    log_rate_limiter limiter(1s, 2, 3);
    // A fixed time an hour past the clock's epoch; allow takes the time as an argument, so nothing
    // waits in real time.
    const auto start = log_rate_limiter::clock::time_point{} + 1h;
    // For example, a at 1000 ms opens a new interval: it is allowed, and the three lines held back
    // at 2, 3 and 999 ms are reported first through the hook.
    for (const auto& e : events) {
        seen.clear();
        EXPECT_EQ(limiter.allow(e.source, start + e.at), e.allowed) << e.source << " at " << e.at.count() << " ms";
        const std::vector<std::string> expected =
            *e.count_line ? std::vector<std::string>{e.count_line} : std::vector<std::string>{};
        EXPECT_EQ(seen, expected) << e.source << " at " << e.at.count() << " ms";
    }
    set_log_hook(nullptr);
}

}  // namespace
