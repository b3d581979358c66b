#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

// The core's log: one line per call on standard error, "[%12lld] %s\n" with the
// milliseconds since the program started. Messages longer than 4998 characters are cut.
// Lines are gathered in memory and written out together, so that logging costs no system
// call on a hot path: within log_flush_interval, when the buffer fills, at exit, on
// log_flush, and by the crash handler through log_flush_from_signal.

// Set during static initialisation, before main runs; only read afterwards.
extern const std::chrono::steady_clock::time_point log_start_time;

inline constexpr std::chrono::milliseconds log_flush_interval{100};

void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Per-packet detail and whole protocol messages: written only while debug lines are on.
void log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Debug lines are off unless turned on (or TAVLO_DEBUG_LOG=1 in the environment at start).
void set_log_debug(bool enabled);
bool log_debug_enabled();

// Writes every line logged so far to standard error before returning.
void log_flush();
// For a signal handler about to end the process: writes the gathered lines with no lock
// and no allocation. Lines being added at that moment by another thread may be missed.
void log_flush_from_signal() noexcept;

enum class log_level { info, error, debug };

// Sees every formatted message (without the time prefix) as it is logged. Lets the
// application keep its own log and tests check what the core said. The hook may run on
// any thread that logs; it must not log itself.
using log_hook = std::function<void(log_level level, std::string_view message)>;

// Installs the hook (an empty function removes it); safe while other threads log.
void set_log_hook(log_hook hook);

// Keeps one source (a peer's address, say) from writing the same warning without end: per
// interval a source may log `burst` lines; the rest are counted, and the count is logged in
// one line by the first call after the interval. Sources beyond max_sources share one
// budget. Used on one thread.
class log_rate_limiter {
public:
    using clock = std::chrono::steady_clock;

    explicit log_rate_limiter(clock::duration interval = std::chrono::seconds(10), int burst = 3,
                              std::size_t max_sources = 64);

    // True when the caller may write its line now. A count of what was held back in the
    // interval that ended is logged first.
    bool allow(const std::string& source, clock::time_point now = clock::now());

private:
    struct window {
        clock::time_point start;
        int written = 0;
        long long held = 0;
    };

    clock::duration interval_;
    int burst_;
    std::size_t max_sources_;
    std::unordered_map<std::string, window> windows_;
};
