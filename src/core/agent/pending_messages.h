#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class IClientNotify;
class IClientUtil;

namespace vmccore {

// One outgoing MESSAGE or WHISPER awaiting its final response.
struct TEXT_MSG_INFO {
    std::int64_t created = 0;  // milliseconds since 1970
    std::string contact;
    std::string user;
    std::string text;
    std::uint64_t messageId = 0;
    std::uint64_t customCode = 0;
    // Held back in the agent while the core has enough messages to answer: it cannot time
    // out before the core has it, and its time-out counts from the hand-over.
    bool waiting = false;
    std::int64_t handed_over = 0;  // milliseconds since 1970, 0 while it counts from created
};

struct timeout_settings {
    std::chrono::milliseconds period{2000};
    // A message older than this (by the host's clock) is reported as 480.
    std::int64_t threshold_ms = 15000;
};

// The messages sent and not yet answered, and the thread that gives up on them. Every sent
// message is reported once: with its first final response, or with 480 when none came in
// time. A 2xx that arrives after the 480 is reported once more, so that a message the peer
// did get is not left marked failed.
class pending_messages {
public:
    pending_messages(IClientNotify* notify, IClientUtil* clock, timeout_settings settings);
    ~pending_messages();
    pending_messages(const pending_messages&) = delete;
    pending_messages& operator=(const pending_messages&) = delete;

    void start();
    // Joins the time-out thread; what is still pending is dropped without a report.
    void stop();

    // Records (or replaces) the entry of this id.
    void add(const TEXT_MSG_INFO& info);
    // A waiting message went to the core now; its time-out starts.
    void handed_over(std::uint64_t messageId, std::int64_t now_ms);
    // A final response for this id: reported when the id was pending, or when it timed out
    // and the status is 2xx (once). Returns whether it was reported.
    bool settle(std::uint64_t messageId, int status);

    std::size_t pending_count() const;

private:
    void run();

    // Ids reported as 480 whose late 2xx would still be reported; the oldest are forgotten.
    static constexpr std::size_t timed_out_capacity = 1024;

    IClientNotify* const notify_;
    IClientUtil* const clock_;
    const timeout_settings settings_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::map<std::uint64_t, TEXT_MSG_INFO> pending_;
    std::deque<std::uint64_t> timed_out_;
    // 480s collected and not yet reported, and the late 2xx that must wait for them: a
    // correction never goes out before its 480.
    std::vector<std::uint64_t> in_flight_;
    std::vector<std::pair<std::uint64_t, int>> deferred_;
    std::thread thread_;
};

}  // namespace vmccore
