#include "Core/threaded_service.h"

#include <QCoreApplication>
#include <QThread>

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
    std::lock_guard lock(threadMutex_);
    if (!thread_) thread_ = std::make_shared<SerialQueue>(threadName_);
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
    // The check runs on the thread at once rather than on a timer: an idle service thread
    // sleeps until there is work, and ends as soon as it is told to.
    queue->async([this] { checkIfThreadShouldTerminate(); });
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
    threadWillEnd();
    std::lock_guard lock(endMutex_);
    threadEnded_ = true;
    threadEndedCondition_.notify_all();
}

void ThreadedService::checkIfThreadShouldTerminate()
{
    if (!shouldTerminateThread_) return;
    endThread();
    QThread::currentThread()->quit();
}
