#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace vmccore {

// The agent's own timers, by due time on its clock. The owner wakes itself for next_due()
// and calls run_due(); with nothing scheduled it needs no wake-up at all. One thread only.
class timer_queue {
public:
    using id = std::uint64_t;

    id schedule(std::int64_t due_ms, std::function<void()> fire);
    // A timer that already ran or was cancelled is ignored.
    void cancel(id timer);
    // Runs every timer due by now in due order (those of one time in the order scheduled),
    // including those that the ones run schedule for no later than now.
    void run_due(std::int64_t now_ms);
    std::optional<std::int64_t> next_due() const;
    bool empty() const { return timers_.empty(); }
    void clear() { timers_.clear(); }

private:
    // Ordered by due time, then by id: earlier scheduled first among equals.
    std::map<std::pair<std::int64_t, id>, std::function<void()>> timers_;
    std::map<id, std::int64_t> due_of_;
    id next_id_ = 1;
};

}  // namespace vmccore
