#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/dht/net_address.h"

// Shares the node's reply budget between the hosts that query it, so that one host, or one
// /24 that a single holder can fill with addresses, cannot crowd out everyone else; hosts on
// a local network count one address each. Each source has a share of an eighth of the rate
// per second, with a burst of two seconds of that. A source past its share is answered only
// while more than half a second of the node's budget is left: that half is kept for the
// sources within theirs, and what they leave unused still goes to whoever asks. Sources are counted in a fixed table (two salted
// slots each; a source counts as past its share only when both slots are), so a flood from
// ever new addresses grows no state.
class DhtSourceBudget {
public:
    static constexpr size_t kSlots = 4096;
    static constexpr int kShareDivisor = 8;
    static constexpr int kBurstSeconds = 2;
    // A source may always get one full datagram's answer.
    static constexpr int kMinBurst = 1500;

    // The salt keeps a flooder from choosing addresses that land on someone else's slots.
    explicit DhtSourceBudget(uint64_t salt) : salt_(salt) {}

    // Whether a query from the source may be answered with `quota` bytes of the node's budget
    // left; always true without a rate limit. The node's own check (quota below 0) comes first.
    bool allows(const NetAddress& source, int rate, int64_t quota) const;
    // Counts an answer sent to the source.
    void charge(const NetAddress& source, size_t bytes, int rate);
    // One second passed: every source gets back its share.
    void refill(int rate);

private:
    struct Slots {
        size_t first, second;
    };
    // IPv4 hosts are held to a share, those on this machine or its own network each by itself.
    static bool shared(const NetAddress& source);
    static uint64_t group_of(const NetAddress& source);
    Slots slots_of(const NetAddress& source) const;
    static int64_t burst(int rate);

    uint64_t salt_;
    std::array<int32_t, kSlots> spent_{};
};
