#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QObject;
class QThread;

using DispatchBlock = std::function<void()>;

// Where work runs. Every block runs inside a guard: an exception it throws is logged with
// the queue's label and goes no further, so none crosses the Qt event loop or a worker thread.
class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;

    // Runs the block later, never on the caller's stack.
    virtual void async(DispatchBlock block) = 0;
    // Runs the block once the delay has passed.
    virtual void asyncAfter(std::chrono::milliseconds delay, DispatchBlock block) = 0;
    // Runs the block on the queue and waits for it. Returns false without running it when
    // waiting could never end: called from the queue's own thread, or the queue has
    // stopped (or stops before the block runs).
    virtual bool sync(DispatchBlock block) = 0;

    virtual QString label() const = 0;
};

enum class DispatchQueuePriority { High, Default, Low, Background };

// The Qt main thread: the thread of the QCoreApplication object. Blocks queued while no
// application object exists are dropped with a log line.
DispatchQueue& mainQueue();

// The shared pool of worker threads, our own (Qt's global pool is left to Qt); priority
// orders blocks that wait for a free thread. The pool is run dry when the application object
// goes.
DispatchQueue& globalQueue(DispatchQueuePriority priority = DispatchQueuePriority::Default);

bool isMainThread();

// Shorthands for the main queue. runOnMainAndWait refuses (returns false, logs) when called
// on the main thread itself, where it would wait for itself forever.
void runOnMain(DispatchBlock block);
bool runOnMainAndWait(DispatchBlock block);

// A queue with a thread of its own that runs its blocks one at a time, in order. The thread
// runs a Qt event loop, so timers made by its blocks fire there.
class SerialQueue : public DispatchQueue {
public:
    explicit SerialQueue(QString label);
    // Runs the blocks already queued, then ends the thread and waits for it (after the
    // application object is gone, or once a block has ended the thread, it drops them). Must
    // not be called from the queue's own thread.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(DispatchBlock block) override;
    void asyncAfter(std::chrono::milliseconds delay, DispatchBlock block) override;
    bool sync(DispatchBlock block) override;
    QString label() const override { return label_; }

    // True on the queue's own thread.
    bool isCurrent() const;

private:
    QString label_;
    QThread* thread_;
    QObject* context_;  // lives in thread_ and until the queue goes; blocks are queued to it
};

// A timer that fires on the thread that made it, which must run a Qt event loop (the main
// thread or a SerialQueue). The block runs there; exceptions are logged.
class Timer {
public:
    // Starts at once. Null, with a log line, on a thread without a Qt event loop.
    static std::shared_ptr<Timer> scheduledTimer(std::chrono::milliseconds interval, bool repeats,
                                                 DispatchBlock block);

    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // From any thread: no firing starts after this returns. A one-shot timer invalidates
    // itself when it fires.
    void invalidate();
    bool isValid() const;

private:
    struct State;
    explicit Timer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};
