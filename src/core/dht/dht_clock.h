#pragma once

#include <cstdint>
#include <random>

// The node's sense of time. Tests drive a node on virtual time through this; production
// uses SystemDhtClock. Monotonic seconds are always above 0, so 0 can mean "never".
class DhtClock {
public:
    virtual ~DhtClock() = default;
    // Request clock: send times, time-outs, round-trip times.
    virtual uint64_t milliseconds() = 0;
    // Ages of nodes, peers and stored items.
    virtual int64_t monotonic_seconds() = 0;
    // Seconds since 1970, for what is written to disk.
    virtual int64_t wall_seconds() = 0;
};

class SystemDhtClock : public DhtClock {
public:
    uint64_t milliseconds() override;
    int64_t monotonic_seconds() override;
    int64_t wall_seconds() override;

    // Shared by nodes that were given no clock of their own; it holds no state.
    static SystemDhtClock& instance();
};

// A clock that moves only when told to.
class ManualDhtClock : public DhtClock {
public:
    explicit ManualDhtClock(int64_t wall_seconds = 1800000000) : wall_(wall_seconds) {}

    uint64_t milliseconds() override { return ms_; }
    int64_t monotonic_seconds() override { return kMonotonicBase + int64_t(ms_ / 1000); }
    int64_t wall_seconds() override { return wall_ + int64_t(ms_ / 1000); }

    void advance_ms(uint64_t ms) { ms_ += ms; }
    void advance_seconds(int64_t s) { ms_ += uint64_t(s) * 1000; }

private:
    static constexpr int64_t kMonotonicBase = 1000000;
    uint64_t ms_ = 0;
    int64_t wall_;
};

// The node's seedable source of ids, refresh targets and shuffles. Nothing secret comes
// from here: transaction ids and token secrets use the system's secure random bytes.
class DhtRandom {
public:
    explicit DhtRandom(uint64_t seed) : engine_(seed) {}
    uint32_t next() { return static_cast<uint32_t>(engine_()); }
    // Uniform in [0, bound); bound must be above 0.
    uint32_t below(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(engine_); }

private:
    std::mt19937_64 engine_;
};

// A seed from the system's secure random source.
uint64_t random_dht_seed();
