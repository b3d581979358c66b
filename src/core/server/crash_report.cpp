/*
 * Prepares an HTTP crash report while the process is healthy and sends it from a fatal-signal
 * handler. install_crash_handler takes install_mutex and calls refresh_report. That function
 * formats the request head and the event prefix into the free one of two slots, resolves the
 * endpoint and publishes the slot through the atomic current_report. The handler reads the
 * published slot and formats by hand into static scratch buffers. It makes one nonblocking TCP
 * exchange bounded by crash_report_budget_ms and then calls _exit(1). crash_report_thread_init
 * gives the calling thread an alternate signal stack with a guard page, which a thread_local
 * destructor releases.
 */
#include "core/server/crash_report.h"

#include "core/foundation/core_config.h"
#include "core/foundation/log.h"
#include "core/foundation/system_info.h"
#include "core/server/statistics.h"
#include "core/settings/settings_directory.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <netdb.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

#if defined(TAVLO_SANITIZE) || defined(__SANITIZE_ADDRESS__)
// True when AddressSanitizer is detected by the project macro, by GCC's __SANITIZE_ADDRESS__ or by
// Clang's __has_feature. install_crash_handler then returns false without installing or preparing
// anything.
constexpr bool sanitizer_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitizer_build = true;
#else
constexpr bool sanitizer_build = false;
#endif
#else
constexpr bool sanitizer_build = false;
#endif

// Each of these signals gets crash_ping_handler at install time. A stack overflow arrives as
// SIGSEGV, which is why the handler is installed with SA_ONSTACK and each thread needs its own
// alternate stack.
constexpr int fatal_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV, SIGSYS};

// What the handler sends, made ready before any crash. Two slots, so that a refresh never
// rewrites the one a handler may be reading.
struct prepared_report {
    // Filled by resolve from the first getaddrinfo result, or copied from the current slot when
    // the endpoint URL is unchanged and already resolved.
    sockaddr_storage address{};
    socklen_t address_length = 0;  // 0 while the endpoint is unknown
    std::string endpoint;          // the URL it was resolved from
    char head[768] = {};           // the request head up to the Content-Length value
    std::size_t head_length = 0;
    char prefix[768] = {};         // the event up to the signal's value
    std::size_t prefix_length = 0;
};

// refresh_report always writes the slot that current_report does not point at, then stores that
// slot's address in current_report.
prepared_report slots[2];
std::atomic<const prepared_report*> current_report{nullptr};
std::mutex install_mutex;
bool handler_installed = false;  // under install_mutex
// Set once the signal handlers are in place; crash_report_thread_init does nothing until then.
std::atomic<bool> armed{false};

// The first thread into the handler exchanges this to 1. Any later entry sees 1 and never touches
// the scratch buffers.
std::atomic<int> handler_entered{0};
// The thread id of that first thread, used to tell a fault inside the report from another thread's
// crash.
std::atomic<pid_t> reporting_thread{0};
// The log's start time in nanoseconds, set at install; write_log_line subtracts it from the
// CLOCK_MONOTONIC reading.
std::int64_t log_start_ns = 0;

// Scratch of the handler: only the first thread to enter uses them.
char event_buffer[1024];
char request_buffer[2048];
char reply_buffer[256];

