/*
 * Tests the crash handler by starting this same test binary again in a child that runs only
 * crash_report_child.DISABLED_crashes. The child installs the handler aimed at the parent's local
 * HTTP server and writes one byte on descriptor 3. It then crashes in the way its environment
 * names. run_crashing_child measures how the child ended and how long after the byte it took, and
 * expect_report checks the single POST the server got. One more test checks in-process that a
 * disabled handler is not installed.
 */
#include "core/server/crash_report.h"

#include "core/foundation/core_config.h"
#include "core/foundation/system_info.h"
#include "core/settings/settings_directory.h"
#include "support/plain_http_server.h"
#include "support/spawn.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tavlo::test::plain_http_server;
using tavlo::test::plain_reply;
using tavlo::test::plain_request;
using clock_type = std::chrono::steady_clock;

// In sanitizer builds the crash tests skip.
bool crash_handler_available()
{
#if defined(TAVLO_SANITIZE) || defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

// The defaults describe a child that had to be killed after the 6 s timeout: not exited and no
// signal recorded.
struct crash_outcome {
    bool exited = false;
    int exit_status = -1;
    int signal = 0;
    std::chrono::milliseconds after_crash{0};
};

constexpr const char* crash_url_variable = "TAVLO_CRASH_TEST_URL";
constexpr const char* crash_kind_variable = "TAVLO_CRASH_TEST_KIND";
// Where the crashing process says its handler is in place.
constexpr int crash_ready_descriptor = 3;

// Runs the crash `kind` names in a process of its own that first installs the handler for
// `url`, and reports how it ended and how long after the crash it took. It is killed after 6 s.
crash_outcome run_crashing_child(const std::string& url, const std::string& kind)
{
    // The write end is handed to the child as descriptor 3. Close-on-exec keeps the pipe's own
    // numbers from being meant for the child.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    tavlo::test::spawn_options options;
    options.environment = {{crash_url_variable, url}, {crash_kind_variable, kind}};
    options.descriptors = {{ready[1], crash_ready_descriptor}};
    options.output_file = "/dev/null";
    const pid_t child = tavlo::test::spawn_this_test("crash_report_child.DISABLED_crashes", options);
    ::close(ready[1]);
    if (child < 0) {
        ::close(ready[0]);
        throw std::runtime_error("cannot start the crashing process");
    }
    crash_outcome outcome;
    pollfd entry{ready[0], POLLIN, 0};
    // The process starts first; the crash comes right after the byte.
    ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(tavlo::test::start_deadline).count()));
    const auto crashed = clock_type::now();
    ::close(ready[0]);

    int status = 0;
    // Polls waitpid without blocking for up to 6 s.
    const bool ended = tavlo::test::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                               std::chrono::seconds(6));
    outcome.after_crash = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - crashed);
    // On a timeout the child is killed and reaped, and the outcome keeps exited false.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return outcome;
    }
    outcome.exited = WIFEXITED(status);
    outcome.exit_status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
}

