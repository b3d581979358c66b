#pragma once
// What the benchmarks that drive the SIP agent against a core share.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/agent/client_notify.h"

namespace tavlo::bench {

// The agent's clock: the wall clock in milliseconds.
class wall_clock : public IClientUtil {
public:
    std::int64_t GetCurrentTimeMs() override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// The value below which the fraction p of the values lie; 0 for none.
inline double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace tavlo::bench
