/*
 * Measures elapsed time from one steady_clock origin shared by both functions, so their readings
 * stay comparable and never go backward.
 */
#include "core/dht/monotonic_clock.h"

#include <chrono>

namespace {

std::chrono::steady_clock::time_point origin()
{
    // Set once, on the first call from either function.
    static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
}

}  // namespace

uint64_t monotonic_milliseconds()
{
    const auto start = origin();
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

uint64_t monotonic_microseconds()
{
    const auto start = origin();
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}
