/*
 * Listeners shared by the agent tests: a notify handler that records each callback as an event in
 * one ordered list, and a clock the tests can pin. Callbacks may arrive on the agent's threads;
 * each one appends under a mutex and wakes waiters through a condition variable. Readers get a
 * copy of the list, so tests filter and index it without holding the lock. wait_for blocks until
 * enough events of a kind exist or a deadline passes. The clock reports real time until it is set
 * to a non-zero value.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/client_notify.h"
#include "support/notify_without_calls.h"

namespace tavlo::test {

// What the agent reported, in order, with waits on deadlines.
class recording_notify : public notify_without_calls {
public:
    // Every argument of a received message, kept so tests can compare each field.
    struct received_message {
        std::string text, receiver, sender;
        std::vector<std::string> ids, keys;
        std::vector<std::uint32_t> sizes;
        std::int64_t timestamp = 0;
        std::uint16_t timeout = 0;
        std::uint64_t message_id = 0;
    };
    struct event {
        // "presence", "register", "options", "subscribe", "result", "message"; for calls
        // "incoming", "ringing", "started", "ended" with the call id as the code.
        std::string kind;
        std::int64_t code = 0;
        std::uint64_t message_id = 0;
        std::string user;
        std::vector<std::pair<std::string, std::string>> presence;
        received_message message;

        // Fills in the parts every event has; callers add the fields their kind carries.
        static event make(std::string kind, std::int64_t code = 0)
        {
            event e;
            e.kind = std::move(kind);
            e.code = code;
            return e;
        }
    };

    void OnPresenceNotify(const std::vector<std::pair<std::string, std::string>>& contacts) override
    {
        auto e = event::make("presence");
        e.presence = contacts;
        add(std::move(e));
    }
    void OnRegisterResponse(std::int64_t code) override { add(event::make("register", code)); }
    void OnOptionsResponse(std::int64_t code) override { add(event::make("options", code)); }
    void OnSubscribeResponse(const std::string& user, std::int64_t code) override
    {
        auto e = event::make("subscribe", code);
        e.user = user;
        add(std::move(e));
    }
    void OnMessageSendResult(std::uint64_t id, std::int64_t code) override
    {
        auto e = event::make("result", code);
        e.message_id = id;
        add(std::move(e));
    }
    void OnMessageReceived(const std::string& text, const std::string& receiver, const std::string& sender,
                           const std::vector<std::string>& ids, const std::vector<std::string>& keys,
                           const std::vector<std::uint32_t>& sizes, std::int64_t timestamp, std::uint16_t timeout,
                           std::uint64_t id) override
    {
        auto e = event::make("message");
        e.message.text = text;
        e.message.receiver = receiver;
        e.message.sender = sender;
        e.message.ids = ids;
        e.message.keys = keys;
        e.message.sizes = sizes;
        e.message.timestamp = timestamp;
        e.message.timeout = timeout;
        e.message.message_id = id;
        // The id is copied to the event's own message_id as well, the field tests read when they
        // filter results by message.
        e.message_id = id;
        add(std::move(e));
    }

    void OnCallIncoming(std::int64_t id, const std::string& caller) override
    {
        auto e = event::make("incoming", id);
        e.user = caller;
        add(std::move(e));
    }
    void OnCallStarted(std::int64_t id) override { add(event::make("started", id)); }
    void OnCallEnded(std::int64_t id) override { add(event::make("ended", id)); }
    void OnCallRinging(std::int64_t id) override { add(event::make("ringing", id)); }
    // Recorded under the kind "no sound", with the call id as the code.
    void OnCallWithoutSoundDevice(std::int64_t id) override { add(event::make("no sound", id)); }

    // How many events of the kind carry this code (a call id for call events).
    std::size_t count(const std::string& kind, std::int64_t code) const
    {
        std::size_t n = 0;
        // Works on a copy taken under the lock, so an event arriving mid-count is either fully in
        // or fully out.
        for (const auto& e : events()) n += e.kind == kind && e.code == code;
        return n;
    }

    std::vector<event> events() const
    {
        std::lock_guard lock(mutex_);
        // Returns a copy, so callers iterate without the lock and without racing later appends.
        return events_;
    }
    std::vector<event> of(const std::string& kind) const
    {
        std::vector<event> out;
        for (auto& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    // Waits until at least n events of the kind arrived.
    bool wait_for(const std::string& kind, std::size_t n = 1,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(mutex_);
        // The predicate runs under the lock once at the start and after each wake-up, so events
        // that arrived before the call also count; false comes back only if the deadline passes
        // first.
        return changed_.wait_for(lock, deadline, [&] {
            std::size_t count = 0;
            for (const auto& e : events_) count += e.kind == kind;
            return count >= n;
        });
    }

private:
    void add(event e)
    {
        {
            // The lock is released before notify_all, so woken waiters can take it at once.
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        changed_.notify_all();
    }

    // Mutable so const readers such as events and wait_for can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<event> events_;
};

// The host's clock: real time unless a test sets it.
class settable_clock : public IClientUtil {
public:
    std::int64_t GetCurrentTimeMs() override
    {
        const std::int64_t fixed = now_.load();
        // A stored 0 means unset, so time 0 itself cannot be pinned; any other value is returned
        // unchanged.
        if (fixed != 0) return fixed;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    void set(std::int64_t ms) { now_ = ms; }
    void advance(std::int64_t ms) { now_ += ms; }

private:
    // Atomic because the agent's threads read it while the test thread sets or advances it.
    std::atomic<std::int64_t> now_{0};
};

}  // namespace tavlo::test
