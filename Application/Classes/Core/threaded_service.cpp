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
    // The timer belongs to the service thread: it goes there, before the loop ends.
    queue->async([this] { terminationCheck_.reset(); });
    // The queue's destructor runs what is still queued, then ends the thread and waits.
    queue.reset();
}

void ThreadedService::runDedicatedThread()
{
    const auto interval = std::chrono::milliseconds(static_cast<long long>(threadTimerInterval() * 1000.0));
    terminationCheck_ = Timer::scheduledTimer(interval, true, [this] { checkIfThreadShouldTerminate(); });
}

void ThreadedService::checkIfThreadShouldTerminate()
{
    if (shouldTerminateThread_) QThread::currentThread()->quit();
}
