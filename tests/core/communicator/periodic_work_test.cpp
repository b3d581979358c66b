/*
 * Tests periodic_work, which drives a core's presence traffic over time. It spreads ONLINE pings
 * across contacts, resends unanswered requests and gives devices up, and announces records to the
 * DHT for new messages, in rotation, for empty records and when the network returns. It also logs
 * out and forgets devices. The fixture swaps in a presence put that records the subscription and
 * ends at once, so `announced` counts announces, and `sent` counts the packets handed to the fake
 * connections. Time moves only when a test advances `alice.clock`, and each pass is an explicit
 * call to tick, ping_some or announce_new_messages.
 */
#include "core/communicator/periodic_work.h"

#include <gtest/gtest.h>

#include <set>

#include "core/communicator/sip_texts.h"
#include "presence_test_fakes.h"
#include "subscriptions_test_fixture.h"

namespace {

using namespace subs_test;

// The single device id every contact gets; the logs show it as 000000d1.
constexpr std::uint32_t device = 0xd1;

class periodic_work_test : public testing::Test {
protected:
    void SetUp() override
    {
        alice.subs.set_presence_put([this](IDht*, communicator*, subscription& sub, std::function<void()> done,
                                           unsigned, const sign_public_key_t&, const sign_secret_key_t&) {
            // Each announce is recorded, so tests can count announces and see which contacts were
            // announced.
            announced.push_back(&sub);
            // The put ends at once.
            sub.put_state = 0;
            // Calling the completion at once lets logout and similar callers finish inside the
            // same call.
            if (done) done();
            return true;
        });
    }

    // A contact with one device that has a route and, when online, a connection.
    subscription& add_contact(bool online = true)
    {
        // Keys are held through unique_ptr so references such as contacts[0] stay valid while the
        // vector grows.
        contacts.push_back(std::make_unique<key_pair>());
        // Dialog names follow the contact's position, so a later subscribe with "dialog-1" renews
        // the first contact's dialog.
        subscription& sub = alice.subscribe(*contacts.back(), "dialog-" + std::to_string(contacts.size()));
        peer_device& dev = sub.devices[device];
        dev.routes = direct_route();
        dev.offline = !online;
        // Only an online device gets a connection; an offline one keeps its route but its
        // connection_id stays 0.
        if (online) dev.connection_id = alice.connections.connect(dev.routes, sub.contact_key, 1, chat_endpoint());
        return sub;
    }

    void advance(record_time by) { alice.clock += by; }

    // Presence requests handed to connections since the last call, by method.
    int sent(const std::string& method)
    {
        int count = 0;
        // take() empties the fake's queue, so each call counts only what was sent since the
        // previous one; methods compare in lower case.
        for (const auto& s : alice.connections.take()) count += method_of(s.bytes) == method;
        return count;
    }

    // The contact's device answers the last request it was sent, through the incoming router.
    void answer(subscription& sub, const std::string& request)
    {
        sip::packet asked(request.data(), request.size(), false);
        char text[2000];
        const int length = make_response(asked.headers(), 200, "OK", 0, text, sizeof text, device);
        sip::packet response(text, static_cast<std::uint64_t>(length), false);
        // The answer goes through the incoming router on the device's own connection, so the
        // core's record of pending requests sees it answered.
        ASSERT_TRUE(alice.subs.forward_incoming(response, sub.contact_key, direct_route(), alice.agent,
                                                sub.devices.at(device).connection_id, &alice.connections, nullptr));
    }

