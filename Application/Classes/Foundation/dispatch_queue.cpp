#include "Foundation/dispatch_queue.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Foundation/app_log.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace {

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

// Tells a waiting sync() whether its block ran, also when the queue drops it unrun.
class SyncWait {
public:
    void report(bool ran)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (state_ != State::Pending) return;
        state_ = ran ? State::Ran : State::Dropped;
        changed_.notify_all();
    }

    // Waits for the report; `served` (checked every 50 ms) says whether waiting can still end.
    bool wait(const std::function<bool()>& served)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!served) {
            changed_.wait(lock, [this] { return state_ != State::Pending; });
        } else {
            while (!changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return state_ != State::Pending; })) {
                if (!served()) {
                    appLog(QStringLiteral("ERROR: the application object went away; a blocking call to the main queue is abandoned"));
                    return false;
                }
            }
        }
        return state_ == State::Ran;
    }

private:
    enum class State { Pending, Ran, Dropped };
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Pending;
};

// `served` says whether the queue still runs its blocks; while waiting, a queue that stops
// being served (the main queue once the application object is going away) gives up instead
// of waiting forever.
bool syncThroughAsync(DispatchQueue& queue, DispatchBlock block, const std::function<bool()>& served = {})
{
    auto waiter = std::make_shared<SyncWait>();
    // Reports "dropped" when the queue destroys the block without running it.
    class Report {
    public:
        explicit Report(std::shared_ptr<SyncWait> waiter) : waiter_(std::move(waiter)) {}
        ~Report() { waiter_->report(false); }
        Report(const Report&) = delete;
        Report& operator=(const Report&) = delete;
        void ran() const { waiter_->report(true); }

    private:
        std::shared_ptr<SyncWait> waiter_;
    };
    auto report = std::make_shared<Report>(waiter);
    const QString label = queue.label();
    queue.async([report, label, block = std::move(block)] {
        runGuarded(label, block);
        report->ran();
    });
    report.reset();
    return waiter->wait(served);
}

// A block on its way through Qt's event queue. Qt hands the call it builds to the queue's
// thread under its own futex-based locks, which the thread sanitizer cannot see: the
// hand-over is marked on a token of the block's own, which lives as long as any copy of the
// block (the target thread may be gone by the time a dropped block ends), and the call object
// Qt builds is left out of the write checks. The taking side takes the mark whether it runs
// the block or drops it unrun (its event loop ended); and as the call can end on the posting
// thread after the run, its end is marked as following the run.
class QueuedBlock {
public:
    QueuedBlock(QString label, DispatchBlock block)
        : label_(std::move(label)), block_(std::move(block))
#if defined(__SANITIZE_THREAD__)
          ,
          token_(std::make_shared<char>(0))
#endif
    {
    }
    QueuedBlock(const QueuedBlock&) = default;
    QueuedBlock(QueuedBlock&&) = default;
    QueuedBlock& operator=(const QueuedBlock&) = delete;
    QueuedBlock& operator=(QueuedBlock&&) = delete;
    ~QueuedBlock()
    {
        acquire(token());
        acquire(this);
    }

    void operator()() const
    {
        acquire(token());
        runGuarded(label_, block_);
        release(this);
    }

    // What the posting side releases before handing the block over; null without the sanitizer.
    void* token() const
    {
#if defined(__SANITIZE_THREAD__)
        return token_.get();
#else
        return nullptr;
#endif
    }

private:
    static void acquire([[maybe_unused]] const void* token)
    {
#if defined(__SANITIZE_THREAD__)
        if (token) __tsan_acquire(const_cast<void*>(token));
#endif
    }
    static void release([[maybe_unused]] const void* token)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(const_cast<void*>(token));
#endif
    }

    QString label_;
    DispatchBlock block_;
#if defined(__SANITIZE_THREAD__)
    std::shared_ptr<char> token_;
#endif
};