// Lock-free atomics take no lock, so loading and exchanging them inside the handler cannot block
// on a lock held by the interrupted code.
static_assert(std::atomic<const prepared_report*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// ---- safe in a signal handler ----

std::size_t put(char* out, std::size_t at, std::size_t size, const char* text, std::size_t length)
{
    // On overflow this writes nothing and returns size + 1. Every later call then sees at > size
    // and also returns size + 1, so a chain of puts needs one check at the end. Example: size 10,
    // at 8, length 3 gives 3 > 2, so the result is 11.
    if (at > size || length > size - at) return size + 1;
    std::memcpy(out + at, text, length);
    return at + length;
}

std::size_t put_text(char* out, std::size_t at, std::size_t size, const char* text)
{
    return put(out, at, size, text, std::strlen(text));
}

// "0x" and lower-case hexadecimal digits without leading zeros.
std::size_t format_hex(char (&out)[20], std::uint64_t value)
{
    // A 64-bit value has at most 16 hex digits, so 18 of the 20 output chars are used. The
    // do-while emits one digit even for zero, giving "0x0"; 255 gives "0xff". No terminating zero
    // is written.
    char digits[16];
    std::size_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    out[0] = '0';
    out[1] = 'x';
    for (std::size_t i = 0; i < n; ++i) out[2 + i] = digits[n - 1 - i];
    return 2 + n;
}

std::size_t format_decimal(char (&out)[24], std::uint64_t value)
{
    // A 64-bit value has at most 20 decimal digits. They are collected lowest first and copied
    // reversed, so 1024 yields "1024" with length 4 and no terminating zero.
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

std::int64_t monotonic_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The log's line format, "[%12lld] %s\n", written by hand.
void write_log_line(const char* message)
{
    char line[160];
    // Negative differences are clamped to 0. Shorter numbers are right-aligned in 12 columns, so
    // 1234 ms gives "[" followed by 8 spaces and "1234] ".
    std::int64_t ms = (monotonic_ns() - log_start_ns) / 1000000;
    if (ms < 0) ms = 0;
    char number[24];
    const std::size_t digits = format_decimal(number, static_cast<std::uint64_t>(ms));
    std::size_t at = put_text(line, 0, sizeof line, "[");
    for (std::size_t pad = digits; pad < 12; ++pad) at = put_text(line, at, sizeof line, " ");
    at = put(line, at, sizeof line, number, digits);
    at = put_text(line, at, sizeof line, "] ");
    at = put_text(line, at, sizeof line, message);
    at = put_text(line, at, sizeof line, "\n");
    // A line that overflows the 160 bytes is dropped whole rather than cut.
    if (at > sizeof line) return;
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, at);
}

// Reads the program counter saved in the signal's ucontext on x86-64, x86 and AArch64. On other
// architectures, or with a null context, it returns null, which crash_event writes as "(nil)".
const void* instruction_of(const void* context)
{
    if (!context) return nullptr;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

// Waits for the event until the deadline; false when it passes first.
bool wait_for(int fd, short events, std::int64_t deadline_ns)
{
    for (;;) {
        // The remaining time is recomputed on every pass, so a poll interrupted by EINTR restarts
        // with only what is left. Less than 1 ms left counts as expired.
        const std::int64_t left_ms = (deadline_ns - monotonic_ns()) / 1000000;
        if (left_ms <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left_ms));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Connects, sends the request and waits for the first bytes of the answer, all within
// the budget. True when the server answered.
bool deliver(const prepared_report& report, const char* request, std::size_t length)
{
    // One deadline covers connecting, sending and waiting for the reply together.
    const std::int64_t deadline = monotonic_ns() + std::int64_t{crash_report_budget_ms} * 1000000;
    // On a nonblocking socket, connect returns EINPROGRESS. Completion is awaited with POLLOUT,
    // and SO_ERROR then tells whether the connection succeeded.
    const int fd = ::socket(report.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool answered = false;
    // The do-while(false) lets every failure break out to the single close.
    do {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&report.address), report.address_length) != 0) {
            if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, deadline)) break;
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) break;
        }
        std::size_t sent = 0;
        while (sent < length) {
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE inside the handler. EAGAIN
            // waits for room in the socket until the deadline.
            const ssize_t n = ::send(fd, request + sent, length - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                if (!wait_for(fd, POLLOUT, deadline)) break;
            } else {
                break;
            }
        }
        if (sent < length) break;
        ::shutdown(fd, SHUT_WR);
        // Shutting the write side marks the request complete. Any reply byte counts as an answer;
        // its content is never examined.
        while (!answered && wait_for(fd, POLLIN, deadline)) {
            const ssize_t n = ::recv(fd, reply_buffer, sizeof reply_buffer, 0);
            if (n > 0) answered = true;
            else if (n == 0 || errno != EINTR) break;
        }
    } while (false);
    ::close(fd);
    return answered;
}