void write_through_null()
{
    // A volatile null pointer keeps the store from being dropped, so the write raises SIGSEGV.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Never cleared. Each call reads it again, so the recursion is never cut short.
volatile bool keep_recursing = true;

int overflow_stack(int depth)
{
    // A 1 KiB frame per level runs out of stack quickly. Adding frame[0] after the call keeps it
    // from being a tail call.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (keep_recursing) return overflow_stack(depth + 1) + frame[0];
    return frame[0];
}

// Blocks forever inside the allocator's statistics printout, which holds the main arena's
// lock while it writes.
std::atomic<bool> allocator_lock_held{false};

ssize_t block_while_holding(void*, const char*, size_t)
{
    // The flag tells the main thread the allocator lock is now held. pause() then keeps this
    // thread stuck inside the write for good.
    allocator_lock_held = true;
    for (;;) ::pause();
}

void crash_while_another_thread_holds_the_allocator_lock()
{
    // A stream with only a write function. Unbuffered, the first byte malloc_stats writes reaches
    // block_while_holding at once.
    cookie_io_functions_t functions{nullptr, block_while_holding, nullptr, nullptr};
    FILE* stuck = ::fopencookie(nullptr, "w", functions);
    ::setvbuf(stuck, nullptr, _IONBF, 0);
    // malloc_stats prints to stderr, so its output now goes to the stuck stream.
    stderr = stuck;
    std::thread([] { ::malloc_stats(); }).detach();
    while (!allocator_lock_held) ::usleep(1000);
    // The crash comes only once the other thread is stuck holding the lock, so the handler runs
    // with it taken.
    write_through_null();
}

void overflow_the_stack_of_a_thread()
{
    std::thread([] {
        // The thread does its crash-report setup before it overflows.
        crash_report_thread_init();
        overflow_stack(0);
    }).join();
}

struct crash_kind {
    const char* name;
    void (*crash)();
};

// Looked up by name in the child from the kind variable; the parent's tests pass the same names.
const crash_kind crash_kinds[] = {
    {"segmentation fault", write_through_null},
    {"abort", [] { std::abort(); }},
    {"raised trap", [] { std::raise(SIGTRAP); }},
    {"allocator lock held", crash_while_another_thread_holds_the_allocator_lock},
    {"stack overflow in a thread", overflow_the_stack_of_a_thread},
};

// The identification comes from the copies the settings code keeps; these only take when
// nothing set them before in the process. The crashing process sets the same.
void remember_identification()
{
    // These are the values expected_prefix reads back through the cached getters.
    remember_cached_app_version("5.2-801");
    remember_cached_device_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
}

// The crashing process of run_crashing_child, never run on its own: installs the handler,
// says so, and crashes as it was told.
TEST(crash_report_child, DISABLED_crashes)
{
    const char* url = std::getenv(crash_url_variable);
    const char* kind = std::getenv(crash_kind_variable);
    // Each early exit has its own status (73 no environment, 74 unknown kind, 70 install failed,
    // 71 ready byte not written). Any of them fails the parent's check for status 1.
    if (!url || !kind) ::_exit(73);
    void (*crash)() = nullptr;
    for (const crash_kind& k : crash_kinds)
        if (std::strcmp(k.name, kind) == 0) crash = k.crash;
    if (!crash) ::_exit(74);
    remember_identification();
    // Points the statistics URL at the parent's server and switches the handler on.
    core_config config = core_config_defaults();
    config.statistics_url = url;
    config.crash_handler = true;
    set_core_config(config);
    if (!install_crash_handler()) ::_exit(70);
    const char byte = 1;
    // This byte is what run_crashing_child waits for before it starts timing.
    if (::write(crash_ready_descriptor, &byte, 1) != 1) ::_exit(71);
    // If the crash returns, status 72 follows.
    crash();
    ::_exit(72);
}

class crash_report_test : public testing::Test {
protected:
    void SetUp() override
    {
        if (!crash_handler_available()) GTEST_SKIP() << "sanitizer builds keep their own crash handlers";
        remember_identification();
    }

    std::string expected_prefix() const
    {
        // The JSON the report must start with, up to the opening quote of the signal value.
        return "{\"eventName\":\"VMChat-crashing\", \"OSVersion\":\"" + os_version_string() +
               "\", \"ProductVersion\":\"" + cached_app_version() + "\", \"UUID\":\"" + cached_device_uuid() +
               "\", \"signal\":\"";
    }

    // Checks the one report the server got: target, event up to the address, and the
    // address as "%p" writes it.
    void expect_report(const std::string& signal_text)
    {
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/?i=1440");
        const std::string& body = requests[0].body;
        const std::string head = expected_prefix() + signal_text + "\", \"ip\":\"0x";
        ASSERT_EQ(body.substr(0, head.size()), head) << body;
        // The extra 3 characters are at least one address digit plus the closing quote and brace.
        // For a body ending in "0x7f1a"} the address taken is 7f1a.
        ASSERT_GE(body.size(), head.size() + 3);
        const std::string address = body.substr(head.size(), body.size() - head.size() - 2);
        EXPECT_EQ(address.find_first_not_of("0123456789abcdef"), std::string::npos) << body;
        EXPECT_NE(address[0], '0') << "no leading zeros: " << body;
        EXPECT_EQ(body.substr(body.size() - 2), "\"}");
    }

    // Every request gets a 200 reply with a small JSON body.
    plain_http_server server_{[](const plain_request&) { return plain_reply{200, "{\"response_code\":200}"}; }};
};

TEST_F(crash_report_test, a_fault_and_an_abort_are_reported_and_end_with_status_one)
{
    struct crash_case {
        const char* name;
        const char* signal_text;
    };
    // The signal is written in hex: SIGSEGV 11 as 0xb, SIGABRT 6 as 0x6, SIGTRAP 5 as 0x5.
    const crash_case cases[] = {
        {"segmentation fault", "0xb"},
        {"abort", "0x6"},
        {"raised trap", "0x5"},
    };
    for (const crash_case& c : cases) {
        SCOPED_TRACE(c.name);
        const crash_outcome outcome = run_crashing_child(server_.base_url(), c.name);
        ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_LT(outcome.after_crash, std::chrono::seconds(2));
        expect_report(c.signal_text);
        // Clearing the records leaves each case to see only its own request.
        server_.clear_records();
    }
}

TEST_F(crash_report_test, an_endpoint_that_never_answers_still_ends_the_process_in_time)
{
    // The server takes the request but never replies, yet the child must still exit with 1 within
    // 2.5 s.
    server_.set_answering(false);
    const crash_outcome outcome = run_crashing_child(server_.base_url(), "segmentation fault");
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_LT(outcome.after_crash, std::chrono::milliseconds(2500));
    EXPECT_EQ(server_.request_count(), 1u) << "the report is sent even when no answer comes";

    // Nobody listening at all.
    int closed_port = 0;
    {
        // The server is made and destroyed only to get a port where nobody is listening any more.
        plain_http_server closed([](const plain_request&) { return plain_reply{}; });
        closed_port = closed.port();
    }
    const crash_outcome refused =
        run_crashing_child("http://127.0.0.1:" + std::to_string(closed_port) + "/", "segmentation fault");
    // A refused connection still ends the child with status 1.
    ASSERT_TRUE(refused.exited);
    EXPECT_EQ(refused.exit_status, 1);
}

TEST_F(crash_report_test, a_crash_while_another_thread_holds_the_allocator_lock_is_still_reported)
{
    const crash_outcome outcome = run_crashing_child(server_.base_url(), "allocator lock held");
    // The time is printed, since a stuck lock would show as a child killed after the 6 s timeout.
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal << " after " << outcome.after_crash.count() << " ms";
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_LT(outcome.after_crash, std::chrono::seconds(2));
    expect_report("0xb");
}

TEST_F(crash_report_test, a_thread_whose_stack_overflowed_reports_from_its_alternate_stack)
{
    // The overflow happens on a thread that ran crash_report_thread_init, and a report must still
    // arrive.
    const crash_outcome outcome = run_crashing_child(server_.base_url(), "stack overflow in a thread");
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.exit_status, 1);
    expect_report("0xb");
}

TEST(crash_report_switch, switched_off_nothing_is_installed)
{
    core_config config = core_config_defaults();
    config.statistics_url = "http://127.0.0.1:9/";
    config.crash_handler = false;
    set_core_config(config);
    // With crash_handler false, install reports false and SIGSEGV does not lead to
    // crash_ping_handler.
    EXPECT_FALSE(install_crash_handler());
    struct sigaction current{};
    ::sigaction(SIGSEGV, nullptr, &current);
    EXPECT_NE(current.sa_sigaction, &crash_ping_handler);
    // Restores the defaults for later tests in the same process.
    set_core_config(core_config_defaults());
}

}  // namespace
