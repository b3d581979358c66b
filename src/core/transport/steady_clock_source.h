#pragma once

#include <cstdint>

// Steady-clock time in nanoseconds, injectable so that timers such as the cookie rotation
// can be tested on virtual time.
class steady_clock_source {
public:
    virtual ~steady_clock_source() = default;
    virtual std::int64_t now_ns() = 0;
};

class system_steady_clock final : public steady_clock_source {
public:
    std::int64_t now_ns() override;
};

steady_clock_source& default_steady_clock();
