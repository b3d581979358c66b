/*
 * Tests the SIP agent against a fake core peer on loopback. Covered are the exact bytes of each
 * request, refusal of unusable names, the resend schedule and give-up of unanswered requests, 480
 * time-outs of messages and the window of messages in flight. So are stopping, inbound requests
 * and their answers, presence documents, dropping datagrams from other ports, logging, ports and
 * the process-wide instance. Time is driven through two clocks: a settable wall clock for message
 * time-outs and a manual agent clock for resend timers. Since the agent sends and reads on one
 * socket in order, the helpers use an OPTIONS as a barrier so tests assert without sleeping.
 */
#include "core/agent/sip_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_fixture.h"
#include "core/agent/loopback_sip_texts.h"
#include "core/foundation/log.h"
#include "support/sip_core_peer.h"
#include "support/thread_names.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::agent_under_test;
using tavlo::test::sip_core_peer;

// A 64-character key used as the contact and, in requests from the core, as the sender.
const std::string key(64, 'd');

// The random parts of a request the agent sent, read back out of it.
vmccore::request_ids ids_of(const std::string& request)
{
    vmccore::request_ids ids;
    const std::string via = sip_core_peer::header_of(request, "Via");
    // The offsets 7 and 4 skip "branch=" and "tag=", and the rest of the header is taken as the
    // value, so expected texts can be rebuilt from the agent's own random values.
    ids.branch = via.substr(via.find("branch=") + 7);
    const std::string from = sip_core_peer::header_of(request, "From");
    ids.from_tag = from.substr(from.find("tag=") + 4);
    ids.call_id = sip_core_peer::header_of(request, "Call-ID");
    return ids;
}

// A request as the core hands it to the agent.
std::string core_request(std::uint16_t core_port, const std::string& method, const std::string& call_id,
                         const std::string& extra, const std::string& body, const std::string& content_type)
{
    // The branch is a fixed text followed by the call id, so each request gets its own;
    // content-length is the body's length in bytes.
    return method + " sip:default_user@127.0.0.1 SIP/2.0\r\nvia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(core_port) +
           ";branch=noforwardabc" + call_id + "\r\nto: <sip:default_user@127.0.0.1>\r\nfrom: <sip:" + key +
           ">\r\ncall-id: " + call_id + "\r\ncseq: 1 " + method + "\r\nmax-forwards: 10\r\n" + extra +
           "content-type: " + content_type + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(sip_client, requests_leave_byte_for_byte_and_their_answers_are_reported)
{
    sip_core_peer core;
    agent_under_test a(core.port());
    const int via_port = a.agent->BoundSipPort();
    ASSERT_NE(via_port, 0);
    // Pinned so the creation time written into the message, 1700000000999, is known in advance.
    a.clock.set(1700000000999);

    ASSERT_EQ(a.agent->SendRegister("default_user", true), 0);
    ASSERT_EQ(a.agent->SendRegister("default_user", false), 0);
    ASSERT_EQ(a.agent->SendSubscribe("default_user", key, true), 0);
    ASSERT_EQ(a.agent->SendSubscribe("default_user", key, false), 0);
    ASSERT_EQ(a.agent->SendOptions("default_user"), 0);
    ASSERT_EQ(a.agent->SendTextMessage("hello", key, "default_user", 7, true, 0, {}, {}, {}, 0, 0), 0);
    ASSERT_EQ(a.agent->SendTextMessage("psst", key, "default_user", 8, true, 0, {}, {}, {}, 25, 0), 0);
    // The WHISPER is sent last; since one socket sends in order, its arrival means every earlier
    // request has arrived too.
    ASSERT_TRUE(core.wait_for([](const std::string& d) { return d.rfind("WHISPER", 0) == 0; }));

    const auto registers = core.requests("REGISTER");
    ASSERT_EQ(registers.size(), 2u);
    // The expected text comes from the same builders, given the same names and ports and the
    // random ids read back, so any other byte that differs fails the comparison.
    EXPECT_EQ(registers[0].text, vmccore::register_text("default_user", true, 0, via_port, core.port(), ids_of(registers[0].text)));
    EXPECT_EQ(registers[1].text, vmccore::register_text("default_user", false, 0, via_port, core.port(), ids_of(registers[1].text)));
    // Each REGISTER is its own transaction with a new Call-ID.
    EXPECT_NE(ids_of(registers[0].text).call_id, ids_of(registers[1].text).call_id);
    EXPECT_EQ(registers[0].from_port, via_port) << "sent from the socket the Via names";

    const auto subscribes = core.requests("SUBSCRIBE");
    ASSERT_EQ(subscribes.size(), 2u);
    EXPECT_EQ(subscribes[0].text, vmccore::subscribe_text("default_user", key, true, 0, via_port, core.port(), ids_of(subscribes[0].text)));
    EXPECT_EQ(subscribes[1].text, vmccore::subscribe_text("default_user", key, false, 0, via_port, core.port(), ids_of(subscribes[1].text)));
    const auto options = core.requests("OPTIONS");
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].text, vmccore::options_text("default_user", 0, via_port, core.port(), ids_of(options[0].text)));

    vmccore::outgoing_message m;
    m.text = "hello";
    m.contact = key;
    m.user = "default_user";
    m.message_id = 7;
    m.created = 1700000000999;
    const auto messages = core.requests("MESSAGE");
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, vmccore::message_text(m, 1, 0, via_port, core.port(), ids_of(messages[0].text)));
    m.text = "psst";
    m.message_id = 8;
    // A non-zero whisper time-out is what made the agent send this one as a WHISPER, matching the
    // 25 passed above.
    m.whisper_timeout = 25;
    const auto whispers = core.requests("WHISPER");
    EXPECT_EQ(whispers[0].text, vmccore::message_text(m, 2, 0, via_port, core.port(), ids_of(whispers[0].text)))
        << "the CSeq counter moves on";

    ASSERT_TRUE(a.notify.wait_for("register", 2));
    ASSERT_TRUE(a.notify.wait_for("subscribe", 2));
    ASSERT_TRUE(a.notify.wait_for("options", 1));
    EXPECT_EQ(a.notify.of("register")[0].code, 200);
    EXPECT_EQ(a.notify.of("subscribe")[0].user, key);
    EXPECT_EQ(a.notify.of("subscribe")[0].code, 200);
    EXPECT_EQ(a.notify.of("options")[0].code, 0) << "200 reads as 0";
}

