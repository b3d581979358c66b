#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/log.h"

namespace {

long long elapsed_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - log_start_time)
        .count();
}

TEST(Log, WritesOneLineWithTheMillisecondsSinceStart)
{
    for (auto* log : {&log_info, &log_error}) {
        const long long before = elapsed_ms();
        testing::internal::CaptureStderr();
        log("hello %s %d", "world", 42);
        const std::string out = testing::internal::GetCapturedStderr();
        const long long after = elapsed_ms();

        // "[", the time right-aligned in 12 columns, "] ", the message, one line end.
        ASSERT_EQ(out.size(), 1 + 12 + 2 + 14 + 1) << out;
        EXPECT_EQ(out.substr(0, 1), "[");
        EXPECT_EQ(out.substr(13), "] hello world 42\n");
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
    testing::internal::CaptureStderr();
    log_error("failed to lock file \"%s\"\n", "x");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.substr(out.find(']')), "] failed to lock file \"x\"\n\n");

    const std::string long_text(10000, 'x');
    testing::internal::CaptureStderr();
    log_info("%s", long_text.c_str());
    out = testing::internal::GetCapturedStderr();
    const std::string expected = "] " + std::string(4998, 'x') + "\n";
    EXPECT_EQ(out.substr(out.find(']')), expected);
}

TEST(Log, HookSeesEachMessageWithItsLevel)
{
    std::vector<std::pair<log_level, std::string>> seen;
    set_log_hook([&](log_level level, std::string_view message) { seen.emplace_back(level, std::string(message)); });
    testing::internal::CaptureStderr();
    log_info("started %d", 1);
    log_error("refused");
    set_log_hook(nullptr);
    log_info("after the hook is gone");
    const std::string out = testing::internal::GetCapturedStderr();

    const std::vector<std::pair<log_level, std::string>> expected = {
        {log_level::info, "started 1"},
        {log_level::error, "refused"},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_NE(out.find("] after the hook is gone\n"), std::string::npos) << "standard error still gets every line";
}

}  // namespace
