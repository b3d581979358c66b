#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/dht/net_address.h"

// Shares the node's reply budget between the hosts that query it, so that one host, or one
// /24 that a single holder can fill with addresses, cannot crowd out everyone else. Each
// source may spend an eighth of the rate per second, with a burst of two seconds of that.
// Sources are counted in a fixed table (two salted slots each; a source is held back only
// when both of its slots are spent), so a flood from ever new addresses grows no state.
class DhtSourceBudget {
public:
    static constexpr size_t kSlots = 4096;
    static constexpr int kShareDivisor = 8;
    static constexpr int kBurstSeconds = 2;
    // A source may always get one full datagram's answer.
    static constexpr int kMinBurst = 1500;

    // The salt keeps a flooder from choosing addresses that land on someone else's slots.
    explicit DhtSourceBudget(uint64_t salt) : salt_(salt) {}

    // False when the source has spent its share; always true without a rate limit.
    bool allows(const NetAddress& source, int rate) const;
    // Counts an answer sent to the source.
    void charge(const NetAddress& source, size_t bytes, int rate);
    // One second passed: every source gets back its share.
    void refill(int rate);

private:
    struct Slots {
        size_t first, second;
    };
    // Only internet hosts are held to a share; nodes on this machine or its own network are not.
    static bool shared(const NetAddress& source);
    Slots slots_of(const NetAddress& source) const;
    static int64_t burst(int rate);

    uint64_t salt_;
    std::array<int32_t, kSlots> spent_{};
};
