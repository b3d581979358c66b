/*
 * Supplies the production agent clock, which reads the steady clock on each now_ms call and
 * converts its time since epoch to whole milliseconds.
 */
#include "core/agent/agent_clock.h"

#include <chrono>

namespace vmccore {

namespace {

class steady_clock_time final : public agent_clock {
public:
    std::int64_t now_ms() override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace

std::shared_ptr<agent_clock> steady_agent_clock() { return std::make_shared<steady_clock_time>(); }

}  // namespace vmccore
