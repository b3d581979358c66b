#pragma once

#include <chrono>
#include <functional>
#include <string_view>

// The core's log: one line per call on standard error, "[%12lld] %s\n" with the
// milliseconds since the program started. Messages longer than 4998 characters are cut.

// Set during static initialisation, before main runs; only read afterwards.
extern const std::chrono::steady_clock::time_point log_start_time;

void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum class log_level { info, error };

// Sees every formatted message (without the time prefix) after it went to standard error.
// Lets the application keep its own log and tests check what the core said. The hook may
// run on any thread that logs; it must not log itself.
using log_hook = std::function<void(log_level level, std::string_view message)>;

// Installs the hook (an empty function removes it); safe while other threads log.
void set_log_hook(log_hook hook);