    tavlo::test::temp_dir dir;
    key_pair alice_keys;
    core alice{dir.str(), "alice", alice_keys};
    std::vector<std::unique_ptr<key_pair>> contacts;
    std::vector<subscription*> announced;
    periodic_work work{alice.subs};
};

TEST_F(periodic_work_test, online_is_spread_over_the_contacts_in_proportion_to_the_time)
{
    // Twelve offline contacts give the pacing a rotation to spread ONLINE requests over.
    for (int i = 0; i < 12; ++i) add_contact(false);
    const record_time start = alice.clock;
    std::vector<record_time> sends;
    for (int pass = 1; pass <= 24 * 2; ++pass) {  // passes every 15 s for 12 minutes
        alice.clock = start + pass * 15 * second;
        work.ping_some(&alice.connections, nullptr);
        const int n = sent("online");
        // A pass never sends more than one ONLINE, however long the gap since the last.
        EXPECT_LE(n, 1);
        if (n) sends.push_back(alice.clock - start);
    }
    // At least thirteen sends are needed so that index 12, the first send of the second turn,
    // exists.
    ASSERT_GE(sends.size(), 13u);
    EXPECT_EQ(sends[0], 30 * second) << "the pass at 15 s sends nothing (15 × 12 ÷ 300 = 0)";
    EXPECT_EQ(sends[1], 60 * second);
    EXPECT_EQ(sends[12], 390 * second) << "the turn over twelve contacts takes six minutes";
}

TEST_F(periodic_work_test, an_unanswered_request_is_resent_three_times_then_the_device_is_given_up)
{
    subscription& bob = add_contact(true);
    log_capture log;
    work.send_presence_notification(bob, true, &alice.connections, nullptr);
    ASSERT_EQ(sent("online"), 1);
    std::vector<int> resent_at;
    for (int s = 1; s <= 25; ++s) {
        advance(second);
        work.tick(&alice.connections, nullptr, nullptr);
        if (sent("online")) resent_at.push_back(s);
        if (s == 19) {
            EXPECT_FALSE(bob.devices.at(device).offline);
        }
    }
    // Resends come 2, 6 and 12 s after the first ONLINE, so the gaps grow from 2 to 4 to 6 s; at
    // 19 s the device still counts as online.
    EXPECT_EQ(resent_at, (std::vector<int>{2, 6, 12}));
    EXPECT_TRUE(log.contains("re-sending SIP request"));
    EXPECT_TRUE(log.contains("Failed to send message to device 000000d1, marking as offline"));
    EXPECT_TRUE(bob.devices.at(device).offline);
    // Giving up the only online device of the contact raises one offline notification for that
    // contact.
    EXPECT_EQ(alice.notifications, (std::vector<bool>{false})) << "the contact's last online device went";
    EXPECT_TRUE(work.pending().empty());
    EXPECT_TRUE(alice.subs.pending().empty());
}

TEST_F(periodic_work_test, a_device_heard_from_after_the_last_resend_is_not_given_up)
{
    // Our ONLINE went to the contact's core before it restarted; the new one spoke first, and
    // a message of ours still waits for it.
    subscription& bob = add_contact(true);
    // The contact's keys are taken here to build both the stored message and a second core for the
    // contact.
    const key_pair& bob_keys = *contacts[0];
    const std::string text = agent_request("MESSAGE", "alice", bob_keys, "m-1", 1);
    ASSERT_EQ(alice.subs.store_undelivered(bob, text.data(), static_cast<int>(text.size()), alice_keys.secret_key), 1);
    work.send_presence_notification(bob, true, &alice.connections, nullptr);
    for (int s = 1; s <= 13; ++s) {
        advance(second);
        work.tick(&alice.connections, nullptr, nullptr);
    }

    // A second core under the contact's name and keys forms a real ONLINE for the same dialog; it
    // reaches Alice at 13 s, after the last resend at 12 s.
    core restarted{dir.str(), "bob", bob_keys};
    restarted.subscribe(alice_keys, "b-sub", device);
    char online[2000];
    const int length = make_presence_request(restarted.subs.find(alice_keys.public_key).dialog(), true, device,
                                             online, sizeof online);
    sip::packet packet(online, static_cast<std::uint64_t>(length), true);
    ASSERT_TRUE(alice.subs.forward_incoming(packet, bob_keys.public_key, direct_route(), alice.agent, 777,
                                            &alice.connections, nullptr));
    for (int s = 14; s <= 20; ++s) {
        advance(second);
        work.tick(&alice.connections, nullptr, nullptr);
    }
    EXPECT_FALSE(bob.devices.at(device).offline) << "the device spoke after our last ONLINE went";
    // Dropping the sends so far leaves the count at the end covering only seconds 21 to 40.
    alice.connections.take();
    for (int s = 21; s <= 40; ++s) {
        advance(second);
        work.tick(&alice.connections, nullptr, nullptr);
    }
    EXPECT_GE(sent("message"), 1) << "the waiting message is still pushed to the device";
    EXPECT_TRUE(work.pending().empty());
}

TEST_F(periodic_work_test, an_answered_request_is_not_sent_again)
{
    subscription& bob = add_contact(true);
    work.send_presence_notification(bob, true, &alice.connections, nullptr);
    const auto requests = alice.connections.take();
    ASSERT_EQ(requests.size(), 1u);
    advance(second);
    // The answer comes one second after the request, before the first resend at 2 s.
    answer(bob, requests[0].bytes);
    for (int s = 0; s < 25; ++s) {
        advance(second);
        work.tick(&alice.connections, nullptr, nullptr);
    }
    EXPECT_EQ(sent("online"), 0);
    EXPECT_FALSE(bob.devices.at(device).offline);
    EXPECT_TRUE(work.pending().empty());
}

TEST_F(periodic_work_test, a_failed_online_marks_the_device_offline_and_lets_the_next_one_go)
{
    subscription& bob = add_contact(true);
    log_capture log;
    // With refuse set, every send on the fake connections fails.
    alice.connections.refuse = true;
    work.send_presence_notification(bob, true, &alice.connections, nullptr);
    EXPECT_TRUE(bob.devices.at(device).offline);
    EXPECT_TRUE(log.contains("unable to send ONLINE notification to: " + contacts[0]->hex()));
    // The failed request still enters the pending list.
    EXPECT_EQ(work.pending().size(), 1u) << "re-sent by the tick all the same";

    alice.connections.refuse = false;
    advance(10 * second);
    // The last notification was not ONLINE, so the guard does not hold this send back after 10 s.
    work.send_presence_notification(bob, true, &alice.connections, nullptr);
    EXPECT_EQ(sent("online"), 1) << "the last notification was not ONLINE";
    advance(10 * second);
    work.send_presence_notification(bob, true, &alice.connections, nullptr);
    EXPECT_EQ(sent("online"), 0) << "within the guard of the last ONLINE attempt";
    advance(60 * second);
    // Hearing a request from the device 60 s ago is enough to suppress the ONLINE.
    bob.devices.at(device).last_request_received = alice.clock - 60 * second;
    work.send_presence_notification(bob, true, &alice.connections, nullptr);
    EXPECT_EQ(sent("online"), 0) << "the device spoke to us within the ping period";
}

TEST_F(periodic_work_test, offline_goes_once_and_not_at_all_to_devices_without_routes)
{
    subscription& bob = add_contact(true);
    peer_device& unreachable = bob.devices[0xd2];
    // Routes cleared and flags set to 0 leave the device with no endpoint, so it is marked offline
    // instead of being sent to.
    unreachable.routes.clear();
    unreachable.routes.flags = 0;
    unreachable.offline = false;
    log_capture log;
    work.send_presence_notification(bob, false, &alice.connections, nullptr);
    // The second OFFLINE is not sent, because the last notification to the device was already
    // OFFLINE.
    work.send_presence_notification(bob, false, &alice.connections, nullptr);
    EXPECT_EQ(sent("offline"), 1);
    EXPECT_TRUE(unreachable.offline);
    EXPECT_TRUE(log.contains("Device 000000d2 does not have any endpoints, marking as offline"));

    // The stopping callback is consulted before an ONLINE goes out.
    work.stopping = [] { return true; };
    work.send_presence_notification(bob, true, &alice.connections, nullptr);
    EXPECT_EQ(sent("online"), 0) << "no ONLINE while the core stops";
}

TEST_F(periodic_work_test, new_messages_are_announced_once_they_are_a_minute_old)
{
    subscription& bob = add_contact(false);
    announced.clear();
    const std::string text = agent_request("message", alice_keys.hex(), *contacts[0], "m-1", 1);
    ASSERT_EQ(alice.subs.store_undelivered(bob, text.data(), static_cast<int>(text.size()), alice_keys.secret_key), 1);
    // Thirty seconds after storing, the message is too new to announce.
    advance(30 * second);
    work.announce_new_messages(nullptr, nullptr);
    EXPECT_TRUE(announced.empty());

    // A keep-alive SUBSCRIBE of the same dialog announces, but the new message is still
    // to be announced on its own.
    alice.subscribe(*contacts[0], "dialog-1");
    EXPECT_EQ(announced.size(), 1u);
    EXPECT_TRUE(bob.new_offline_messages);

    std::vector<record_time> at;
    const record_time stored = alice.clock - 30 * second;
    // The passes fall 45, 60, 75, 90, 105 and 120 s after storing; only the one at 75 s announces,
    // and the pass at exactly 60 s does not.
    for (int pass = 0; pass < 6; ++pass) {
        advance(15 * second);
        const auto before = announced.size();
        work.announce_new_messages(nullptr, nullptr);
        if (announced.size() != before) at.push_back(alice.clock - stored);
    }
    EXPECT_EQ(at, (std::vector<record_time>{75 * second})) << "once, at the first pass after a minute";
}

TEST_F(periodic_work_test, contacts_are_reannounced_in_rotation_and_forget_record_numbers_after_a_long_pause)
{
    for (int i = 0; i < 10; ++i) add_contact(false);
    announced.clear();
    std::vector<subscription*> order;
    const record_time start = alice.clock;
    // Fifty minutes of 15 s passes over ten contacts.
    for (record_time t = 15 * second; t <= 50 * 60 * second; t += 15 * second) {
        alice.clock = start + t;
        work.announce_new_messages(nullptr, nullptr);
    }
    EXPECT_EQ(announced.size(), 10u) << "each contact once per re-announce period";
    std::set<subscription*> distinct(announced.begin(), announced.end());
    EXPECT_EQ(distinct.size(), 10u);

    alice.subs.for_each([](subscription& sub) { sub.record_seq = 42; });
    // After a pause of 6001 s with no pass, the next pass resets every record_seq to 0.
    advance(6001 * second);
    work.announce_new_messages(nullptr, nullptr);
    alice.subs.for_each([](subscription& sub) { EXPECT_EQ(sub.record_seq, 0); });
}

TEST_F(periodic_work_test, an_empty_record_is_announced_again_every_minute)
{
    subscription& bob = add_contact(false);
    log_capture log;
    announced.clear();
    std::vector<record_time> at;
    const record_time start = alice.clock;
    for (int s = 1; s <= 130; ++s) {
        advance(second);
        // Setting record_empty before each tick stands for a put that found the record empty.
        bob.record_empty = true;  // every put finds it empty again
        const auto before = announced.size();
        work.tick(&alice.connections, nullptr, nullptr);
        if (announced.size() != before) at.push_back((alice.clock - start) / second);
    }
    // The record is announced again at 61 s and at 122 s, 61 s apart; the ticks in between do not
    // announce.
    EXPECT_EQ(at, (std::vector<record_time>{61, 122}));
    EXPECT_TRUE(log.contains("re-announcing after getting empty dht blob for user " + contacts[0]->hex()));
}

TEST_F(periodic_work_test, records_go_again_as_soon_as_the_dht_has_nodes_and_when_the_network_is_back)
{
    // Each second the DHT says how many nodes it has and where its bootstrap is (1: not yet
    // started, 0: lookup under way, -2: done, 15: retry later); the contact subscribes at
    // `subscribe_at`, its put is still under way for the seconds `busy` lists, and the network
    // comes back after a loss at `back_at` (never when -1).
    struct dht_second {
        int nodes;
        int bootstrap;
    };
    struct scenario {
        const char* what;
        std::vector<dht_second> seconds;
        int subscribe_at;
        std::set<int> busy;
        std::vector<record_time> expected;  // seconds at which the record is put
        int back_at = -1;
    };
    // seeded has nodes before its bootstrap has started; failed has none and a bootstrap to retry
    // later.
    const dht_second none{0, 1}, looking{1, 0}, found{8, -2}, failed{0, 15}, seeded{8, 1};
    // Expands (count, second) runs into one entry per second.
    auto times = [](std::initializer_list<std::pair<int, dht_second>> runs) {
        std::vector<dht_second> out;
        for (const auto& [count, second] : runs) out.insert(out.end(), static_cast<std::size_t>(count), second);
        return out;
    };
    // In the first scenario the seconds 0–1 are none, 2–4 looking and 5 on found: the put at
    // subscribe (1) reached no node, so the record goes again at 5. In the second, the bootstrap
    // fails at 4–13 and looks again at 14–15, so nodes first appear at 16.
    const std::vector<scenario> scenarios{
        {"cold start: put with no nodes, again when the bootstrap lookup ends with some",
         times({{2, none}, {3, looking}, {40, found}}), 1, {}, {1, 5}},
        {"a bootstrap that found nobody waits for the next one",
         times({{2, none}, {2, looking}, {10, failed}, {2, looking}, {30, found}}), 1, {}, {1, 16}},
        {"nodes known from the start: the first put reached them, nothing more",
         times({{45, seeded}}), 3, {}, {3}},
        {"the network lost and back: what was put meanwhile goes again",
         times({{5, found}, {4, none}, {30, found}}), 7, {}, {7, 9}},
        {"a put under way when the nodes come is followed by another once it ends",
         times({{2, none}, {3, looking}, {40, found}}), 1, {5, 6, 7, 8}, {1, 9}},
        {"the network back: the record is read again at once", times({{45, found}}), 1, {}, {1, 10}, 10},
        {"the network back during a put: again once it ends", times({{45, found}}), 1, {10, 11, 12}, {1, 13}, 10},
        {"the network back before the DHT's nodes: again as soon as there are some",
         times({{8, found}, {6, none}, {30, found}}), 1, {}, {1, 14}, 10},
    };

    for (const scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        presence_test::swarm records;
        presence_test::fake_dht dht(records);
        // A fresh periodic_work per scenario starts without what the previous scenario's object
        // saw of the DHT; the contacts in alice.subs are shared.
        periodic_work fresh{alice.subs};
        announced.clear();
        const record_time start = alice.clock;
        std::vector<record_time> at;
        subscription* bob = nullptr;
        for (int t = 0; t < static_cast<int>(s.seconds.size()); ++t) {
            advance(second);
            dht.nodes = s.seconds[static_cast<std::size_t>(t)].nodes;
            dht.bootstrap = s.seconds[static_cast<std::size_t>(t)].bootstrap;
            const auto before = announced.size();
            if (t == s.subscribe_at) bob = &add_contact(false);
            // put_state 1 marks the contact's put as still under way for the seconds listed in
            // busy.
            if (bob) bob->put_state = s.busy.count(t) ? 1 : 0;
            // find_again before the tick stands for the network coming back in that second.
            if (t == s.back_at) fresh.find_again(&dht, nullptr);
            fresh.tick(&alice.connections, &dht, nullptr);
            // After advance the clock is t + 1 seconds past start, so subtracting 1 records t
            // itself.
            if (announced.size() != before) at.push_back((alice.clock - start) / second - 1);
        }
        EXPECT_EQ(at, s.expected);
        // The contact is removed so the next scenario starts with no one subscribed.
        if (bob) alice.subs.unsubscribe(*bob, &alice.connections);
    }
}

TEST_F(periodic_work_test, only_active_contacts_are_looked_up_again_when_the_network_is_back)
{
    presence_test::swarm records;
    presence_test::fake_dht dht(records);
    dht.nodes = 8;
    dht.bootstrap = -2;
    // One tick with 8 nodes and a finished bootstrap lets `work` see a ready DHT before
    // find_again.
    work.tick(&alice.connections, &dht, nullptr);
    subscription& bob = add_contact(false);
    add_contact(false).logout_state = 2;  // being left
    add_contact(false).logout_state = 1;  // asleep
    announced.clear();
    work.find_again(&dht, nullptr);
    EXPECT_EQ(announced, (std::vector<subscription*>{&bob}));
}

TEST_F(periodic_work_test, waiting_messages_are_pushed_to_online_contacts_each_tick)
{
    subscription& bob = add_contact(true);
    const std::string text = agent_request("message", alice_keys.hex(), *contacts[0], "m-1", 1);
    alice.subs.store_undelivered(bob, text.data(), static_cast<int>(text.size()), alice_keys.secret_key);
    // Eleven seconds lets the waiting message go out on this tick.
    advance(11 * second);
    work.tick(&alice.connections, nullptr, nullptr);
    EXPECT_EQ(sent("message"), 1);
    // With the only device offline, the next tick sends nothing to the contact.
    bob.devices.at(device).offline = true;
    advance(11 * second);
    work.tick(&alice.connections, nullptr, nullptr);
    EXPECT_EQ(sent("message"), 0) << "not while no device is online";
}

TEST_F(periodic_work_test, a_forced_announce_closes_every_connection_and_starts_afresh)
{
    subscription& bob = add_contact(true);
    subscription& carol = add_contact(true);
    carol.logout_state = 1;
    const unsigned bob_connection = bob.devices.at(device).connection_id;
    const unsigned carol_connection = carol.devices.at(device).connection_id;
    announced.clear();
    // A forced announce closes the connections in subscription order, dials again and sends ONLINE
    // over the new ones. It also puts carol's logout_state back to 0.
    work.announce_all(nullptr, &alice.connections, nullptr, true);
    EXPECT_EQ(alice.connections.closed, (std::vector<unsigned>{bob_connection, carol_connection}));
    EXPECT_EQ(sent("online"), 2) << "over new connections";
    EXPECT_NE(bob.devices.at(device).connection_id, bob_connection);
    EXPECT_EQ(announced.size(), 2u);
    EXPECT_EQ(carol.logout_state, 0);
}

TEST_F(periodic_work_test, logging_out_at_shutdown_sends_offline_at_once_and_removes_everyone)
{
    for (int i = 0; i < 3; ++i) add_contact(true);
    bool done = false;
    // Mode 2 sends OFFLINE to every contact at once and removes them; the completion sees no
    // subscriptions left.
    work.logout(nullptr, &alice.connections, nullptr, [&] { done = alice.subs.count() == 0; }, 2);
    EXPECT_EQ(sent("offline"), 3);
    EXPECT_EQ(alice.subs.count(), 0u);
    EXPECT_TRUE(done);
    EXPECT_TRUE(work.pending().empty()) << "no re-sends at shutdown";

    bool empty_done = false;
    // With no contacts left, the completion still runs, inside the call.
    work.logout(nullptr, &alice.connections, nullptr, [&] { empty_done = true; }, 2);
    EXPECT_TRUE(empty_done);
}

TEST_F(periodic_work_test, logging_out_for_sleep_announces_every_contact_as_leaving)
{
    subscription& bob = add_contact(true);
    subscription& carol = add_contact(true);
    carol.logout_state = 2;
    int completions = 0;
    announced.clear();
    // Mode 1 marks each contact as leaving with logout_state 1 unless it is already 2, and
    // announces each one.
    work.logout(nullptr, &alice.connections, nullptr, [&] { ++completions; }, 1);
    EXPECT_EQ(bob.logout_state, 1);
    EXPECT_EQ(carol.logout_state, 2) << "a contact being left stays so";
    EXPECT_EQ(announced.size(), 2u);
    EXPECT_EQ(completions, 2) << "once per ended put";
}

TEST_F(periodic_work_test, losing_the_network_forgets_every_device)
{
    subscription& bob = add_contact(true);
    subscription& carol = add_contact(false);
    work.clear_devices();
    EXPECT_TRUE(bob.devices.empty());
    EXPECT_TRUE(carol.devices.empty());
    // Only bob had an online device, so clearing all devices raises one offline notification.
    EXPECT_EQ(alice.notifications, (std::vector<bool>{false})) << "only the contact that was online";
}

// While the network monitor settles after the return, the contact's record has not been read
// again: a call's hang-up must still reach the device it talked to, while a new call or
// message goes on as for a contact that is offline.
TEST_F(periodic_work_test, a_dialog_begun_before_the_network_went_away_goes_on_with_the_devices_known_then)
{
    subscription& bob = add_contact(true);
    const unsigned before = bob.devices.at(device).connection_id;
    work.clear_devices();
    work.clear_devices();  // a second OFFLINE keeps what the first put aside
    alice.notifications.clear();
    alice.connections.take();

    const auto agent_sends = [&](const std::string& method, const std::string& call_id, bool in_dialog) {
        std::string text = agent_request(method, "alice", *contacts.back(), call_id, 1);
        // A tag on the header just before Call-ID makes the request read as within a dialog.
        if (in_dialog) text.replace(text.find(">\r\nCall-ID"), 1, ">;tag=22");
        sip::packet packet(text.data(), text.size(), true);
        char stamp[16];
        set_timestamp_header(packet, stamp, sizeof stamp);
        // The result codes are -1 for refused, 2 for kept and 0 for sent, as the steps list.
        return alice.subs.forward_outgoing(packet, &alice.connections, nullptr);
    };
    const struct {
        const char* method;  // as the packet reads it, in lower case
        bool in_dialog;
        int result;
        bool sent;
    } steps[] = {
        {"invite", false, -1, false},  // refused at once, as to a contact with no device
        {"message", false, 2, false},  // kept for the contact, who is offline
        {"bye", true, 0, true},        // the call's hang-up goes where the contact was
        {"invite", false, 0, true},    // the devices are back for everything
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.method) + " " + std::to_string(++n));
        EXPECT_EQ(agent_sends(step.method, "c" + std::to_string(n), step.in_dialog), step.result);
        const auto sends = alice.connections.take();
        ASSERT_EQ(sends.size(), step.sent ? 1u : 0u);
        if (!step.sent) continue;
        EXPECT_EQ(method_of(sends[0].bytes), step.method);
        EXPECT_NE(sends[0].id, before) << "over a connection dialled again, the old one went with the network";
        EXPECT_EQ(alice.connections.endpoint(sends[0].id).fixed, direct_route().fixed) << "the last known routes";
    }
    EXPECT_FALSE(bob.online()) << "the contact shows offline until it answers";
    EXPECT_TRUE(alice.notifications.empty());

    // A greeting sent to them while still offline went nowhere: the record read at the return
    // greets them again at once.
    work.send_presence_notification(bob, true, &alice.connections, nullptr);
    EXPECT_EQ(sent("online"), 1);
    // Without find_again, this second ONLINE at the same moment would be held back by the guard on
    // the last ONLINE attempt.
    work.find_again(nullptr, nullptr);
    work.send_presence_notification(bob, true, &alice.connections, nullptr);
    EXPECT_EQ(sent("online"), 1);
}

}  // namespace
