/*
 * Tests run against two cores on the bed, each with one logged-in user. Most use the
 * two_users_on_the_bed fixture, whose setup puts Alice on core 0 and Bob on core 1 and has each
 * already see the other online; the last test builds its own bed. Alice's agent sends hand-built
 * requests whose exact bytes can be sent again. Checks count how many requests with a given
 * Call-ID reached Bob's agent, which tells delivery exactly once apart from duplicates or losses.
 * Waits poll until a deadline rather than sleeping for a fixed time.
 */
#include "support/two_core_bed.h"
#include "support/two_core_bed_users.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/other_user.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::sip_agent;
using tavlo::test::two_core_bed;
using tavlo::test::wait_until;

using user = tavlo::test::bed_user;
using tavlo::test::log_in;
using tavlo::test::request_text;

// Requests with this Call-ID the agent was handed.
int copies(const user& u, const std::string& call_id)
{
    int n = 0;
    for (const auto& d : u.agent->received())
        if (sip_agent::header_of(d, "call-id") == call_id && sip_agent::status_of(d).empty()) ++n;
    return n;
}

using two_core_chat = tavlo::test::two_users_on_the_bed<>;

TEST_F(two_core_chat, a_message_is_delivered_once_its_200_travels_back_and_a_duplicate_is_not_delivered)
{
    // The text is built once and kept, so the second send below repeats the same bytes, with the
    // same branch and Call-ID, rather than making a new request.
    const std::string text = request_text(*alice.agent, "MESSAGE", bob.key, "exactly-once", "", "hello bob");
    alice.agent->send_raw(text);
    const auto answer = alice.agent->wait_for_response("exactly-once", 30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(sip_agent::status_of(*answer), "200") << "Bob's agent's answer comes back";
    EXPECT_EQ(copies(bob, "exactly-once"), 1);

    // The search for the duplicate's answer starts after everything already received, so the first
    // 200 cannot satisfy it.
    const std::size_t seen = alice.agent->received_count();
    alice.agent->send_raw(text);
    const auto again = alice.agent->wait_for(
        [](const std::string& d) {
            return sip_agent::header_of(d, "call-id") == "exactly-once" && sip_agent::status_of(d) == "200";
        },
        30s, seen);
    EXPECT_TRUE(again) << "the duplicate is answered";
    // Still one copy: the duplicate gets its 200 without reaching Bob's agent a second time.
    EXPECT_EQ(copies(bob, "exactly-once"), 1) << "and not delivered again";
}

TEST_F(two_core_chat, a_whisper_keeps_its_headers)
{
    alice.agent->send_raw(request_text(*alice.agent, "WHISPER", bob.key, "whisper-1",
                                       "X-Typing: active\r\nX-Chat-State: composing;level=2\r\n", "typing"));
    const auto got = bob.agent->wait_for(
        [](const std::string& d) { return sip_agent::header_of(d, "call-id") == "whisper-1"; }, 30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(sip_agent::first_line(*got).rfind("WHISPER ", 0), 0u);
    EXPECT_EQ(sip_agent::header_of(*got, "x-typing"), "active");
    EXPECT_EQ(sip_agent::header_of(*got, "x-chat-state"), "composing;level=2");
    // The body is the six bytes of "typing", so the datagram must end with exactly them.
    EXPECT_EQ(got->substr(got->size() - 6), "typing");
}

TEST_F(two_core_chat, a_withheld_200_makes_the_sender_resend_until_answered_then_stop)
{
    // With answering off, Bob's agent still receives requests but sends no 200, so only a resend
    // can bring a second copy.
    bob.agent->answer_requests(false);
    alice.agent->send_raw(request_text(*alice.agent, "MESSAGE", bob.key, "withheld", "", "are you there?"));
    ASSERT_TRUE(wait_until([&] { return copies(bob, "withheld") >= 2; }, 90s)) << "Alice's core sends it again";

    bob.agent->answer_requests(true);
    const auto answer = alice.agent->wait_for(
        [](const std::string& d) {
            return sip_agent::header_of(d, "call-id") == "withheld" && sip_agent::status_of(d) == "200";
        },
        90s);
    ASSERT_TRUE(answer) << "an answered copy's 200 reaches Alice";
    // Snapshot of the copies once the 200 reached Alice; wait_until returning false here, after 25
    // s with no new copy, is the passing case.
    const int delivered = copies(bob, "withheld");
    EXPECT_FALSE(wait_until([&] { return copies(bob, "withheld") > delivered; }, 25s)) << "and the resends stop";
}

// More packets lost in a row than the receive window spans: the contact's core resets the
// connection, both sides open a new one, and every message the sender's core took reaches the
// contact once.
TEST_F(two_core_chat, messages_lost_in_a_row_on_the_way_reach_the_contact_once_each)
{
    alice.agent->send_raw(request_text(*alice.agent, "MESSAGE", bob.key, "before-loss", "", "first"));
    ASSERT_TRUE(alice.agent->wait_for_response("before-loss", 30s));

    // Index 1 is Bob's core, so the nft commands below run in its namespace and affect only what
    // that core receives.
    const auto& bob_ns = bed->core_namespace(1);
    const auto nft = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), "nft");
        std::string output;
        EXPECT_EQ(0, bob_ns.exec(argv, &output)) << output;
    };
    nft({"add", "table", "inet", "loss"});
    nft({"add", "chain", "inet", "loss", "input", "{ type filter hook input priority 0 ; policy accept ; }"});
    // Drops every packet from Alice's core's address, while the chain's accept policy lets
    // everything else through.
    nft({"add", "rule", "inet", "loss", "input", "ip", "saddr", bed->core_address(0), "drop"});

    // Counts "sent SIP-REQUEST" lines in Alice's core's output, so the drop rule is lifted only
    // after that core has sent every message.
    const auto sent = [&] { return tavlo::test::count_lines(bed->core(0), "sent SIP-REQUEST"); };
    const int sent_before = sent();
    constexpr int lost = 100;
    for (int i = 0; i < lost; ++i)
        alice.agent->send_raw(
            request_text(*alice.agent, "MESSAGE", bob.key, "lost-" + std::to_string(i), "", "m" + std::to_string(i)));
    EXPECT_TRUE(wait_until([&] { return sent() >= sent_before + lost; }, 30s)) << "Alice's core sends them all";
    // Deleting the table removes its chain and rule together, so delivery works again.
    nft({"delete", "table", "inet", "loss"});

    // The arrival of this message alone does not prove the lost ones came, so all_there checks
    // every Call-ID.
    alice.agent->send_raw(request_text(*alice.agent, "MESSAGE", bob.key, "after-loss", "", "last"));
    const auto all_there = [&] {
        if (copies(bob, "after-loss") == 0) return false;
        for (int i = 0; i < lost; ++i)
            if (copies(bob, "lost-" + std::to_string(i)) == 0) return false;
        return true;
    };
    ASSERT_TRUE(wait_until(all_there, 120s)) << "every message arrives";
    EXPECT_EQ(copies(bob, "after-loss"), 1);
    // Each lost message must arrive exactly once; streaming i names the one that failed.
    for (int i = 0; i < lost; ++i) EXPECT_EQ(copies(bob, "lost-" + std::to_string(i)), 1) << i;
    EXPECT_TRUE(alice.agent->wait_for_response("after-loss", 30s)) << "and its 200 comes back";
}

