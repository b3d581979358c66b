// Two real agents, each on its own core in a network namespace of its own, talking to each
// other the whole way: register, presence, a MESSAGE and a WHISPER with their confirmations.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_fixture.h"
#include "support/netns.h"
#include "support/two_core_bed.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::agent_under_test;
using tavlo::test::two_core_bed;

struct user {
    std::unique_ptr<agent_under_test> agent;
    std::string key;
};

user log_in(two_core_bed& bed, int core)
{
    user u;
    const std::uint16_t port = bed.core(core).sip_port();
    // The agent's SIP thread inherits the namespace of the thread that starts it.
    u.agent = bed.core_namespace(core).run([port] { return std::make_unique<agent_under_test>(port); });
    EXPECT_EQ(bed.core(core).name_agent(u.agent->agent->BoundSipPort()), 0);
    EXPECT_EQ(u.agent->agent->SendRegister("default_user", true), 0);
    EXPECT_TRUE(u.agent->notify.wait_for("register", 1, 20s));
    u.key = bed.registered_key(core);
    return u;
}

bool sees_open(const user& watcher, const std::string& key)
{
    for (const auto& e : watcher.agent->notify.of("presence"))
        for (const auto& [contact, status] : e.presence)
            if (contact == key && status == "open") return true;
    return false;
}

std::vector<std::int64_t> results_of(const user& u, std::uint64_t id)
{
    std::vector<std::int64_t> codes;
    for (const auto& r : u.agent->notify.of("result"))
        if (r.message_id == id) codes.push_back(r.code);
    return codes;
}

TEST(two_core_agents, register_see_each_other_and_exchange_a_message_and_a_whisper)
{
    TAVLO_REQUIRE_NETNS();
    two_core_bed bed(12);
    ASSERT_TRUE(bed.start_core(0).wait_started());
    ASSERT_TRUE(bed.start_core(1).wait_started());
    user alice = log_in(bed, 0);
    user bob = log_in(bed, 1);
    ASSERT_EQ(alice.key.size(), 64u);
    ASSERT_EQ(bob.key.size(), 64u);
    ASSERT_NE(alice.key, bob.key);

    // Finding each other takes the cores a while; refreshed subscriptions, as the
    // application's keep-alive sends them, make them announce again.
    bool met = false;
    for (int round = 0; round < 8 && !met; ++round) {
        ASSERT_EQ(alice.agent->agent->SendSubscribe("default_user", bob.key, true), 0);
        ASSERT_EQ(bob.agent->agent->SendSubscribe("default_user", alice.key, true), 0);
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end && !(met = sees_open(alice, bob.key) && sees_open(bob, alice.key)))
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(met) << "each agent sees the other open";

    ASSERT_EQ(alice.agent->agent->SendTextMessage("hello bob", bob.key, "default_user", 1, true, 0, {}, {}, {}, 0, 0), 0);
    ASSERT_EQ(bob.agent->agent->SendTextMessage("psst alice", alice.key, "default_user", 1, true, 0, {}, {}, {}, 25, 0), 0);
    ASSERT_TRUE(bob.agent->notify.wait_for("message", 1, 30s));
    ASSERT_TRUE(alice.agent->notify.wait_for("message", 1, 30s));
    ASSERT_TRUE(alice.agent->notify.wait_for("result", 1, 30s));
    ASSERT_TRUE(bob.agent->notify.wait_for("result", 1, 30s));
    std::this_thread::sleep_for(2s);  // room for any repeat to show

    const auto to_bob = bob.agent->notify.of("message");
    ASSERT_EQ(to_bob.size(), 1u) << "delivered once";
    EXPECT_EQ(to_bob[0].message.text, "hello bob");
    EXPECT_EQ(to_bob[0].message.sender, alice.key);
    EXPECT_EQ(to_bob[0].message.timeout, 0);
    const auto to_alice = alice.agent->notify.of("message");
    ASSERT_EQ(to_alice.size(), 1u);
    EXPECT_EQ(to_alice[0].message.text, "psst alice");
    EXPECT_EQ(to_alice[0].message.sender, bob.key);
    EXPECT_EQ(to_alice[0].message.timeout, 25);

    EXPECT_EQ(results_of(alice, 1), std::vector<std::int64_t>{200}) << "one confirmation, from Bob's agent";
    EXPECT_EQ(results_of(bob, 1), std::vector<std::int64_t>{200});
}

}  // namespace
