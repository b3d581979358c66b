// Two real agents, each on its own core in a network namespace of its own, talking to each
// other the whole way: register, presence, a MESSAGE and a WHISPER with their confirmations.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_fixture.h"
#include "core/foundation/log.h"
#include "support/netns.h"
#include "support/other_user.h"
#include "support/two_core_bed.h"
#include "support/wait.h"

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

// Finding each other takes the cores a while; refreshed subscriptions, as the application's
// keep-alive sends them, make them announce again.
testing::AssertionResult meet(user& alice, user& bob)
{
    for (int round = 0; round < 8; ++round) {
        if (alice.agent->agent->SendSubscribe("default_user", bob.key, true) != 0 ||
            bob.agent->agent->SendSubscribe("default_user", alice.key, true) != 0)
            return testing::AssertionFailure() << "a SUBSCRIBE could not be sent";
        if (tavlo::test::wait_until([&] { return sees_open(alice, bob.key) && sees_open(bob, alice.key); }, 15s))
            return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "each agent sees the other open";
}

std::chrono::microseconds cpu_time()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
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

    ASSERT_TRUE(meet(alice, bob));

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

// Anyone can read the agent's SIP port in /proc/net/udp. Another user floods it from sockets
// of their own while Alice writes to Bob: the kernel refuses the flood before the agent reads
// it, so every message is answered at once, the log stays quiet and the agent idle.
TEST(two_core_agents, a_flood_at_the_agents_sip_port_keeps_no_message_out_and_writes_no_log)
{
    TAVLO_REQUIRE_NETNS();
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    two_core_bed bed(12);
    ASSERT_TRUE(bed.start_core(0).wait_started());
    ASSERT_TRUE(bed.start_core(1).wait_started());
    user alice = log_in(bed, 0);
    user bob = log_in(bed, 1);
    ASSERT_TRUE(meet(alice, bob));

    std::atomic<std::size_t> logged{0};
    set_log_hook([&](log_level, std::string_view message) { logged += message.size() + 16; });
    const std::uint16_t bob_port = bob.agent->agent->BoundSipPort();
    auto flood = bed.core_namespace(1).run(
        [bob_port] { return std::make_unique<tavlo::test::other_user_flood>(bob_port); });
    ASSERT_TRUE(flood->ready()) << "the other user floods";
    const auto started = std::chrono::steady_clock::now();
    const auto cpu_before = cpu_time();
    std::string answers;
    int late_or_lost = 0;
    for (std::uint64_t id = 100; id < 110; ++id) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(alice.agent->agent->SendTextMessage("through the flood", bob.key, "default_user", id, true, 0, {}, {},
                                                      {}, 0, 0),
                  0);
        tavlo::test::wait_until([&] { return !results_of(alice, id).empty(); }, 20s);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        const auto codes = results_of(alice, id);
        const std::string status = codes.empty() ? "none" : std::to_string(codes.front());
        if (status != "200" || ms >= 2s) ++late_or_lost;
        answers += " " + status + " in " + std::to_string(ms.count()) + " ms;";
    }
    // Shares of a CPU and a log's growth are rates: measured over a few seconds of flood.
    std::this_thread::sleep_until(started + 5s);
    const auto cpu = cpu_time() - cpu_before;
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    flood.reset();
    set_log_hook({});
    const double cpu_share = double(cpu.count()) / double(wall.count());
    // At most a megabyte a minute, with room for the lines a message writes.
    const double log_allowed = 1e6 * double(wall.count()) / 60e6 + 8192;
    std::printf("under the flood:%s %zu bytes logged in %.1f s, %.0f %% of a CPU\n", answers.c_str(), logged.load(),
                double(wall.count()) / 1e6, 100 * cpu_share);
    EXPECT_EQ(late_or_lost, 0) << "answers:" << answers;
    EXPECT_LE(double(logged.load()), log_allowed) << "bytes logged under the flood";
    EXPECT_LT(cpu_share, 0.2) << "the agents' share of a CPU under the flood";
}

}  // namespace
