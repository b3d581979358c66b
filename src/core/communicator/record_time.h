#pragma once

#include <cstdint>
#include <limits>

// Times in the subscription records: steady-clock nanoseconds.
using record_time = std::int64_t;

// "Never": earlier than every real time, so that every age test takes it as long ago.
inline constexpr record_time time_never = std::numeric_limits<record_time>::min();
