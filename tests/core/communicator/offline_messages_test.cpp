#include "core/communicator/offline_messages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/communicator/offline_item.h"
#include "core/transport/halite_crypto.h"
#include "presence_test_fakes.h"
#include "support/dht_sim.h"

namespace {

using namespace presence_test;

constexpr std::uint32_t alice_device = 0xa1;
constexpr std::uint32_t bob_device = 0xb1;
constexpr record_time minute = 60 * second;

// The side's agent answers every message it was handed since the `answered` first, as it
// does once the application has stored them (200) or could not (503).
void agent_answers(pair_core& side, std::size_t& answered, int code)
{
    for (; answered < side.base.agent.delivered.size(); ++answered) {
        const std::string& text = side.base.agent.delivered[answered];
        sip::packet request(text.data(), text.size(), true);
        const std::string response = agent_response(request, code);
        sip::packet packet(response.data(), response.size(), true);
        side.base.subs.forward_outgoing(packet, &side.base.connections, nullptr);
    }
}

class offline_messages_test : public testing::Test {
protected:
    void SetUp() override
    {
        alice_sub = &alice.subscribe(bob_keys, alice_device);
        alice.dht.run_puts();
        bob_sub = &bob.subscribe(alice_keys, bob_device);
        bob.dht.run_puts();
        alice.dht.puts.clear();
    }

    void store(int count, int first_cseq = 1)
    {
        for (int i = 0; i < count; ++i)
            alice.store_message(*alice_sub, bob_keys, "call-" + std::to_string(first_cseq + i), first_cseq + i,
                                "message " + std::to_string(first_cseq + i));
    }

    void pass(bool force = false)
    {
        alice_offline.put_offline_messages(&alice.dht, alice_keys.secret_key, force);
    }

    // Alice's core stores the messages in the DHT and its record then advertises the newest.
    void alice_leaves(int count, int first_cseq = 1)
    {
        store(count, first_cseq);
        pass();
        alice.dht.run_item_puts();
        alice.base.subs.announce(&alice.dht, nullptr, *alice_sub, nullptr, 0);
        alice.dht.run_puts();
    }

    // Every message Bob's agent got, by body.
    std::vector<std::string> delivered_bodies()
    {
        std::vector<std::string> bodies;
        for (const auto& text : bob.base.agent.delivered) bodies.push_back(text.substr(text.find("\r\n\r\n") + 4));
        return bodies;
    }

    void bob_agent_answers(int code) { agent_answers(bob, answered, code); }

    // Bob's core reads the record and walks the chain it advertises.
    void bob_fetches()
    {
        bob.base.subs.announce(&bob.dht, nullptr, *bob_sub, nullptr, 0);
        bob.dht.run_puts();
        while (bob.dht.run_gets() != 0) {
        }
    }

