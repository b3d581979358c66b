#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vmccore {

// The time the agent's own timers run on: when an unanswered message goes out again and when
// its resending ends. Production uses the steady clock; tests move a manual one by hand.
class agent_clock {
public:
    virtual ~agent_clock() = default;
    // Milliseconds on a steady scale of the clock's own origin.
    virtual std::int64_t now_ms() = 0;
    // A clock whose time jumps calls `moved` after every jump and returns once it has run;
    // an empty function ends that. The steady clock never jumps.
    virtual void on_jump(std::function<void()> moved) { (void)moved; }
};

std::shared_ptr<agent_clock> steady_agent_clock();

}  // namespace vmccore
