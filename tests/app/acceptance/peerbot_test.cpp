// The peer program on its own, on loopback: what later acceptance tests rely on when they
// drive it (its answers to commands, good and bad, and a clean end).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/peerbot/peerbot_driver.h"
#include "support/temp_dir.h"
#include "support/udp_port_pair.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::peerbot;
using tavlo::test::peerbot_options;
using tavlo::test::temp_dir;

peerbot_options on_loopback(const temp_dir& dir)
{
    peerbot_options options;
    options.dir = dir.str();
    // A port of the system's choosing, so that tests running at once do not meet.
    options.sip_port = 0;
    options.rtp_port = tavlo::test::free_udp_pair();
    return options;
}

TEST(peerbot, answers_what_it_does_not_understand_with_an_error_line)
{
    temp_dir dir;
    peerbot bot(nullptr, on_loopback(dir));
    ASSERT_TRUE(bot.wait_for("ready", 30s)) << bot.last_words();
    const struct {
        const char* command;
        const char* answer;
    } cases[] = {
        {"frobnicate now", "error unknown command frobnicate"},
        {"send", "error usage: send KEY TEXT"},
        {"send 0123", "error usage: send KEY TEXT"},
        {"subscribe", "error usage: subscribe KEY"},
        {"whisper KEY text", "error usage: whisper KEY TEXT SECONDS"},
        {"whisper KEY some text soon", "error usage: whisper KEY TEXT SECONDS"},
        {"whisper KEY some text -5", "error usage: whisper KEY TEXT SECONDS"},
    };
    for (const auto& c : cases) {
        const std::size_t from = bot.event_count();
        bot.command(c.command);
        EXPECT_EQ(bot.wait_for("error", 10s, from), std::string(c.answer)) << c.command;
    }
    EXPECT_EQ(bot.quit(), 0);
    EXPECT_EQ(bot.events("bye").size(), 1u);
}

TEST(peerbot, makes_its_user_once_registers_and_hears_about_every_message_it_sends)
{
    temp_dir dir;
    peerbot bot(nullptr, on_loopback(dir));
    const std::string key = bot.create("Carol");
    ASSERT_EQ(key.size(), 64u) << bot.last_words();
    EXPECT_EQ(bot.create("Carol"), key) << "the user exists already and keeps its key";
    EXPECT_EQ(bot.events("created "), (std::vector<std::string>{"created 0", "created 3"}));

    bot.start();
    EXPECT_EQ(bot.register_user(), 200) << bot.last_words();

    // Nobody holds this key: each send still ends in exactly one confirmation.
    const std::string stranger(64, 'a');
    const std::uint64_t first = bot.send(stranger, "anyone there?");
    const std::uint64_t second = bot.send(stranger, "two words", 25);
    EXPECT_EQ(second, first + 1);
    ASSERT_TRUE(bot.wait_for("confirmed " + std::to_string(first) + " ", 30s)) << bot.last_words();
    ASSERT_TRUE(bot.wait_for("confirmed " + std::to_string(second) + " ", 30s)) << bot.last_words();
    EXPECT_EQ(bot.events("confirmed ").size(), 2u);

    EXPECT_LT(bot.stop(), 32000);
    EXPECT_EQ(bot.events("core stopping").size(), 1u) << bot.last_words();
    EXPECT_EQ(bot.quit(), 0);
}

}  // namespace
