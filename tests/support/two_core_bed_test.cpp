#include "support/two_core_bed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using tavlo::test::sip_agent;
using tavlo::test::two_core_bed;

constexpr int swarm_size = 12;

struct user {
    std::unique_ptr<sip_agent> agent;
    std::string key;
};

user log_in(two_core_bed& bed, int i)
{
    user u;
    u.agent = bed.make_agent(i);
    const auto answer = u.agent->wait_for_response(u.agent->send_register("default_user"), 10s);
    EXPECT_TRUE(answer && sip_agent::status_of(*answer) == "200") << "core " << i;
    u.key = bed.registered_key(i);
    EXPECT_EQ(u.key.size(), 64u) << "core " << i;
    return u;
}

bool subscribe(user& u, const std::string& contact)
{
    const auto answer = u.agent->wait_for_response(u.agent->send_subscribe("default_user", contact), 10s);
    return answer && sip_agent::status_of(*answer) == "200";
}

TEST(two_core_bed, two_users_subscribe_to_each_other_and_a_message_is_answered_once)
{
    TAVLO_REQUIRE_NETNS();
    two_core_bed bed(swarm_size);
    bed.start_core(0);
    bed.start_core(1);
    user alice = log_in(bed, 0);
    user bob = log_in(bed, 1);
    ASSERT_NE(alice.key, bob.key);
    ASSERT_TRUE(subscribe(alice, bob.key));
    ASSERT_TRUE(subscribe(bob, alice.key));

    const std::string call_id = alice.agent->send_message("MESSAGE", "default_user", bob.key, "hello bob");
    const auto answer = alice.agent->wait_for_response(call_id, 30s);
    ASSERT_TRUE(answer) << "the core answers every MESSAGE";
    const std::string status = sip_agent::status_of(*answer);
    RecordProperty("message_status", status);
    // 202: kept until Bob's device is known; 200: Bob's agent had it.
    ASSERT_TRUE(status == "200" || status == "202") << sip_agent::first_line(*answer);
    if (status == "200") {
        int copies = 0;
        for (const auto& datagram : bob.agent->received())
            if (sip_agent::header_of(datagram, "call-id") == call_id && sip_agent::status_of(datagram).empty())
                ++copies;
        EXPECT_EQ(copies, 1);
    }
}

TEST(two_core_bed, a_killed_core_comes_back_with_its_user)
{
    TAVLO_REQUIRE_NETNS();
    two_core_bed bed(2);
    bed.start_core(0);
    const std::string before = log_in(bed, 0).key;
    bed.core(0).kill_now();
    bed.start_core(0);
    EXPECT_EQ(log_in(bed, 0).key, before);
    EXPECT_EQ(bed.core(0).stop(), 0);
}

}  // namespace
