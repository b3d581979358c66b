#pragma once

#include <cstdint>

// Time since the first call of either clock in this process; the first call returns 0.
uint64_t monotonic_milliseconds();
uint64_t monotonic_microseconds();