void sleep_ms(int ms)
{
    // nanosleep writes the unslept time back into pause, so an interrupted sleep resumes for only
    // the rest.
    timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// ---- install time ----

struct endpoint_parts {
    std::string host;     // without brackets, for the resolver
    std::string service;  // port number
    // The authority exactly as written in the URL, brackets and port included, sent as the Host
    // header.
    std::string host_header;
    std::string path;
};

// "http://host[:port]/path" or "https://..."; the report is plain HTTP, to port 80 unless
// the URL names one.
bool parse_endpoint(const std::string& url, endpoint_parts& parts)
{
    // Control characters, space and DEL are refused anywhere in the URL, so nothing from it can
    // break a header line of the request head.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    std::size_t at;
    if (url.rfind("http://", 0) == 0) at = 7;
    else if (url.rfind("https://", 0) == 0) at = 8;
    else return false;
    const std::size_t slash = url.find('/', at);
    const std::string authority = url.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    parts.path = slash == std::string::npos ? "/" : url.substr(slash);
    if (const std::size_t query = parts.path.find_first_of("?#"); query != std::string::npos)
        parts.path.erase(query);
    if (authority.empty() || authority.find('@') != std::string::npos) return false;

    std::string port;
    if (authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        parts.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            port = authority.substr(close + 2);
        }
    } else {
        // Without brackets, the first colon splits host from port. An unbracketed "fe80::1"
        // therefore leaves port ":1", which fails the digit check.
        const std::size_t colon = authority.find(':');
        parts.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (parts.host.empty()) return false;
    if (port.empty()) port = "80";
    // Allowing at most five digits keeps stoul in range; 0 and values above 65535 are refused.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return false;
    parts.service = port;
    parts.host_header = authority;
    return true;
}

bool resolve(const endpoint_parts& parts, prepared_report& report)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always the checked digit string, hence AI_NUMERICSERV. Only the first result
    // is kept.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(parts.host.c_str(), parts.service.c_str(), &hints, &found);
    if (error != 0 || !found) {
        log_error("crash report endpoint %s not resolved: %s", parts.host.c_str(), ::gai_strerror(error));
        return false;
    }
    std::memcpy(&report.address, found->ai_addr, found->ai_addrlen);
    report.address_length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

bool copy_into(char* out, std::size_t size, std::size_t& length, const std::string& text)
{
    // The text must be strictly shorter than size. On refusal, length keeps its value, which is 0
    // in a freshly cleared slot.
    if (text.size() >= size) return false;
    std::memcpy(out, text.data(), text.size());
    length = text.size();
    return true;
}

// Fills the free slot from the configuration and the cached settings values and makes it
// the current one. Under install_mutex.
void refresh_report()
{
    const prepared_report* current = current_report.load();
    const std::string url = current_core_config().statistics_url;

    // The prefix ends right after "\"signal\":\"", so crash_event only appends the hex signal, the
    // instruction and the closing characters.
    std::string prefix = "{\"eventName\":\"VMChat-crashing\", \"OSVersion\":";
    append_json_string(prefix, os_version_string());
    prefix += ", \"ProductVersion\":";
    append_json_string(prefix, cached_app_version());
    prefix += ", \"UUID\":";
    append_json_string(prefix, cached_device_uuid());
    prefix += ", \"signal\":\"";

    const bool same_prefix = current && std::string(current->prefix, current->prefix_length) == prefix;
    const bool resolved = current && current->address_length != 0 && current->endpoint == url;
    // Nothing is written when the same identification and a resolved address for the same URL are
    // already published. A changed version or uuid, a new URL or an endpoint never resolved fills
    // a new slot.
    if (same_prefix && resolved) return;

    prepared_report& next = current == &slots[0] ? slots[1] : slots[0];
    // The slot is cleared first, so any step that fails leaves its length at 0. The handler then
    // logs "no crash report endpoint" instead of sending anything.
    next = prepared_report{};
    next.endpoint = url;
    endpoint_parts parts;
    if (!parse_endpoint(url, parts)) {
        log_error("crash report endpoint \"%s\" is not a usable URL", url.c_str());
    } else {
        // Example: path "/c" with host_header "h:8080" gives "POST /c?i=1440 HTTP/1.1" followed by
        // the fixed headers. The head ends at "Content-Length: ", so the handler appends only the
        // body length, the blank line and the body.
        const std::string head = "POST " + parts.path + "?i=" + std::to_string(crash_event_number) +
                                 " HTTP/1.1\r\nHost: " + parts.host_header +
                                 "\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded"
                                 "\r\nConnection: close\r\nContent-Length: ";
        if (!copy_into(next.head, sizeof next.head, next.head_length, head))
            log_error("crash report endpoint URL too long");
        else if (resolved) {
            next.address = current->address;
            next.address_length = current->address_length;
        } else {
            resolve(parts, next);
        }
    }
    if (!copy_into(next.prefix, sizeof next.prefix, next.prefix_length, prefix))
        log_error("crash report identification too long");
    // Stored last, after the slot is complete, so a handler loading current_report sees either the
    // old slot or the whole new one.
    current_report.store(&next);
}

// One thread's alternate-stack mapping. size covers the whole mapping, and guard is the offset
// where the usable stack begins above the guard page.
struct alternate_stack {
    void* memory = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;

    ~alternate_stack()
    {
        if (!memory) return;
        // A stack that replaced this one since belongs to someone else: leave it be.
        stack_t in_use{};
        if (::sigaltstack(nullptr, &in_use) != 0 || in_use.ss_sp != static_cast<char*>(memory) + guard) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        // Disabling fails while the thread runs on this stack; the memory then stays mapped rather
        // than being freed under the handler.
        if (::sigaltstack(&off, nullptr) == 0) ::munmap(memory, size);
    }
};

// Destroyed when its thread exits, which disables and unmaps that thread's stack.
thread_local alternate_stack thread_stack;

}  // namespace

