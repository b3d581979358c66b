/*
 * Hands out fixed-size slots for key bytes from libsodium guarded blocks of 32 slots. Each block
 * is tracked by a 32-bit occupancy mask under the pool's mutex. Each key handle type owns one
 * pool, created on first use and never destroyed. Handles allocate a slot on construction and
 * release it, wiped, when they let it go. The zero_all functions wipe whole pools without locking.
 */
#include "core/foundation/key_pool.h"

#include <new>
#include <stdexcept>

#include <sodium.h>

#include "core/foundation/key_handle.h"

namespace {

constexpr std::uint32_t full_mask = 0xffffffffu;

}  // namespace

key_pool::key_pool(std::uint32_t slot_size) : slot_size_(slot_size)
{
    // The guarded allocator needs the library's page-size setup.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

key_pool::~key_pool()
{
    for (chunk& c : chunks_) {
        sodium_memzero(c.block, std::size_t(slots_per_chunk) * slot_size_);
        sodium_free(c.block);
    }
}

std::uint8_t* key_pool::allocate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (chunk& c : chunks_) {
        // Full chunks are skipped without scanning their bits.
        if (c.mask == full_mask) continue;
        for (int i = 0; i < slots_per_chunk; ++i) {
            // Slot i maps to bit 31 - i. With mask 0xe0000000, slots 0 to 2 are taken, so slot 3
            // at block + 3 * slot_size is returned and the mask becomes 0xf0000000.
            const std::uint32_t bit = 0x80000000u >> i;
            if (c.mask & bit) continue;
            c.mask |= bit;
            return c.block + std::size_t(i) * slot_size_;
        }
    }

    const std::size_t block_size = std::size_t(slots_per_chunk) * slot_size_;
    auto* block = static_cast<std::uint8_t*>(sodium_malloc(block_size));
    if (!block) throw std::bad_alloc();
    // The allocator fills new memory with a pattern; free slots hold zeros.
    sodium_memzero(block, block_size);
    try {
        // The new chunk starts with slot 0 marked, and that is the slot returned. If recording the
        // chunk fails, the block is freed and the error passes on.
        chunks_.push_back(chunk{block, 0x80000000u});
    } catch (...) {
        sodium_free(block);
        throw;
    }
    return block;
}

void key_pool::release(std::uint8_t* slot)
{
    if (!slot) return;
    const std::size_t block_size = std::size_t(slots_per_chunk) * slot_size_;
    std::lock_guard<std::mutex> lock(mutex_);
    for (chunk& c : chunks_) {
        // Compare as integers: pointers into different blocks are not ordered.
        const auto begin = reinterpret_cast<std::uintptr_t>(c.block);
        const auto address = reinterpret_cast<std::uintptr_t>(slot);
        // With slot size 32, the address block + 96 gives index 3 and clears bit 0x10000000.
        if (address < begin || address - begin >= block_size) continue;
        const std::size_t index = (address - begin) / slot_size_;
        // Wipe before the slot can be handed out again.
        sodium_memzero(c.block + index * slot_size_, slot_size_);
        c.mask &= ~(0x80000000u >> index);
        return;
    }
}

void key_pool::for_each_used(void (*fn)(void* context, std::uint8_t* slot), void* context)
{
    // fn runs with the mutex held, so it must not call allocate, release or another locking method
    // of the same pool, because std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    for (chunk& c : chunks_) {
        for (int i = 0; i < slots_per_chunk; ++i) {
            if (c.mask & (0x80000000u >> i)) fn(context, c.block + std::size_t(i) * slot_size_);
        }
    }
}

std::size_t key_pool::in_use_count()
{
    std::size_t count = 0;
    // A captureless lambda converts to the plain function pointer that for_each_used takes, and
    // the count travels through context.
    for_each_used([](void* context, std::uint8_t*) { ++*static_cast<std::size_t*>(context); }, &count);
    return count;
}

void key_pool::zero_all()
{
    for (chunk& c : chunks_) sodium_memzero(c.block, std::size_t(slots_per_chunk) * slot_size_);
}

bool key_handle_bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n)
{
    return sodium_memcmp(a, b, n) == 0;
}

// The pools outlive every static object: a key held by one (a key store, a cached user)
// releases its slot, wiped, whenever that object goes away at exit.
key_pool& public_key_t::pool()
{
    static key_pool* instance = new key_pool(32);
    return *instance;
}

key_pool& secret_key_t::pool()
{
    static key_pool* instance = new key_pool(32);
    return *instance;
}

key_pool& sign_secret_key_t::pool()
{
    static key_pool* instance = new key_pool(64);
    return *instance;
}

key_pool& sign_public_key_t::pool()
{
    static key_pool* instance = new key_pool(32);
    return *instance;
}

void public_key_t::zero_pool() { pool().zero_all(); }
void secret_key_t::zero_pool() { pool().zero_all(); }
void sign_secret_key_t::zero_pool() { pool().zero_all(); }
void sign_public_key_t::zero_pool() { pool().zero_all(); }

void zero_all_key_pools()
{
    public_key_t::zero_pool();
    secret_key_t::zero_pool();
    sign_secret_key_t::zero_pool();
    sign_public_key_t::zero_pool();
}
