/*
 * Tests how two in-process cores route each other's traffic through their subscriptions. Their
 * connections are fake queues: forward_outgoing takes what a local agent sends, and pump carries
 * the queued bytes into the other core's forward_incoming, which hands requests and answers to
 * that core's agent. The cases cover delivery, acknowledgement and resending, presence requests,
 * connection failure and replacement, relay limits, and rewriting for the local agent. Each core's
 * clock is a field the tests advance by hand, so resend and staleness timings are exact. The last
 * tests check ordered_creation_time and the clock offset window, alone and across a restart of
 * Bob's core in the same directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "core/communicator/peer_device.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/subscriptions.h"
#include "subscriptions_test_fixture.h"

namespace {

using namespace subs_test;

// The device ids the two cores subscribe with. The tests look each one up in the other core's
// device map, so the two must differ.
constexpr std::uint32_t alice_device = 0xa11ce;
constexpr std::uint32_t bob_device = 0xb0b;

// Two cores whose connections are joined by hand: what one side sends reaches the other
// only when the test pumps it, so a lost packet is simply one that is not pumped.
class routing_test : public testing::Test {
protected:
    void SetUp() override
    {
        // Each core subscribes to the other's key, and the tests later reach that subscription
        // through subs.find with the same public key.
        alice.subscribe(bob_keys, "a-sub", alice_device);
        bob.subscribe(alice_keys, "b-sub", bob_device);
        // Alice knows Bob's device from the presence record; Bob learns hers from traffic.
        peer_device& device = alice.subs.find(bob_keys.public_key).devices[bob_device];
        // A direct route and an online flag let Alice's first sends go out at once (result 0)
        // instead of being kept for later with a 202 (result 2).
        device.routes = direct_route();
        device.offline = false;
    }

    // Hands what `from` sent to `to`'s incoming router; returns how many packets went.
    std::size_t pump(core& from, core& to, const public_key_t* signer = nullptr)
    {
        // take drains the send queue, so a second pump with nothing newly sent returns 0, and a
        // take whose result is dropped counts as a lost packet.
        const auto sent = from.connections.take();
        for (const auto& s : sent) {
            sip::packet packet(s.bytes.data(), s.bytes.size(), true);
            // The signer can be overridden to sign with a key other than the sender's. The route
            // on port 5000 and connection id 7 are what the handshake test treats as the contact's
            // new connection.
            to.subs.forward_incoming(packet, signer ? *signer : from.keys.public_key, direct_route(5000), to.agent,
                                     7, &to.connections, nullptr);
        }
        return sent.size();
    }

    // Returns forward_outgoing's result. The tests here read 0 as sent, 2 as kept for later with
    // the core's 202, 1 as sent after replacing a stale connection, and -1 or -2 as refused.
    int agent_sends(core& side, const std::string& text)
    {
        sip::packet packet(text.data(), text.size(), true);
        char stamp[16];
        // Stamps the packet with a 16-byte local buffer that lives until forward_outgoing returns,
        // since the call below uses the stamped packet.
        set_timestamp_header(packet, stamp, sizeof stamp);
        return side.subs.forward_outgoing(packet, &side.connections, nullptr);
    }

    // The local agent answers the last request it was given.
    int agent_answers(core& side, int code = 200)
    {
        // Precondition: the agent of `side` has been handed at least one packet, since back() on
        // an empty vector is undefined. The answer goes to whatever came last, which may be a
        // response rather than a request.
        sip::packet request(side.agent.delivered.back().data(), side.agent.delivered.back().size(), true);
        return agent_sends(side, agent_response(request, code));
    }

    // An ONLINE or OFFLINE of `from`'s device as a peer writes it, handed to `to`'s router.
    bool presence(core& from, core& to, bool online, std::uint32_t device, unsigned connection)
    {
        // The request comes from `from`'s hex key to `to`'s keys, with Call-ID "p" and CSeq 1.
        // Only the method and the device id header change between calls.
        const std::string text = agent_request(online ? "ONLINE" : "OFFLINE", from.keys.hex(), to.keys, "p", 1);
        sip::packet packet(text.data(), text.size(), true);
        char id[16];
        // The device id is written in hex without a prefix, so device 0x42 becomes "42".
        std::snprintf(id, sizeof id, "%x", device);
        packet.set_header("x-device-id", id);
        char buffer[2000];
        // Serialising through rewrite_serialize puts the header just set into the wire bytes, so
        // `to` parses a packet as a peer would send it.
        const int length = rewrite_serialize(packet, buffer, sizeof buffer, keep_all_headers, copy_body, {});
        sip::packet wire(buffer, static_cast<std::uint64_t>(length), true);
        // The request arrives on `connection`, and the presence test checks that its answer goes
        // back on that same connection id.
        return to.subs.forward_incoming(wire, from.keys.public_key, direct_route(), to.agent, connection,
                                        &to.connections, nullptr);
    }

    std::string message(const std::string& call_id, int cseq, const std::string& extra = "",
                        const std::string& method = "MESSAGE")
    {
        // The From user is always "alice", whichever core sends, and the To is always Bob's key.
        // Outgoing routing rewrites these, as the first test checks on the receiving side.
        return agent_request(method, "alice", bob_keys, call_id, cseq, extra);
    }

    // Both cores share one temporary directory under different names. The restart test builds a
    // second "bob" core in the same directory.
    tavlo::test::temp_dir dir;
    key_pair alice_keys;
    key_pair bob_keys;
    core alice{dir.str(), "alice", alice_keys};
    core bob{dir.str(), "bob", bob_keys};
};

TEST_F(routing_test, a_message_is_delivered_once_and_its_200_travels_back)
{
    // 0 means the message went out at once over Bob's device, which SetUp put online with a direct
    // route.
    ASSERT_EQ(agent_sends(alice, message("call-1", 1)), 0);
    ASSERT_EQ(pump(alice, bob), 1u);

    ASSERT_EQ(bob.agent.delivered.size(), 1u);
    const std::string& delivered = bob.agent.delivered[0];
    EXPECT_EQ(method_of(delivered), "message");
    // On the way in, To is rewritten to the agent's own user name and From to the sender's hex
    // key.
    EXPECT_EQ(sip_user_of(header_of(delivered, "to")), "bob") << "the agent sees its own name";
    EXPECT_EQ(sip_user_of(header_of(delivered, "from")), alice_keys.hex()) << "and the sender's key";
    // Requests are handed to the local agent at port 5060.
    EXPECT_EQ(bob.agent.destinations[0].port(), 5060);
    // Bob's core learned Alice's device from the packet itself, with no presence record.
    ASSERT_EQ(bob.subs.find(alice_keys.public_key).devices.count(alice_device), 1u);

    EXPECT_EQ(agent_answers(bob), 0);
    ASSERT_EQ(pump(bob, alice), 1u);
    // Alice's core keeps sent messages in `undelivered` until the peer's 200 for them arrives.
    EXPECT_TRUE(alice.subs.find(bob_keys.public_key).undelivered.empty()) << "the 200 acknowledges the message";
    ASSERT_EQ(alice.agent.delivered.size(), 1u);
    // method_of returns the lower-cased first token, so a response reads "sip/2.0" and a MESSAGE
    // reads "message".
    EXPECT_EQ(method_of(alice.agent.delivered[0]), "sip/2.0");
    EXPECT_EQ(header_of(alice.agent.delivered[0], "call-id"), "call-1");

    // The same message again (a resend that crossed the 200): answered, not delivered.
    const std::size_t before = bob.agent.delivered.size();
    ASSERT_EQ(agent_sends(alice, message("call-1", 1)), 0);
    ASSERT_EQ(pump(alice, bob), 1u);
    // The duplicate Call-ID and CSeq is recognised as already handed over: the agent gets nothing
    // new.
    EXPECT_EQ(bob.agent.delivered.size(), before);
    // Bob's core answers the duplicate itself, and that answer sits in its own send queue for
    // Alice.
    const auto answers = bob.connections.take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(method_of(answers[0].bytes), "sip/2.0");
    EXPECT_EQ(header_of(answers[0].bytes, "call-id"), "call-1");
}

TEST_F(routing_test, a_withheld_200_makes_the_sender_resend_until_answered_then_stop)
{
    ASSERT_EQ(agent_sends(alice, message("call-2", 1)), 0);
    // Dropping the taken sends simulates a lost packet, so the message stays undelivered.
    alice.connections.take();  // lost on the way
    subscription& contact = alice.subs.find(bob_keys.public_key);

    struct step {
        record_time advance;
        std::size_t resent;
    };
    // Worked timing: nothing at 5 s, one resend at 11 s, nothing at 14 s (3 s after that resend),
    // then one at 22 s (11 s after it). Resends are spaced from the last send, not from the first.
    for (const step& s : {step{5 * second, 0}, step{6 * second, 1}, step{3 * second, 0}, step{8 * second, 1}}) {
        alice.clock += s.advance;
        alice.subs.send_undelivered(contact, &alice.connections, nullptr);
        EXPECT_EQ(alice.connections.sends.size(), s.resent);
        // Steps that sent nothing have nothing to pump or drop.
        if (alice.connections.sends.size() != 1) continue;
        // The last resend gets through; Bob's agent answers it.
        if (s.advance == 8 * second) {
            ASSERT_EQ(pump(alice, bob), 1u);
            ASSERT_EQ(agent_answers(bob), 0);
            ASSERT_EQ(pump(bob, alice), 1u);
        } else {
            alice.connections.take();
        }
    }
    EXPECT_TRUE(contact.undelivered.empty());
    // A minute later nothing is resent, which shows the 200 cleared the message for good.
    alice.clock += 60 * second;
    alice.subs.send_undelivered(contact, &alice.connections, nullptr);
    EXPECT_TRUE(alice.connections.sends.empty()) << "answered: no more resends";
    // Only one copy ever reached Bob's agent, because all the other sends were lost.
    EXPECT_EQ(bob.agent.delivered.size(), 1u);
}

TEST_F(routing_test, a_resend_that_comes_before_the_agent_answered_is_not_handed_over_again)
{
    subscription& contact = alice.subs.find(bob_keys.public_key);
    // Each call moves Alice's clock past the 11 s resend spacing seen above and carries the resend
    // to Bob.
    const auto resend = [&] {
        alice.clock += 11 * second;
        alice.subs.send_undelivered(contact, &alice.connections, nullptr);
        return pump(alice, bob);
    };
    ASSERT_EQ(agent_sends(alice, message("call-3", 1)), 0);
    ASSERT_EQ(pump(alice, bob), 1u);
    ASSERT_EQ(bob.agent.delivered.size(), 1u);

    // Bob's agent is slow to answer: the resend is neither handed over nor answered.
    ASSERT_EQ(resend(), 1u);
    // The resend reaches Bob's core while the first copy still waits for the agent's answer, so it
    // is held back.
    EXPECT_EQ(bob.agent.delivered.size(), 1u);
    // Bob's core sends nothing back either; it leaves the answer to its agent.
    EXPECT_TRUE(bob.connections.take().empty()) << "the agent's own answer is still to come";

    // The agent's answer reaches Alice and ends her resends.
    EXPECT_EQ(agent_answers(bob), 0);
    ASSERT_EQ(pump(bob, alice), 1u);
    EXPECT_TRUE(contact.undelivered.empty());

    // A copy is handed over again when the agent could not keep the message, or never answered.
    struct case_ {
        const char* name;
        std::function<void()> agent;
    };
    // The 503 case sends Alice the 503, which does not clear her undelivered message. The other
    // case moves Bob's clock past agent_answer_wait so the first copy counts as unanswered.
    const std::vector<case_> cases = {
        {"503", [&] { agent_answers(bob, 503); pump(bob, alice); }},
        {"no answer", [&] { bob.clock += agent_answer_wait; }},
    };
    int cseq = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reusing "call-4" with a rising CSeq (2, then 3) makes each case a new request under the
        // same Call-ID.
        ASSERT_EQ(agent_sends(alice, message("call-4", ++cseq)), 0);
        ASSERT_EQ(pump(alice, bob), 1u);
        const std::size_t handed = bob.agent.delivered.size();
        c.agent();
        ASSERT_EQ(resend(), 1u);
        // After the 503 or the wait, the resend is handed over as a fresh copy.
        EXPECT_EQ(bob.agent.delivered.size(), handed + 1);
        EXPECT_EQ(agent_answers(bob), 0);
        ASSERT_EQ(pump(bob, alice), 1u);
        EXPECT_TRUE(contact.undelivered.empty());
    }
}

// What the core handed the agent of this Call-ID: copies of the request ("message") or
// answers to it ("sip/2.0").
std::size_t handed(const core& side, const std::string& call_id, const std::string& method)
{
    // Counts delivered packets whose lower-cased method token and Call-ID both match. A response's
    // token is "sip/2.0", so the same count serves requests and answers.
    return static_cast<std::size_t>(
        std::count_if(side.agent.delivered.begin(), side.agent.delivered.end(), [&](const std::string& d) {
            return method_of(d) == method && header_of(d, "call-id") == call_id;
        }));
}

std::size_t answers_to(const core& side, const std::string& call_id)
{
    return handed(side, call_id, "sip/2.0");
}

std::size_t copies_of(const core& side, const std::string& call_id)
{
    return handed(side, call_id, "message");
}

// The core answered 202 for a message the contact could not take: the contact's answer,
// once it has the message, would be a second final answer to one request.
TEST_F(routing_test, a_message_answered_202_gets_no_second_answer_once_the_contact_takes_it)
{
    // The loop makes two messages, "kept-1" and "kept-2", each first kept for later while the
    // device is offline.
    subscription& contact = alice.subs.find(bob_keys.public_key);
    peer_device& device = contact.devices[bob_device];
    struct case_ {
        const char* name;
        bool agent_asks_again;
    };
    int n = 0;
    for (const auto& c : {case_{"the contact comes back", false}, case_{"the agent asks again meanwhile", true}}) {
        SCOPED_TRACE(c.name);
        const std::string call_id = "kept-" + std::to_string(++n);
        device.offline = true;
        // Connection id 0 here stands for the device having no connection.
        device.connection_id = 0;
        ASSERT_EQ(agent_sends(alice, message(call_id, 1)), 2) << "kept for later: the core answers 202";
        ASSERT_TRUE(alice.connections.take().empty());

        // The 17 s step moves Alice's clock forward before Bob's device comes back online.
        alice.clock += 17 * second;
        // The ONLINE on connection 7 marks the device online again, which lets Alice's core send
        // what it kept for it.
        ASSERT_TRUE(presence(bob, alice, true, bob_device, 7)) << "Bob's device greets Alice as it comes back";
        if (c.agent_asks_again) {
            // A repeat of the kept request gets the same result 2 and is not sent again by this
            // call.
            EXPECT_EQ(agent_sends(alice, message(call_id, 1)), 2) << "its answer stays the core's 202";
        }
        // The number of packets is not checked because it depends on the case. What matters is
        // that Bob's agent gets exactly one copy.
        pump(alice, bob);
        ASSERT_EQ(copies_of(bob, call_id), 1u);
        EXPECT_EQ(agent_answers(bob), 0);
        ASSERT_EQ(pump(bob, alice), 1u);

        EXPECT_TRUE(contact.undelivered.empty()) << "Bob's 200 acknowledges the message";
        // Bob's 200 clears the message but is not handed to Alice's agent, which already had the
        // core's 202.
        EXPECT_EQ(answers_to(alice, call_id), 0u) << "the agent had its answer, the 202";
    }
}

TEST_F(routing_test, the_answers_of_two_devices_of_the_contact_reach_the_agent_once)
{
    constexpr std::uint32_t second_device = 0xb0b2;
    // A second core under Bob's keys plays his other device, subscribing to Alice with its own
    // device id.
    core bob_elsewhere{dir.str(), "bob-elsewhere", bob_keys};
    bob_elsewhere.subscribe(alice_keys, "b2-sub", second_device);
    subscription& contact = alice.subs.find(bob_keys.public_key);
    peer_device& first = contact.devices[bob_device];
    peer_device& other = contact.devices[second_device];
    // Port 4001 keeps the second device's route apart from the first's.
    other.routes = direct_route(4001);
    first.connection_id = 31;
    other.connection_id = 32;
    // What Alice sent, to the device each connection leads to.
    const auto to_bobs_devices = [&] {
        for (const auto& s : alice.connections.take()) {
            // Connection 32 leads to the second device and every other id leads to the first,
            // matching the connection ids set just above.
            core& to = s.id == 32 ? bob_elsewhere : bob;
            sip::packet packet(s.bytes.data(), s.bytes.size(), true);
            to.subs.forward_incoming(packet, alice_keys.public_key, direct_route(5000), to.agent, 7,
                                     &to.connections, nullptr);
        }
    };
    // Both devices answer in order, Bob first, and each answer is pumped to Alice before the next
    // device answers.
    const auto both_answer = [&] {
        for (core* device : {&bob, &bob_elsewhere}) {
            agent_answers(*device);
            pump(*device, alice);
        }
    };

    // Sent at once: the first device's 200 is the answer.
    ASSERT_EQ(agent_sends(alice, message("both-1", 1)), 0);
    to_bobs_devices();
    ASSERT_EQ(copies_of(bob, "both-1") + copies_of(bob_elsewhere, "both-1"), 2u);
    both_answer();
    // Two 200s arrive for one request, yet Alice's agent sees only the first.
    EXPECT_EQ(answers_to(alice, "both-1"), 1u);
    EXPECT_TRUE(contact.undelivered.empty());

    // The agent asks again, its answer lost: both devices answer the copy, the agent hears once more.
    ASSERT_EQ(agent_sends(alice, message("both-1", 1)), 0);
    to_bobs_devices();
    // The devices' cores answer the repeated request themselves, since each has already handed it
    // over. Alice's agent then sees one more answer, for two in all.
    for (core* device : {&bob, &bob_elsewhere}) pump(*device, alice);
    EXPECT_EQ(answers_to(alice, "both-1"), 2u);

    // Kept for later while both were away: the core's 202 is the answer.
    first.offline = other.offline = true;
    // With both devices offline the message is kept and the core answers 202.
    ASSERT_EQ(agent_sends(alice, message("both-2", 1)), 2);
    first.offline = other.offline = false;
    // The clock moves 17 s so that send_undelivered sends the kept message to both devices now
    // online.
    alice.clock += 17 * second;
    alice.subs.send_undelivered(contact, &alice.connections, nullptr);
    to_bobs_devices();
    both_answer();
    // Neither device's 200 reaches Alice's agent, which had its answer in the 202.
    EXPECT_EQ(answers_to(alice, "both-2"), 0u);
    EXPECT_TRUE(contact.undelivered.empty());
}

TEST_F(routing_test, a_request_that_outgrows_the_agents_buffer_once_rewritten_is_dropped_whole)
{
    ASSERT_EQ(agent_sends(alice, message("call-big", 1)), 0);
    const auto sent = alice.connections.take();
    ASSERT_EQ(sent.size(), 1u);
    const std::string original(sent[0].bytes.begin(), sent[0].bytes.end());
    // Offset just past the request line, so the added Via lines go in before the existing headers.
    const std::size_t line_end = original.find("\r\n") + 2;

    // Each Via grows by the loopback host and port the agent must see in it.
    struct size_case {
        std::size_t target;
        bool delivered;
    };
    // Each Via inserted below is 39 bytes, and insertion stops once size + 40 would pass the
    // target. So the text ends within 40 bytes below the target, about 1960 to 1994 bytes for 1995
    // and about 1665 to 1699 for 1700.
    for (const auto& c : {size_case{1995, false}, size_case{1700, true}}) {
        SCOPED_TRACE(c.target);
        std::string text = original;
        for (int i = 0; text.size() + 40 <= c.target; ++i)
            text.insert(line_end, "Via: SIP/2.0/UDP h;branch=z9hG4bK" + std::to_string(1000 + i) + "\r\n");
        const std::size_t before = bob.agent.delivered.size();
        sip::packet packet(text.data(), text.size(), true);
        bool accepted = false;
        // Overflow must not throw. forward_incoming reports it by returning false.
        EXPECT_NO_THROW(accepted = bob.subs.forward_incoming(packet, alice_keys.public_key, direct_route(5000),
                                                             bob.agent, 7, &bob.connections, nullptr));
        EXPECT_EQ(accepted, c.delivered);
        // The too-large case hands the agent nothing at all, not a cut-off packet.
        ASSERT_EQ(bob.agent.delivered.size(), before + (c.delivered ? 1 : 0)) << "nothing at all when it does not fit";
        if (c.delivered) {
            EXPECT_EQ(method_of(bob.agent.delivered.back()), "message");
        }
    }
}

TEST_F(routing_test, a_whisper_keeps_its_headers_and_body)
{
    const std::string extra = "X-Typing: active\r\nX-Chat-State: composing;level=2\r\n";
    // WHISPER is not a standard method, and its CSeq 9 and extra headers must pass through
    // unchanged.
    ASSERT_EQ(agent_sends(alice, message("w-1", 9, extra, "WHISPER")), 0);
    ASSERT_EQ(pump(alice, bob), 1u);
    ASSERT_EQ(bob.agent.delivered.size(), 1u);
    const std::string& got = bob.agent.delivered[0];
    EXPECT_EQ(method_of(got), "whisper");
    EXPECT_EQ(header_of(got, "x-typing"), "active");
    EXPECT_EQ(header_of(got, "x-chat-state"), "composing;level=2");
    // The CSeq keeps the method's original case even though method_of lower-cases it.
    EXPECT_EQ(header_of(got, "cseq"), "9 WHISPER");
    // The last five bytes are the body, which must arrive unchanged after the rewrite.
    EXPECT_EQ(got.substr(got.size() - 5), "hello");
}

TEST_F(routing_test, a_packet_not_from_its_connections_key_is_dropped)
{
    log_capture log;
    key_pair mallory;
    ASSERT_EQ(agent_sends(alice, message("call-3", 1)), 0);
    // Alice's packet is presented as signed by a third key, so its From does not match the signer.
    pump(alice, bob, &mallory.public_key);
    EXPECT_TRUE(bob.agent.delivered.empty());
    EXPECT_TRUE(bob.connections.sends.empty()) << "nothing is answered";
    // A rejected packet teaches Bob's core no device for Alice.
    EXPECT_TRUE(bob.subs.find(alice_keys.public_key).devices.empty()) << "nothing is learned";
    EXPECT_TRUE(log.contains("from-field mismatched signing source"));

    // A response is checked against its To user.
    ASSERT_EQ(agent_sends(alice, message("call-4", 2)), 0);
    pump(alice, bob);
    ASSERT_EQ(agent_answers(bob), 0);
    // Bob's 200 is presented as signed by the third key. Its To user does not match that key, so
    // it is dropped.
    pump(bob, alice, &mallory.public_key);
    // Both "call-3", whose request was dropped, and "call-4", whose 200 was rejected, stay
    // undelivered: two in all.
    EXPECT_EQ(alice.subs.find(bob_keys.public_key).undelivered.size(), 2u) << "a forged 200 acknowledges nothing";
}

TEST_F(routing_test, online_and_offline_requests_are_answered_and_move_presence)
{
    subscription& from_alice = bob.subs.find(alice_keys.public_key);
    const auto presence = [&](bool online, std::uint32_t device) {
        return this->presence(alice, bob, online, device, 9);
    };

    // ONLINE for device 0x42 adds the device, raises a true notification and is answered by Bob's
    // core, not his agent.
    ASSERT_TRUE(presence(true, 0x42));
    EXPECT_EQ(from_alice.devices.count(0x42), 1u);
    EXPECT_EQ(bob.notifications, std::vector<bool>{true});
    EXPECT_TRUE(bob.agent.delivered.empty()) << "ONLINE is the core's own";
    auto answers = bob.connections.take();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(method_of(answers[0].bytes), "sip/2.0");
    // The answer goes back on the connection the request came in on, id 9.
    EXPECT_EQ(answers[0].id, 9u);

    // OFFLINE for a device Bob's core does not know is answered but raises no notification.
    ASSERT_TRUE(presence(false, 0x77));  // unknown device: only answered
    EXPECT_EQ(bob.connections.take().size(), 1u);
    EXPECT_EQ(bob.notifications.size(), 1u);

    // OFFLINE for the known device removes it and notifies false.
    ASSERT_TRUE(presence(false, 0x42));
    EXPECT_TRUE(from_alice.devices.empty());
    EXPECT_EQ(bob.notifications, (std::vector<bool>{true, false}));
    EXPECT_EQ(bob.connections.take().size(), 1u);
}

TEST_F(routing_test, outgoing_results_follow_the_contacts_devices)
{
    log_capture log;
    subscription& contact = alice.subs.find(bob_keys.public_key);
    key_pair stranger;

    // A recipient with no subscription is refused with -2.
    EXPECT_EQ(agent_sends(alice, agent_request("MESSAGE", "alice", stranger, "s", 1)), -2);
    std::string short_user = message("u", 1);
    const std::string full = bob_keys.hex();
    // Replaces the 64 hex characters after "To: <sip:" (9 characters) with the first 62 of them. A
    // username of the wrong length is refused with -1 and logged.
    short_user.replace(short_user.find("To: <sip:" + full) + 9, 64, full.substr(0, 62));
    EXPECT_EQ(agent_sends(alice, short_user), -1);
    EXPECT_TRUE(log.contains("invalid username"));

    // With the only device offline, the message is kept and the core answers 202 (result 2).
    // Nothing is sent.
    contact.devices.begin()->second.offline = true;
    EXPECT_EQ(agent_sends(alice, message("off-1", 1)), 2);
    EXPECT_TRUE(log.contains("user is offline: " + full));
    EXPECT_TRUE(alice.connections.sends.empty());
    EXPECT_EQ(contact.undelivered.size(), 1u) << "kept for later";

    contact.devices.clear();
    // With no devices left, INFO is refused with -1 while MESSAGE is still kept for later with 2.
    EXPECT_EQ(agent_sends(alice, message("info-1", 2, "", "INFO")), -1);
    EXPECT_EQ(agent_sends(alice, message("off-2", 3)), 2);

    // The sixth hand-over of one message while a device looks online: no device is trusted.
    peer_device& device = contact.devices[bob_device];
    device.routes = direct_route();
    // With the send of "off-1" above, these four sends make five hand-overs, so the send below is
    // the sixth.
    for (int i = 0; i < 4; ++i) agent_sends(alice, message("off-1", 1));
    device.offline = false;
    alice.notifications.clear();
    EXPECT_EQ(agent_sends(alice, message("off-1", 1)), 2);
    // The sixth hand-over reports the contact offline with a false notification and returns 2, yet
    // the packet still goes to the device.
    EXPECT_EQ(alice.notifications, std::vector<bool>{false});
    EXPECT_EQ(alice.connections.take().size(), 1u) << "still sent to the device with a route";
}

TEST_F(routing_test, a_connection_silent_after_a_request_is_replaced)
{
    subscription& contact = alice.subs.find(bob_keys.public_key);
    peer_device& device = contact.devices[bob_device];
    struct step {
        record_time since_request;
        int result;
    };
    // Alice's last ack is 100 s old in both cases. A request sent 4 s ago keeps connection 55,
    // while one sent 6 s ago closes it and opens another (result 1).
    for (const step& s : {step{4 * second, 0}, step{6 * second, 1}}) {
        // Each iteration restores connection 55 and the closed list, because the replacing case
        // changes both.
        device.connection_id = 55;
        device.last_ack = alice.clock - 100 * second;
        device.last_request_sent = alice.clock - s.since_request;
        alice.connections.closed.clear();
        EXPECT_EQ(agent_sends(alice, message("stale-" + std::to_string(s.result), 1)), s.result);
        if (s.result == 1) {
            EXPECT_EQ(alice.connections.closed, std::vector<unsigned>{55});
            EXPECT_NE(device.connection_id, 55u);
        } else {
            EXPECT_TRUE(alice.connections.closed.empty());
            EXPECT_EQ(device.connection_id, 55u);
        }
    }
}

TEST_F(routing_test, a_connection_coming_up_clears_the_stale_suspicion)
{
    peer_device& device = alice.subs.find(bob_keys.public_key).devices[bob_device];
    device.connection_id = 56;
    device.last_ack = alice.clock - 100 * second;
    device.last_request_sent = alice.clock - 6 * second;
    // Connection 57 is not the device's connection, so the stale state stays as it was.
    alice.subs.on_connection_up(bob_keys.public_key, 57);  // another connection: no change
    EXPECT_EQ(device.last_request_sent, alice.clock - 6 * second);
    // Once its own connection 56 comes up, last_ack becomes now. A request 6 s old, which caused a
    // replacement in the previous test, now leaves the connection in place.
    alice.subs.on_connection_up(bob_keys.public_key, 56);
    EXPECT_EQ(device.last_ack, alice.clock);
    EXPECT_EQ(agent_sends(alice, message("up-1", 1)), 0);
    EXPECT_TRUE(alice.connections.closed.empty());
}

TEST_F(routing_test, no_relay_packets_never_go_over_a_relay)
{
    log_capture log;
    peer_device& device = alice.subs.find(bob_keys.public_key).devices[bob_device];
    chat_endpoint relayed;
    // The endpoint is cleared, then given one relay entry and the relay flags, so connection 60's
    // route counts as a relay.
    relayed.clear();
    chat_endpoint::add_relay_entry(relayed.relays, {boost::asio::ip::make_address_v4("198.51.100.9"), 3478},
                                   std::string(relay_token_size, 't'));
    relayed.flags = chat_endpoint::relay_bits;
    device.connection_id = 60;
    alice.connections.routes[60] = relayed;
    // Fresh ack and request times make sure the refusal comes from the relay and not from a stale
    // connection.
    device.last_ack = device.last_request_sent = alice.clock;
    // A packet with "X-Relay: NO" is refused (-1) rather than sent over a relay route.
    EXPECT_EQ(agent_sends(alice, message("relay-1", 1, "X-Relay: NO\r\n", "INFO")), -1);
    EXPECT_TRUE(alice.connections.sends.empty());
    EXPECT_TRUE(log.contains("trying to forward non-relay packet over relay server. failed"));
}

TEST_F(routing_test, acks_do_not_count_as_requests)
{
    peer_device& device = alice.subs.find(bob_keys.public_key).devices[bob_device];
    ASSERT_EQ(agent_sends(alice, message("ack-1", 1, "", "ACK")), 0);
    // An ACK leaves last_request_sent at time_never, so it can never make the connection look
    // stale.
    EXPECT_EQ(device.last_request_sent, time_never);
    ASSERT_EQ(agent_sends(alice, message("inv-1", 2, "", "INVITE")), 0);
    EXPECT_EQ(device.last_request_sent, alice.clock);
}

TEST_F(routing_test, failed_connections_mark_offline_or_reconnect_a_few_times)
{
    subscription& contact = alice.subs.find(bob_keys.public_key);
    peer_device& device = contact.devices[bob_device];
    device.connection_id = 70;
    alice.connections.routes[70] = device.routes;
    alice.notifications.clear();
    // A refused connection marks the device offline, clears its connection id and notifies false.
    alice.subs.on_connection_error(bob_keys.public_key, 70, &alice.connections, nullptr,
                                   boost::system::errc::make_error_code(boost::system::errc::connection_refused));
    EXPECT_TRUE(device.offline);
    EXPECT_EQ(device.connection_id, 0u);
    EXPECT_EQ(alice.notifications, std::vector<bool>{false});

    device.connection_id = 71;
    alice.connections.routes[71] = device.routes;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        alice.connections.reconnects.clear();
        // The id is read again on every attempt, because each reconnect puts a fresh id into
        // device.connection_id.
        const unsigned id = device.connection_id;
        // The route is registered under the current id so the error handler sees routes that match
        // the device's own.
        alice.connections.routes[id] = device.routes;
        alice.subs.on_connection_error(bob_keys.public_key, id, &alice.connections, nullptr,
                                       boost::system::errc::make_error_code(boost::system::errc::connection_reset));
        // Three resets in a row each reconnect once. The fourth gives up and clears the connection
        // id.
        EXPECT_EQ(alice.connections.reconnects.size(), attempt <= 3 ? 1u : 0u) << "reset #" << attempt;
        if (attempt == 4) {
            EXPECT_EQ(device.connection_id, 0u);
        }
    }
}

TEST_F(routing_test, a_connection_that_fails_after_the_routes_changed_is_retried_with_what_waited_for_it)
{
    subscription& contact = alice.subs.find(bob_keys.public_key);
    peer_device& device = contact.devices[bob_device];
    device.connection_id = 80;
    chat_endpoint old_routes = device.routes;
    // The connection was dialled to an address that differs from the device's current routes.
    old_routes.fixed[0] = {boost::asio::ip::make_address_v4("192.0.2.200"), 4000};
    alice.connections.routes[80] = old_routes;
    alice.connections.queued[80] = {"first", "second"};
    alice.connections.sends.clear();
    // Because the routes changed since the dial, a refusal retries over the new routes instead of
    // marking the device offline.
    alice.subs.on_connection_error(bob_keys.public_key, 80, &alice.connections, nullptr,
                                   boost::system::errc::make_error_code(boost::system::errc::connection_refused));
    ASSERT_EQ(alice.connections.reconnects.size(), 1u);
    const unsigned fresh = alice.connections.reconnects[0];
    EXPECT_EQ(device.connection_id, fresh);
    EXPECT_FALSE(device.offline) << "a new route is no proof of absence";
    const auto sent = alice.connections.take();
    // The two queued packets move to the fresh connection in their queued order.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, fresh);
    EXPECT_EQ(sent[0].bytes, "first");
    EXPECT_EQ(sent[1].bytes, "second");
}

// The contact restarted on another port and its packets now come over a new connection: a
// handshake of ours still going to its old port stops at once, and what waited for it goes
// over the new connection. One to the same route (both sides dialled) is left alone.
TEST_F(routing_test, a_new_connection_from_the_contact_ends_our_handshake_to_its_old_port)
{
    struct Case {
        const char* name;
        unsigned short dialled_port;
        bool established;
        bool ends;
    };
    // Alice's packet arrives over connection 7 from the route on port 5000. Only an unfinished
    // dial of connection 90 to another port, 4000 here, is closed, with its queued packet moved to
    // connection 7.
    const Case cases[] = {
        {"handshake to the old port", 4000, false, true},
        {"handshake to the route the contact came from", 5000, false, false},
        {"established connection to the old port", 4000, true, false},
    };
    int cseq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        subscription& contact = bob.subs.find(alice_keys.public_key);
        peer_device& device = contact.devices[alice_device];
        device.routes = direct_route(c.dialled_port);
        device.connection_id = 90;
        // Only connection 7 counts as established, plus connection 90 in the third case.
        bob.connections.all_established = false;
        bob.connections.established = {{7, true}};
        if (c.established) bob.connections.established[90] = true;
        bob.connections.routes[90] = direct_route(c.dialled_port);
        bob.connections.queued[90] = {"waiting"};
        bob.connections.replace = true;
        bob.connections.closed.clear();
        bob.connections.sends.clear();

        agent_sends(alice, message("moved-" + std::to_string(cseq), cseq));
        ++cseq;
        ASSERT_EQ(pump(alice, bob), 1u);

        EXPECT_EQ(device.connection_id, 7u) << "the device answers over the new connection";
        const bool closed = std::find(bob.connections.closed.begin(), bob.connections.closed.end(), 90u) !=
                            bob.connections.closed.end();
        EXPECT_EQ(closed, c.ends);
        bool carried = false;
        // Looks for the queued "waiting" packet sent over connection 7.
        for (const auto& sent : bob.connections.sends) carried |= sent.id == 7 && sent.bytes == "waiting";
        EXPECT_EQ(carried, c.ends);
    }
}

TEST_F(routing_test, numbers_out_of_every_range_are_taken_safely)
{
    // X-Created carries the largest 64-bit unsigned value, which cannot be taken as a time.
    const std::string extra = "X-Created: 18446744073709551615\r\nX-Relay: no\r\n";
    ASSERT_EQ(agent_sends(alice, message("big-1", 1, extra)), 0);
    auto sent = alice.connections.take();
    ASSERT_EQ(sent.size(), 1u);
    std::string& bytes = sent[0].bytes;
    const auto stamp = bytes.find("x-timestamp: ");
    ASSERT_NE(stamp, std::string::npos);
    // The 13-character header name prefix is skipped, and the value up to the line end becomes a
    // 20-digit number beyond 64 bits.
    bytes.replace(stamp + 13, bytes.find("\r\n", stamp) - stamp - 13, "99999999999999999999");
    const auto device = bytes.find("x-device-id: ");
    ASSERT_NE(device, std::string::npos);
    // Nineteen hex digits are more than a 32-bit device id can hold.
    bytes.replace(device + 13, bytes.find("\r\n", device) - device - 13, "fffffffffffffffffff");
    // The edited copy goes back into the send queue so that pump carries it.
    alice.connections.sends = sent;
    ASSERT_EQ(pump(alice, bob), 1u);
    ASSERT_EQ(bob.agent.delivered.size(), 1u);
    const auto& devices = bob.subs.find(alice_keys.public_key).devices;
    ASSERT_EQ(devices.size(), 1u);
    // The packet is still delivered and one device is recorded, with a single offset sample.
    EXPECT_EQ(devices.begin()->second.clock_offsets.size(), 1u) << "the impossible time stamp is no sample";
}

TEST(local_agent_rewrite, creation_times_move_by_the_devices_clock_offset)
{
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    struct row {
        std::int64_t created;
        std::int64_t offset_us;
        std::int64_t expect;  // -1: our current time
    };
    const std::int64_t t = now_ms - 60000;
    // Offsets are in microseconds: 2 000 000 us moves t by 2000 ms. A time 10 minutes ahead, one
    // 29 days old, and an unreadable time with huge offsets all become our current time. The value
    // 5 with no offset stays 5.
    for (const row& r : {row{t, 2000000, t + 2000}, row{t, 0, t}, row{now_ms + 600000, 2000000, -1},
                         row{now_ms - 29LL * 24 * 3600 * 1000, 2000000, -1}, row{5, 0, 5},
                         row{-1, -9000000000000000000LL, -1}, row{-1, 9000000000000000000LL, -1}}) {
        key_pair contact;
        const std::string created = r.created < 0 ? "18446744073709551615" : std::to_string(r.created);
        std::string text = agent_request("MESSAGE", contact.hex(), contact, "c", 1, "X-Created: " + created + "\r\n");
        sip::packet packet(text.data(), text.size(), true);
        char buffer[2000];
        std::int64_t offset = r.offset_us;
        // The rewrite puts the loopback host and port 7013 into the Via and the agent's user name
        // into To.
        const int length = rewrite_for_local_agent(buffer, sizeof buffer, 7013, "bob", offset, packet);
        // The result must parse as a signed 64-bit number even for the out-of-range inputs.
        const std::int64_t got = std::stoll(header_of(std::string(buffer, static_cast<std::size_t>(length)), "x-created"));
        if (r.expect >= 0)
            EXPECT_EQ(got, r.expect) << "created " << r.created << " offset " << r.offset_us;
        else
            EXPECT_NEAR(static_cast<double>(got), static_cast<double>(now_ms), 5000.0) << "created " << r.created;
        const std::string rewritten(buffer, static_cast<std::size_t>(length));
        EXPECT_NE(header_of(rewritten, "via").find("127.0.0.1:7013"), std::string::npos);
        EXPECT_EQ(sip_user_of(header_of(rewritten, "to")), "bob");
    }
}

}  // namespace

TEST(local_agent_rewrite, a_devices_messages_keep_the_order_it_created_them_in)
{
    // A fixed `now` makes every expected time exact.
    const std::int64_t now = 1'800'000'000'000;
    const std::int64_t t = now - 60000;
    using shown = std::optional<shown_creation>;
    struct row {
        const char* story;
        std::int64_t stated, corrected;
        shown before, after;
        std::int64_t expect;
    };
    for (const row& r : {
             // Each row's expectation follows from the shown neighbours. If newer, the result is
             // at least the earlier shown time plus the stated gap: t+50+10 = t+60 beats corrected
             // t+20, and a gap counts as at most 1000 ms, so t+50+1000 = t+1050. A late message
             // fits between neighbours, t+50+5 = t+55, or before the first, t+50-5 = t+45. A same
             // stated time reuses the shown one. A neighbour shown after `now` is ignored.
             row{"the first of the device", t, t + 50, {}, {}, t + 50},
             row{"newer, its offset grown", t + 10, t + 70, shown{{t, t + 50}}, {}, t + 70},
             row{"newer, its offset fallen", t + 10, t + 20, shown{{t, t + 50}}, {}, t + 60},
             row{"newer by seconds, its offset fallen", t + 5000, t + 4020, shown{{t, t + 50}}, {}, t + 4020},
             row{"newer by seconds, its offset fallen further", t + 5000, t + 20, shown{{t, t + 50}}, {}, t + 1050},
             row{"the same creation time again", t, t + 20, shown{{t, t + 50}}, shown{{t, t + 50}}, t + 50},
             row{"late, between two shown", t + 5, t + 90, shown{{t, t + 50}}, shown{{t + 10, t + 60}}, t + 55},
             row{"late, its offset fallen", t + 5, t + 10, shown{{t, t + 50}}, shown{{t + 10, t + 60}}, t + 55},
             row{"late, before every one kept", t - 5, t + 90, {}, shown{{t, t + 50}}, t + 45},
             row{"no room between two shown", t + 1, t + 90, shown{{t, t + 50}}, shown{{t + 2, t + 51}}, t + 51},
             row{"shown ahead of a clock set back since", t + 1, t + 20, shown{{t, now + 3600000}}, {}, t + 20},
         }) {
        // The arguments are the stated time, the offset-corrected time, now, and the shown entries
        // kept just before and just after the stated time.
        EXPECT_EQ(ordered_creation_time(r.stated, r.corrected, now, r.before, r.after), r.expect) << r.story;
    }
}

// A device's messages handed to the agent one by one, as they come live: each packet's time
// stamp feeds the device's clock offset, and the store keeps the times shown. Where the
// device's clock steps, or a message states a time far from its clock's, no message may be
// shown earlier than its own corrected time by more than the clock step it comes after, and
// a burst whose offsets move keeps its order.
TEST(local_agent_rewrite, a_clock_set_back_or_a_time_stated_ahead_holds_no_later_message_in_the_past)
{
    constexpr std::int64_t hour = 3600000;
    constexpr std::int64_t burst_gap = 1000;
    struct row {
        const char* story;
        int count;
        std::int64_t spacing_ms;
        // The device's offset samples before the first message: our clock minus the device's.
        std::vector<std::int64_t> known_ms;
        // The same, in the i-th message's time stamp.
        std::function<std::int64_t(int)> offset_ms;
        // The creation time the i-th message states, for the device's clock at its creation.
        std::function<std::int64_t(int, std::int64_t)> stated;
        // How much earlier than its corrected time a message may be shown.
        std::int64_t most_pulled_ms;
        bool in_order;
        // From a message's creation to its hand-over.
        std::int64_t delay_ms = 0;
    };
    // A clock step: 40 messages 3 s apart, with the known window full of -step offsets. The first
    // 10 stamps say -step and the rest 0, so the device is ahead by `step` and then set right.
    // Each message states its device clock.
    const auto step_back = [](std::int64_t step) {
        return row{"", 40, 3000, std::vector<std::int64_t>(clock_offset_window::capacity, -step),
                   [step](int i) { return i < 10 ? -step : 0; }, [](int, std::int64_t clock) { return clock; }, 0,
                   false};
    };
    // Copies the row, since the lambda takes it by value, and sets its story and allowed pull.
    const auto with = [](row r, const char* story, std::int64_t most_pulled) {
        r.story = story;
        r.most_pulled_ms = most_pulled;
        return r;
    };
    const auto honest_clock = [](int) { return std::int64_t{0}; };
    const std::vector<std::int64_t> long_known(clock_offset_window::capacity, 0);
    // Steps of 5 s and 30 s may pull a message back by the step plus a burst gap (6000 and 31000
    // ms). Steps of 10 minutes or 2 hours, and times stated ahead, may pull it back by only one
    // burst gap, 1000 ms.
    const std::vector<row> rows = {
        with(step_back(5000), "the clock set back 5 s", 5000 + burst_gap),
        with(step_back(30000), "the clock set back 30 s", 30000 + burst_gap),
        with(step_back(600000), "the clock set back 10 min", burst_gap),
        with(step_back(2 * hour), "the clock set back 2 h", burst_gap),
        with(step_back(-2 * hour), "the clock set forward 2 h", burst_gap),
        {"three messages stated 2 h ahead, the clock right", 40, 3000, long_known, honest_clock,
         [](int i, std::int64_t clock) { return clock + (i >= 10 && i < 13 ? 2 * hour : 0); }, burst_gap, false},
        {"one message stated a year ahead", 40, 3000, long_known, honest_clock,
         [](int i, std::int64_t clock) { return clock + (i == 10 ? 365 * 24 * hour : 0); }, burst_gap, false},
        {"one stated 1 h ahead, an honest one 120 s later", 2, 120000, long_known, honest_clock,
         [](int i, std::int64_t clock) { return clock + (i == 0 ? hour : 0); }, burst_gap, false},
        // The bursts re-sent after a reconnection: a device first met again, whose stored
        // offset (one sample) the live ones overturn by hundreds of milliseconds a message.
        {"a burst whose first packet says our clock is 8 s ahead", 5, 2, {0},
         [](int i) { return i == 0 ? 8000 : 0; }, [](int, std::int64_t clock) { return clock; }, burst_gap, true,
         60000},
        {"a burst from a device its stored offset puts 6 s behind", 5, 2, {6000}, honest_clock,
         [](int, std::int64_t clock) { return clock; }, burst_gap, true, 60000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.story);
        tavlo::test::temp_dir dir;
        // Each row gets a fresh store in its own directory, so no shown times carry over between
        // rows.
        read_messages store(dir.str() + "/messages.sqlite3");
        key_pair contact;
        const std::int64_t subscription = store.subscription_id(contact.public_key);
        const std::int64_t start = 1'800'000'000'000;
        clock_offset_window offsets;
        // The samples are stored in microseconds, hence the factor 1000.
        for (const std::int64_t known : r.known_ms) offsets.add(known * 1000);
        std::vector<std::int64_t> shown;
        for (int i = 0; i < r.count; ++i) {
            // Created at `real` in our clock, handed over at `now`.
            const std::int64_t real = start + i * r.spacing_ms;
            const std::int64_t now = real + r.delay_ms;
            // A message's device clock is our time minus that message's offset. In a 5 s step row,
            // message 0 at `start` states start + 5000.
            const std::int64_t stated = r.stated(i, real - r.offset_ms(i));
            // add returns the offset to use now, converted here from microseconds to milliseconds.
            const std::int64_t offset_ms = offsets.add(r.offset_ms(i) * 1000) / 1000;
            // What the offset alone gives it, as the rewrite takes it: a time ahead is now.
            const std::int64_t corrected = std::min(stated + offset_ms, now);
            // Looks up the shown entries around the stated time for device 1 of this subscription.
            const auto [before, after] = store.shown_around(subscription, 1, stated);
            shown.push_back(ordered_creation_time(stated, corrected, now, before, after));
            // Records the stated and shown pair so that later messages of the device are ordered
            // against it.
            store.add_shown(subscription, 1, {stated, shown.back()});
            EXPECT_GE(shown.back(), corrected - r.most_pulled_ms)
                << "message " << i << " shown " << corrected - shown.back() << " ms before its time";
        }
        // Order is checked only for the burst rows. adjacent_find rejects equal neighbours, so the
        // times must rise strictly.
        if (r.in_order) {
            EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()) &&
                        std::adjacent_find(shown.begin(), shown.end()) == shown.end())
                << testing::PrintToString(shown);
        }
    }
}

// Bob's core is handed Alice's messages while her device's offset moves between them by more
// than the time between their creations, as a burst re-sent after a reconnection does; then it
// restarts, and her next message and a late one of the burst come.
TEST_F(routing_test, a_burst_whose_offsets_move_reaches_the_agent_in_creation_order_across_a_restart)
{
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const std::int64_t created = now_ms - 60000;
    // Bob's clock minus Alice's, as each of her packets says it, in milliseconds.
    const auto send = [&](core& to, const std::string& call_id, int cseq, std::int64_t stated, std::int64_t skew_ms) {
        // ASSERT inside the lambda only leaves the lambda, so the caller goes on after a failure.
        ASSERT_EQ(agent_sends(alice, message(call_id, cseq, "X-Created: " + std::to_string(stated) + "\r\n")), 0);
        auto sent = alice.connections.take();
        ASSERT_EQ(sent.size(), 1u);
        std::string& bytes = sent[0].bytes;
        const auto stamp = bytes.find("x-timestamp: ");
        ASSERT_NE(stamp, std::string::npos);
        // The time stamp becomes Bob's current time minus the skew. A skew of 8000 makes Alice's
        // packet say Bob's clock is 8 s ahead.
        bytes.replace(stamp + 13, bytes.find("\r\n", stamp) - stamp - 13, std::to_string(now_ms - skew_ms));
        alice.connections.sends = sent;
        ASSERT_EQ(pump(alice, to), 1u);
    };
    const auto shown = [](const core& side) {
        std::vector<std::int64_t> times;
        // Each delivered packet's x-created header is the time shown to the agent.
        for (const auto& d : side.agent.delivered) times.push_back(std::stoll(header_of(d, "x-created")));
        return times;
    };

    // Her first packet says Bob's clock is 8 s ahead, the rest that it is not: the mean falls
    // by hundreds of milliseconds a message, created 2 ms apart.
    for (int i = 0; i < 5; ++i) send(bob, "burst-" + std::to_string(i), 1, created + 2 * i, i == 0 ? 8000 : 0);
    const std::vector<std::int64_t> burst = shown(bob);
    ASSERT_EQ(burst.size(), 5u);
    EXPECT_TRUE(std::is_sorted(burst.begin(), burst.end()) &&
                std::adjacent_find(burst.begin(), burst.end()) == burst.end())
        << testing::PrintToString(burst);
    // The mean of the stored offset (none) and her 8 s, and the moments the test took since.
    EXPECT_GE(burst[0], created + 4000) << "the first carries the device's correction";
    EXPECT_LT(burst[0], created + 5000);

    // After a restart the device's offset starts again (10 s behind), and late, a message
    // created amid the burst comes after her next one.
    core again{dir.str(), "bob", bob_keys};
    again.subscribe(alice_keys, "b-sub", bob_device);
    send(again, "next", 1, created + 20, -10000);
    // The late message, created at +5, lies between the third (+4) and fourth (+6) burst messages,
    // so it must be shown between them.
    send(again, "late", 1, created + 5, -10000);
    const std::vector<std::int64_t> after = shown(again);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_GT(after[0], burst[4]) << "created after the burst, shown after it";
    EXPECT_GT(after[1], burst[2]) << "created between the third and the fourth";
    EXPECT_LT(after[1], burst[3]);
}
