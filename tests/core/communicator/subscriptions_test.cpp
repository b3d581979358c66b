/*
 * Exercises the subscriptions store of one simulated core through the fixture's core type. The
 * tests cover SUBSCRIBE merging and re-announcing, presence put states, OFFLINE sends when a
 * dialog ends, and storing and sealing undelivered messages into linked chains. They also cover
 * record removal with its empty callback. SetUp swaps the presence put for a recorder: each
 * announce appends the record key to puts and remembers which subscription asked, and the hook
 * reaches no DHT. Each test moves the core's clock, connections and log through the fixture's
 * fakes and then checks the state the subscriptions leave behind.
 */
#include "core/communicator/subscriptions.h"

#include <gtest/gtest.h>

#include "subscriptions_test_fixture.h"

namespace {

using namespace subs_test;

class subscriptions_test : public testing::Test {
protected:
    // The hook returns true and leaves put_state alone, so a put stays outstanding (put_state 1)
    // until a test zeroes it by hand.
    void SetUp() override
    {
        alice.subs.set_presence_put([this](IDht*, communicator*, subscription& sub, std::function<void()>, unsigned,
                                           const sign_public_key_t& record_public, const sign_secret_key_t&) {
            // Records the first 32 bytes of the record key as hex, so tests compare keys as
            // strings and count announces by the size of puts.
            puts.push_back(hex_encode(record_public.data(), 32));
            put_owner = &sub;
            return true;
        });
    }

    // Builds an agent request from alice to bob and passes it to store_undelivered. The result is
    // the attempt count for a kept message and 0 for methods that are not kept, such as NOTIFY and
    // INVITE. The request always names bob, whatever sub is.
    int store(subscription& sub, const std::string& method, const std::string& call_id, int cseq)
    {
        const std::string text = agent_request(method, alice.keys.hex(), bob, call_id, cseq);
        return alice.subs.store_undelivered(sub, text.data(), static_cast<int>(text.size()), alice.keys.secret_key);
    }

