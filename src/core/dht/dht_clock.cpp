/*
 * Supplies the production clock and the seed source: milliseconds and monotonic seconds both come
 * from the shared monotonic millisecond counter, wall seconds from std::time, and seeds from
 * libsodium.
 */
#include "core/dht/dht_clock.h"

#include <sodium.h>

#include <chrono>
#include <ctime>

#include "core/dht/monotonic_clock.h"

uint64_t SystemDhtClock::milliseconds()
{
    return monotonic_milliseconds();
}

int64_t SystemDhtClock::monotonic_seconds()
{
    // Offset so that a freshly booted machine never reports 0.
    return 1000000 + int64_t(monotonic_milliseconds() / 1000);
}

int64_t SystemDhtClock::wall_seconds()
{
    return int64_t(std::time(nullptr));
}

SystemDhtClock& SystemDhtClock::instance()
{
    static SystemDhtClock clock;
    return clock;
}

uint64_t random_dht_seed()
{
    uint64_t seed = 0;
    // When libsodium cannot start, the seed falls back to the steady clock's tick count, so a seed
    // is still returned.
    if (sodium_init() < 0) return uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    randombytes_buf(&seed, sizeof seed);
    return seed;
}
