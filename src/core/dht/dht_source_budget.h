#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/dht/net_address.h"

// Shares the node's reply budget between the hosts that query it, so that one host, or one
// /24 that a single holder can fill with addresses, cannot crowd out everyone else. Each
// source has a share of an eighth of the rate per second, with a burst of two seconds of
// that. A source past its share is answered only while more than half a second of the
// node's budget is left: that half is kept for the sources within theirs, and what they
// leave unused still goes to whoever asks. Sources are counted in a fixed table (two salted
// slots each; a source counts as past its share only when both slots are), so a flood from
// ever new addresses grows no state.
//
// Addresses on this machine or its own network cost a flooder nothing to add (one host can
// hold all of 127/8 or many addresses of its LAN), so together they hold one source's share;
// inside it each address has a quarter of that, so one local host cannot shut out the others.
class DhtSourceBudget {
public:
    static constexpr size_t kSlots = 4096;
    static constexpr int kShareDivisor = 8;
    static constexpr int kBurstSeconds = 2;
    // The part of the local sources' shared budget that one local address may take.
    static constexpr int kLocalAddressDivisor = 4;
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
    // IPv4 hosts are held to a share.
    static bool shared(const NetAddress& source);
    static uint64_t group_of(const NetAddress& source);
    Slots slots_of(const NetAddress& source) const;
    static int64_t burst(int rate);
    static int64_t ceiling(int rate);
    bool within_own_share(const NetAddress& source, int rate) const;

    uint64_t salt_;
    std::array<int32_t, kSlots> spent_{};
    // What the local sources spent together.
    int32_t local_spent_ = 0;
};
