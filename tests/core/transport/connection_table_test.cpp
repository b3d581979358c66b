// The connection table under a flood of handshakes from strangers with fresh keys: it must
// keep room for contacts and for the core's own connections, and no source may fill it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/transport/connection_manager_test_net.h"

using namespace tavlo::test;

namespace {

constexpr int eof_value = 2;

std::string key_bytes(const unsigned char* key)
{
    return std::string(reinterpret_cast<const char*>(key), 32);
}

// Bob is the one flooded; Alice is his contact.
class ConnectionTableTest : public alice_and_bob {
protected:
    void SetUp() override
    {
        bob.manager->is_contact = [this](const public_key_t& key) { return key == alice.public_key(); };
    }

    // A stranger with fresh keys at `where` completes a handshake with Bob.
    std::unique_ptr<fake_peer> stranger(udp_endpoint where)
    {
        auto peer = std::make_unique<fake_peer>(net, test_key_pair(0x5a, ++serial_), 9, where, net.clock);
        peer->manager->connect(direct_route(bob.socket.address), bob.public_key(), 1, chat_endpoint());
        net.deliver();
        return peer;
    }

    // `count` handshakes spread over `sources` addresses, each paced below the REQUEST limit
    // of its address.
    void flood(int count, int sources)
    {
        for (int i = 0; i < count; ++i) {
            if (i % sources == 0) net.clock.advance_seconds(0.15);
            const std::string address = "10.1." + std::to_string(i % sources / 250) + "." +
                                        std::to_string(1 + i % sources % 250);
            stranger(ep(address.c_str(), static_cast<unsigned short>(5000 + i % 60000)));
        }
    }

    // Alice connects and says hello; what Bob got from her, with no time passing.
    std::vector<std::string> contact_says_hello()
    {
        const std::int64_t start = net.clock.now;
        const unsigned id = connect_alice_to_bob();
        EXPECT_NE(id, 0u);
        alice.manager->send(id, "hello", 5, bob.public_key());
        net.deliver();
        EXPECT_EQ(net.clock.now, start);
        std::vector<std::string> from_alice;
        for (const auto& e : bob.events)
            if (e.error == 0 && !e.data.empty() && e.peer_key == key_bytes(alice.keys.public_key))
                from_alice.push_back(e.data);
        return from_alice;
    }

    std::uint32_t serial_ = 0;
};

TEST_F(ConnectionTableTest, AfterAFloodAContactConnectsEitherWayAndUntriedStrangersWentFirst)
{
    // Before the flood: a stranger who talks and one who never does.
    auto talker = stranger(ep("10.2.0.1", 6000));
    talker->manager->send(talker->events.back().id, "hi bob", 6, bob.public_key());
    net.deliver();
    ASSERT_EQ(bob.payloads(), std::vector<std::string>{"hi bob"});
    const unsigned talker_at_bob = bob.events.back().id;
    auto silent = stranger(ep("10.2.0.2", 6000));

    flood(1100, 20);

    EXPECT_THAT(contact_says_hello(), ::testing::ElementsAre("hello"));

    EXPECT_LE(bob.manager->connection_count(), connection_manager::max_connections);
    const auto first_gone =
        std::find_if(bob.events.begin(), bob.events.end(), [](const event& e) { return e.error == eof_value; });
    ASSERT_NE(first_gone, bob.events.end()) << "nothing made way";
    EXPECT_EQ(first_gone->peer_key, key_bytes(silent->keys.public_key)) << "the oldest untried record goes first";
    EXPECT_TRUE(bob.manager->is_established(talker_at_bob)) << "a stranger who talked outlasts the flood";

    const unsigned to_alice = bob.manager->connect(direct_route(alice.socket.address), alice.public_key(), 1,
                                                   chat_endpoint());
    ASSERT_NE(to_alice, 0u) << "Bob's own connection is not refused";
    bob.manager->send(to_alice, "hi alice", 8, alice.public_key());
    net.deliver();
    EXPECT_EQ(alice.payloads().back(), "hi alice");

    // Strangers are not locked out either: the newest gets in.
    auto late = stranger(ep("10.3.0.1", 6000));
    late->manager->send(late->events.back().id, "late", 4, bob.public_key());
    net.deliver();
    EXPECT_EQ(bob.payloads().back(), "late");
}

TEST_F(ConnectionTableTest, OneSourceHoldsOnlyItsShareAndItsUntriedRecordsMakeWay)
{
    auto talker = stranger(ep("10.1.0.1", 4999));
    talker->manager->send(talker->events.back().id, "busy", 4, bob.public_key());
    net.deliver();
    const unsigned talker_at_bob = bob.events.back().id;

    flood(100, 1);

    EXPECT_EQ(bob.manager->connection_count(), connection_manager::max_connections_per_source);
    EXPECT_EQ(bob.count(eof_value), 101 - static_cast<int>(connection_manager::max_connections_per_source));
    EXPECT_TRUE(bob.manager->is_established(talker_at_bob));
    EXPECT_THAT(contact_says_hello(), ::testing::ElementsAre("hello")) << "the share binds strangers only";
}

TEST_F(ConnectionTableTest, AFloodThatFillsTheReplayMemoryStillLetsAContactIn)
{
    flood(static_cast<int>(connection_manager::max_replay_entries) + 4, 40);

    EXPECT_THAT(contact_says_hello(), ::testing::ElementsAre("hello"));
}

}  // namespace
