/*
 * Reads std::chrono::steady_clock as nanoseconds since its epoch; default_steady_clock returns one
 * process-wide instance.
 */
#include "core/transport/steady_clock_source.h"

#include <chrono>

std::int64_t system_steady_clock::now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

steady_clock_source& default_steady_clock()
{
    static system_steady_clock clock;
    return clock;
}