// Queues a block to a QObject's thread. False when the object is gone.
bool queueTo(QObject* context, const QString& label, DispatchBlock block)
{
    if (!context) return false;
    QueuedBlock queued(label, std::move(block));
#if defined(__SANITIZE_THREAD__)
    __tsan_release(queued.token());
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
    const bool posted = QMetaObject::invokeMethod(context, std::move(queued), Qt::QueuedConnection);
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
    return posted;
}

// Set once the application object's destruction has begun: the main queue no longer serves it.
std::atomic<bool> applicationEnding{false};

bool mainQueueServed()
{
    return QCoreApplication::instance() && !applicationEnding.load();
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
        if (!mainQueueServed()) {
            appLog(QStringLiteral("ERROR: no application object; a block for the main queue is dropped"));
            return false;
        }
        return syncThroughAsync(*this, std::move(block), mainQueueServed);
    }

    QString label() const override { return QStringLiteral("main"); }
};

// The threads behind the global queues: our own, so that Qt's global pool stays free for
// Qt's own work (it draws and scales images there). Ready blocks wait in one list per
// priority; delayed ones wait, in order of their time, for a worker to move them over.
class WorkerPool {
public:
    static constexpr int priorities = 4;

    static WorkerPool& shared()
    {
        static WorkerPool pool;
        return pool;
    }

    // Blocks still waiting are dropped; a block running now is waited for.
    ~WorkerPool()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        ready_.notify_all();
        for (std::thread& thread : threads) thread.join();
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& list : waiting_) list.clear();
        delayed_.clear();
    }

    void post(int priority, QString label, DispatchBlock block)
    {
        watchApplication();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
            startThreads();
            waiting_[static_cast<size_t>(priority)].push_back(Job{std::move(label), std::move(block)});
        }
        ready_.notify_one();
    }

    void postAfter(std::chrono::milliseconds delay, int priority, QString label, DispatchBlock block)
    {
        watchApplication();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return;
            startThreads();
            delayed_.push_back(Delayed{std::chrono::steady_clock::now() + delay, nextDelayed_++, priority,
                                       Job{std::move(label), std::move(block)}});
            std::push_heap(delayed_.begin(), delayed_.end(), later);
        }
        // A worker waiting for a later time looks again.
        ready_.notify_one();
    }

private:
    struct Job {
        QString label;
        DispatchBlock block;
    };
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        unsigned long long order;  // keeps blocks due at the same time in their posting order
        int priority;
        Job job;
    };
    static bool later(const Delayed& a, const Delayed& b)
    {
        return a.due != b.due ? a.due > b.due : a.order > b.order;
    }

    WorkerPool() = default;

    // Enough threads that a few blocks waiting on one another do not hold up the rest.
    void startThreads()
    {
        if (!threads_.empty()) return;
        const unsigned count = std::max(4u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            moveDueBlocks();
            if (auto job = takeWaiting()) {
                ++running_;
                lock.unlock();
                runGuarded(job->label, job->block);
                job.reset();  // what the block holds is let go of here, not under the lock
                lock.lock();
                --running_;
                if (running_ == 0 && nothingWaiting()) idle_.notify_all();
                continue;
            }
            if (delayed_.empty())
                ready_.wait(lock);
            else
                ready_.wait_until(lock, delayed_.front().due);
        }
    }

    void moveDueBlocks()
    {
        const auto now = std::chrono::steady_clock::now();
        while (!delayed_.empty() && delayed_.front().due <= now) {
            std::pop_heap(delayed_.begin(), delayed_.end(), later);
            Delayed due = std::move(delayed_.back());
            delayed_.pop_back();
            waiting_[static_cast<size_t>(due.priority)].push_back(std::move(due.job));
        }
    }

    std::optional<Job> takeWaiting()
    {
        for (auto& list : waiting_) {
            if (list.empty()) continue;
            std::optional<Job> job(std::move(list.front()));
            list.pop_front();
            return job;
        }
        return std::nullopt;
    }

    bool nothingWaiting() const
    {
        return std::all_of(waiting_.begin(), waiting_.end(), [](const auto& list) { return list.empty(); });
    }

    // As Qt's own pool is, ours is run dry when the application object goes: no block of the
    // application's outlives it. A block waiting for the main thread meanwhile gives up.
    void watchApplication()
    {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (watched_ == app) return;
            watched_ = app;
        }
        applicationEnding = false;
        qAddPostRoutine(&WorkerPool::applicationEnds);
    }

    static void applicationEnds()
    {
        applicationEnding = true;
        WorkerPool& pool = shared();
        std::unique_lock<std::mutex> lock(pool.mutex_);
        pool.idle_.wait(lock, [&pool] { return pool.running_ == 0 && pool.nothingWaiting(); });
        pool.watched_ = nullptr;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::array<std::deque<Job>, priorities> waiting_;  // highest priority first
    std::vector<Delayed> delayed_;                     // a heap, soonest first
    unsigned long long nextDelayed_ = 0;
    int running_ = 0;
    bool stopping_ = false;
    const QCoreApplication* watched_ = nullptr;
    std::vector<std::thread> threads_;
};

