/*
 * Tests the ThreadedService base through small subclasses. It covers mapping result codes to
 * errors, the logic_error thrown by abstract operations, creating and naming the single service
 * thread, running work in order on that thread with handlers in order on main, and idle and
 * shutdown behaviour measured from /proc context-switch counts. sample_service exposes the
 * protected performOnThread and resetService. threadNameOn reads the kernel's name for the service
 * thread by running a block on the service's queue and spinning until that block sets a flag.
 */
#include "Core/threaded_service.h"

#include <QThread>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/dispatch_queue.h"
#include "Core/communicator_service.h"
#include "Core/sip_client_service.h"
#include "app/support/app_wait.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_until;

// The destructor terminates the thread itself, so the thread ends while this subclass's overrides
// still exist; base-class destructors no longer dispatch to them.
class sample_service : public ThreadedService {
public:
    sample_service() : ThreadedService(QStringLiteral("sample-service")) {}
    ~sample_service() override { terminateThread(); }
    QString errorDomain() const override { return QStringLiteral("sample.domain"); }
    // 0.05 s is the interval that the idle test counts in 50 ms steps.
    double threadTimerInterval() const override { return 0.05; }
    // Returns false when no thread exists yet, as checked before createAndStartThread.
    bool perform(DispatchBlock twin) { return performOnThread(std::move(twin)); }
    using ThreadedService::resetService;
};

std::string threadNameOn(ThreadedService& service)
{
    // Shared pointers keep the name and flag alive inside the block even if spin_until times out
    // and this function returns first.
    auto name = std::make_shared<std::string>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    service.thread()->async([name, done] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        *name = buffer;
        *done = true;
    });
    EXPECT_TRUE(spin_until([&] { return done->load(); }));
    return *name;
}

TEST(ThreadedService, result_codes_become_errors_of_the_domain_and_0_none)
{
    sample_service service;
    // Zero is success and gives no error. Each tested nonzero code, both int64 extremes included,
    // becomes an Error in the service's domain with the code unchanged and an empty userInfo.
    EXPECT_FALSE(service.handleResponseCode(0).has_value());
    for (const std::int64_t code : {std::int64_t{-1}, std::int64_t{-255}, std::int64_t{5}, std::int64_t{8},
                                    std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        const OptionalError error = service.handleResponseCode(code);
        ASSERT_TRUE(error.has_value()) << code;
        EXPECT_EQ(error->domain, "sample.domain");
        EXPECT_EQ(error->code, code);
        EXPECT_TRUE(error->userInfo.isEmpty());
    }
}

TEST(ThreadedService, abstract_operations_raise_the_systems_text)
{
    try {
        // The static sharedService of the base class itself is expected to throw.
        ThreadedService::sharedService();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Override implementation in a subclass");
    }
    sample_service service;
    try {
        service.resetService();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Override implementation in a subclass");
    }
}

TEST(ThreadedService, one_thread_however_often_it_is_started)
{
    sample_service service;
    EXPECT_EQ(service.thread(), nullptr);
    EXPECT_FALSE(service.perform([] {}));
    service.createAndStartThread();
    const auto first = service.thread();
    ASSERT_NE(first, nullptr);
    // A second start must keep the same thread rather than replace it.
    service.createAndStartThread();
    EXPECT_EQ(service.thread(), first);
    EXPECT_EQ(threadNameOn(service), "sample-service");
}

TEST(ThreadedService, the_services_threads_carry_their_names)
{
    auto sip = std::make_shared<SIPClientService>();
    sip->createAndStartThread();
    EXPECT_EQ(threadNameOn(*sip), "sip-service");
    EXPECT_EQ(sip->thread()->label(), "sip-service");
    // The kernel keeps 15 characters of a thread's name; Qt keeps the whole.
    CommunicatorService communicator;
    // "communicator-service" has 20 characters; the kernel keeps the first 15, "communicator-se",
    // while label() returns the whole name.
    EXPECT_EQ(threadNameOn(communicator), "communicator-se");
    EXPECT_EQ(communicator.thread()->label(), "communicator-service");
}

TEST(ThreadedService, twins_run_on_the_service_thread_in_call_order_and_handlers_on_main_in_that_order)
{
    sample_service service;
    service.createAndStartThread();
    std::mutex mutex;
    std::vector<int> ran;
    std::vector<int> handled;
    std::atomic<int> offThread{0};
    // Fifty blocks each record their index on the service thread, then post a handler to main;
    // both lists must read 0 to 49. offThread counts any block or handler that ran on the wrong
    // thread. handled takes no lock because its handlers are meant to run only on main.
    for (int i = 0; i < 50; ++i) {
        service.perform([&, i] {
            if (!service.isServiceThread()) ++offThread;
            {
                std::lock_guard lock(mutex);
                ran.push_back(i);
            }
            runOnMain([&, i] {
                if (!isMainThread()) ++offThread;
                handled.push_back(i);
            });
        });
    }
    ASSERT_TRUE(spin_until([&] { return handled.size() == 50; }));
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(handled, expected);
    EXPECT_EQ(offThread, 0);
}

// Context switches of one thread of this process: each time it slept and woke, or was
// pushed off its processor.
long switchesOf(pid_t thread)
{
    // Sums both the voluntary and nonvoluntary lines, since each contains "ctxt_switches:". If the
    // file can't be opened, the result is 0.
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    long total = 0;
    std::string line;
    while (std::getline(status, line))
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

class ending_service : public sample_service {
public:
    explicit ending_service(std::shared_ptr<std::atomic<pid_t>> endedOn) : endedOn_(std::move(endedOn)) {}
    // threadWillEnd must run while this object is alive, so this destructor ends the thread before
    // the base destructor runs.
    ~ending_service() override { terminateThread(); }

protected:
    void threadWillEnd() override { *endedOn_ = ::gettid(); }

private:
    std::shared_ptr<std::atomic<pid_t>> endedOn_;
};

TEST(ThreadedService, an_idle_thread_sleeps_until_it_is_told_to_end_and_then_ends_at_once)
{
    auto endedOn = std::make_shared<std::atomic<pid_t>>(0);
    auto service = std::make_unique<ending_service>(endedOn);
    service->createAndStartThread();
    std::atomic<pid_t> thread{0};
    // The service thread's kernel ID is learned by running gettid on it.
    service->perform([&] { thread = ::gettid(); });
    ASSERT_TRUE(spin_until([&] { return thread.load() != 0; }));

    // Twenty termination intervals of doing nothing.
    const long before = switchesOf(thread);
    // 20 × 50 ms is one second. A thread woken by its 0.05 s timer would switch about twenty
    // times, far above the bound of 3.
    std::this_thread::sleep_for(20 * 50ms);
    EXPECT_LE(switchesOf(thread) - before, 3) << "an idle service thread wakes only for work";

    // Told to end, it is woken rather than left to a timer; the bound only has to tell that
    // apart from a sleep, not time a busy machine's scheduler.
    const auto stopping = std::chrono::steady_clock::now();
    // Destroying the service runs terminateThread; the thread's own ID must then appear in
    // endedOn, written by threadWillEnd.
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s) << "the thread is woken to end";
    EXPECT_EQ(endedOn->load(), thread.load()) << "its last step ran on the thread itself";
}

}  // namespace
