#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "agent_fixture.h"
#include "support/core_host_runner.h"

namespace {

using namespace std::chrono_literals;

// The agent against a real core (the core-host program on loopback, nothing reachable).
struct real_core : testing::Test {
    void SetUp() override
    {
        ASSERT_NE(core.sip_port(), 0) << "the core host started";
        agent = std::make_unique<tavlo::test::agent_under_test>(core.sip_port());
        ASSERT_EQ(core.name_agent(agent->agent->BoundSipPort()), 0);
        ASSERT_EQ(agent->agent->SendRegister("default_user", true), 0);
        ASSERT_TRUE(agent->notify.wait_for("register", 1, 20s));
    }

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
    EXPECT_EQ(notify.of("presence")[0].presence,
              (std::vector<std::pair<std::string, std::string>>{{contact, "closed"}}));

    ASSERT_EQ(agent->agent->SendTextMessage("for later", contact, "default_user", 1, true, 0, {}, {}, {}, 0, 0), 0);
    const std::string stranger(64, 'f');
    ASSERT_EQ(agent->agent->SendTextMessage("to nobody", stranger, "default_user", 2, true, 0, {}, {}, {}, 0, 0), 0);
    ASSERT_EQ(agent->agent->SendTextMessage("whisper", contact, "default_user", 3, true, 0, {}, {}, {}, 25, 0), 0);
    ASSERT_TRUE(notify.wait_for("result", 3, 20s));
    std::this_thread::sleep_for(300ms);  // a second report would come within this
    std::map<std::uint64_t, std::vector<std::int64_t>> codes;
    for (const auto& r : notify.of("result")) codes[r.message_id].push_back(r.code);
    EXPECT_EQ(codes[1], std::vector<std::int64_t>{202}) << "kept for the offline contact, reported once";
    EXPECT_EQ(codes[2], std::vector<std::int64_t>{404}) << "nobody to deliver to";
    EXPECT_EQ(codes[3], std::vector<std::int64_t>{202});
}

}  // namespace
