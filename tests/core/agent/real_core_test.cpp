/*
 * Runs the agent against the real core-host program started on loopback, and checks the core
 * host's usage text. The fixture starts the host, builds an agent aimed at its SIP port, tells the
 * host the agent's bound port and registers, so each test begins registered. The message test then
 * subscribes to a contact and sends three messages, grouping the reported results by message id to
 * check each code and that it comes only once.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "agent_fixture.h"
#include "support/core_host_runner.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The agent against a real core (the core-host program on loopback, nothing reachable).
struct real_core : testing::Test {
    void SetUp() override
    {
        // A port of 0 means the host did not start, and the agent cannot be aimed anywhere.
        ASSERT_NE(core.sip_port(), 0) << "the core host started";
        agent = std::make_unique<tavlo::test::agent_under_test>(core.sip_port());
        // The host learns the agent's bound SIP port before the agent sends anything to it.
        ASSERT_EQ(core.name_agent(agent->agent->BoundSipPort()), 0);
        ASSERT_EQ(agent->agent->SendRegister("default_user", true), 0);
        // Twenty seconds leaves room for a slow start of the host.
        ASSERT_TRUE(agent->notify.wait_for("register", 1, 20s));
    }

    // Declared before agent, so the host exists when SetUp reads its port and, destroyed in
    // reverse order, outlives the agent.
    tavlo::test::core_host_runner core{TAVLO_CORE_HOST};
    std::unique_ptr<tavlo::test::agent_under_test> agent;
};

TEST_F(real_core, register_subscribe_and_message_results)
{
    auto& notify = agent->notify;
    EXPECT_EQ(notify.of("register")[0].code, 200);

    const std::string contact(64, 'e');
    ASSERT_EQ(agent->agent->SendSubscribe("default_user", contact, true), 0);
    ASSERT_TRUE(notify.wait_for("subscribe", 1));
    EXPECT_EQ(notify.of("subscribe")[0].code, 200);
    ASSERT_TRUE(notify.wait_for("presence", 1)) << "the core's NOTIFY is read";
    // The subscribed contact is offline, so the core's NOTIFY reports it as closed.
    EXPECT_EQ(notify.of("presence")[0].presence,
              (std::vector<std::pair<std::string, std::string>>{{contact, "closed"}}));

    ASSERT_EQ(agent->agent->SendTextMessage("for later", contact, "default_user", 1, true, 0, {}, {}, {}, 0, 0), 0);
    const std::string stranger(64, 'f');
    ASSERT_EQ(agent->agent->SendTextMessage("to nobody", stranger, "default_user", 2, true, 0, {}, {}, {}, 0, 0), 0);
    // The 25 goes in the slot that makes the message a whisper with that time-out.
    ASSERT_EQ(agent->agent->SendTextMessage("whisper", contact, "default_user", 3, true, 0, {}, {}, {}, 25, 0), 0);
    ASSERT_TRUE(notify.wait_for("result", 3, 20s));
    std::this_thread::sleep_for(300ms);  // a second report would come within this
    // Codes kept per message id in the order reported, so a repeated report would show up as a
    // second entry.
    std::map<std::uint64_t, std::vector<std::int64_t>> codes;
    for (const auto& r : notify.of("result")) codes[r.message_id].push_back(r.code);
    EXPECT_EQ(codes[1], std::vector<std::int64_t>{202}) << "kept for the offline contact, reported once";
    EXPECT_EQ(codes[2], std::vector<std::int64_t>{404}) << "nobody to deliver to";
    EXPECT_EQ(codes[3], std::vector<std::int64_t>{202});
}

// Run locally, the core takes an agent's port only when the agent's socket shares it with
// SO_REUSEPORT, which a third-party agent's does not: whoever runs the core host with one must
// read from its usage how to be served.
TEST(core_host, its_usage_says_how_a_third_party_agent_is_served)
{
    tavlo::test::temp_dir dir;
    tavlo::test::spawn_options options;
    // An unknown option makes the host write its usage to the output file and exit with status 2.
    options.arguments = {"--no-such-option"};
    options.output_file = dir.str() + "/usage.txt";
    const pid_t pid = tavlo::test::spawn_process(TAVLO_CORE_HOST, options);
    ASSERT_GT(pid, 0);
    const int status = tavlo::test::wait_for_exit(pid, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << tavlo::test::describe_exit(status);
    std::ifstream file(options.output_file);
    std::stringstream text;
    text << file.rdbuf();
    // Both phrases must be in the usage text.
    for (const char* needed : {"third-party agent is served only with --all-addresses", "SO_REUSEPORT"})
        EXPECT_NE(text.str().find(needed), std::string::npos) << needed << " in:\n" << text.str();
}

}  // namespace
