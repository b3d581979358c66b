/*
 * Tests the tracking counters in two ways. First, index-to-key lookups are checked against a fixed
 * list, an index one past the last gives an empty key, and all keys are checked to be distinct.
 * Second, four threads add while the main thread keeps calling tracking_take_and_zero, and a final
 * take after the joins gathers what is left. The two totals must equal exactly what was added, so
 * a take that lost a racing add, or returned it twice, fails.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/tracking_counters.h"

namespace {

TEST(TrackingCounters, KeysFollowTheOrderOnDisk)
{
    // Spot checks at fixed indices, so renumbering any of these counters fails here.
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "UserType"},      {10, "ContactsWithPhoto"}, {17, "FriendsAtCheckin"}, {18, "OnlineFriendsAtCheckin"},
        {20, "TotalMessages"}, {25, "TotalRelayMessages"}, {27, "SecondsSinceLastCheckin"}, {29, "BytesTx"},
        {30, "BytesRx"},      {36, "DhtBlobCallback"},   {41, "HltChlTx"},        {50, "HltRstRx"},
        {52, "RelRx"},        {53, "DhtPutTx"},          {57, "DhtGetPTx"},       {58, "DhtGetpRx"},
        {65, "DhtIPutTx"},    {66, "DhtIPutRx"},
    };
    // The index is streamed with each failure so a mismatch names its position.
    for (const auto& [index, key] : cases) EXPECT_STREQ(tracking_counter_key(index), key) << "index " << index;
    EXPECT_EQ(std::size_t(DhtIPutRx), 66u);
    EXPECT_EQ(std::size_t(HltChlTx), 41u);
    // One past the last index yields an empty key rather than failing.
    EXPECT_STREQ(tracking_counter_key(tracking_counter_count), "");

    std::set<std::string> keys;
    for (std::size_t i = 0; i < tracking_counter_count; ++i) keys.insert(tracking_counter_key(i));
    // DhtIPutRx sits at 66 as the last index, so 67 distinct keys means no two indices share a
    // name.
    EXPECT_EQ(keys.size(), 67u) << "every key is distinct";
}

// Adds racing with the check-in's take are neither lost nor counted twice.
TEST(TrackingCounters, TakeAndZeroLosesNoConcurrentAdd)
{
    // Clears whatever earlier tests added, so both totals start from zero.
    tracking_take_and_zero();
    constexpr int threads_count = 4;
    constexpr int adds = 50000;
    std::vector<std::thread> threads;
    // Counts the threads still adding; the main thread keeps taking until it reaches zero.
    std::atomic<int> running{threads_count};
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < adds; ++i) {
                tracking_add(BytesTx, tracking_datagram_bytes(100));
                tracking_add(DhtPingRx, 1);
            }
            --running;
        });
    }
    std::int64_t bytes = 0;
    std::int64_t pings = 0;
    // Each take returns the values and zeroes them together, so every add must show up in exactly
    // one take.
    while (running.load() > 0) {
        const tracking_values taken = tracking_take_and_zero();
        bytes += taken[BytesTx];
        pings += taken[DhtPingRx];
    }
    for (auto& thread : threads) thread.join();
    // Adds made after the last take in the loop appear only here.
    const tracking_values rest = tracking_take_and_zero();
    bytes += rest[BytesTx];
    pings += rest[DhtPingRx];

    // Each tracking_datagram_bytes(100) is expected to count 128 bytes: 4 × 50000 × 128 =
    // 25,600,000.
    EXPECT_EQ(bytes, std::int64_t(threads_count) * adds * 128);
    EXPECT_EQ(pings, std::int64_t(threads_count) * adds);
    // After the final take nothing remains in any counter.
    EXPECT_EQ(tracking_snapshot(), tracking_values{});
}

}  // namespace