TEST(sip_client, unusable_names_are_refused_before_anything_is_sent)
{
    sip_core_peer core;
    agent_under_test a(core.port());
    // Empty, with a blank, with an angle bracket, with a CR LF that would start a new header, or
    // with an at sign: every entry point that puts a name into a header must refuse each.
    for (const std::string bad : {"", "a b", "a>b", "a\r\nX: y", "a@b"}) {
        EXPECT_NE(a.agent->SendRegister(bad, true), 0) << bad;
        EXPECT_NE(a.agent->SendSubscribe("default_user", bad, true), 0) << bad;
        EXPECT_NE(a.agent->SendTextMessage("x", bad, "default_user", 1, true, 0, {}, {}, {}, 0, 0), 0) << bad;
        EXPECT_FALSE(a.agent->AddAccount(bad)) << bad;
    }
    EXPECT_TRUE(a.agent->AddAccount("default_user"));
    // Nothing at all arrives within 100 ms, not even after the accepted AddAccount.
    EXPECT_FALSE(core.wait_for([](const std::string&) { return true; }, 100ms));
}

// Waits until all the agent sent so far has reached the core: an OPTIONS sent now leaves
// the same socket after it.
testing::AssertionResult all_sent_arrived(agent_under_test& a, const sip_core_peer& core)
{
    // The count of datagrams already received, so the wait looks only at what arrives after this
    // point.
    const std::size_t seen = core.received_count();
    if (a.agent->SendOptions("default_user") != 0) return testing::AssertionFailure() << "no OPTIONS sent";
    if (!core.wait_for([](const std::string& d) { return d.rfind("OPTIONS", 0) == 0; }, 10s, seen))
        return testing::AssertionFailure() << "the OPTIONS never arrived";
    return testing::AssertionSuccess();
}

// Waits until the agent has read all the core sent so far: it reads in order, and answers an
// OPTIONS sent now after the rest.
testing::AssertionResult all_heard(agent_under_test& a, sip_core_peer& core)
{
    // A counter kept across calls gives each barrier its own Call-ID, so an earlier barrier's
    // answer cannot satisfy a later one.
    static int round = 0;
    const std::string call_id = "heard-" + std::to_string(++round);
    const std::size_t seen = core.received_count();
    // Sent from the core's own port, the only source whose requests the agent answers.
    core.send_to(a.agent->BoundSipPort(), core_request(core.port(), "OPTIONS", call_id, "", "", "text/plain"));
    if (!core.wait_for(
            [&](const std::string& d) {
                return d.rfind("SIP/2.0 200", 0) == 0 && sip_core_peer::header_of(d, "Call-ID") == call_id;
            },
            10s, seen))
        return testing::AssertionFailure() << "the OPTIONS was never answered";
    return testing::AssertionSuccess();
}

// An agent whose resend schedule runs on time the test moves.
struct agent_on_manual_time {
    // The clock member is declared before a, so it exists when a is built with options that hold
    // it.
    explicit agent_on_manual_time(std::uint16_t core_port) : a(core_port, with_clock(clock)) {}
    static vmccore::agent_options with_clock(const std::shared_ptr<tavlo::test::manual_agent_clock>& clock)
    {
        auto options = tavlo::test::test_agent_options();
        options.clock = clock;
        return options;
    }
    // Moves the clock and waits until what the agent sent by then has arrived.
    testing::AssertionResult move_to(std::chrono::milliseconds since_first, const sip_core_peer& core)
    {
        // Takes a time since the first sending, as the schedule tests pass absolute offsets, then
        // waits on the OPTIONS barrier so whatever the move released is counted.
        clock->advance_to(since_first);
        return all_sent_arrived(a, core);
    }

    std::shared_ptr<tavlo::test::manual_agent_clock> clock = std::make_shared<tavlo::test::manual_agent_clock>();
    agent_under_test a;
};

TEST(sip_client, an_unanswered_message_is_resent_on_schedule_then_left_alone)
{
    sip_core_peer core;
    // Code 0 makes the peer leave MESSAGE requests unanswered.
    core.answer("MESSAGE", 0);
    agent_on_manual_time agent(core.port());
    auto& a = agent.a;
    ASSERT_EQ(a.agent->SendTextMessage("anyone?", key, "default_user", 1, true, 0, {}, {}, {}, 0, 0), 0);
    // The whole schedule is what is under test: each copy goes out at its time and not a
    // millisecond before.
    std::size_t sent = 1;
    // Resends are due 500, 1500, 3500 and 7500 ms after the first sending, gaps of 500, 1000, 2000
    // and 4000 ms; one millisecond earlier the count must not have grown yet.
    for (const auto at : {500ms, 1500ms, 3500ms, 7500ms}) {
        ASSERT_TRUE(agent.move_to(at - 1ms, core));
        EXPECT_EQ(core.requests("MESSAGE").size(), sent) << "before " << at.count() << " ms";
        ASSERT_TRUE(agent.move_to(at, core));
        EXPECT_EQ(core.requests("MESSAGE").size(), ++sent) << "at " << at.count() << " ms";
    }
    // Moving on to 10 s and then 60 s releases nothing more.
    ASSERT_TRUE(agent.move_to(10000ms, core));
    ASSERT_TRUE(agent.move_to(60000ms, core));
    const auto copies = core.requests("MESSAGE");
    ASSERT_EQ(copies.size(), 5u) << "the first sending and four resends, none after 7.5 s";
    for (std::size_t i = 1; i < copies.size(); ++i)
        EXPECT_EQ(copies[i].text, copies[0].text) << "copy " << i << ": the same bytes, branch included";
    // The 480 time-out runs on the wall clock, which this test does not move, so no result has
    // come.
    EXPECT_TRUE(a.notify.of("result").empty()) << "nothing reported before the time-out";
}

