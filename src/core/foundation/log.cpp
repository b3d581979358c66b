/*
 * Formats each log call into a line with a millisecond prefix, appends it to one process-wide
 * buffer and passes the bare message to the installed hook. The buffer is made on first use,
 * together with a detached thread that waits for the first line, sleeps log_flush_interval and
 * then writes out everything gathered. An append that would overflow the buffer, log_flush and an
 * exit handler also write it out, each under the buffer's mutex. The signal path reaches the
 * buffer through a separate atomic pointer and takes no lock. log_rate_limiter sits in front of
 * the log and decides, per source, whether a caller writes its line at all.
 */
#include "core/foundation/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

// Initialised during static initialisation, so elapsed times count from program start rather than
// from the first log call.
const std::chrono::steady_clock::time_point log_start_time = std::chrono::steady_clock::now();

namespace {

// vsnprintf is given this many bytes, so at most 4998 characters of message fit; the last byte,
// where the terminator went, later takes the newline.
constexpr std::size_t message_capacity = 4999;
// "[" + 12 digits + "] " + message + "\n"
constexpr std::size_t line_capacity = 1 + 12 + 2 + message_capacity + 1;
// A line is at most line_capacity (5015) bytes, far below this, so after a write-out any line
// fits.
constexpr std::size_t buffer_capacity = 64 * 1024;

std::mutex hook_mutex;
std::shared_ptr<const log_hook> current_hook;  // guarded by hook_mutex
// Lets write_line skip the hook mutex altogether while no hook is set.
std::atomic<bool> hook_installed{false};
bool debug_from_environment()
{
    const char* value = std::getenv("TAVLO_DEBUG_LOG");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Read from the environment once, during static initialisation; afterwards only set_log_debug
// changes it.
std::atomic<bool> debug_on{debug_from_environment()};

// Loops because write may take only part of the bytes; an interrupted call is retried, and any
// other error drops the rest.
void write_all(const char* data, std::size_t size) noexcept
{
    while (size > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Never destroyed: threads may still log while static objects are torn down at exit.
struct line_buffer {
    std::mutex mutex;
    std::condition_variable wake;
    char data[buffer_capacity];
    // Bytes of whole lines in data; read without the lock only by the signal path.
    std::atomic<std::size_t> used{0};

    // Caller holds mutex. The release store of zero pairs with the acquire load in
    // log_flush_from_signal, which then sees an empty buffer.
    void write_out_locked() noexcept
    {
        const std::size_t size = used.load(std::memory_order_relaxed);
        if (size == 0) return;
        write_all(data, size);
        used.store(0, std::memory_order_release);
    }

    void append(const char* line, std::size_t size)
    {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Writing out first empties the buffer, so a line is never split across two
            // write-outs.
            if (used.load(std::memory_order_relaxed) + size > sizeof data) write_out_locked();
            const std::size_t at = used.load(std::memory_order_relaxed);
            first = at == 0;
            std::memcpy(data + at, line, size);
            used.store(at + size, std::memory_order_release);
        }
        // Only the first line after a write-out wakes the writer thread: one wake-up per
        // interval at most, none while the log is quiet.
        if (first) wake.notify_one();
    }

    void flush()
    {
        std::lock_guard<std::mutex> lock(mutex);
        write_out_locked();
    }

    [[noreturn]] void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // The predicate covers spurious wake-ups and a notify sent before this thread began
            // waiting.
            wake.wait(lock, [this] { return used.load(std::memory_order_relaxed) != 0; });
            // Lines that come within the interval go out with this one.
            lock.unlock();
            // Appends during the sleep find used non-zero and so send no notify.
            std::this_thread::sleep_for(log_flush_interval);
            lock.lock();
            write_out_locked();
        }
    }
};

// Read only after call_once in buffer(); signal_buffer is the copy the signal path may read
// without going through call_once.
line_buffer* started_buffer = nullptr;
std::atomic<line_buffer*> signal_buffer{nullptr};

line_buffer& buffer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Allocated and never deleted, so the exit flush and the writer thread never touch a
        // destroyed object.
        started_buffer = new line_buffer;
        signal_buffer.store(started_buffer, std::memory_order_release);
        std::atexit([] { started_buffer->flush(); });
        std::thread([] { started_buffer->run(); }).detach();
    });
    return *started_buffer;
}

