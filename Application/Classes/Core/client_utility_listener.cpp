/*
 * Gives the agent wall-clock time: the system clock's seconds since 1970, scaled to milliseconds
 * and rounded.
 */
#include "Core/client_utility_listener.h"

#include <chrono>
#include <cmath>

std::int64_t ClientUtilityListener::GetCurrentTimeMs()
{
    const double seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(std::llround(seconds * 1000));
}
