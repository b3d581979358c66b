#include "app/support/qt_pool_threads.h"

#include <QThreadPool>

#include <latch>
#include <memory>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace tavlo::test {

#if defined(__SANITIZE_THREAD__)
namespace {

struct WatchedAtExit {
    ~WatchedAtExit() { __tsan_ignore_thread_end(); }
};

}  // namespace
#endif

void leaveQtPoolThreadsUnwatched()
{
#if defined(__SANITIZE_THREAD__)
    QThreadPool& pool = *QThreadPool::globalInstance();
    // An idle pool thread ends after 30 s, and one started again later would be watched.
    pool.setExpiryTimeout(-1);
    // Each task holds its thread until every task has one, so the pool starts a thread for
    // each; then they wait idle in the pool, unwatched for the rest of their lives.
    const int threads = pool.maxThreadCount();
    auto allStarted = std::make_shared<std::latch>(threads + 1);
    for (int i = 0; i < threads; ++i) {
        pool.start([allStarted] {
            __tsan_ignore_thread_begin();
            // The sanitizer refuses a thread that ends unwatched: watched again as the thread
            // exits, after Qt's last word on it.
            thread_local const WatchedAtExit watchedAtExit;
            allStarted->arrive_and_wait();
        });
    }
    allStarted->arrive_and_wait();
#endif
}

}  // namespace tavlo::test