class GlobalDispatchQueue : public DispatchQueue {
public:
    GlobalDispatchQueue(int priority, QString label) : priority_(priority), label_(std::move(label)) {}

    void async(DispatchBlock block) override { WorkerPool::shared().post(priority_, label_, std::move(block)); }

    void asyncAfter(std::chrono::milliseconds delay, DispatchBlock block) override
    {
        WorkerPool::shared().postAfter(delay, priority_, label_, std::move(block));
    }

    bool sync(DispatchBlock block) override { return syncThroughAsync(*this, std::move(block)); }

    QString label() const override { return label_; }

private:
    int priority_;  // 0 is the highest
    QString label_;
};

// A serial queue's thread: its Qt event loop, then a word that it is over, given through a
// lock the thread sanitizer sees (QThread::wait() learns of it through Qt's futex).
class QueueThread : public QThread {
public:
    void run() override
    {
        exec();
        std::lock_guard<std::mutex> guard(mutex_);
        ended_ = true;
        endedChanged_.notify_all();
    }

    void waitForEnd()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        endedChanged_.wait(lock, [this] { return ended_; });
        lock.unlock();
        wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable endedChanged_;
    bool ended_ = false;
};

}  // namespace

DispatchQueue& mainQueue()
{
    static MainDispatchQueue queue;
    return queue;
}

DispatchQueue& globalQueue(DispatchQueuePriority priority)
{
    static GlobalDispatchQueue high(0, QStringLiteral("global high"));
    static GlobalDispatchQueue normal(1, QStringLiteral("global default"));
    static GlobalDispatchQueue low(2, QStringLiteral("global low"));
    static GlobalDispatchQueue background(3, QStringLiteral("global background"));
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

SerialQueue::SerialQueue(QString label) : label_(std::move(label)), thread_(new QueueThread), context_(new QObject)
{
    thread_->setObjectName(label_);
    context_->moveToThread(thread_);
    thread_->start();
}

SerialQueue::~SerialQueue()
{
    QThread* thread = thread_;
    if (QCoreApplication::instance()) {
        // Posted after everything queued so far, so those blocks run first.
        queueTo(context_, label_, [thread] { thread->quit(); });
    } else {
        // After the application object is gone posted events are not delivered any more;
        // what is still queued is dropped.
        thread->quit();
    }
    static_cast<QueueThread*>(thread_)->waitForEnd();
    // The context outlives the thread: a block may end the thread itself (a service told to
    // stop does), and blocks queued after that, the quit above included, still need a live
    // object to be dropped with.
    delete context_;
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
        // Once the application object is going nothing delivers a deferred deletion, and a
        // timer dropped with the events it clears away would wait for ever on their lock.
        if (QCoreApplication::closingDown())
            delete state_->timer.data();
        else
            state_->timer->deleteLater();
    }
}

bool Timer::isValid() const
{
    return state_->valid.load();
}