    tavlo::test::temp_dir dir;
    swarm net;
    key_pair alice_keys;
    key_pair bob_keys;
    pair_core alice{dir.str(), "alice", alice_keys, net};
    pair_core bob{dir.str(), "bob", bob_keys, net};
    offline_messages alice_offline{alice.host};
    subscription* alice_sub = nullptr;
    subscription* bob_sub = nullptr;
    std::size_t answered = 0;
};

TEST_F(offline_messages_test, new_messages_go_out_five_per_pass_while_six_or_more_wait)
{
    log_capture log;
    alice_offline.last_offline_pass = alice.base.clock;  // a pass just put something
    store(8);
    alice.base.clock += 15 * second;
    pass();
    EXPECT_EQ(alice.dht.item_puts.size(), 5u) << "the pace is 15 × 8 ÷ 3600 = 0";
    EXPECT_TRUE(log.contains("tracking 5 offline messages"));
    alice.dht.run_item_puts();
    EXPECT_EQ(alice.host.offline_outstanding, 0u);

    alice.base.clock += 15 * second;
    pass();
    EXPECT_EQ(alice.dht.item_puts.size(), 3u) << "fewer than six are left";
    alice.dht.run_item_puts();

    alice.base.clock += 15 * second;
    pass();
    EXPECT_TRUE(alice.dht.item_puts.empty());
    EXPECT_EQ(alice.host.live_contexts(), 0u);
}

TEST_F(offline_messages_test, shutdown_puts_every_new_message_at_once)
{
    alice_offline.last_offline_pass = alice.base.clock;
    store(8);
    alice.base.clock += 15 * second;
    pass(true);
    EXPECT_EQ(alice.dht.item_puts.size(), 8u);
    EXPECT_EQ(alice.host.offline_outstanding, 8u);
    alice.dht.run_item_puts();
    EXPECT_EQ(alice.host.settled, 1) << "told once, when the last put ended";
}

TEST_F(offline_messages_test, items_are_put_again_about_hourly_never_twice_within_half_an_hour)
{
    store(1);
    pass();
    ASSERT_EQ(alice.dht.item_puts.size(), 1u) << "the first pass after start puts what is due";
    const std::string first = alice.dht.item_puts.front().bytes;
    alice.dht.run_item_puts();

    struct step {
        record_time after;
        bool put;
    };
    // Passes every 15 s; the message is due again 30 minutes after its put, and the pace
    // (one per waiting message per 60 minutes) lets it go at the hour.
    std::vector<record_time> put_at;
    const record_time start = alice.base.clock;
    for (record_time t = 15 * second; t <= 150 * minute; t += 15 * second) {
        alice.base.clock = start + t;
        pass();
        if (!alice.dht.item_puts.empty()) {
            put_at.push_back(t);
            EXPECT_EQ(alice.dht.item_puts.front().bytes, first) << "the same nonce gives the same item";
            alice.dht.run_item_puts();
        }
    }
    ASSERT_EQ(put_at.size(), 2u);
    EXPECT_EQ(put_at[0], 60 * minute);
    EXPECT_EQ(put_at[1], 120 * minute);
}

TEST_F(offline_messages_test, an_item_that_reached_no_node_is_put_again_at_the_next_pass)
{
    store(1);
    alice.dht.item_puts_reach_nobody = true;
    pass();
    ASSERT_EQ(alice.dht.item_puts.size(), 1u);
    EXPECT_EQ(alice.host.offline_outstanding, 0u) << "the put ended inside the call";
    const std::string refused = alice.dht.item_puts.front().bytes;
    alice.dht.item_puts.clear();

    alice.dht.item_puts_reach_nobody = false;
    alice.base.clock += 15 * second;
    pass();
    ASSERT_EQ(alice.dht.item_puts.size(), 1u) << "not left for half an hour";
    EXPECT_EQ(alice.dht.item_puts.front().bytes, refused);
    alice.dht.run_item_puts();

    alice.base.clock += 15 * second;
    pass();
    EXPECT_TRUE(alice.dht.item_puts.empty()) << "once stored, it waits for its cycle";
}

TEST_F(offline_messages_test, the_long_profile_stretches_the_cycle)
{
    alice.base.subs.set_long_announce_intervals(true);
    store(1);
    pass();
    alice.dht.run_item_puts();
    const record_time start = alice.base.clock;
    alice.base.clock = start + 89 * minute;
    pass();
    EXPECT_TRUE(alice.dht.item_puts.empty()) << "not due within 90 minutes";
    alice.base.clock = start + 180 * minute;
    pass();
    EXPECT_EQ(alice.dht.item_puts.size(), 1u);
}

TEST_F(offline_messages_test, an_item_too_large_for_the_dht_is_kept_for_direct_delivery_only)
{
    log_capture log;
    store(1);
    alice.store_message(*alice_sub, bob_keys, "big", 2, std::string(1200, 'x'));
    store(1, 3);
    ASSERT_FALSE(alice_sub->undelivered[1].fits_dht());
    pass();
    ASSERT_EQ(alice.dht.item_puts.size(), 2u);
    EXPECT_TRUE(log.contains("too large for the DHT"));
    EXPECT_EQ(alice_sub->undelivered[1].last_put, time_never) << "never reported stored";
    alice.dht.run_item_puts();
    for (const auto& [target, value] : net.items) EXPECT_LE(value.size(), 1000u);
    EXPECT_EQ(alice_sub->undelivered.size(), 3u) << "still waiting for a device";
}

TEST_F(offline_messages_test, the_contact_receives_a_chain_in_order_exactly_once)
{
    alice_leaves(3);

    bob_fetches();
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"message 1", "message 2", "message 3"}));
    for (const auto& text : bob.base.agent.delivered) {
        EXPECT_NE(header_of(text, "to").find("bob@"), std::string::npos) << "rewritten for the local agent";
        EXPECT_EQ(header_of(text, "from").find(alice_keys.hex()) != std::string::npos, true);
    }
    bob_agent_answers(200);

    // More announces, a restart of the walk: nothing is delivered twice.
    bob_fetches();
    bob.base.subs.announce(&bob.dht, nullptr, *bob_sub, nullptr, 0);
    bob.dht.run_puts();
    while (bob.dht.run_gets() != 0) {
    }
    EXPECT_EQ(bob.base.agent.delivered.size(), 3u);

    // A fourth message links back to the third: only it is fetched and delivered.
    alice_leaves(1, 4);
    bob_fetches();
    EXPECT_EQ(delivered_bodies().size(), 4u);
    EXPECT_EQ(delivered_bodies().back(), "message 4");
    EXPECT_EQ(bob.host.live_contexts(), 0u);
}