// Another user floods Bob's core's SIP port from sockets of their own: Bob's agent's answers
// must still get through, so that Alice's messages are answered 200 at once.
TEST_F(two_core_chat, a_flood_at_the_cores_sip_port_keeps_no_answer_of_the_agent_out)
{
    const std::uint16_t bob_core = bed->core(1).sip_port();
    // The flood is created inside Bob's core's namespace, so its sockets reach that core's SIP
    // port from within the same network.
    auto flood = bed->core_namespace(1).run(
        [bob_core] { return std::make_unique<tavlo::test::other_user_flood>(bob_core); });
    ASSERT_TRUE(flood->ready()) << "the other user floods";
    std::string answers;
    int late_or_lost = 0;
    for (int i = 0; i < 10; ++i) {
        const std::string call_id = "flooded-" + std::to_string(i);
        const auto sent = std::chrono::steady_clock::now();
        alice.agent->send_raw(request_text(*alice.agent, "MESSAGE", bob.key, call_id, "", "through the flood"));
        const auto answer = alice.agent->wait_for_response(call_id, 20s);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        const std::string status = answer ? sip_agent::status_of(*answer) : "none";
        // A 200 that takes 1200 ms still counts as late, just as a missing or non-200 answer does.
        if (status != "200" || ms >= 1s) ++late_or_lost;
        answers += " " + status + " in " + std::to_string(ms.count()) + " ms;";
    }
    // The statuses and delays are printed even when the test passes.
    std::printf("Alice's messages under the flood:%s\n", answers.c_str());
    EXPECT_EQ(late_or_lost, 0) << "answers:" << answers;
}

TEST(two_core_bed, a_killed_core_comes_back_with_its_user)
{
    TAVLO_REQUIRE_NETNS();
    two_core_bed bed(2);
    bed.start_core(0);
    // The key from the first login is kept to compare after the restart.
    const std::string before = log_in(bed, 0).key;
    // The core is killed rather than stopped and then started again; logging in the same user must
    // then give back the same key.
    bed.core(0).kill_now();
    bed.start_core(0);
    EXPECT_EQ(log_in(bed, 0).key, before);
    // The restarted core must also stop with result 0.
    EXPECT_EQ(bed.core(0).stop(), 0);
}

}  // namespace