TEST(sip_client, a_register_the_core_never_answers_is_sent_again_then_told_as_408_once)
{
    sip_core_peer core;
    core.answer("REGISTER", 0);
    agent_on_manual_time agent(core.port());
    auto& a = agent.a;
    ASSERT_EQ(a.agent->SendRegister("default_user", true), 0);
    // By 9999 ms the resends at 500, 1500, 3500 and 7500 ms have gone out, and the give-up at
    // 10000 ms has not come yet.
    ASSERT_TRUE(agent.move_to(9999ms, core));
    EXPECT_EQ(core.requests("REGISTER").size(), 5u) << "the first sending and four resends";
    EXPECT_TRUE(a.notify.of("register").empty()) << "nothing told before the time-out";
    ASSERT_TRUE(agent.move_to(10000ms, core));
    ASSERT_TRUE(a.notify.wait_for("register", 1));
    ASSERT_TRUE(agent.move_to(60000ms, core));
    ASSERT_EQ(a.notify.of("register").size(), 1u);
    // The give-up is told once, as 408, and nothing more is sent or told up to 60 s.
    EXPECT_EQ(a.notify.of("register")[0].code, 408);
    EXPECT_EQ(core.requests("REGISTER").size(), 5u);

    // Answered, or left by an unregister: nothing more is sent or told.
    core.answer("REGISTER", 200);
    ASSERT_EQ(a.agent->SendRegister("default_user", true), 0);
    ASSERT_TRUE(a.notify.wait_for("register", 2));
    EXPECT_EQ(a.notify.of("register")[1].code, 200);
    // The core goes silent again; the REGISTER it ignores is followed at once by an unregister.
    core.answer("REGISTER", 0);
    ASSERT_EQ(a.agent->SendRegister("default_user", true), 0);
    ASSERT_EQ(a.agent->SendRegister("default_user", false), 0);
    ASSERT_TRUE(agent.move_to(120000ms, core));
    // Five from the first REGISTER, the answered one, the ignored one and the unregister make
    // eight: the last two were never resent, and neither was told as 408 by 120 s.
    EXPECT_EQ(core.requests("REGISTER").size(), 8u) << "no resend after an answer or an unregister";
    EXPECT_EQ(a.notify.of("register").size(), 2u);
}

// A core slower than the first resend answers both copies of the REGISTER: the user
// registered once, and is told so once. A later REGISTER's answer is told as before.
TEST(sip_client, a_register_answered_once_per_copy_is_reported_once)
{
    sip_core_peer core;
    // Silent at first, so the resend at 500 ms goes out.
    core.answer("REGISTER", 0);
    agent_on_manual_time agent(core.port());
    auto& a = agent.a;
    ASSERT_EQ(a.agent->SendRegister("default_user", true), 0);
    // At 500 ms the first resend has left, so the core holds two copies of one transaction.
    ASSERT_TRUE(agent.move_to(500ms, core));
    const auto copies = core.requests("REGISTER");
    ASSERT_EQ(copies.size(), 2u);
    for (const auto& copy : copies)
        core.send_to(a.agent->BoundSipPort(), sip_core_peer::response_to(copy.text, 200, "OK"));
    // Barrier: the agent has read both answers before the reports are counted.
    ASSERT_TRUE(all_heard(a, core));
    ASSERT_EQ(a.notify.of("register").size(), 1u) << "the answer to the resent copy is not told again";
    EXPECT_EQ(a.notify.of("register")[0].code, 200);

    // A new REGISTER transaction is answered at once, and its answer is told as the second report.
    core.answer("REGISTER", 200);
    ASSERT_EQ(a.agent->SendRegister("default_user", false), 0);
    ASSERT_TRUE(a.notify.wait_for("register", 2));
    // Barrier: no late duplicate of that answer appears either.
    ASSERT_TRUE(all_heard(a, core));
    EXPECT_EQ(a.notify.of("register").size(), 2u);
}

TEST(sip_client, the_first_final_answer_ends_resending_and_is_reported_once)
{
    sip_core_peer core;
    core.answer("MESSAGE", 0);
    agent_on_manual_time agent(core.port());
    auto& a = agent.a;
    ASSERT_EQ(a.agent->SendTextMessage("x", key, "default_user", 41, true, 0, {}, {}, {}, 0, 0), 0);
    // The first MESSAGE received; its text is used to build the answers below.
    const auto request = core.wait_for([](const std::string& d) { return d.rfind("MESSAGE", 0) == 0; });
    ASSERT_TRUE(request);
    // A provisional 100 is read but, as the checks show, neither stops the resends nor reaches the
    // listener.
    core.send_to(a.agent->BoundSipPort(), sip_core_peer::response_to(request->text, 100, "Trying"));
    ASSERT_TRUE(all_heard(a, core));
    ASSERT_TRUE(agent.move_to(500ms, core));
    EXPECT_EQ(core.requests("MESSAGE").size(), 2u) << "a provisional answer does not stop resending";
    // The same final answer twice: the first ends the transaction and is reported, the second
    // changes nothing.
    core.send_to(a.agent->BoundSipPort(), sip_core_peer::response_to(request->text, 202, "ACCEPTED"));
    core.send_to(a.agent->BoundSipPort(), sip_core_peer::response_to(request->text, 202, "ACCEPTED"));
    ASSERT_TRUE(all_heard(a, core));
    // A jump to 60 s shows the schedule stopped: the count stays at two.
    ASSERT_TRUE(agent.move_to(60000ms, core));
    EXPECT_EQ(core.requests("MESSAGE").size(), 2u) << "no resend after the final answer";
    const auto results = a.notify.of("result");
    ASSERT_EQ(results.size(), 1u) << "neither the 100 nor the repeated 202 is reported";
    EXPECT_EQ(results[0].message_id, 41u);
    EXPECT_EQ(results[0].code, 202);
}

TEST(sip_client, silence_becomes_480_and_a_late_200_is_reported_once_more)
{
    sip_core_peer core;
    core.answer("MESSAGE", 0);
    vmccore::agent_options options;
    // The message time-out is polled every 10 ms against a 15000 ms threshold.
    options.timeouts = {10ms, 15000};
    agent_under_test a(core.port(), options);
    // Pinned, so both messages are created at the same moment and time out together.
    a.clock.set(1700000000000);
    ASSERT_EQ(a.agent->SendTextMessage("x", key, "default_user", 3, true, 0, {}, {}, {}, 0, 0), 0);
    ASSERT_EQ(a.agent->SendTextMessage("y", key, "default_user", 4, true, 0, {}, {}, {}, 0, 0), 0);
    // Message 3's request, the first one sent, is the one answered later.
    const auto request = core.wait_for([](const std::string& d) { return d.rfind("MESSAGE", 0) == 0; });
    ASSERT_TRUE(request);
    EXPECT_FALSE(a.notify.wait_for("result", 1, 100ms)) << "created now, so not timed out at once";
    // 15001 ms is past the 15000 ms threshold for both messages.
    a.clock.advance(15001);
    ASSERT_TRUE(a.notify.wait_for("result", 2));
    for (const auto& r : a.notify.of("result")) EXPECT_EQ(r.code, 480);

    // A 200 for message 3 after its 480 is its one correction; the repeated 200 sent next is
    // ignored.
    core.send_to(a.agent->BoundSipPort(), sip_core_peer::response_to(request->text, 200, "OK"));
    ASSERT_TRUE(a.notify.wait_for("result", 3));
    core.send_to(a.agent->BoundSipPort(), sip_core_peer::response_to(request->text, 200, "OK"));
    // Gives a wrongful extra report time to show up before counting.
    std::this_thread::sleep_for(200ms);
    const auto results = a.notify.of("result");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].message_id, 3u);
    EXPECT_EQ(results[2].code, 200);
}