TEST_F(offline_messages_test, a_message_is_marked_received_only_once_the_agent_kept_it)
{
    alice_leaves(2);
    const auto sorted_bodies = [&] {
        auto bodies = delivered_bodies();
        std::sort(bodies.begin(), bodies.end());
        return bodies;
    };

    // The first walk cannot hand anything over; the items stay unreceived.
    bob_sub->agent_endpoint = {boost::asio::ip::address_v4::loopback(), 0};
    bob_fetches();
    EXPECT_TRUE(bob.base.agent.delivered.empty());
    EXPECT_EQ(bob.base.subs.store().unreceived_hashes(bob_sub->store_id).size(), 2u);

    // The next announce fetches them again (each on its own) and they arrive; handed over,
    // not yet kept, and then not kept (the application could not store them): still unreceived.
    bob_sub->agent_endpoint = {boost::asio::ip::address_v4::loopback(), 5060};
    bob_fetches();
    EXPECT_EQ(sorted_bodies(), (std::vector<std::string>{"message 1", "message 2"}));
    EXPECT_EQ(bob.base.subs.store().unreceived_hashes(bob_sub->store_id).size(), 2u) << "handed over is not kept";
    bob_agent_answers(503);
    EXPECT_EQ(bob.base.subs.store().unreceived_hashes(bob_sub->store_id).size(), 2u) << "a 503 is not kept";
    EXPECT_TRUE(bob_sub->with_agent.empty());

    // Fetched and handed over again; once the agent kept them they are never fetched again.
    bob_fetches();
    EXPECT_EQ(sorted_bodies(), (std::vector<std::string>{"message 1", "message 1", "message 2", "message 2"}));
    bob_agent_answers(200);
    EXPECT_TRUE(bob.base.subs.store().unreceived_hashes(bob_sub->store_id).empty());
    bob_fetches();
    EXPECT_EQ(bob.base.agent.delivered.size(), 4u);
}

// Items fetched again, each on its own or while a walk of them is under way, still hand the
// messages to the agent in the order they were sent, each once, whichever fetch the network
// answers first: the application keeps them in the order they reach it.
TEST_F(offline_messages_test, items_fetched_again_reach_the_agent_in_the_order_they_were_sent)
{
    // Answers the waiting fetch of the newest of Alice's items first, until none waits.
    const auto answer_newest_first = [&](std::size_t at_most) {
        for (std::size_t n = 0; n < at_most && !bob.dht.gets.empty(); ++n) {
            auto newest = bob.dht.gets.begin();
            std::size_t newest_index = 0;
            for (auto it = bob.dht.gets.begin(); it != bob.dht.gets.end(); ++it) {
                for (std::size_t i = 0; i < alice_sub->undelivered.size(); ++i) {
                    const auto& target = alice_sub->undelivered[i].target;
                    if (std::equal(target.begin(), target.end(), it->target.begin()) && i >= newest_index) {
                        newest = it;
                        newest_index = i;
                    }
                }
            }
            bob.dht.run_get(newest);
        }
    };
    const auto bob_announces = [&] {
        bob.base.subs.announce(&bob.dht, nullptr, *bob_sub, nullptr, 0);
        bob.dht.run_puts();
    };

    // The first walk cannot hand anything over; the next announce fetches each item again.
    alice_leaves(3);
    bob_sub->agent_endpoint = {boost::asio::ip::address_v4::loopback(), 0};
    bob_fetches();
    ASSERT_EQ(bob.base.subs.store().unreceived_hashes(bob_sub->store_id).size(), 3u);
    bob_sub->agent_endpoint = {boost::asio::ip::address_v4::loopback(), 5060};
    bob_announces();
    answer_newest_first(100);
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"message 1", "message 2", "message 3"}));
    bob_agent_answers(200);

    // Bob's walk of two new items has the newer one when the next announce fetches both again.
    alice_leaves(2, 4);
    bob_announces();
    answer_newest_first(1);
    ASSERT_EQ(bob.dht.gets.size(), 1u) << "the walk goes on to the older item";
    bob_announces();
    answer_newest_first(100);
    EXPECT_EQ(delivered_bodies(),
              (std::vector<std::string>{"message 1", "message 2", "message 3", "message 4", "message 5"}));
    EXPECT_EQ(bob.host.live_contexts(), 0u);
}

