/*
 * Keeps two maps in step: timers_, keyed by due time then id, sets the firing order, and due_of_
 * maps each pending id to its due time so that cancel can rebuild that key.
 */
#include "core/agent/timer_queue.h"

namespace vmccore {

timer_queue::id timer_queue::schedule(std::int64_t due_ms, std::function<void()> fire)
{
    const id timer = next_id_++;
    timers_.emplace(std::pair{due_ms, timer}, std::move(fire));
    due_of_.emplace(timer, due_ms);
    return timer;
}

void timer_queue::cancel(id timer)
{
    const auto it = due_of_.find(timer);
    if (it == due_of_.end()) return;
    timers_.erase({it->second, timer});
    due_of_.erase(it);
}

void timer_queue::run_due(std::int64_t now_ms)
{
    while (!timers_.empty() && timers_.begin()->first.first <= now_ms) {
        // The timer is removed from both maps before it fires, so its callback may schedule or
        // cancel freely.
        auto node = timers_.extract(timers_.begin());
        due_of_.erase(node.key().second);
        node.mapped()();
    }
}

std::optional<std::int64_t> timer_queue::next_due() const
{
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
}

}  // namespace vmccore