std::uint64_t message_id_of(const std::string& request)
{
    // The request's messageid header holds the host's id in decimal.
    return std::stoull(sip_core_peer::header_of(request, "messageid"));
}

TEST(sip_client, a_burst_waits_its_turn_in_order_and_each_answer_lets_the_next_go)
{
    constexpr std::uint64_t burst = 50;
    sip_core_peer core;
    core.answer("MESSAGE", 0);
    agent_on_manual_time agent(core.port());
    auto& a = agent.a;
    // The default number of messages the agent lets wait for answers at once; the burst must be
    // larger so that some messages queue.
    const std::size_t window = vmccore::agent_options{}.messages_in_flight;
    ASSERT_LT(window, burst);
    for (std::uint64_t id = 1; id <= burst; ++id)
        ASSERT_EQ(a.agent->SendTextMessage("m" + std::to_string(id), key, "default_user", id, true, 0, {}, {}, {}, 0, 0), 0);
    ASSERT_TRUE(all_sent_arrived(a, core));
    // After the barrier exactly the window has arrived; the rest waits for answers.
    ASSERT_EQ(core.requests("MESSAGE").size(), window) << "the rest waits for answers";

    // The core answers the oldest it has, one at a time: one more goes for each answer.
    for (std::size_t answered = 0; answered < burst; ++answered) {
        const auto sent = core.requests("MESSAGE");
        // After n answers, the window plus n have gone out, capped at the burst of 50 once the
        // queue is empty.
        ASSERT_EQ(sent.size(), std::min<std::size_t>(burst, window + answered));
        // Answers the oldest unanswered request, whose index equals the count already answered,
        // freeing one place.
        core.send_to(a.agent->BoundSipPort(), sip_core_peer::response_to(sent[answered].text, 200, "OK"));
        ASSERT_TRUE(a.notify.wait_for("result", answered + 1));
        // Barrier: the message released by that answer has arrived before the next count.
        ASSERT_TRUE(all_sent_arrived(a, core));
    }
    const auto sent = core.requests("MESSAGE");
    ASSERT_EQ(sent.size(), burst) << "each once";
    for (std::uint64_t i = 0; i < burst; ++i) {
        EXPECT_EQ(message_id_of(sent[i].text), i + 1) << "in the order written";
        // The CSeq values run from 1 to 50 in the same order as the ids.
        EXPECT_EQ(sip_core_peer::header_of(sent[i].text, "CSeq"), std::to_string(i + 1) + " MESSAGE");
    }
    const auto results = a.notify.of("result");
    ASSERT_EQ(results.size(), burst);
    for (const auto& r : results) EXPECT_EQ(r.code, 200) << r.message_id;
}

TEST(sip_client, a_waiting_message_times_out_from_its_turn_and_an_unanswered_one_gives_its_place_up)
{
    sip_core_peer core;
    core.answer("MESSAGE", 0);
    // The manual clock is made here and cast back out of the options so the test can move it,
    // since this agent needs a window of one.
    auto options = agent_on_manual_time::with_clock(std::make_shared<tavlo::test::manual_agent_clock>());
    auto clock = std::static_pointer_cast<tavlo::test::manual_agent_clock>(options.clock);
    // With a window of one, the second message waits until the first gives up its place.
    options.messages_in_flight = 1;
    options.timeouts = {10ms, 15000};
    agent_under_test a(core.port(), options);
    a.clock.set(1700000000000);
    ASSERT_EQ(a.agent->SendTextMessage("first", key, "default_user", 1, true, 0, {}, {}, {}, 0, 0), 0);
    ASSERT_EQ(a.agent->SendTextMessage("second", key, "default_user", 2, true, 0, {}, {}, {}, 0, 0), 0);
    ASSERT_TRUE(all_sent_arrived(a, core));
    ASSERT_EQ(core.requests("MESSAGE").size(), 1u);

    // Never answered: the first is 480 after 15 s; the second, still waiting, is not.
    a.clock.advance(15001);
    ASSERT_TRUE(a.notify.wait_for("result", 1));
    EXPECT_FALSE(a.notify.wait_for("result", 2, 100ms)) << "a message the core never had cannot time out";
    EXPECT_EQ(a.notify.of("result")[0].message_id, 1u);

    // The first one's resending ends at 10 s: its place goes to the second, whose time-out
    // starts now.
    clock->advance_to(10000ms);
    ASSERT_TRUE(core.wait_for([](const std::string& d) { return d.rfind("MESSAGE", 0) == 0 && message_id_of(d) == 2; }));
    // Message 2 was handed over at wall time 1700000015001; 15000 ms later its time-out is not yet
    // over, and one more millisecond ends it.
    a.clock.advance(15000);
    EXPECT_FALSE(a.notify.wait_for("result", 2, 100ms)) << "15 s after its hand-over is not yet more";
    a.clock.advance(1);
    ASSERT_TRUE(a.notify.wait_for("result", 2));
    EXPECT_EQ(a.notify.of("result")[1].message_id, 2u);
    EXPECT_EQ(a.notify.of("result")[1].code, 480);
}

// An agent whose stop waits up to `wait` for the answers to its messages, which the core leaves
// to the test.
std::unique_ptr<agent_under_test> agent_that_waits_at_stop(sip_core_peer& core, std::chrono::milliseconds wait)
{
    // The peer leaves messages unanswered, so the test decides when, or whether, to answer.
    core.answer("MESSAGE", 0);
    auto options = tavlo::test::test_agent_options();
    // How long destroying the agent waits for answers its messages still lack.
    options.answers_at_stop = wait;
    return std::make_unique<agent_under_test>(core.port(), options);
}

