/*
 * Tests a pool that hands out fixed-size key slots from chunks, and the key handle types built on
 * it. The pool is driven directly through allocate, release, for_each_used and zero_all, and the
 * handles through copy, move, reset and comparison. Each handle type shares one pool reached by
 * T::pool(), so a test that counts slots first takes a baseline from in_use_count, because keys
 * held elsewhere in the process stay counted. Released slots are expected to be wiped at once.
 * Zeroing wipes bytes but leaves every slot allocated and every handle pointing where it did.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/foundation/key_handle.h"
#include "core/foundation/key_pool.h"

namespace {

// True when each of the n bytes is zero; used to prove a wipe reached the whole slot.
bool all_zero(const std::uint8_t* bytes, std::size_t n)
{
    return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

TEST(KeyPool, HandsOutSlotsFirstFitAndGrowsByChunks)
{
    // Slots are 32 bytes here, so slot i of the first chunk is expected 32 * i bytes past slot 0.
    key_pool pool(32);
    std::vector<std::uint8_t*> slots;
    for (int i = 0; i < 32; ++i) slots.push_back(pool.allocate());
    for (int i = 1; i < 32; ++i) EXPECT_EQ(slots[i], slots[0] + 32 * i) << "slot " << i << " of the first chunk";

    std::uint8_t* second_chunk = pool.allocate();
    // The 33rd slot must fall outside the 32 * 32 = 1024 bytes of the first chunk, on either side
    // of it.
    EXPECT_TRUE(second_chunk < slots[0] || second_chunk >= slots[0] + 32 * 32) << "the 33rd slot opens a new chunk";
    EXPECT_EQ(pool.in_use_count(), 33u);

    // A nonzero pattern before release makes the later all_zero check prove a wipe rather than
    // untouched memory.
    std::memset(slots[5], 0xa5, 32);
    pool.release(slots[5]);
    EXPECT_EQ(pool.in_use_count(), 32u);
    std::uint8_t* again = pool.allocate();
    EXPECT_EQ(again, slots[5]) << "a freed slot of the first chunk comes before the second chunk's free ones";
    EXPECT_TRUE(all_zero(again, 32)) << "released key bytes are wiped";

    std::uint8_t outside[32];
    // Both releases are expected to be ignored: 32 after the release plus the reallocated slot
    // gives 33.
    pool.release(outside);
    pool.release(nullptr);
    EXPECT_EQ(pool.in_use_count(), 33u) << "an address outside the pool changes nothing";
}

TEST(KeyPool, EnumeratesUsedSlotsInOrderAndZeroesAll)
{
    // Slot i is filled with byte i + 1, so no slot starts out all zero.
    key_pool pool(64);
    std::vector<std::uint8_t*> slots;
    for (int i = 0; i < 40; ++i) {
        slots.push_back(pool.allocate());
        std::memset(slots.back(), i + 1, 64);
    }
    pool.release(slots[3]);
    pool.release(slots[35]);

    std::vector<std::uint8_t*> seen;
    // The vector reaches the callback through the context pointer.
    pool.for_each_used([](void* context, std::uint8_t* slot) { static_cast<std::vector<std::uint8_t*>*>(context)->push_back(slot); },
                       &seen);
    std::vector<std::uint8_t*> expected = slots;
    // Index 35 goes before index 3, so the first erase does not shift the second; what is left is
    // the allocation order minus the two released slots.
    expected.erase(expected.begin() + 35);
    expected.erase(expected.begin() + 3);
    EXPECT_EQ(seen, expected);

    // All 40 are checked, including the two released slots, which were already wiped on release.
    pool.zero_all();
    for (std::uint8_t* slot : slots) EXPECT_TRUE(all_zero(slot, 64));
    EXPECT_EQ(pool.in_use_count(), 38u) << "zeroing keeps the slots allocated";
}

template <typename T>
class KeyHandle : public testing::Test {};

using handle_types = testing::Types<public_key_t, secret_key_t, sign_secret_key_t, sign_public_key_t>;
TYPED_TEST_SUITE(KeyHandle, handle_types);

TYPED_TEST(KeyHandle, CopiesByValueMovesBySlotAndWipesOnRelease)
{
    using T = TypeParam;
    // constexpr, so it can size the std::array below.
    constexpr std::size_t n = T::size();
    key_pool& pool = T::pool();
    // Counts are relative, since other handles of this type in the process hold slots of the same
    // pool.
    const std::size_t baseline = pool.in_use_count();

    std::array<std::uint8_t, n> bytes;
    // Byte i is i * 7 + 1, so byte 0 is 1 and neighbouring bytes differ, which keeps a wiped or
    // swapped slot visible.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);

    {
        // A default handle already owns a zeroed slot, one of the two counted below.
        T zero;
        EXPECT_TRUE(all_zero(zero.data(), n));

        T key = T::from_bytes(bytes.data());
        EXPECT_EQ(0, std::memcmp(key.data(), bytes.data(), n));
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), n);
        // The string_view overload makes a temporary key that is released before the count check,
        // so it adds nothing.
        EXPECT_TRUE(T::from_bytes(text) == key);
        EXPECT_THROW(T::from_bytes(text.substr(1)), std::invalid_argument);
        EXPECT_THROW(T::from_bytes(std::string(n + 1, 'k')), std::invalid_argument);
        // Two slots are held: zero and key.
        EXPECT_EQ(pool.in_use_count(), baseline + 2) << "a refused key takes no slot";

        // A copy takes a third slot and copies the bytes into it.
        T copy(key);
        EXPECT_NE(copy.data(), key.data());
        EXPECT_TRUE(copy == key);
        copy.data()[0] ^= 0xff;
        EXPECT_EQ(key.data()[0], bytes[0]) << "a copy does not share bytes";
        EXPECT_FALSE(copy == key);

        const std::uint8_t* zero_slot = zero.data();
        zero = key;
        EXPECT_EQ(zero.data(), zero_slot) << "copy assignment reuses the slot";
        EXPECT_TRUE(zero == key);
        EXPECT_EQ(pool.in_use_count(), baseline + 3);

        const std::uint8_t* key_slot = key.data();
        // Moving hands over the slot itself and empties key, so the count stays at three.
        T moved(std::move(key));
        EXPECT_EQ(moved.data(), key_slot);
        EXPECT_TRUE(key.empty());
        EXPECT_EQ(pool.in_use_count(), baseline + 3) << "a move allocates nothing";

        // target takes a fourth slot, which the move assignment below gives back.
        T target;
        target = std::move(moved);
        EXPECT_EQ(target.data(), key_slot);
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ(pool.in_use_count(), baseline + 3) << "move assignment frees the target's own slot";

        moved = target;  // an emptied handle may be assigned again
        // moved had no slot, so the assignment above took one, making four in use.
        EXPECT_FALSE(moved.empty());
        EXPECT_TRUE(moved == target);

        // Releases the slot that began in key, dropping to three: zero, copy and moved.
        target.reset();
        EXPECT_TRUE(all_zero(key_slot, n)) << "released key bytes are wiped at once";
        EXPECT_EQ(pool.in_use_count(), baseline + 3);
    }
    // Leaving the block destroys every handle and returns each slot.
    EXPECT_EQ(pool.in_use_count(), baseline);
}

TEST(KeyHandles, ZeroAllPoolsWipesEveryKeyButKeepsTheSlots)
{
    // 64 bytes cover the largest key here, the sign secret key.
    std::uint8_t bytes[64];
    std::memset(bytes, 0x5a, sizeof bytes);
    public_key_t pk = public_key_t::from_bytes(bytes);
    secret_key_t sk = secret_key_t::from_bytes(bytes);
    sign_secret_key_t ssk = sign_secret_key_t::from_bytes(bytes);
    sign_public_key_t spk = sign_public_key_t::from_bytes(bytes);
    const std::uint8_t* pk_slot = pk.data();

    // Wipes the slots of all four pools in place; pk keeps its slot address, as the last check
    // shows.
    zero_all_key_pools();

    EXPECT_TRUE(all_zero(pk.data(), 32));
    EXPECT_TRUE(all_zero(sk.data(), 32));
    EXPECT_TRUE(all_zero(ssk.data(), 64));
    EXPECT_TRUE(all_zero(spk.data(), 32));
    EXPECT_EQ(pk.data(), pk_slot);
}

TEST(KeyHandles, OrderByBytesForOrderedContainers)
{
    std::uint8_t low[32] = {};
    std::uint8_t high[32] = {};
    high[0] = 1;
    // The inserted copy of high is equal to the first, so the set keeps two keys.
    std::set<public_key_t> keys;
    keys.insert(public_key_t::from_bytes(high));
    keys.insert(public_key_t::from_bytes(low));
    keys.insert(public_key_t::from_bytes(high));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.begin()->data()[0], 0);
}

// Many threads take, copy and release keys at once; each checks that its keys keep their
// bytes, so a slot handed to two owners or wiped under its owner shows up.
TEST(KeyHandles, StressFromEightThreads)
{
    // Counted before the threads start, so keys held elsewhere do not count.
    const std::size_t baseline = secret_key_t::pool().in_use_count();
    std::atomic<int> corrupted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &corrupted] {
            std::vector<secret_key_t> held;
            for (int round = 0; round < 2000; ++round) {
                std::uint8_t bytes[32];
                // The fill lies in 1 to 255, so a zero first byte means a wipe under the owner,
                // and mixed bytes mean a slot shared between owners.
                std::memset(bytes, (t * 31 + round) % 255 + 1, sizeof bytes);
                held.push_back(secret_key_t::from_bytes(bytes));
                // Every third round also keeps a copy, so copies are made and released alongside
                // fresh keys.
                if (round % 3 == 0) held.push_back(held.back());
                // Past 40 keys, each is checked and the oldest 30 released, which keeps slots
                // being freed and reused.
                if (held.size() > 40) {
                    for (std::size_t i = 0; i < held.size(); ++i) {
                        const std::uint8_t first = held[i].data()[0];
                        if (first == 0 || !std::all_of(held[i].data(), held[i].data() + 32, [&](std::uint8_t b) { return b == first; }))
                            ++corrupted;
                    }
                    held.erase(held.begin(), held.begin() + 30);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(corrupted.load(), 0);
    // Every thread's vector is destroyed before join returns, so all its slots must be back.
    EXPECT_EQ(secret_key_t::pool().in_use_count(), baseline);
}

}  // namespace
