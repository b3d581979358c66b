#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Fixed-size slots for key material, handed out from blocks of 32 slots. Blocks come from
// libsodium's guarded allocation (locked in memory, kept out of core dumps), never move
// and are only freed when the pool is destroyed, so a slot's address stays valid.
// Released slots are wiped before another caller can get them.
class key_pool {
public:
    static constexpr int slots_per_chunk = 32;

    explicit key_pool(std::uint32_t slot_size);
    ~key_pool();
    key_pool(const key_pool&) = delete;
    key_pool& operator=(const key_pool&) = delete;

    // First fit: the lowest free slot of the first chunk with room; a new chunk when all
    // are full. Throws std::bad_alloc when memory runs out, leaving no slot marked.
    std::uint8_t* allocate();
    // Wipes the slot and marks it free; an address outside the pool changes nothing.
    void release(std::uint8_t* slot);

    // Calls fn(context, slot) for each slot in use, chunk by chunk, slot 0 to 31.
    void for_each_used(void (*fn)(void* context, std::uint8_t* slot), void* context);
    std::size_t in_use_count();
    // Zeroes every slot, in use or not. Takes no lock: only for a moment when no other
    // thread uses keys (shutting down, a crash).
    void zero_all();

    std::uint32_t slot_size() const { return slot_size_; }

private:
    struct chunk {
        std::uint8_t* block;
        std::uint32_t mask;  // most significant bit is slot 0; set means in use
    };

    std::mutex mutex_;
    std::vector<chunk> chunks_;
    const std::uint32_t slot_size_;
};

// Zeroes the four pools of the key handles (creating those not yet made).
void zero_all_key_pools();