// A stop waits a moment for the answers the core still owes, and no longer than its bound.
TEST(sip_client, a_stop_waits_for_the_answers_the_core_owes_within_a_bound)
{
    std::mutex mutex;
    bool waiting_logged = false;
    bool gave_up_logged = false;
    // Watches the log for the two lines that show the stop began waiting and that it gave up.
    set_log_hook([&](log_level, std::string_view message) {
        std::lock_guard lock(mutex);
        if (message.find("sip agent: waiting for the answers") != std::string_view::npos) waiting_logged = true;
        if (message.find("sip agent: stopping with") != std::string_view::npos) gave_up_logged = true;
    });
    // Removes the hook on every exit from the test, a failed ASSERT included, because the hook
    // refers to locals.
    struct unhook {
        ~unhook() { set_log_hook({}); }
    } unhook_at_exit;
    const struct {
        const char* name;
        bool core_answers;  // once the stop has begun
        // Whether a message is sent first; without one the stop has nothing to wait for.
        bool sends;
    } cases[] = {
        {"answered during the stop", true, true},
        {"never answered", false, true},
        {"nothing outstanding", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            // Each case starts with both flags cleared; the hook sets them from other threads.
            waiting_logged = gave_up_logged = false;
        }
        sip_core_peer core;
        auto a = agent_that_waits_at_stop(core, 1500ms);
        auto& notify = a->notify;
        std::optional<sip_core_peer::datagram> request;
        if (c.sends) {
            ASSERT_EQ(a->agent->SendTextMessage("bye now", key, "default_user", 9, true, 0, {}, {}, {}, 0, 0), 0);
            request = core.wait_for([](const std::string& d) { return d.rfind("MESSAGE", 0) == 0; });
            ASSERT_TRUE(request);
        }
        // Read before the stop begins, because the agent is destroyed on the stopper thread.
        const std::uint16_t agent_port = a->agent->BoundSipPort();
        const auto start = std::chrono::steady_clock::now();
        // Destroying the agent runs the stop, on another thread, because it blocks while the test
        // may still send the answer.
        std::thread stopper([&a] { a->agent.reset(); });
        if (c.core_answers) {
            // The answer is sent only after the stop has logged that it waits, so it arrives
            // during the stop.
            ASSERT_TRUE(tavlo::test::wait_until([&] {
                std::lock_guard lock(mutex);
                return waiting_logged;
            }, 10s)) << "the stop waits";
            core.send_to(agent_port, sip_core_peer::response_to(request->text, 200, "OK"));
        }
        stopper.join();
        const auto took = std::chrono::steady_clock::now() - start;
        std::lock_guard lock(mutex);
        // Waiting is logged exactly when a message was outstanding, and giving up only when its
        // answer never came.
        EXPECT_EQ(waiting_logged, c.sends);
        EXPECT_EQ(gave_up_logged, c.sends && !c.core_answers) << "ended by the answer, or by the bound";
        if (c.core_answers) {
            ASSERT_EQ(notify.of("result").size(), 1u) << "reported before the stop ended";
            EXPECT_EQ(notify.of("result")[0].code, 200);
        } else {
            EXPECT_TRUE(notify.of("result").empty());
        }
        if (c.sends && !c.core_answers) {
            // Unanswered, the stop lasts at least its 1500 ms bound and well under 10 s.
            EXPECT_GE(took, 1500ms);
            EXPECT_LT(took, 10s) << "bounded";
        }
    }
}

// From the moment the core begins to stop its port vouches for no peer: each request that comes
// then is refused with 503 (with its message id, for a message) and reaches no one, while the
// answer to the user's own message, which the stop waits for, still counts.
TEST(sip_client, once_the_core_stops_its_requests_are_refused_and_its_answers_still_count)
{
    std::mutex mutex;
    bool waiting_logged = false;
    set_log_hook([&](log_level, std::string_view message) {
        std::lock_guard lock(mutex);
        // The count in the matched text ties the wait to the user's single outstanding message.
        if (message.find("sip agent: waiting for the answers to 1 messages") != std::string_view::npos) waiting_logged = true;
    });
    struct unhook {
        ~unhook() { set_log_hook({}); }
    } unhook_at_exit;
    const std::string pidf = "<impp:presence xmlns:impp=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:" + key +
                             "@127.0.0.1\"><impp:tuple id=\"t\"><impp:status><impp:basic>open</impp:basic>"
                             "</impp:status></impp:tuple></impp:presence>";
    const struct {
        const char* method;
        const char* extra;
        std::string body;
        const char* content_type;
        const char* message_id;  // expected in the refusal; "" for none
    } rows[] = {
        {"MESSAGE", "messageid: 12\r\n", "in a friend's name", "text/plain", "12"},
        {"WHISPER", "messageid: 13\r\nX-Timeout: 25\r\n", "whispered", "text/plain", "13"},
        {"NOTIFY", "Event: presence\r\n", pidf, "application/pidf+xml", ""},
        {"INVITE", "", "v=0\r\n", "application/sdp", ""},
        {"OPTIONS", "", "", "text/plain", ""},
    };
    sip_core_peer core;
    // A 20 s bound keeps the stop waiting while the friend's message arrives, so only the answer
    // ends it.
    auto a = agent_that_waits_at_stop(core, 20s);
    auto& notify = a->notify;
    const std::uint16_t port = a->agent->BoundSipPort();
    ASSERT_EQ(a->agent->SendTextMessage("bye now", key, "default_user", 9, true, 0, {}, {}, {}, 0, 0), 0);
    const auto request = core.wait_for([](const std::string& d) { return d.rfind("MESSAGE", 0) == 0; });
    ASSERT_TRUE(request);

    // From here on requests from the core are refused, while answers to the agent's own requests
    // are still read.
    a->agent->StopTakingRequests();
    // Each row looks only at datagrams after those already seen, so an earlier row's refusal
    // cannot match.
    std::size_t seen = core.received_count();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method);
        const std::string call_id = std::string("late-") + r.method;
        core.send_to(port, core_request(core.port(), r.method, call_id, r.extra, r.body, r.content_type));
        const auto answer = core.wait_for(
            [&](const std::string& d) { return d.rfind("SIP/2.0", 0) == 0 && sip_core_peer::header_of(d, "call-id") == call_id; },
            10s, seen);
        ASSERT_TRUE(answer) << "refused, not left unanswered";
        EXPECT_EQ(answer->text.rfind("SIP/2.0 503 Service Unavailable\r\n", 0), 0u) << answer->text;
        // A refused MESSAGE or WHISPER echoes its messageid; the other methods carry none, which
        // reads back as empty.
        EXPECT_EQ(sip_core_peer::header_of(answer->text, "messageid"), r.message_id);
        seen = core.received_count();
    }

    // The stop waits for the answer to the user's message; a friend's message that comes
    // meanwhile is refused too, and the answer still ends the wait.
    std::thread stopper([&a] { a->agent.reset(); });
    EXPECT_TRUE(tavlo::test::wait_until([&] {
        std::lock_guard lock(mutex);
        return waiting_logged;
    }, 10s)) << "the stop waits";
    core.send_to(port, core_request(core.port(), "MESSAGE", "during-stop", "messageid: 14\r\n", "late", "text/plain"));
    EXPECT_TRUE(core.wait_for(
        [](const std::string& d) {
            return d.rfind("SIP/2.0 503", 0) == 0 && sip_core_peer::header_of(d, "call-id") == "during-stop";
        },
        10s, seen));
    // The answer to the user's message, sent while the stop waits, ends the wait and is reported.
    core.send_to(port, sip_core_peer::response_to(request->text, 200, "OK"));
    stopper.join();
    ASSERT_EQ(notify.of("result").size(), 1u) << "the answer to the user's message counted";
    EXPECT_EQ(notify.of("result")[0].code, 200);
    // None of the refused requests reached the listener.
    EXPECT_TRUE(notify.of("message").empty()) << "a refused message reached the host";
    EXPECT_TRUE(notify.of("presence").empty());
    EXPECT_TRUE(notify.of("incoming").empty());
}