void write_line(log_level level, const char* format, va_list args)
{
    char line[line_capacity];
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - log_start_time);
    // Example: 1234 ms gives "[        1234] ", 15 characters. If snprintf fails, the message
    // starts at the beginning of the line.
    const int prefix = std::snprintf(line, line_capacity, "[%12lld] ", static_cast<long long>(elapsed.count()));
    const std::size_t message_at = prefix > 0 ? static_cast<std::size_t>(prefix) : 0;
    char* message = line + message_at;

    int length = std::vsnprintf(message, message_capacity, format, args);
    // A formatting error still logs a line: the prefix and a newline only.
    if (length < 0) {
        message[0] = '\0';
        length = 0;
    } else if (static_cast<std::size_t>(length) >= message_capacity) {
        length = message_capacity - 1;
    }
    message[length] = '\n';
    buffer().append(line, message_at + static_cast<std::size_t>(length) + 1);

    // The hook is copied under the mutex and called outside it, so set_log_hook may replace it
    // meanwhile while this copy stays alive until the call returns.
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

void log_debug(const char* format, ...)
{
    // Checked before va_start, so a disabled debug line costs no formatting.
    if (!debug_on.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    write_line(log_level::debug, format, args);
    va_end(args);
}

void set_log_debug(bool enabled)
{
    debug_on.store(enabled, std::memory_order_relaxed);
}

bool log_debug_enabled()
{
    return debug_on.load(std::memory_order_relaxed);
}

void log_flush()
{
    buffer().flush();
}

void log_flush_from_signal() noexcept
{
    // Uses signal_buffer, so there is no call_once, lock or allocation; null means nothing has
    // been logged yet.
    line_buffer* lines = signal_buffer.load(std::memory_order_acquire);
    if (lines == nullptr) return;
    write_all(lines->data, lines->used.load(std::memory_order_acquire));
}

void set_log_hook(log_hook hook)
{
    std::shared_ptr<const log_hook> next;
    // Held through a shared_ptr so that write_line's copy outlives a replacement; an empty
    // function leaves next null.
    if (hook) next = std::make_shared<const log_hook>(std::move(hook));
    std::lock_guard<std::mutex> lock(hook_mutex);
    current_hook = std::move(next);
    hook_installed.store(current_hook != nullptr, std::memory_order_release);
}

log_rate_limiter::log_rate_limiter(clock::duration interval, int burst, std::size_t max_sources)
    : interval_(interval), burst_(burst), max_sources_(max_sources)
{
}

bool log_rate_limiter::allow(const std::string& source, clock::time_point now)
{
    static const std::string other_sources = "other sources";
    // Ended windows make room; what they held back is reported now rather than never.
    for (auto it = windows_.begin(); it != windows_.end();) {
        const window& w = it->second;
        if (now - w.start < interval_) {
            ++it;
            continue;
        }
        if (w.held > 0)
            log_error("lines held back from %s in the last %lld s: %lld", it->first.c_str(),
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - w.start).count()),
                      w.held);
        it = windows_.erase(it);
    }
    auto found = windows_.find(source);
    if (found == windows_.end()) {
        // When the map is full, unknown sources share the "other sources" window. try_emplace
        // returns that window if it already exists, so the map holds at most max_sources + 1
        // entries.
        const std::string& key = windows_.size() < max_sources_ ? source : other_sources;
        found = windows_.try_emplace(key, window{now, 0, 0}).first;
    }
    window& w = found->second;
    // Example with burst 3: the first three calls in a window return true; the fourth and later
    // ones count as held and return false.
    if (w.written < burst_) {
        ++w.written;
        return true;
    }
    ++w.held;
    return false;
}
