#include "Core/Foundation/dispatch_queue.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

#include "Core/Foundation/app_log.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace {

// Qt hands a queued call or a pool task to its thread under its own futex-based locks, which
// the thread sanitizer cannot see. Handing over is marked as happening before the taking
// thread runs it (through a token both sides name without reading the call); the call object
// Qt builds after the mark is left out of its write checks.
class HandOver {
public:
    explicit HandOver([[maybe_unused]] void* token)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(token);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    }
    ~HandOver()
    {
#if defined(__SANITIZE_THREAD__)
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
    }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    static void taken([[maybe_unused]] void* token)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(token);
#endif
    }
};

// Qt lets go of a queued call through a reference count of its own, so the call (and what
// its block holds, shared with the poster) can end on the posting thread, still inside the
// posting call, after the queue's thread has run it. Its end is marked as following its run.
class HandBack {
public:
    HandBack() = default;
    HandBack(HandBack&&) = default;
    HandBack(const HandBack&) = default;
    HandBack& operator=(const HandBack&) = delete;
    ~HandBack()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(this);
#endif
    }

    void ran() const
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(const_cast<HandBack*>(this));
#endif
    }
};

void runGuarded(const QString& label, const DispatchBlock& block)
{
    try {
        block();
    } catch (const std::exception& e) {
        appLog(QStringLiteral("ERROR: uncaught exception on queue %1: %2").arg(label, QString::fromUtf8(e.what())));
    } catch (...) {
        appLog(QStringLiteral("ERROR: uncaught exception on queue %1").arg(label));
    }
}

// Carries a block to a queue for sync(): reports whether the block ran, also when the
// queue drops it unrun (its event loop ended and the queued call was destroyed).
class SyncCall {
public:
    explicit SyncCall(DispatchBlock block) : block_(std::move(block)) {}
    ~SyncCall()
    {
        if (!reported_) done_.set_value(false);
    }
    std::future<bool> future() { return done_.get_future(); }
    void run(const QString& label)
    {
        runGuarded(label, block_);
        reported_ = true;
        done_.set_value(true);
    }

private:
    DispatchBlock block_;
    std::promise<bool> done_;
    bool reported_ = false;
};

// `served` says whether the queue still runs its blocks; while waiting, a queue that stops
// being served (the main queue once the application object is going away, which then waits
// for the pool threads) gives up instead of waiting forever.
bool syncThroughAsync(DispatchQueue& queue, DispatchBlock block, const std::function<bool()>& served = {})
{
    auto call = std::make_shared<SyncCall>(std::move(block));
    std::future<bool> done = call->future();
    const QString label = queue.label();
    queue.async([call, label] { call->run(label); });
    call.reset();
    if (served) {
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (!served()) {
                appLog(QStringLiteral("ERROR: the application object went away; a blocking call to the main queue is abandoned"));
                return false;
            }
        }
    }
    return done.get();
}

// Queues a block to a QObject's thread. False when the object is gone.
bool queueTo(QObject* context, const QString& label, DispatchBlock block)
{
    if (!context) return false;
    HandOver handOver(context->thread());
    return QMetaObject::invokeMethod(
        context,
        [label, block = std::move(block), handBack = HandBack()] {
            HandOver::taken(QThread::currentThread());
            runGuarded(label, block);
            handBack.ran();
        },
        Qt::QueuedConnection);
}

class MainDispatchQueue : public DispatchQueue {
public:
    void async(DispatchBlock block) override
    {
        if (!queueTo(QCoreApplication::instance(), label(), std::move(block)))
            appLog(QStringLiteral("ERROR: no application object; a block for the main queue is dropped"));
    }

    void asyncAfter(std::chrono::milliseconds delay, DispatchBlock block) override
    {
        const QString name = label();
        // The timer is started on the main thread, whose event loop owns it.
        async([delay, name, block = std::move(block)] {
            QTimer::singleShot(delay, QCoreApplication::instance(), [name, block] { runGuarded(name, block); });
        });
    }

    bool sync(DispatchBlock block) override
    {
        if (isMainThread()) {
            appLog(QStringLiteral("ERROR: a blocking call to the main queue from the main thread is refused"));
            return false;
        }
        if (!QCoreApplication::instance()) {
            appLog(QStringLiteral("ERROR: no application object; a block for the main queue is dropped"));
            return false;
        }
        return syncThroughAsync(*this, std::move(block), [] { return QCoreApplication::instance() != nullptr; });
    }

    QString label() const override { return QStringLiteral("main"); }
};

SerialQueue& timerQueue();

class GlobalDispatchQueue : public DispatchQueue {
public:
    GlobalDispatchQueue(int priority, QString label) : priority_(priority), label_(std::move(label)) {}

    void async(DispatchBlock block) override
    {
        HandOver handOver(QThreadPool::globalInstance());
        QThreadPool::globalInstance()->start(
            [label = label_, block = std::move(block)] {
                HandOver::taken(QThreadPool::globalInstance());
                runGuarded(label, block);
            },
            priority_);
    }