TEST(sip_client, inbound_messages_are_answered_with_their_id_and_delivered_once)
{
    sip_core_peer core;
    agent_under_test a(core.port());
    const auto port = a.agent->BoundSipPort();
    // Sent twice with the same Call-ID, as a resend from the core would be.
    const std::string repeated = core_request(core.port(), "MESSAGE", "in-1", "messageid: 12\r\nX-Created: 1700000000123\r\n",
                                              "hello", "text/plain");
    core.send_to(port, repeated);
    core.send_to(port, repeated);
    // The length 9 keeps exactly the nine bytes, the invalid UTF-8 byte 0xff among them.
    core.send_to(port, core_request(core.port(), "WHISPER", "in-2", "messageid: 13\r\nX-Timeout: 25\r\n",
                                    std::string("bad \xff utf", 9), "text/plain"));
    ASSERT_TRUE(core.wait_for(
        [](const std::string& d) {
            return d.rfind("SIP/2.0 200", 0) == 0 && sip_core_peer::header_of(d, "call-id") == "in-2";
        }));
    // The search starts at the second datagram received, so the 200 found here is a different
    // answer than the first.
    ASSERT_TRUE(core.wait_for([](const std::string& d) { return d.rfind("SIP/2.0 200", 0) == 0; }, 10s, 1));
    int answers_with_12 = 0;
    for (const auto& d : core.received())
        if (d.text.rfind("SIP/2.0 200", 0) == 0 && sip_core_peer::header_of(d.text, "messageid") == "12") ++answers_with_12;
    // Both copies of the repeated MESSAGE are answered, each with messageid 12.
    EXPECT_EQ(answers_with_12, 2) << "the repeat is answered too";

    ASSERT_TRUE(a.notify.wait_for("message", 2));
    const auto messages = a.notify.of("message");
    ASSERT_EQ(messages.size(), 2u) << "the repeat is not delivered";
    EXPECT_EQ(messages[0].message.text, "hello");
    EXPECT_EQ(messages[0].message.sender, key) << "a tagless From with the key as host";
    EXPECT_EQ(messages[0].message.receiver, "default_user");
    EXPECT_EQ(messages[0].message.timestamp, 1700000000123);
    EXPECT_EQ(messages[0].message_id, 12u);
    // The invalid byte is delivered as the replacement character U+FFFD, whose UTF-8 bytes are EF
    // BF BD.
    EXPECT_EQ(messages[1].message.text, "bad \xef\xbf\xbd utf");
    EXPECT_EQ(messages[1].message.timeout, 25);
}

