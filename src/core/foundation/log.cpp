#include "core/foundation/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

const std::chrono::steady_clock::time_point log_start_time = std::chrono::steady_clock::now();

namespace {

constexpr std::size_t message_capacity = 4999;

std::mutex hook_mutex;
std::shared_ptr<const log_hook> current_hook;  // guarded by hook_mutex
std::atomic<bool> hook_installed{false};

void write_line(log_level level, const char* format, va_list args)
{
    char message[message_capacity];
    int length = std::vsnprintf(message, sizeof message, format, args);
    if (length < 0) {
        message[0] = '\0';
        length = 0;
    } else if (static_cast<std::size_t>(length) >= sizeof message) {
        length = sizeof message - 1;
    }

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - log_start_time);
    std::fprintf(stderr, "[%12lld] %s\n", static_cast<long long>(elapsed.count()), message);

    if (!hook_installed.load(std::memory_order_acquire)) return;
    std::shared_ptr<const log_hook> hook;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        hook = current_hook;
    }
    if (hook) (*hook)(level, std::string_view(message, static_cast<std::size_t>(length)));
}

}  // namespace

void log_info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_line(log_level::info, format, args);
    va_end(args);
}

void log_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_line(log_level::error, format, args);
    va_end(args);
}

void set_log_hook(log_hook hook)
{
    std::shared_ptr<const log_hook> next;
    if (hook) next = std::make_shared<const log_hook>(std::move(hook));
    std::lock_guard<std::mutex> lock(hook_mutex);
    current_hook = std::move(next);
    hook_installed.store(current_hook != nullptr, std::memory_order_release);
}