    void asyncAfter(std::chrono::milliseconds delay, DispatchBlock block) override
    {
        // Pool threads have no event loop; one shared timer thread hands the block over.
        timerQueue().asyncAfter(delay, [this, block = std::move(block)]() mutable { async(std::move(block)); });
    }

    bool sync(DispatchBlock block) override { return syncThroughAsync(*this, std::move(block)); }

    QString label() const override { return label_; }

private:
    int priority_;
    QString label_;
};

SerialQueue& timerQueue()
{
    static SerialQueue queue(QStringLiteral("global timers"));
    return queue;
}

}  // namespace

DispatchQueue& mainQueue()
{
    static MainDispatchQueue queue;
    return queue;
}

DispatchQueue& globalQueue(DispatchQueuePriority priority)
{
    static GlobalDispatchQueue high(2, QStringLiteral("global high"));
    static GlobalDispatchQueue normal(1, QStringLiteral("global default"));
    static GlobalDispatchQueue low(0, QStringLiteral("global low"));
    static GlobalDispatchQueue background(-1, QStringLiteral("global background"));
    switch (priority) {
    case DispatchQueuePriority::High: return high;
    case DispatchQueuePriority::Low: return low;
    case DispatchQueuePriority::Background: return background;
    case DispatchQueuePriority::Default: break;
    }
    return normal;
}

bool isMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void runOnMain(DispatchBlock block)
{
    mainQueue().async(std::move(block));
}

bool runOnMainAndWait(DispatchBlock block)
{
    return mainQueue().sync(std::move(block));
}

SerialQueue::SerialQueue(QString label) : label_(std::move(label)), thread_(new QThread), context_(new QObject)
{
    thread_->setObjectName(label_);
    context_->moveToThread(thread_);
    // The context dies on its own thread once the event loop has ended.
    QObject::connect(thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_->start();
}

SerialQueue::~SerialQueue()
{
    QThread* thread = thread_;
    if (QCoreApplication::instance()) {
        // Posted after everything queued so far, so those blocks run first.
        queueTo(context_, label_, [thread] { thread->quit(); });
    } else {
        // After the application object is gone (static destruction) posted events are not
        // delivered any more; what is still queued is dropped.
        thread->quit();
    }
    thread_->wait();
    delete thread_;
}

void SerialQueue::async(DispatchBlock block)
{
    queueTo(context_, label_, std::move(block));
}

void SerialQueue::asyncAfter(std::chrono::milliseconds delay, DispatchBlock block)
{
    QObject* context = context_;
    const QString name = label_;
    async([context, delay, name, block = std::move(block)] {
        QTimer::singleShot(delay, context, [name, block] { runGuarded(name, block); });
    });
}

bool SerialQueue::sync(DispatchBlock block)
{
    if (isCurrent()) {
        appLog(QStringLiteral("ERROR: a blocking call to queue %1 from its own thread is refused").arg(label_));
        return false;
    }
    return syncThroughAsync(*this, std::move(block));
}

bool SerialQueue::isCurrent() const
{
    return QThread::currentThread() == thread_;
}

struct Timer::State {
    std::atomic<bool> valid{true};
    bool repeats = false;
    DispatchBlock block;
    QPointer<QTimer> timer;  // lives on, and is touched only by, the owning thread
    QThread* owner = nullptr;
};

std::shared_ptr<Timer> Timer::scheduledTimer(std::chrono::milliseconds interval, bool repeats, DispatchBlock block)
{
    if (!QAbstractEventDispatcher::instance()) {
        appLog(QStringLiteral("ERROR: a timer needs a thread with a Qt event loop"));
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->repeats = repeats;
    state->block = std::move(block);
    state->owner = QThread::currentThread();
    auto* timer = new QTimer;
    timer->setSingleShot(!repeats);
    state->timer = timer;
    // The connection holds the state weakly: a dropped Timer leaves nothing to call.
    std::weak_ptr<State> weak = state;
    QObject::connect(timer, &QTimer::timeout, timer, [weak, timer] {
        std::shared_ptr<State> s = weak.lock();
        if (!s || !s->valid.load()) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        if (!s->repeats) {
            s->valid = false;
            timer->deleteLater();
        }
        DispatchBlock run = s->block;
        runGuarded(QStringLiteral("timer"), run);
    });
    timer->start(interval);
    return std::shared_ptr<Timer>(new Timer(std::move(state)));
}

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Timer::~Timer()
{
    invalidate();
}

void Timer::invalidate()
{
    if (!state_->valid.exchange(false)) return;
    // Only the owning thread touches the QTimer. Another thread just clears the flag; the
    // next tick then finds it cleared and removes the QTimer on its own thread.
    if (QThread::currentThread() == state_->owner && state_->timer) {
        state_->timer->stop();
        state_->timer->deleteLater();
    }
}

bool Timer::isValid() const
{
    return state_->valid.load();
}