TEST_F(offline_messages_test, a_message_received_directly_is_not_delivered_again_but_its_link_is_followed)
{
    alice_leaves(2);
    bob.base.subs.store().mark_received(2, "call-2", bob_sub->store_id, std::nullopt);
    bob_fetches();
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"message 1"}));
    bob_agent_answers(200);
    EXPECT_TRUE(bob.base.subs.store().unreceived_hashes(bob_sub->store_id).empty())
        << "the item is tied to the message received before";
}

TEST_F(offline_messages_test, a_message_with_the_agent_is_not_handed_over_again_whichever_copy_came_first)
{
    // Alice's core reaches Bob's directly: what it sends goes into Bob's router, and back.
    peer_device& device = alice_sub->devices[bob_device];
    device.routes = direct_route();
    device.offline = false;
    const auto pump = [](pair_core& from, pair_core& to) {
        for (const auto& sent : from.base.connections.take()) {
            sip::packet packet(sent.bytes.data(), sent.bytes.size(), true);
            to.base.subs.forward_incoming(packet, from.base.keys.public_key, direct_route(5000), to.base.agent, 7,
                                          &to.base.connections, nullptr);
        }
    };
    const auto alice_sends_directly = [&] {
        alice.base.clock += 11 * second;  // past the resend pause
        alice.base.subs.send_undelivered(*alice_sub, &alice.base.connections, nullptr);
        pump(alice, bob);
    };

    // The direct copies come first; the DHT's copies of the same messages are not handed over,
    // and the agent's answers tie the items to them.
    alice_leaves(2);
    alice_sends_directly();
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"message 1", "message 2"}));
    bob_fetches();
    EXPECT_EQ(bob.base.agent.delivered.size(), 2u);
    bob_agent_answers(200);
    EXPECT_TRUE(bob.base.subs.store().unreceived_hashes(bob_sub->store_id).empty());
    pump(bob, alice);
    EXPECT_TRUE(alice_sub->undelivered.empty()) << "the agent's answers reached Alice";

    // The DHT's copy comes first; the direct one is not handed over, nor answered by the core.
    alice_leaves(1, 3);
    bob_fetches();
    EXPECT_EQ(delivered_bodies().back(), "message 3");
    alice_sends_directly();
    EXPECT_EQ(bob.base.agent.delivered.size(), 3u);
    EXPECT_TRUE(bob.base.connections.take().empty());
    bob_agent_answers(200);
    pump(bob, alice);
    EXPECT_TRUE(alice_sub->undelivered.empty());
    EXPECT_TRUE(bob.base.subs.store().unreceived_hashes(bob_sub->store_id).empty());
}

