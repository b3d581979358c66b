#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Foundation/dispatch_queue.h"
#include "Foundation/error.h"

// The base of the application's service facades: one dedicated thread with its own event
// loop per service. A public operation may be called from any thread; it hands its
// arguments, by value, to its twin on the service thread without waiting, and the twin
// delivers the result to a completion handler on the main queue. Twins run one at a time,
// in the order their operations were called from one thread.
class ThreadedService {
public:
    virtual ~ThreadedService();
    ThreadedService(const ThreadedService&) = delete;
    ThreadedService& operator=(const ThreadedService&) = delete;

    // The domain of the subclass's errors.
    virtual QString errorDomain() const = 0;
    // Seconds within which the thread ends once the termination flag is set. Setting the
    // flag wakes the thread, so it ends at once unless a twin is still running.
    virtual double threadTimerInterval() const = 0;

    // The base class has no instance of its own: throws std::logic_error with
    // "Override implementation in a subclass". Subclasses hide it with theirs.
    static void sharedService();
    // Throws std::logic_error with "Override implementation in a subclass" unless overridden.
    virtual void resetService();

    // The service thread's queue; null until createAndStartThread.
    std::shared_ptr<SerialQueue> thread() const;
    // Makes and starts the thread unless one exists; returns without waiting for it.
    void createAndStartThread();
    bool isServiceThread() const;

    // 0 is no error; every other code, negative ones included, an error of errorDomain().
    OptionalError handleResponseCode(std::int64_t code) const;

protected:
    explicit ThreadedService(QString threadName);

    // Hands the twin to the service thread without waiting. False (and nothing queued) when
    // the thread does not exist.
    bool performOnThread(DispatchBlock twin);

    // Sets the termination flag, lets the thread's event loop end and waits for it. A
    // subclass calls it first thing in its destructor, so no twin runs against a
    // half-destroyed service. Never from the service thread itself.
    void terminateThread();

    // Runs once on the service thread as it ends: the place to drop what belongs to the
    // thread, its timers above all.
    virtual void threadWillEnd() {}

private:
    void checkIfThreadShouldTerminate();
    void endThread();

    const QString threadName_;
    mutable std::mutex threadMutex_;
    std::shared_ptr<SerialQueue> thread_;  // guarded by threadMutex_
    std::atomic<bool> shouldTerminateThread_{false};
    std::mutex endMutex_;
    std::condition_variable threadEndedCondition_;
    bool threadEnded_ = false;  // guarded by endMutex_; set by the service thread as it ends
};

// The exception text of an abstract operation of the base class.
inline constexpr const char kOverrideInSubclassReason[] = "Override implementation in a subclass";
