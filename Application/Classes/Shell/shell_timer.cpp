/*
 * Two one-shot timers behind IShellTimer: one on the calling thread's event loop, one on its own
 * worker thread. In both, arming again replaces the pending callback and delay, and cancel drops
 * it. The thread timer calls its callback on the worker thread.
 */
#include "Shell/shell_timer.h"

#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

class EventLoopShellTimer final : public IShellTimer {
public:
    EventLoopShellTimer() { timer_.setSingleShot(true); }

    void arm(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        // The earlier callback is disconnected so only the latest fires; start restarts a running
        // timer with the new delay.
        QObject::disconnect(connection_);
        connection_ = QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(fire));
        timer_.start(delay);
    }

    void cancel() override
    {
        timer_.stop();
        QObject::disconnect(connection_);
    }

private:
    QTimer timer_;
    QMetaObject::Connection connection_;
};

class ThreadShellTimer final : public IShellTimer {
public:
    ~ThreadShellTimer() override
    {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void arm(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        {
            std::lock_guard lock(mutex_);
            deadline_ = std::chrono::steady_clock::now() + delay;
            fire_ = std::move(fire);
            // Each arm and cancel bumps the generation, which wakes a waiting worker to read the
            // deadline again. If the timer is armed for 100 ms and re-armed for 50 ms before
            // firing, only the second callback runs.
            ++generation_;
            // The worker starts at the first arm and lives until destruction.
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_all();
    }

    void cancel() override
    {
        {
            std::lock_guard lock(mutex_);
            fire_ = nullptr;
            ++generation_;
        }
        wake_.notify_all();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            if (!fire_) {
                wake_.wait(lock);
                continue;
            }
            const auto generation = generation_;
            const auto deadline = deadline_;
            wake_.wait_until(lock, deadline, [&] { return quit_ || generation_ != generation; });
            if (quit_ || generation_ != generation) continue;
            std::function<void()> fire = std::move(fire_);
            fire_ = nullptr;
            // The callback runs unlocked, so it may arm or cancel this timer without blocking on
            // the mutex.
            lock.unlock();
            fire();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::chrono::steady_clock::time_point deadline_;
    std::function<void()> fire_;
    std::uint64_t generation_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<IShellTimer> makeEventLoopShellTimer() { return std::make_unique<EventLoopShellTimer>(); }

std::unique_ptr<IShellTimer> makeThreadShellTimer() { return std::make_unique<ThreadShellTimer>(); }