TEST_F(offline_messages_test, items_that_cannot_be_used_are_marked_and_not_followed)
{
    struct bad_item {
        const char* name;
        std::function<std::string()> sealed;
        const char* logged;
    };
    key_pair mallory;
    const sha1_hash older = sha1_digest("an older item");
    auto message_from = [&](const key_pair& sender) {
        return agent_request("message", sender.hex(), bob_keys, "c-x", 9, "X-Device-Id: 1\r\n", "forged");
    };
    const std::vector<bad_item> cases = {
        {"sealed for someone else",
         [&] { return seal_blob(offline_item_write(message_from(alice_keys), older), mallory.public_key.data(),
                                alice_keys.secret_key.data()); },
         "FAILED TO DECRYPT OFFLINE MESSAGE DHT BLOB"},
        {"not an item",
         [&] { return seal_blob("i42e", bob_keys.public_key.data(), alice_keys.secret_key.data()); },
         "FAILED TO EXTRACT OFFLINE MESSAGE FROM DHT BLOB"},
        {"not a SIP request",
         [&] { return seal_blob(offline_item_write(std::string_view("garbage"), older), bob_keys.public_key.data(),
                                alice_keys.secret_key.data()); },
         "FAILED TO EXTRACT OFFLINE MESSAGE FROM DHT BLOB"},
        {"a message from another user",
         [&] { return seal_blob(offline_item_write(message_from(mallory), older), bob_keys.public_key.data(),
                                alice_keys.secret_key.data()); },
         "Packet is not from this subscription."},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        log_capture log;
        const std::string sealed = bad.sealed();
        const std::string value = std::to_string(sealed.size()) + ":" + sealed;
        const sha1_hash target = sha1_digest(value);
        net.items[std::string(target.begin(), target.end())] = {value.begin(), value.end()};
        bob.base.subs.store().add_seen_hash(bob_sub->store_id, target);
        start_offline_fetch(bob.host, &bob.dht, alice_keys.public_key, target);
        EXPECT_EQ(bob.dht.run_gets(), 1) << "the link is not followed";
        EXPECT_TRUE(log.contains(bad.logged));
        EXPECT_TRUE(bob.base.agent.delivered.empty());
        EXPECT_TRUE(bob.base.subs.store().unreceived_hashes(bob_sub->store_id).empty()) << "not fetched again";
    }
}

TEST_F(offline_messages_test, no_fetch_starts_while_the_core_stops)
{
    alice_leaves(2);
    bob.host.is_stopping = true;
    bob_fetches();
    EXPECT_TRUE(bob.base.agent.delivered.empty());
    EXPECT_TRUE(bob.dht.gets.empty());
}

// Three messages stored while the contact is away reach it through real nodes of a
// simulated swarm after the sender has gone: in order, exactly once.
TEST(offline_messages_network_test, a_chain_left_in_the_swarm_arrives_after_the_sender_has_gone)
{
    dht_sim::SimNetwork network({.seed = 5});
    for (int i = 0; i < 40; ++i) network.add_node();
    network.run_for(120000);

    tavlo::test::temp_dir dir;
    swarm unused;
    key_pair alice_keys, bob_keys;
    pair_core alice{dir.str(), "alice", alice_keys, unused};
    pair_core bob{dir.str(), "bob", bob_keys, unused};
    alice.node = network.nodes[7]->dht;
    bob.node = network.nodes[31]->dht;
    offline_messages alice_offline{alice.host};

    subscription& alice_sub = alice.subscribe(bob_keys, alice_device);
    ASSERT_TRUE(network.run_until([&] { return alice.host.live_contexts() == 0; }, 120000));
    for (int i = 1; i <= 3; ++i)
        alice.store_message(alice_sub, bob_keys, "call-" + std::to_string(i), i, "message " + std::to_string(i));
    alice_offline.put_offline_messages(alice.node, alice_keys.secret_key, false);
    EXPECT_EQ(alice.host.offline_outstanding, 3u);
    alice.base.subs.announce(alice.node, nullptr, alice_sub, nullptr, 0);
    ASSERT_TRUE(network.run_until([&] { return alice.host.live_contexts() == 0; }, 120000));
    EXPECT_EQ(alice.host.offline_outstanding, 0u);
    network.take_offline(*network.nodes[7]);

    subscription& bob_sub = bob.subscribe(alice_keys, bob_device);
    ASSERT_TRUE(network.run_until([&] { return bob.base.agent.delivered.size() >= 3 && bob.host.live_contexts() == 0; },
                                  120000));
    std::vector<std::string> bodies;
    for (const auto& text : bob.base.agent.delivered) bodies.push_back(text.substr(text.find("\r\n\r\n") + 4));
    EXPECT_EQ(bodies, (std::vector<std::string>{"message 1", "message 2", "message 3"}));
    std::size_t answered = 0;
    agent_answers(bob, answered, 200);

    bob.base.subs.announce(bob.node, nullptr, bob_sub, nullptr, 0);
    network.run_until([&] { return bob.host.live_contexts() == 0; }, 120000);
    EXPECT_EQ(bob.base.agent.delivered.size(), 3u);
}

}  // namespace
