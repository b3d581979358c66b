/*
 * Checks the capacity, fairness and expiry rules of the item, peer and vote stores by calling them
 * directly with a controlled clock value. Targets come from id_number, which varies only the first
 * id word, and requester keys from key_number, which sets four distinct filter bit indexes. One
 * test drives a full node fixture with a capturing socket to check how get_peers samples stored
 * peers.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/dht/dht_storage.h"
#include "dht_test_util.h"

namespace {

using namespace dht_test;

DhtId id_number(uint32_t n)
{
    DhtId id;
    id.w[0] = n;
    return id;
}

// A requester key whose four filter bits are distinct, so each requester counts the same.
void key_number(uint32_t n, unsigned char out[20])
{
    std::memset(out, 0, 20);
    for (uint32_t k = 0; k < 4; ++k) {
        // Requester n uses indexes 4n to 4n+3 modulo 512, written big-endian into byte pairs; for
        // example n = 3 gives 12, 13, 14 and 15.
        const uint32_t index = (n * 4 + k) % 512;
        out[2 * k] = static_cast<unsigned char>(index >> 8);
        out[2 * k + 1] = static_cast<unsigned char>(index);
    }
}

TEST(DhtItemStore, FullStoreEvictsTheLeastPopularOldEnoughItem)
{
    const int64_t t0 = 1000000;
    ImmutableStore store(t0);
    unsigned char key[20];
    bool existed = false;
    // 1000 distinct items fill the store.
    for (uint32_t i = 0; i < 1000; ++i) {
        key_number(i, key);
        ASSERT_NE(store.find_or_add(id_number(i), key, i / 10, t0, &existed), nullptr) << i;
    }
    // Item 0 is popular, so item 1 is the least popular one first in target order.
    for (uint32_t r = 5000; r < 5010; ++r) {
        key_number(r, key);
        store.find_or_add(id_number(0), key, r, t0, &existed);
    }
    key_number(9999, key);
    // Sixty seconds after creation, every stored item is still too young to be evicted.
    EXPECT_EQ(store.find_or_add(id_number(5000), key, 777, t0 + 60, &existed), nullptr)
        << "young items are not evicted for a newcomer no more popular than they are";
    // At t0 + 3601 item 1, the least popular in target order, gives way, and the size stays at
    // 1000.
    ASSERT_NE(store.find_or_add(id_number(5000), key, 777, t0 + 3601, &existed), nullptr);
    EXPECT_FALSE(existed);
    EXPECT_EQ(store.size(), 1000u);
    EXPECT_NE(store.find(id_number(0)), nullptr);
    EXPECT_EQ(store.find(id_number(1)), nullptr);
}

TEST(DhtItemStore, OneRequesterAddsAtMostTenItemsPerPeriod)
{
    const int64_t t0 = 1000000;
    MutableStore store(t0);
    unsigned char key[20];
    key_number(1, key);
    bool existed = false;
    // Ten adds for one requester key and third argument are allowed, and an eleventh is refused.
    for (uint32_t i = 0; i < 10; ++i) ASSERT_NE(store.find_or_add(id_number(i), key, 42, t0, &existed), nullptr);
    EXPECT_EQ(store.find_or_add(id_number(10), key, 42, t0, &existed), nullptr);
    EXPECT_NE(store.find_or_add(id_number(3), key, 42, t0, &existed), nullptr) << "existing items stay reachable";
    // The same key with a different third argument is accepted.
    EXPECT_NE(store.find_or_add(id_number(11), key, 43, t0, &existed), nullptr);
    // The period rolls only strictly after 3600 seconds.
    EXPECT_FALSE(store.roll_if_due(t0 + 3600));
    EXPECT_TRUE(store.roll_if_due(t0 + 3601));
    EXPECT_NE(store.find_or_add(id_number(10), key, 42, t0 + 3601, &existed), nullptr);

    // Expiry 7200 seconds after the roll keeps only the item added at the roll; one second later
    // it is gone too.
    store.expire(t0 + 3601 + 7200);
    EXPECT_EQ(store.size(), 1u) << "only the item used at the last roll is young enough";
    store.expire(t0 + 3602 + 7200);
    EXPECT_EQ(store.size(), 0u);
}

TEST(DhtPeerStore, BoundsAndExpiry)
{
    DhtPeerStore store;
    for (uint32_t i = 0; i < 250; ++i) {
        // 250 announces for one hash are capped at kMaxPeersPerHash.
        store.add_peer(id_number(1), "name", 4, NetAddress(0x05000000u + i, 6881), false, 100 + i);
    }
    EXPECT_EQ(store.total_peers(), DhtPeerStore::kMaxPeersPerHash);
    store.add_peer(id_number(1), nullptr, 0, NetAddress(0x05000000u, 6881), true, 500);
    EXPECT_EQ(store.total_peers(), DhtPeerStore::kMaxPeersPerHash) << "a repeat refreshes";
    EXPECT_STREQ(store.find(id_number(1))->name, "") << "each announce replaces the name";
    store.expire(200);
    EXPECT_EQ(store.total_peers(), 101u);
    store.expire(1000);
    EXPECT_EQ(store.find(id_number(1)), nullptr);
    EXPECT_EQ(store.total_peers(), 0u);
    const std::string long_name(300, 'n');
    // A 300-byte name is cut to 127 characters.
    store.add_peer(id_number(2), long_name.data(), long_name.size(), NetAddress(0x05000001u, 1), false, 1);
    EXPECT_EQ(std::strlen(store.find(id_number(2))->name), 127u);
}

TEST(DhtPeerStore, GetPeersGivesAHundredReshuffledValues)
{
    CapturingSocket socket;
    NodeFixture fx(&socket);
    const std::string hash = id_of('h');
    for (uint32_t i = 0; i < 150; ++i) {
        fx.node->add_peer(DhtId::from_bytes(reinterpret_cast<const unsigned char*>(hash.data())), DhtBytes{},
                          NetAddress(0x05000000u + i, 6881), false);
    }
    auto values = [&] {
        const std::string q = query("get_peers", "2:id20:" + id_of('c') + "9:info_hash20:" + hash, "gp");
        fx.node->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(q.data()), q.size(),
                               addr("127.0.0.9:4000"));
        const std::string d = socket.take().data;
        const size_t at = d.find("6:valuesl");
        EXPECT_NE(at, std::string::npos);
        // 100 values of "6:" plus 6 bytes each make 800 bytes, and two requests must come out in a
        // different order.
        return d.substr(at + 9, 800);
    };
    const std::string first = values();
    const std::string second = values();
    EXPECT_EQ(first.size(), 800u);
    EXPECT_EQ(first.substr(0, 2), "6:");
    EXPECT_NE(first, second);
}

TEST(DhtVoteStore, TargetsAreCappedAndReadingNeedsNoEntry)
{
    DhtVoteStore store;
    unsigned char key[20];
    key_number(1, key);
    // A vote of 0 is refused.
    EXPECT_EQ(store.add_vote(id_number(0), key, 0, 10), nullptr);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_NE(store.add_vote(id_number(i), key, 2, 10), nullptr);
    // After 1000 targets a new target is refused, but existing target 7 still takes votes.
    EXPECT_EQ(store.add_vote(id_number(5000), key, 2, 10), nullptr);
    DhtVoteStore::Entry* e = store.add_vote(id_number(7), key, 2, 20);
    // Vote 2 is counted in counts[1]; a second requester raises it to 2.
    EXPECT_EQ(e->counts[1], 1);
    key_number(2, key);
    e = store.add_vote(id_number(7), key, 2, 20);
    EXPECT_EQ(e->counts[1], 2);
    // Only target 7, voted on again at time 20, survives expiry at 7210.
    store.expire(10 + 7200);
    EXPECT_EQ(store.size(), 1u);
}

}  // namespace
