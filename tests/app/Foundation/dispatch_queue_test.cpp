#include "Foundation/dispatch_queue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/support/app_wait.h"
#include "support/spawn.h"
#include "support/wait.h"

namespace {

using tavlo::test::spin_for;
using tavlo::test::spin_until;
using tavlo::test::wait_until;
using namespace std::chrono_literals;

QThread* mainThread()
{
    return QCoreApplication::instance()->thread();
}

TEST(MainQueue, RunsBlocksFromOtherThreadsOnTheMainThreadInOrder)
{
    std::vector<int> order;  // touched only on the main thread
    std::atomic<bool> allOnMain{true};
    std::thread worker([&] {
        EXPECT_FALSE(isMainThread());
        for (int i = 0; i < 100; ++i)
            runOnMain([&, i] {
                if (QThread::currentThread() != mainThread()) allOnMain = false;
                order.push_back(i);
            });
    });
    worker.join();
    ASSERT_TRUE(spin_until([&] { return order.size() == 100; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnMain.load());
    EXPECT_TRUE(isMainThread());
}

TEST(MainQueue, NeverRunsABlockOnTheCallersStack)
{
    bool ran = false;
    runOnMain([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(spin_until([&] { return ran; }));
}

TEST(MainQueue, BlockingRunRefusesTheMainThreadAndWaitsElsewhere)
{
    bool ranFromMain = false;
    EXPECT_FALSE(runOnMainAndWait([&] { ranFromMain = true; }));
    spin_for(20ms);
    EXPECT_FALSE(ranFromMain);

    std::atomic<bool> ran{false};
    std::atomic<bool> ranBeforeReturn{false};
    std::atomic<bool> result{false};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = runOnMainAndWait([&] { ran = QThread::currentThread() == mainThread(); });
        ranBeforeReturn = ran.load();
        done = true;
    });
    EXPECT_TRUE(spin_until([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(result.load());
    EXPECT_TRUE(ranBeforeReturn.load());
}

// Each kind of queue keeps running after a block throws, and runs a delayed block on its own
// kind of thread no sooner than asked.
struct QueueKind {
    const char* what;
    std::function<DispatchQueue&()> queue;
    bool onMain;
};

std::vector<QueueKind> queueKinds(SerialQueue& serial)
{
    return {
        {"main", [] () -> DispatchQueue& { return mainQueue(); }, true},
        {"serial", [&serial] () -> DispatchQueue& { return serial; }, false},
        {"global high", [] () -> DispatchQueue& { return globalQueue(DispatchQueuePriority::High); }, false},
        {"global default", [] () -> DispatchQueue& { return globalQueue(); }, false},
        {"global background", [] () -> DispatchQueue& { return globalQueue(DispatchQueuePriority::Background); }, false},
    };
}

TEST(DispatchQueues, AThrowingBlockStopsNothing)
{
    SerialQueue serial("exceptions");
    for (const QueueKind& kind : queueKinds(serial)) {
        std::atomic<int> after{0};
        kind.queue().async([] { throw std::runtime_error("block failed"); });
        kind.queue().async([] { throw 7; });
        kind.queue().async([&] { ++after; });
        EXPECT_TRUE(spin_until([&] { return after.load() == 1; })) << kind.what;
    }
}

TEST(DispatchQueues, DelayedBlocksWaitAndRunOnTheirQueue)
{
    SerialQueue serial("delays");
    for (const QueueKind& kind : queueKinds(serial)) {
        std::atomic<bool> ran{false};
        std::atomic<bool> onMain{false};
        std::atomic<bool> onSerial{false};
        std::atomic<long long> elapsedMs{0};
        const auto start = std::chrono::steady_clock::now();
        kind.queue().asyncAfter(60ms, [&] {
            elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            onMain = QThread::currentThread() == mainThread();
            onSerial = serial.isCurrent();
            ran = true;
        });
        ASSERT_TRUE(spin_until([&] { return ran.load(); })) << kind.what;
        EXPECT_GE(elapsedMs.load(), 60) << kind.what;
        EXPECT_EQ(onMain.load(), kind.onMain) << kind.what;
        EXPECT_EQ(onSerial.load(), std::string(kind.what) == "serial") << kind.what;
    }
}

TEST(SerialQueue, RunsBlocksOneAtATimeInOrderOnItsOwnThread)
{
    SerialQueue queue("order");
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> offThread{false};
    std::vector<std::thread> posters;
    // Two posters; each one's blocks keep their order.
    for (int p = 0; p < 2; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i)
                queue.async([&, p, i] {
                    if (++running > 1) overlapped = true;
                    if (!queue.isCurrent()) offThread = true;
                    {
                        std::lock_guard<std::mutex> guard(mutex);
                        order.push_back(p * 1000 + i);
                    }
                    --running;
                });
        });
    for (auto& t : posters) t.join();
    ASSERT_TRUE(queue.sync([] {}));
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(order.size(), 1000u);
    int last[2] = {-1, -1};
    for (int v : order) {
        const int p = v / 1000;
        EXPECT_GT(v % 1000, last[p]);
        last[p] = v % 1000;
    }
    EXPECT_FALSE(overlapped.load());
    EXPECT_FALSE(offThread.load());
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncWaitsButRefusesItsOwnThread)
{
    SerialQueue queue("sync");
    bool ran = false;
    EXPECT_TRUE(queue.sync([&] { ran = true; }));
    EXPECT_TRUE(ran);

    std::atomic<int> nestedResult{-1};
    std::atomic<bool> nestedRan{false};
    ASSERT_TRUE(queue.sync([&] { nestedResult = queue.sync([&] { nestedRan = true; }) ? 1 : 0; }));
    EXPECT_EQ(nestedResult.load(), 0);
    EXPECT_FALSE(nestedRan.load());
}

TEST(SerialQueue, DestructionRunsWhatWasQueuedFirst)
{
    std::atomic<int> ran{0};
    {
        SerialQueue queue("drain");
        queue.async([] { std::this_thread::sleep_for(20ms); });
        for (int i = 0; i < 50; ++i) queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

// A service ends its queue's thread from a block on it; whatever is queued afterwards, the
// queue's own last block included, is dropped, not posted to a freed object.
TEST(SerialQueue, ABlockMayEndTheThreadAndTheQueueIsStillUsableAndDestroyed)
{
    std::atomic<bool> ranAfterTheEnd{false};
    std::atomic<pid_t> ended{0};
    {
        SerialQueue queue("ends-itself");
        queue.async([&] {
            QThread::currentThread()->quit();
            ended = ::gettid();
        });
        ASSERT_TRUE(wait_until([&] {
            return ended.load() != 0 && !std::filesystem::exists("/proc/self/task/" + std::to_string(ended.load()));
        })) << "the thread ends";
        queue.async([&] { ranAfterTheEnd = true; });
    }
    EXPECT_FALSE(ranAfterTheEnd.load());
}

TEST(GlobalQueue, SyncRunsOnAPoolThreadAndWaits)
{
    std::atomic<bool> onMain{true};
    bool ran = false;
    EXPECT_TRUE(globalQueue().sync([&] {
        onMain = QThread::currentThread() == mainThread();
        ran = true;
    }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(onMain.load());
}

// Qt's own pool, held up by work of Qt's, must not hold up the global queues. Its task names
// nothing of the test's stack, and the pool keeps to one thread: Qt hands tasks over, and
// passes its own bookkeeping between its threads, in code the thread sanitizer cannot follow.
std::mutex qtPoolMutex;
std::condition_variable qtPoolReleased;
bool qtPoolRelease = false;  // guarded by qtPoolMutex
std::atomic<bool> qtPoolHeld{false};

TEST(GlobalQueue, RunsWhileQtsOwnPoolIsHeldUp)
{
    QThreadPool* qtPool = QThreadPool::globalInstance();
    const int threads = qtPool->maxThreadCount();
    std::atomic<int> ran{0};  // outlives the release below, which may let held blocks run
    qtPool->setMaxThreadCount(1);
    qtPool->start([] {
        qtPoolHeld = true;
        std::unique_lock<std::mutex> lock(qtPoolMutex);
        qtPoolReleased.wait(lock, [] { return qtPoolRelease; });
    });
    // Qt's pool is let go of however the test ends.
    const std::shared_ptr<void> release(nullptr, [qtPool, threads](void*) {
        {
            std::lock_guard<std::mutex> guard(qtPoolMutex);
            qtPoolRelease = true;
        }
        qtPoolReleased.notify_all();
        qtPool->waitForDone();
        qtPool->setMaxThreadCount(threads);
    });
    ASSERT_TRUE(wait_until([] { return qtPoolHeld.load(); }));

    for (DispatchQueuePriority priority : {DispatchQueuePriority::High, DispatchQueuePriority::Default,
                                           DispatchQueuePriority::Low, DispatchQueuePriority::Background})
        globalQueue(priority).async([&] { ++ran; });
    ASSERT_TRUE(wait_until([&] { return ran.load() == 4; })) << ran.load() << " of 4 blocks ran";
    EXPECT_TRUE(globalQueue().sync([] {}));
}

TEST(Timer, FiresOnTheThreadThatMadeIt)
{
    struct Case {
        const char* what;
        bool repeats;
        int wantedFirings;  // at least this many before it is invalidated
    };
    const Case cases[] = {
        {"one-shot", false, 1},
        {"repeating", true, 3},
    };
    for (const Case& c : cases) {
        SerialQueue queue("timer owner");
        std::atomic<int> firings{0};
        std::atomic<bool> offThread{false};
        std::shared_ptr<Timer> timer;
        ASSERT_TRUE(queue.sync([&] {
            timer = Timer::scheduledTimer(10ms, c.repeats, [&] {
                if (!queue.isCurrent()) offThread = true;
                ++firings;
            });
        }));
        ASSERT_TRUE(timer) << c.what;
        ASSERT_TRUE(wait_until([&] { return firings.load() >= c.wantedFirings; })) << c.what;
        if (!c.repeats) {
            // A one-shot timer is spent after its firing.
            EXPECT_TRUE(wait_until([&] { return !timer->isValid(); })) << c.what;
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(firings.load(), 1) << c.what;
        }
        // Invalidated from another thread (this one), it fires no more.
        timer->invalidate();
        EXPECT_FALSE(timer->isValid());
        ASSERT_TRUE(queue.sync([] {}));
        const int settled = firings.load();
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(firings.load(), settled) << c.what;
        EXPECT_FALSE(offThread.load()) << c.what;
        ASSERT_TRUE(queue.sync([&] { timer.reset(); }));
    }
}

TEST(Timer, DroppingTheLastReferenceStopsIt)
{
    std::atomic<int> firings{0};
    auto timer = Timer::scheduledTimer(5ms, true, [&] { ++firings; });
    ASSERT_TRUE(timer);
    ASSERT_TRUE(spin_until([&] { return firings.load() >= 1; }));
    timer.reset();
    const int settled = firings.load();
    spin_for(50ms);
    EXPECT_EQ(firings.load(), settled);
}

// Half of the test below: the last reference to a timer of the main thread is in a block for
// the main queue that is still queued when the application object goes (a call ended on another
// thread just before a quit). Run only by that test, in a process of its own.
TEST(Timer, DISABLED_LastReferenceQueuedAtTheEnd)
{
    auto timer = Timer::scheduledTimer(60s, false, [] {});
    ASSERT_TRUE(timer);
    std::thread other([timer = std::move(timer)]() mutable { runOnMain([timer = std::move(timer)] {}); });
    other.join();
}

TEST(Timer, ALastReferenceQueuedAtTheEndDoesNotHoldUpTheExit)
{
    const auto run =
        tavlo::test::run_this_test("Timer.DISABLED_LastReferenceQueuedAtTheEnd", {}, tavlo::test::start_deadline + 30s);
    ASSERT_NE(run.output.find("[       OK ] Timer.DISABLED_LastReferenceQueuedAtTheEnd"), std::string::npos)
        << run.output;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "the process ended with " << tavlo::test::describe_exit(run.status) << "\n" << run.output;
}

TEST(Timer, NeedsAThreadWithAnEventLoop)
{
    bool made = true;
    std::thread plain([&] { made = Timer::scheduledTimer(10ms, false, [] {}) != nullptr; });
    plain.join();
    EXPECT_FALSE(made);
}

}  // namespace