// A host that keeps each message only when the test says so, from a thread of its own as
// the application's store does.
class holding_notify : public tavlo::test::recording_notify {
public:
    // Keeps the continuation together with the Call-ID instead of calling it, so the agent waits
    // for the test, then records the message as received.
    void OnMessageArrived(const std::string& text, const std::string& receiver, const std::string& sender,
                          const std::vector<std::string>& ids, const std::vector<std::string>& keys,
                          const std::vector<std::uint32_t>& sizes, std::int64_t timestamp, std::uint16_t timeout,
                          std::uint64_t id, const std::string& call_id, MessageKept kept) override
    {
        {
            std::lock_guard lock(mutex_);
            held_.emplace_back(call_id, std::move(kept));
        }
        OnMessageReceived(text, receiver, sender, ids, keys, sizes, timestamp, timeout, id);
    }
    // Answers the n-th message held, from another thread.
    void keep(std::size_t n, bool kept)
    {
        MessageKept answer;
        {
            std::lock_guard lock(mutex_);
            // Copied out under the lock, so the call below runs without holding it.
            answer = held_.at(n).second;
        }
        // Called on a new thread that is joined at once, so the agent's answer is triggered from a
        // thread not its own.
        std::thread([answer, kept] { answer(kept); }).join();
    }
    std::string call_id(std::size_t n)
    {
        std::lock_guard lock(mutex_);
        return held_.at(n).first;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, MessageKept>> held_;
};

TEST(sip_client, a_message_is_answered_only_once_the_host_kept_it)
{
    sip_core_peer core;
    holding_notify host;
    tavlo::test::settable_clock clock;
    // Built directly rather than through agent_under_test, so the holding host gets the callbacks.
    auto agent = std::make_unique<vmccore::CPJSipClient>(0, core.port(), tavlo::test::free_udp_pair(), &host, &clock,
                                                         tavlo::test::test_agent_options());
    const auto port = agent->BoundSipPort();
    auto answers_to = [&](const std::string& call_id, const std::string& status_line) {
        int n = 0;
        for (const auto& d : core.received())
            if (d.text.rfind(status_line, 0) == 0 && sip_core_peer::header_of(d.text, "call-id") == call_id) ++n;
        return n;
    };
    // An OPTIONS answered means every datagram sent before it was handled.
    int barriers = 0;
    auto handled = [&] {
        // A fresh Call-ID per barrier, so each waits for its own answer.
        const std::string id = "barrier-" + std::to_string(++barriers);
        core.send_to(port, core_request(core.port(), "OPTIONS", id, "", "", "text/plain"));
        return core.wait_for([&](const std::string& d) {
                   return d.rfind("SIP/2.0 200", 0) == 0 && sip_core_peer::header_of(d, "call-id") == id;
               }).has_value();
    };

    const std::string first = core_request(core.port(), "MESSAGE", "h-1", "messageid: 21\r\n", "one", "text/plain");
    core.send_to(port, first);
    ASSERT_TRUE(host.wait_for("message", 1));
    // A repeat of the message while the host still holds it.
    core.send_to(port, first);
    ASSERT_TRUE(handled());
    // Neither the message nor its repeat is answered while the host holds it.
    EXPECT_EQ(answers_to("h-1", "SIP/2.0"), 0) << "nothing is answered while the host keeps the message";
    EXPECT_EQ(host.of("message").size(), 1u) << "the repeat is not handed on";

    host.keep(0, true);
    // Once kept, both the message and its repeat are answered 200, each with messageid 21.
    ASSERT_TRUE(tavlo::test::wait_until([&] { return answers_to("h-1", "SIP/2.0 200") == 2; }))
        << "the message and its repeat are answered once kept";
    for (const auto& d : core.received()) {
        if (sip_core_peer::header_of(d.text, "call-id") == "h-1") {
            EXPECT_EQ(sip_core_peer::header_of(d.text, "messageid"), "21");
        }
    }

    const std::string second = core_request(core.port(), "MESSAGE", "h-2", "messageid: 22\r\n", "two", "text/plain");
    core.send_to(port, second);
    ASSERT_TRUE(host.wait_for("message", 2));
    // Not kept: the message is answered 503, never 200.
    host.keep(1, false);
    ASSERT_TRUE(tavlo::test::wait_until([&] { return answers_to("h-2", "SIP/2.0 503") == 1; }))
        << "a message the host could not keep is answered 503, which the sender's side sends again";
    EXPECT_EQ(answers_to("h-2", "SIP/2.0 200"), 0);
    // The sender's repeat is handed to the host again, as a third held message.
    core.send_to(port, second);
    ASSERT_TRUE(host.wait_for("message", 3)) << "and its repeat is handed on again";
    EXPECT_EQ(host.call_id(2), "h-2");

    // An answer that comes after the agent stopped goes nowhere.
    agent.reset();
    // Calling the held continuation after the agent is gone sends no 200.
    host.keep(2, true);
    EXPECT_EQ(answers_to("h-2", "SIP/2.0 200"), 0);
}

TEST(sip_client, presence_documents_are_read_and_answered)
{
    sip_core_peer core;
    agent_under_test a(core.port());
    const std::string pidf = "<impp:presence xmlns:impp=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:" + key +
                             "@127.0.0.1\"><impp:tuple id=\"Velmora Communicator\"><impp:status><impp:basic>open"
                             "</impp:basic></impp:status><impp:contact priority=\"1.0\">sip:" + key +
                             "@127.0.0.1</impp:contact></impp:tuple></impp:presence>";
    // As the core writes it: two blanks after "Call-ID:".
    const std::string notify = "NOTIFY sip:default_user@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                               std::to_string(core.port()) + ";branch=noforwardxyz123\r\nFrom: <sip:" + key +
                               "@127.0.0.1>;tag=77\r\nSip-etag: 77\r\nContact: <sip:" + key +
                               "@127.0.0.1>;methods=\"MESSAGE, WHISPER, SUBSCRIBE, NOTIFY\"\r\nTo: <sip:default_user@127.0.0.1>;tag=x\r\n"
                               "User-Agent: Velmora Chat/0.1\r\nCall-ID:  sub-1\r\nEvent: presence\r\n"
                               "Subscription-State: active;expires=3599\r\nMax-Forwards: 10\r\nCSeq: 2 NOTIFY\r\n"
                               "Content-Type: application/pidf+xml\r\nContent-Length: " + std::to_string(pidf.size()) +
                               "\r\n\r\n" + pidf;
    // Sent from the core's port with headers in mixed case and order, as the core writes them.
    core.send_to(a.agent->BoundSipPort(), notify);
    ASSERT_TRUE(a.notify.wait_for("presence", 1));
    EXPECT_EQ(a.notify.of("presence")[0].presence, (std::vector<std::pair<std::string, std::string>>{{key, "open"}}));
    // The NOTIFY itself is answered 200.
    EXPECT_TRUE(core.wait_for([](const std::string& d) { return d.rfind("SIP/2.0 200", 0) == 0; }));
}

TEST(sip_client, datagrams_from_another_local_port_are_dropped)
{
    sip_core_peer core;
    core.answer("MESSAGE", 0);
    sip_core_peer stranger;
    agent_under_test a(core.port());
    const auto port = a.agent->BoundSipPort();
    // A second peer on another local port sends a message first.
    stranger.send_to(port, core_request(stranger.port(), "MESSAGE", "spoof", "messageid: 1\r\n", "spoofed", "text/plain"));
    ASSERT_EQ(a.agent->SendTextMessage("x", key, "default_user", 9, true, 0, {}, {}, {}, 0, 0), 0);
    const auto request = core.wait_for([](const std::string& d) { return d.rfind("MESSAGE", 0) == 0; });
    ASSERT_TRUE(request);
    // A 200 copied from the core's request, which must not count as the answer because of its
    // source.
    stranger.send_to(port, sip_core_peer::response_to(request->text, 200, "OK"));
    // A real message after both, from the core, shows the agent had read the stranger's first.
    core.send_to(port, core_request(core.port(), "MESSAGE", "real", "messageid: 2\r\n", "real", "text/plain"));
    ASSERT_TRUE(a.notify.wait_for("message", 1));
    // A short pause lets any wrongly delivered message show up before counting.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.notify.of("message").size(), 1u);
    EXPECT_EQ(a.notify.of("message")[0].message.text, "real");
    EXPECT_TRUE(a.notify.of("result").empty()) << "the stranger's 200 is no answer";
    // The agent answers the stranger nothing, not even for its message.
    EXPECT_EQ(stranger.received_count(), 0u) << "and the stranger gets nothing back";
}

TEST(sip_client, bodies_never_reach_the_log_even_when_tracing)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    set_log_hook([&](log_level, std::string_view message) {
        std::lock_guard lock(mutex);
        lines.emplace_back(message);
    });
    struct unhook {
        ~unhook() { set_log_hook({}); }
    } unhook_at_exit;
    {
        sip_core_peer core;
        sip_core_peer stranger;
        vmccore::agent_options options;
        // Tracing makes the agent log every datagram it handles.
        options.trace = true;
        agent_under_test a(core.port(), options);
        ASSERT_EQ(a.agent->SendTextMessage("secret-out", key, "default_user", 1, true, 0, {}, {}, {}, 0, 0), 0);
        core.send_to(a.agent->BoundSipPort(),
                     core_request(core.port(), "MESSAGE", "c", "messageid: 2\r\n", "secret-in", "text/plain"));
        // A message from another port checks that dropped datagrams are not logged with their
        // bodies either.
        stranger.send_to(a.agent->BoundSipPort(),
                         core_request(stranger.port(), "MESSAGE", "s", "messageid: 3\r\n", "secret-stray", "text/plain"));
        ASSERT_TRUE(a.notify.wait_for("result", 1));
        ASSERT_TRUE(a.notify.wait_for("message", 1));
    }
    // The block above destroyed the agent and both peers, so their logging has ended before the
    // lines are checked.
    std::lock_guard lock(mutex);
    EXPECT_FALSE(lines.empty()) << "tracing logs something";
    // Every body contains "secret", so any logged body would show up here.
    for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST(sip_client, a_taken_rtp_port_means_no_agent)
{
    sip_core_peer core;
    const std::uint16_t rtp = tavlo::test::free_udp_pair();
    // The RTP port and the port after it are taken in turn, so both must be free for an agent to
    // exist.
    for (const std::uint16_t taken : {rtp, static_cast<std::uint16_t>(rtp + 1)}) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(taken);
        // Bound on any address with the given port, as another program would bind it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "any address, as another program would";
        tavlo::test::recording_notify notify;
        tavlo::test::settable_clock clock;
        // The constructor throws, GetInstance returns null, and no instance is left current.
        EXPECT_THROW(vmccore::CPJSipClient(0, core.port(), rtp, &notify, &clock), std::runtime_error) << taken;
        EXPECT_EQ(vmccore::CPJSipClient::GetInstance(0, core.port(), rtp, &notify, &clock), nullptr) << taken;
        EXPECT_EQ(vmccore::CPJSipClient::CurrentInstance(), nullptr);
        ::close(fd);
    }
}

