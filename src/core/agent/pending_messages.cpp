/*
 * Tracks sent messages until their final response or a time-out and reports each one through the
 * notify interface. add, handed_over and settle may run on any thread and share one mutex with the
 * time-out thread that start() launches. That thread wakes each period, removes every non-waiting
 * entry past the threshold and reports 480 for it outside the lock. A late 2xx for such an id is
 * reported once, after its 480. The destructor calls stop(), which drops what is still pending.
 */
#include "core/agent/pending_messages.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "core/agent/client_notify.h"

namespace vmccore {

pending_messages::pending_messages(IClientNotify* notify, IClientUtil* clock, timeout_settings settings)
    : notify_(notify), clock_(clock), settings_(settings)
{
}

pending_messages::~pending_messages() { stop(); }

void pending_messages::start()
{
    std::lock_guard lock(mutex_);
    // A second start while the thread runs does nothing.
    if (running_ || thread_.joinable()) return;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void pending_messages::stop()
{
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    // A notify callback that calls stop() runs on the time-out thread; joining itself would throw,
    // so that join is skipped.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard lock(mutex_);
    pending_.clear();
}

void pending_messages::add(const TEXT_MSG_INFO& info)
{
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = pending_.empty();
        pending_[info.messageId] = info;
        // A new message under an id that timed out earlier starts afresh.
        timed_out_.erase(std::remove(timed_out_.begin(), timed_out_.end(), info.messageId), timed_out_.end());
    }
    // The time-out thread sleeps while nothing is pending.
    if (first) wake_.notify_all();
}

void pending_messages::handed_over(std::uint64_t messageId, std::int64_t now_ms)
{
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(messageId);
    if (it == pending_.end()) return;
    it->second.waiting = false;
    it->second.handed_over = now_ms;
}

bool pending_messages::settle(std::uint64_t messageId, int status)
{
    std::unique_lock lock(mutex_);
    // Erasing the entry makes this the only report for the id; notify runs unlocked so a callback
    // may call back in.
    if (pending_.erase(messageId) == 1) {
        lock.unlock();
        if (notify_) notify_->OnMessageSendResult(messageId, status);
        return true;
    }
    // After a 480 only a success is worth reporting again.
    if (status < 200 || status > 299) return false;
    const auto it = std::find(timed_out_.begin(), timed_out_.end(), messageId);
    if (it == timed_out_.end()) return false;
    timed_out_.erase(it);
    // run() has collected this id's 480 but not yet reported it, so the correction is queued to
    // follow it.
    if (std::find(in_flight_.begin(), in_flight_.end(), messageId) != in_flight_.end()) {
        deferred_.emplace_back(messageId, status);
        return true;
    }
    lock.unlock();
    if (notify_) notify_->OnMessageSendResult(messageId, status);
    return true;
}

std::size_t pending_messages::pending_count() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void pending_messages::run()
{
    pthread_setname_np(pthread_self(), "sip-timeout");
    std::unique_lock lock(mutex_);
    while (running_) {
        // With nothing pending the thread sleeps without a deadline until add() wakes it.
        wake_.wait(lock, [this] { return !running_ || !pending_.empty(); });
        if (!running_) break;
        wake_.wait_for(lock, settings_.period, [this] { return !running_; });
        if (!running_) break;
        const std::int64_t now = clock_->GetCurrentTimeMs();
        std::vector<std::uint64_t> expired;
        for (auto it = pending_.begin(); it != pending_.end();) {
            const TEXT_MSG_INFO& info = it->second;
            // Example: created 1000, handed_over 0, threshold 15000: the entry expires once now
            // exceeds 16000. A waiting entry never expires.
            if (!info.waiting && now - std::max(info.created, info.handed_over) > settings_.threshold_ms) {
                expired.push_back(it->first);
                timed_out_.push_back(it->first);
                // The 1025th id pushes out the oldest, whose late 2xx is then ignored.
                if (timed_out_.size() > timed_out_capacity) timed_out_.pop_front();
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        if (expired.empty()) continue;
        in_flight_ = expired;
        lock.unlock();
        for (const auto id : expired)
            if (notify_) notify_->OnMessageSendResult(id, 480);
        lock.lock();
        in_flight_.clear();
        // A moved-from vector is only valid, not surely empty; clear() makes it empty.
        const auto corrections = std::move(deferred_);
        deferred_.clear();
        if (corrections.empty()) continue;
        lock.unlock();
        for (const auto& [id, status] : corrections)
            if (notify_) notify_->OnMessageSendResult(id, status);
        lock.lock();
    }
}

}  // namespace vmccore