bool crash_event(char* buffer, std::size_t size, std::size_t& length, int signal, const void* instruction)
{
    const prepared_report* report = current_report.load();
    // Example: signal 6 at instruction 0x4005d0 appends "0x6", then "\", \"ip\":\"", then
    // "0x4005d0" and "\"}" after the prefix. length advances only when the final position fits.
    if (!report || report->prefix_length == 0 || length > size) return false;
    char number[20];
    std::size_t at = put(buffer, length, size, report->prefix, report->prefix_length);
    at = put(buffer, at, size, number, format_hex(number, static_cast<std::uint32_t>(signal)));
    at = put_text(buffer, at, size, "\", \"ip\":\"");
    if (instruction) at = put(buffer, at, size, number, format_hex(number, reinterpret_cast<std::uintptr_t>(instruction)));
    else at = put_text(buffer, at, size, "(nil)");
    at = put_text(buffer, at, size, "\"}");
    if (at > size) return false;
    length = at;
    return true;
}

void crash_ping_handler(int signal, siginfo_t*, void* context)
{
    const pid_t self = ::gettid();
    if (handler_entered.exchange(1) != 0) {
        // A crash inside the report itself ends at once; another thread's crash waits for
        // the first report, which ends the process.
        if (reporting_thread.load() != self) sleep_ms(crash_report_budget_ms + 1000);
        ::_exit(1);
    }
    // Recorded before anything that could fault, so a crash during the report is recognised as its
    // own.
    reporting_thread.store(self);
    // The log gathers lines before writing them; the last ones tell what led here.
    log_flush_from_signal();
    write_log_line("crash ping");

    // All three parts must be prepared: the address and head checked here, and the prefix checked
    // inside crash_event.
    const prepared_report* report = current_report.load();
    std::size_t event_length = 0;
    if (report && report->address_length != 0 && report->head_length != 0 &&
        crash_event(event_buffer, sizeof event_buffer, event_length, signal, instruction_of(context))) {
        char number[24];
        // The request is the head, then the decimal event length, a blank line and the event; a
        // 120-byte event adds "120\r\n\r\n" before it. A single check on at catches any overflow
        // of the 2048 bytes.
        std::size_t at = put(request_buffer, 0, sizeof request_buffer, report->head, report->head_length);
        at = put(request_buffer, at, sizeof request_buffer, number, format_decimal(number, event_length));
        at = put_text(request_buffer, at, sizeof request_buffer, "\r\n\r\n");
        at = put(request_buffer, at, sizeof request_buffer, event_buffer, event_length);
        if (at > sizeof request_buffer || !deliver(*report, request_buffer, at))
            write_log_line("sending the crash report failed");
    } else {
        write_log_line("no crash report endpoint");
    }
    ::_exit(1);
}

bool install_crash_handler()
{
    // Switched off in the configuration, or under a sanitizer, nothing is installed and nothing is
    // refreshed.
    if (sanitizer_build || !current_core_config().crash_handler) return false;
    std::lock_guard<std::mutex> lock(install_mutex);
    // Runs on every call, so a later call picks up a newly read version or uuid, or an endpoint
    // that now resolves.
    refresh_report();
    if (!handler_installed) {
        log_start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(log_start_time.time_since_epoch()).count();
        // sigaction runs only once per process. SA_ONSTACK puts the handler on the thread's
        // alternate stack when one is set, and the empty mask adds no further signals to block.
        struct sigaction action{};
        action.sa_sigaction = crash_ping_handler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (const int signal : fatal_signals) ::sigaction(signal, &action, nullptr);
        handler_installed = true;
        armed = true;
    }
    crash_report_thread_init();
    return true;
}

void crash_report_thread_init()
{
    // Returns at once before the handler is installed, or when this thread already has a stack, so
    // repeated calls do no work.
    if (!armed || thread_stack.memory) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // 64 KiB usable plus one guard page. With 4096-byte pages the mapping is 69632 bytes, and the
    // stack starts 4096 bytes in.
    const std::size_t usable = 64 * 1024;
    void* memory = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        log_error("no alternate signal stack for this thread");
        return;
    }
    // The lowest page is a guard: a handler overrunning the stack faults rather than
    // writing over whatever lies below.
    ::mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = usable;
    // If sigaltstack refuses, the whole mapping is released, and a handler on this thread runs on
    // the thread's own stack.
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, usable + page);
        log_error("no alternate signal stack for this thread");
        return;
    }
    // Recorded only after sigaltstack succeeds, so the destructor deals only with a stack that was
    // actually installed.
    thread_stack.memory = memory;
    thread_stack.size = usable + page;
    thread_stack.guard = page;
}