TEST(sip_client, the_process_wide_agent_is_made_once)
{
    sip_core_peer core;
    tavlo::test::recording_notify notify;
    tavlo::test::settable_clock clock;
    auto* first = vmccore::CPJSipClient::GetInstance(0, core.port(), tavlo::test::free_udp_pair(), &notify, &clock);
    ASSERT_NE(first, nullptr);
    // Once made, the agent is returned again whatever ports are passed.
    EXPECT_EQ(vmccore::CPJSipClient::GetInstance(0, 1, 2, &notify, &clock), first) << "other ports are ignored";
    EXPECT_EQ(vmccore::CPJSipClient::CurrentInstance(), first);
    vmccore::CPJSipClient::DestroyInstance();
    EXPECT_EQ(vmccore::CPJSipClient::CurrentInstance(), nullptr);
    // A second DestroyInstance with no agent present is allowed.
    vmccore::CPJSipClient::DestroyInstance();
    auto* again = vmccore::CPJSipClient::GetInstance(0, core.port(), tavlo::test::free_udp_pair(), &notify, &clock);
    ASSERT_NE(again, nullptr) << "a new agent after the first is gone";
    // The new agent works: its REGISTER is answered.
    EXPECT_EQ(again->SendRegister("default_user", true), 0);
    EXPECT_TRUE(notify.wait_for("register", 1));
    vmccore::CPJSipClient::DestroyInstance();
}

TEST(sip_client, two_agents_in_one_process_keep_apart_and_stop_quickly)
{
    sip_core_peer core_a;
    sip_core_peer core_b;
    core_a.answer("MESSAGE", 0);
    // Not waiting for the message's answer, which has its own test below.
    auto a_options = tavlo::test::test_agent_options();
    // A's stop does not wait for the answer to its message.
    a_options.answers_at_stop = 0ms;
    // The unanswered message's timer thread sleeps for a minute: a stop that waited for it
    // would stand out from any delay a loaded machine adds.
    a_options.retransmit_at = {60s};
    a_options.give_up_at = 120s;
    auto a = std::make_unique<agent_under_test>(core_a.port(), a_options);
    agent_under_test b(core_b.port());
    ASSERT_EQ(a->agent->SendTextMessage("x", key, "default_user", 1, true, 0, {}, {}, {}, 0, 0), 0);
    ASSERT_EQ(b.agent->SendRegister("default_user", true), 0);
    EXPECT_TRUE(b.notify.wait_for("register", 1));
    EXPECT_TRUE(core_a.wait_for([](const std::string& d) { return d.rfind("MESSAGE", 0) == 0; }));
    // Agent b's core gets none of a's messages.
    EXPECT_TRUE(core_b.requests("MESSAGE").empty());

    const auto start = std::chrono::steady_clock::now();
    a.reset();
    // Ten seconds is far below the 60 s sleep of a's timer thread, so a stop that waited for it
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "stopping waits for no sleeping thread";
    // The other agent keeps working after a is destroyed.
    EXPECT_EQ(b.agent->SendRegister("default_user", true), 0) << "the other agent runs on";
    EXPECT_TRUE(b.notify.wait_for("register", 2));
}

TEST(sip_client, its_threads_are_named_sip_and_sip_timeout)
{
    sip_core_peer core;
    agent_under_test a(core.port());
    // An agent of an earlier test may still run: at least one of each.
    std::vector<std::string> names;
    // The time-out thread names itself as it starts.
    tavlo::test::wait_until([&] {
        // Re-read until a sip-timeout thread appears or 5 s pass; the checks below use the last
        // names read.
        names = tavlo::test::thread_names();
        return std::count(names.begin(), names.end(), "sip-timeout") > 0;
    }, 5s);
    EXPECT_GE(std::count(names.begin(), names.end(), "sip"), 1);
    EXPECT_GE(std::count(names.begin(), names.end(), "sip-timeout"), 1);
}

TEST(sip_client, the_speaker_level_mutes_without_changing_the_volume_setting)
{
    sip_core_peer core;
    agent_under_test a(core.port());
    std::int32_t volume = -1;
    ASSERT_EQ(a.agent->GetSoundVolume(volume), 0);
    // The output volume reads 100 at the start.
    EXPECT_EQ(volume, 100);
    // A speaker level of 0 mutes, yet the volume read back stays 100.
    EXPECT_EQ(a.agent->SetSoundVolume(0.0f), 0);
    EXPECT_EQ(a.agent->SetInputVolume(0.5f), 0);
    volume = -1;
    ASSERT_EQ(a.agent->GetSoundVolume(volume), 0);
    EXPECT_EQ(volume, 100) << "the bridge's level is not the device's volume setting";
    ASSERT_EQ(a.agent->GetInputVolume(volume), 0);
    // The input level of 0.5 likewise leaves the input volume at 100.
    EXPECT_EQ(volume, 100);
    EXPECT_EQ(a.agent->SetOutputDeviceToDefault(), 0);
}

}  // namespace