    tavlo::test::temp_dir dir;
    key_pair alice_keys;
    key_pair bob;
    // Members are built in declaration order, so dir and alice_keys must come before alice, whose
    // constructor reads both.
    core alice{dir.str(), "alice", alice_keys};
    std::vector<std::string> puts;
    subscription* put_owner = nullptr;
};

// A second dialog from the same From header for the same contact merges into the first record. It
// takes the new call id and agent endpoint but keeps etag 77 from the first SUBSCRIBE, not the
// incoming 999.
TEST_F(subscriptions_test, a_new_dialog_for_a_known_contact_merges_and_keeps_the_first_etag)
{
    subscription& first = alice.subscribe(bob, "dialog-1");
    EXPECT_EQ(puts.size(), 1u) << "a first SUBSCRIBE announces at once";
    // Marks the first put as ended, so the merge below is not refused for an outstanding put and
    // only the re-announce timing decides.
    first.put_state = 0;

    subscription incoming;
    incoming.user_key = alice.keys.public_key;
    incoming.contact_key = bob.public_key;
    incoming.call_id = "dialog-2";
    incoming.expiry = alice.clock + 100 * second;
    incoming.agent_endpoint = {boost::asio::ip::address_v4::loopback(), 6000};
    incoming.from = first.from;
    incoming.etag = 999;
    subscription& second = alice.subs.subscribe(nullptr, nullptr, incoming);

    EXPECT_EQ(&first, &second);
    EXPECT_EQ(alice.subs.count(), 1u);
    EXPECT_EQ(second.call_id, "dialog-2");
    EXPECT_EQ(second.agent_endpoint.port(), 6000);
    EXPECT_EQ(second.etag, 77);
    EXPECT_EQ(puts.size(), 1u) << "announced moments ago: no second put";
}

// Ten minutes after the first announce, a new dialog does not announce again; 51 minutes after, it
// does. The re-announce period therefore lies between 600 s and 3060 s of clock.
TEST_F(subscriptions_test, a_new_dialog_announces_again_only_after_the_reannounce_period)
{
    struct step {
        record_time after;
        bool announces;
    };
    for (const step& s : {step{10 * 60 * second, false}, step{51 * 60 * second, true}}) {
        puts.clear();
        // A new core for each step means the first subscribe always announces, whatever the
        // previous step left.
        core fresh{dir.str(), "alice", alice_keys};
        fresh.subs.set_presence_put([this](IDht*, communicator*, subscription& sub, std::function<void()>, unsigned,
                                           const sign_public_key_t& key, const sign_secret_key_t&) {
            puts.push_back(hex_encode(key.data(), 32));
            // Ends the put at once, so the second subscribe is limited only by the time since the
            // last announce.
            sub.put_state = 0;  // the put ended
            return true;
        });
        fresh.subscribe(bob, "d1");
        fresh.clock += s.after;
        fresh.subscribe(bob, "d2");
        EXPECT_EQ(puts.size(), s.announces ? 2u : 1u) << "after " << s.after / second << " s";
    }
}

// Alice subscribing to bob and bob subscribing to alice must hit the same record key. The key
// therefore depends on the pair of users, not on which of them asks.
TEST_F(subscriptions_test, both_users_derive_the_same_record_keys)
{
    core bobs{dir.str(), "bob", bob};
    std::vector<std::string> bob_puts;
    bobs.subs.set_presence_put([&](IDht*, communicator*, subscription&, std::function<void()>, unsigned,
                                   const sign_public_key_t& key, const sign_secret_key_t&) {
        bob_puts.push_back(hex_encode(key.data(), 32));
        return true;
    });
    alice.subscribe(bob);
    bobs.subscribe(alice_keys);
    ASSERT_EQ(puts.size(), 1u);
    ASSERT_EQ(bob_puts.size(), 1u);
    EXPECT_EQ(puts[0], bob_puts[0]);
}

// With put_state 1 (a put running), a refresh is refused with a log line. With put_state 2, it is
// queued through announce_queued instead. Neither case starts a second put.
TEST_F(subscriptions_test, put_states_refuse_or_queue_a_second_announce)
{
    log_capture log;
    subscription& sub = alice.subscribe(bob, "d1");
    ASSERT_EQ(sub.put_state, 1);
    alice.subscribe(bob, "d1");  // refresh of the same dialog while the put runs
    EXPECT_EQ(puts.size(), 1u);
    EXPECT_TRUE(log.contains("there's already an outstanding put for user: " + bob.hex()));

    sub.put_state = 2;
    alice.subscribe(bob, "d1");
    EXPECT_TRUE(sub.announce_queued);
    EXPECT_EQ(puts.size(), 1u);
}

// announce fails when user_key is unset. It also fails when From names a user the key lookup does
// not know; the fixture's lookup answers only for the core's own name. In that case it logs,
// leaves put_state at 0 and never calls the put hook.
TEST_F(subscriptions_test, records_without_owner_or_with_unknown_owner_are_not_announced)
{
    log_capture log;
    subscription orphan;
    orphan.contact_key = bob.public_key;
    EXPECT_FALSE(alice.subs.announce(nullptr, nullptr, orphan, nullptr, 0));

    orphan.user_key = alice.keys.public_key;
    orphan.from = "<sip:mallory@127.0.0.1>";
    EXPECT_FALSE(alice.subs.announce(nullptr, nullptr, orphan, nullptr, 0));
    EXPECT_EQ(orphan.put_state, 0);
    EXPECT_TRUE(log.contains("announcing subscription on behalf of unknown user"));
    EXPECT_TRUE(puts.empty());
}

// A second subscribe on the same call id and device, with expiry time_never, ends the dialog.
// OFFLINE goes to each device that has a route: device 1 has no connection, so one connect is
// made; device 2 reuses connection 55. Device 3 has no route and gets nothing.
TEST_F(subscriptions_test, expires_zero_sends_offline_to_every_reachable_device)
{
    subscription& sub = alice.subscribe(bob, "d1");
    sub.put_state = 0;
    sub.devices[1].routes = direct_route();
    sub.devices[2].routes = direct_route(4001);
    sub.devices[2].connection_id = 55;
    sub.devices[3].routes.clear();
    sub.devices[3].routes.flags = 0;  // no route at all

    subscription leaving;
    leaving.call_id = "d1";
    leaving.expiry = time_never;
    leaving.user_key = alice.keys.public_key;
    leaving.from = sub.from;
    leaving.device_id = sub.device_id;
    alice.subs.subscribe(nullptr, nullptr, leaving);

    EXPECT_EQ(sub.logout_state, 2);
    const auto sent = alice.connections.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(alice.connections.connects.size(), 1u) << "only the device without a connection is connected";
    // The second send is the one on connection 55, so sends follow device order.
    EXPECT_EQ(sent[1].id, 55u);
    for (const auto& s : sent) EXPECT_EQ(method_of(s.bytes), "offline");
}

// Repeats of one call id share one entry and raise its attempt count (1, 2, 3). NOTIFY and INVITE
// return 0 and are not stored, while WHISPER is stored. Sealing gives the first entry a zero link
// and a target, and the second links to that target.
TEST_F(subscriptions_test, storing_counts_attempts_and_chains_targets)
{
    subscription& sub = alice.subscribe(bob);
    EXPECT_EQ(store(sub, "MESSAGE", "m1", 1), 1);
    EXPECT_EQ(store(sub, "MESSAGE", "m1", 1), 2);
    EXPECT_EQ(store(sub, "MESSAGE", "m1", 1), 3);
    EXPECT_EQ(store(sub, "NOTIFY", "n1", 2), 0);
    EXPECT_EQ(store(sub, "INVITE", "i1", 3), 0);
    EXPECT_EQ(store(sub, "WHISPER", "w1", 4), 1);
    ASSERT_EQ(sub.undelivered.size(), 2u);
    EXPECT_EQ(sub.undelivered[0].attempts, 3);
    for (const auto& message : sub.undelivered)
        EXPECT_FALSE(message.has_nonce()) << "sealed while it may still be acknowledged at once";
    seal_undelivered(sub.undelivered, alice.keys.secret_key, sub.contact_key);
    EXPECT_EQ(sub.undelivered[0].link, sha1_hash{});
    EXPECT_NE(sub.undelivered[0].target, sha1_hash{});
    EXPECT_EQ(sub.undelivered[1].link, sub.undelivered[0].target);
    EXPECT_TRUE(sub.new_offline_messages);

    // Clearing the list before the next store makes the next seal start again from a zero link.
    sub.undelivered.clear();
    EXPECT_EQ(store(sub, "MESSAGE", "m2", 5), 1);
    seal_undelivered(sub.undelivered, alice.keys.secret_key, sub.contact_key);
    EXPECT_EQ(sub.undelivered[0].link, sha1_hash{}) << "a list that became empty starts a new chain";
}

// With m2 removed before sealing, m3 links straight to m1's target. Resealing after m4 keeps m3's
// target and links m4 to it.
TEST_F(subscriptions_test, sealing_links_through_the_messages_still_waiting)
{
    subscription& sub = alice.subscribe(bob);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(store(sub, "MESSAGE", "m" + std::to_string(i), i), 1);
    sub.undelivered.erase(sub.undelivered.begin() + 1);  // acknowledged before it was ever stored
    seal_undelivered(sub.undelivered, alice.keys.secret_key, sub.contact_key);
    ASSERT_EQ(sub.undelivered.size(), 2u);
    EXPECT_NE(sub.undelivered[0].target, sha1_hash{});
    EXPECT_EQ(sub.undelivered[1].link, sub.undelivered[0].target) << "the chain names an item never stored";

    const sha1_hash first = sub.undelivered[1].target;
    EXPECT_EQ(store(sub, "MESSAGE", "m4", 4), 1);
    seal_undelivered(sub.undelivered, alice.keys.secret_key, sub.contact_key);
    EXPECT_EQ(sub.undelivered[1].target, first) << "a sealed message keeps its item";
    EXPECT_EQ(sub.undelivered[2].link, first);
}

// A 1200-byte body makes m2 fail fits_dht, yet it is still kept with attempt count 1. After
// sealing, m3 links to m1, passing over m2.
TEST_F(subscriptions_test, a_message_too_large_for_the_dht_is_left_out_of_the_chain)
{
    subscription& sub = alice.subscribe(bob);
    EXPECT_EQ(store(sub, "MESSAGE", "m1", 1), 1);
    const std::string big = agent_request("MESSAGE", alice.keys.hex(), bob, "m2", 2, "", std::string(1200, 'x'));
    EXPECT_EQ(alice.subs.store_undelivered(sub, big.data(), static_cast<int>(big.size()), alice.keys.secret_key), 1);
    EXPECT_EQ(store(sub, "MESSAGE", "m3", 3), 1);

    ASSERT_EQ(sub.undelivered.size(), 3u);
    seal_undelivered(sub.undelivered, alice.keys.secret_key, sub.contact_key);
    EXPECT_FALSE(sub.undelivered[1].fits_dht());
    EXPECT_EQ(sub.undelivered[2].link, sub.undelivered[0].target) << "the chain skips what was never stored";
}

// A keep-alive SUBSCRIBE on a new dialog merges into the record without clearing
// new_offline_messages set by the earlier store.
TEST_F(subscriptions_test, a_keep_alive_subscribe_keeps_messages_waiting_to_be_announced)
{
    subscription& sub = alice.subscribe(bob, "dialog-1");
    EXPECT_EQ(store(sub, "MESSAGE", "m1", 1), 1);
    ASSERT_TRUE(sub.new_offline_messages);

    subscription incoming;
    incoming.user_key = alice.keys.public_key;
    incoming.contact_key = bob.public_key;
    incoming.call_id = "dialog-2";
    incoming.expiry = alice.clock + 100 * second;
    incoming.from = sub.from;
    subscription& again = alice.subs.subscribe(nullptr, nullptr, incoming);
    EXPECT_TRUE(again.new_offline_messages);
}

// Removing the middle of five records leaves the others findable by key, while find on the removed
// key throws out_of_range. The when_empty callback fires only after the last removal, even when no
// connections are passed.
TEST_F(subscriptions_test, removing_a_record_keeps_the_rotating_positions_on_their_records)
{
    std::vector<key_pair> contacts(5);
    for (auto& contact : contacts) alice.subscribe(contact, contact.hex());
    bool emptied = false;
    alice.subs.when_empty([&] { emptied = true; });
    alice.subs.unsubscribe(alice.subs.find(contacts[2].public_key), &alice.connections);
    EXPECT_EQ(alice.subs.count(), 4u);
    EXPECT_THROW(alice.subs.find(contacts[2].public_key), std::out_of_range);
    EXPECT_NO_THROW(alice.subs.find(contacts[4].public_key));
    EXPECT_FALSE(emptied);
    for (int i : {0, 1, 3, 4}) alice.subs.unsubscribe(alice.subs.find(contacts[i].public_key), nullptr);
    EXPECT_TRUE(emptied);
}

// With one handshake pending, the record is gone at once but when_empty waits until the fake's
// stored on_no_pending runs.
TEST_F(subscriptions_test, the_last_removal_waits_for_handshakes_in_progress)
{
    alice.subscribe(bob, "dialog-1");
    bool emptied = false;
    alice.subs.when_empty([&] { emptied = true; });
    alice.connections.handshakes = 1;
    alice.subs.unsubscribe(alice.subs.find(bob.public_key), &alice.connections);
    EXPECT_EQ(alice.subs.count(), 0u);
    EXPECT_FALSE(emptied) << "an OFFLINE may still wait behind the handshake";
    ASSERT_TRUE(alice.connections.on_no_pending);
    alice.connections.on_no_pending();
    EXPECT_TRUE(emptied);
}

// Bob's record still holds m1 when unsubscribed, so it stays reachable through for_each_waiting
// and find_record; carol's record has no messages and is dropped. Subscribing bob again takes that
// record back with its target, resets logout_state, announces at once and counts m1 as a resend.
TEST_F(subscriptions_test, a_record_left_with_waiting_messages_keeps_them_until_the_contact_is_subscribed_again)
{
    key_pair carol;
    subscription& left = alice.subscribe(bob, "dialog-1");
    ASSERT_EQ(store(left, "MESSAGE", "m1", 1), 1);
    const sha1_hash target = left.undelivered.back().target;
    alice.subscribe(carol, "dialog-c");
    // Both leave as an unregister makes them: the record's last put ended.
    for (const key_pair* contact : {&bob, &carol}) {
        subscription& sub = alice.subs.find(contact->public_key);
        // logout_state 2 stands for an unregister whose last put has ended, the state a real leave
        // reaches before removal.
        sub.logout_state = 2;
        alice.subs.unsubscribe(sub, &alice.connections);
    }
    EXPECT_EQ(alice.subs.count(), 0u);

    std::vector<std::string> waiting;
    alice.subs.for_each_waiting([&](subscription& sub) {
        for (const auto& message : sub.undelivered) waiting.push_back(message.call_id);
    });
    EXPECT_EQ(waiting, std::vector<std::string>{"m1"}) << "still put in the DHT; the contact without messages is gone";
    EXPECT_NE(alice.subs.find_record(bob.public_key.data()), nullptr);
    EXPECT_EQ(alice.subs.find_record(carol.public_key.data()), nullptr);

    puts.clear();
    subscription& back = alice.subscribe(bob, "dialog-2");
    EXPECT_EQ(alice.subs.count(), 1u);
    ASSERT_EQ(back.undelivered.size(), 1u);
    EXPECT_EQ(back.undelivered[0].target, target);
    EXPECT_EQ(back.logout_state, 0);
    EXPECT_EQ(back.call_id, "dialog-2");
    EXPECT_EQ(puts.size(), 1u) << "the record said we left: announced again at once";
    EXPECT_EQ(store(back, "MESSAGE", "m1", 1), 2) << "the same message again is a resend";

    waiting.clear();
    alice.subs.for_each_waiting([&](subscription& sub) { waiting.push_back(sub.call_id); });
    EXPECT_EQ(waiting, std::vector<std::string>{"dialog-2"}) << "taken up, not copied";
}

// reset empties dialog fields, devices and messages, zeroes cseq, sets last_announce to time_never
// and clears notify.
TEST_F(subscriptions_test, reset_clears_a_record_for_reuse)
{
    subscription& sub = alice.subscribe(bob);
    sub.devices[1].offline = false;
    store(sub, "MESSAGE", "m1", 1);
    sub.reset();
    EXPECT_TRUE(sub.call_id.empty());
    EXPECT_TRUE(sub.from.empty());
    EXPECT_TRUE(sub.devices.empty());
    EXPECT_TRUE(sub.undelivered.empty());
    EXPECT_EQ(sub.cseq, 0);
    EXPECT_EQ(sub.last_announce, time_never);
    EXPECT_FALSE(sub.notify);
}

}  // namespace
