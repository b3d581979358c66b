/*
 * Runs a search field's searches at a fixed rate off the main thread and hands results back to the
 * main thread. Each tick of the task's repeating timer calls performSearch. That posts work to a
 * high-priority pool queue, which copies what it needs from the shared State under its mutex. The
 * work runs the data source's synchronous search, or else its asynchronous one, and passes the
 * result to deliver. deliver hops to the main thread, drops results older than those already
 * delivered, and calls the delegate. State is shared by pointer, so pool work and late completions
 * can outlive the task.
 */
#include "UserInterface/Base/background_search_task.h"

#include "Foundation/dispatch_queue.h"

#include <QVariantMap>

#include <cmath>
#include <mutex>

// Returning nullopt sends performSearch on to the asynchronous form.
std::optional<QVariant> BackgroundSearchTaskDataSource::searchWithKey(const QString&)
{
    return std::nullopt;
}

// The default never calls the completion, so a data source that overrides neither form delivers
// nothing.
bool BackgroundSearchTaskDataSource::searchWithKey(const QString&, Completion)
{
    return false;
}

// What searches on pool threads share with the task; it outlives the task until the last
// search has returned.
struct BackgroundSearchTask::State {
    // Guards every field below; both the main thread and pool threads read them.
    mutable std::mutex mutex;
    QString searchKey;
    // Stays empty until a search starts, so even an empty key is searched once.
    std::optional<QString> lastSearchKey;
    std::shared_ptr<BackgroundSearchTaskDataSource> dataSource;
    // Main thread only.
    BackgroundSearchTask* task = nullptr;
    BackgroundSearchTaskDelegate* delegate = nullptr;
    // Each search's number, counted as it starts; the newest number delivered so far.
    std::uint64_t started = 0;
    std::uint64_t delivered = 0;
};

std::unique_ptr<BackgroundSearchTask> BackgroundSearchTask::taskWithSearchRate(
    double seconds, std::shared_ptr<BackgroundSearchTaskDataSource> dataSource, BackgroundSearchTaskDelegate* delegate)
{
    return std::make_unique<BackgroundSearchTask>(seconds, std::move(dataSource), delegate);
}

BackgroundSearchTask::BackgroundSearchTask(double seconds, std::shared_ptr<BackgroundSearchTaskDataSource> dataSource,
                                           BackgroundSearchTaskDelegate* delegate)
    : searchRate_(std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000.0)))),
      state_(std::make_shared<State>())
{
    state_->dataSource = std::move(dataSource);
    state_->task = this;
    state_->delegate = delegate;
}

BackgroundSearchTask::~BackgroundSearchTask()
{
    stop();
    // Deliveries still in flight then find task null and stop. State itself lives on through the
    // shared pointers those deliveries hold.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->task = nullptr;
    state_->delegate = nullptr;
}

void BackgroundSearchTask::searchWithKey(const QString& key)
{
    if (!searchTimer_) {
        std::weak_ptr<State> weak = state_;
        // A repeating timer: every tick runs performSearch until stop() invalidates it.
        searchTimer_ = Timer::scheduledTimer(searchRate_, true, [this, weak] {
            if (auto state = weak.lock()) performSearch();
        });
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Lower-cased, so "Foo" and "foo" count as the same text when compared with the last key
    // searched.
    state_->searchKey = key.toLower();
}

void BackgroundSearchTask::stop()
{
    if (searchTimer_) searchTimer_->invalidate();
    searchTimer_.reset();
}

void BackgroundSearchTask::performSearch()
{
    // A copy of the shared pointer, so the pool work keeps State alive even if the task is
    // destroyed meanwhile.
    std::shared_ptr<State> state = state_;
    globalQueue(DispatchQueuePriority::High).async([state] {
        QString key;
        std::uint64_t number = 0;
        std::shared_ptr<BackgroundSearchTaskDataSource> dataSource;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // A cheap check before touching the data source. It is repeated under the lock below,
            // since another pool thread may have started the same key in between.
            if (state->lastSearchKey && *state->lastSearchKey == state->searchKey) return;
            dataSource = state->dataSource;
        }
        // Runs without the lock, so setDataSource and other searches are not held up. When the
        // source is not ready, lastSearchKey stays unchanged and the next tick tries the same key
        // again.
        if (!dataSource || !dataSource->isReady()) return;
        {
            // Mark the text searched as its search starts, so a slow search is not started
            // again for the same text at the next tick.
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->lastSearchKey && *state->lastSearchKey == state->searchKey) return;
            key = state->searchKey;
            state->lastSearchKey = key;
            // Numbers rise in start order: two searches started in turn get 1 and 2.
            number = ++state->started;
        }
        QVariantMap dictionary{{QString::fromLatin1(kSearchKey), key}};
        std::weak_ptr<State> weak = state;
        // The synchronous form is tried first. A null result still delivers the key alone, and the
        // delegate then reads a null QVariant.
        if (std::optional<QVariant> results = dataSource->searchWithKey(key)) {
            if (!results->isNull()) dictionary.insert(QString::fromLatin1(kResultsKey), *results);
            deliver(weak, number, std::move(dictionary));
            return;
        }
        // The completion may run on any thread; it holds State only weakly plus its own copy of
        // the dictionary.
        dataSource->searchWithKey(key, [weak, number, dictionary](QVariant results) mutable {
            if (!results.isNull()) dictionary.insert(QString::fromLatin1(kResultsKey), results);
            deliver(weak, number, std::move(dictionary));
        });
    });
}

void BackgroundSearchTask::deliver(const std::weak_ptr<State>& weakState, std::uint64_t number, QVariantMap dictionary)
{
    runOnMain([weakState, number, dictionary = std::move(dictionary)] {
        auto state = weakState.lock();
        // State gone means the task and every search holding State have ended, so there is no one
        // to tell.
        if (!state) return;
        BackgroundSearchTask* task = nullptr;
        BackgroundSearchTaskDelegate* delegate = nullptr;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // A search that started before one already delivered would take the field back
            // to older results.
            if (number < state->delivered) return;
            // If search 1 is slow and search 2 delivers first, delivered becomes 2, and search 1's
            // results are dropped when they arrive.
            state->delivered = number;
            task = state->task;
            delegate = state->delegate;
        }
        // Once the task is destroyed or the delegate is cleared, results are dropped, though
        // delivered has still advanced.
        if (!task || !delegate) return;
        delegate->task(task, dictionary.value(QString::fromLatin1(BackgroundSearchTask::kSearchKey)).toString(),
                       dictionary.value(QString::fromLatin1(BackgroundSearchTask::kResultsKey)));
    });
}

QString BackgroundSearchTask::searchKey() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->searchKey;
}

QString BackgroundSearchTask::lastSearchKey() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // An empty string until the first search has started.
    return state_->lastSearchKey.value_or(QString());
}

std::shared_ptr<BackgroundSearchTaskDataSource> BackgroundSearchTask::dataSource() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dataSource;
}

void BackgroundSearchTask::setDataSource(std::shared_ptr<BackgroundSearchTaskDataSource> dataSource)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->dataSource = std::move(dataSource);
}

BackgroundSearchTaskDelegate* BackgroundSearchTask::delegate() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->delegate;
}

void BackgroundSearchTask::setDelegate(BackgroundSearchTaskDelegate* delegate)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->delegate = delegate;
}
