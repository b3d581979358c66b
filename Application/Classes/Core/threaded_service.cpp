#include "Core/threaded_service.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <stdexcept>
#include <utility>

ThreadedService::ThreadedService(QString threadName) : threadName_(std::move(threadName)) {}

ThreadedService::~ThreadedService() { terminateThread(); }

void ThreadedService::sharedService() { throw std::logic_error(kOverrideInSubclassReason); }

void ThreadedService::resetService() { throw std::logic_error(kOverrideInSubclassReason); }

std::shared_ptr<SerialQueue> ThreadedService::thread() const
{
    std::lock_guard lock(threadMutex_);
    return thread_;
}

void ThreadedService::createAndStartThread()
{
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(threadMutex_);
        if (thread_) return;
        thread_ = std::make_shared<SerialQueue>(threadName_);
        queue = thread_;
    }
    queue->async([this] { runDedicatedThread(); });
}

bool ThreadedService::isServiceThread() const
{
    const std::shared_ptr<SerialQueue> queue = thread();
    return queue && queue->isCurrent();
}

OptionalError ThreadedService::handleResponseCode(std::int64_t code) const
{
    return errorWithResponseCode(errorDomain(), code);
}

bool ThreadedService::performOnThread(DispatchBlock twin)
{
    const std::shared_ptr<SerialQueue> queue = thread();
    if (!queue) return false;
    queue->async(std::move(twin));
    return true;
}

void ThreadedService::terminateThread()
{
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(threadMutex_);
        queue = std::move(thread_);
    }
    if (!queue) return;
    shouldTerminateThread_ = true;
    // What belongs to the thread goes there: in this block, or in the check that ends the
    // loop first (then this block never runs).
    queue->async([this] { endThread(); });
    // Qt waits for its threads in ways the thread sanitizer cannot see; waiting here for the
    // thread's last step first orders everything the thread did before what follows. Once
    // the application object is gone nothing queued runs any more, so there is nothing to
    // wait for.
    if (QCoreApplication::instance()) {
        std::unique_lock lock(endMutex_);
        threadEndedCondition_.wait(lock, [this] { return threadEnded_; });
    }
    // The queue's destructor runs what is still queued, then ends the thread and waits.
    queue.reset();
}

void ThreadedService::endThread()
{
    {
        std::lock_guard lock(endMutex_);
        if (threadEnded_) return;
    }
    terminationCheck_.reset();
    threadWillEnd();
    std::lock_guard lock(endMutex_);
    threadEnded_ = true;
    threadEndedCondition_.notify_all();
}

void ThreadedService::runDedicatedThread()
{
    const auto interval = std::chrono::milliseconds(static_cast<long long>(threadTimerInterval() * 1000.0));
    terminationCheck_ = Timer::scheduledTimer(interval, true, [this] { checkIfThreadShouldTerminate(); });
}

void ThreadedService::checkIfThreadShouldTerminate()
{
    if (!shouldTerminateThread_) return;
    endThread();
    QThread::currentThread()->quit();
}
