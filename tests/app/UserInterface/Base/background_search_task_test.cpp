/*
 * Tests BackgroundSearchTask with fake data sources and a recording delegate, waiting on the event
 * loop through spin_until and spin_for. A task gets a tick rate, a data source and a delegate.
 * Each searchWithKey stores the lower-cased text. On a later tick, once isReady is true, the task
 * asks the source and hands the key and results to the delegate. SlowDataSource answers
 * synchronously, optionally after a sleep, and logs every key it is asked for under a mutex so the
 * test thread can read the log; AsyncDataSource answers later from a thread of its own.
 */
#include "UserInterface/Base/background_search_task.h"

#include "app/support/app_wait.h"

#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_for;
using tavlo::test::spin_until;

// Seconds per tick: 0.02 s is 20 ms, so a wait of 100 ms spans five ticks.
constexpr double kRate = 0.02;

// Answers with the key upper-cased after a delay chosen per key; counts its calls.
class SlowDataSource : public BackgroundSearchTaskDataSource {
public:
    // Reads the atomic flag that WaitsUntilTheDataSourceIsReady sets to false and later back to
    // true while the task runs.
    bool isReady() override { return ready; }
    std::optional<QVariant> searchWithKey(const QString& key) override
    {
        {
            // The key is logged before the sleep, so a slow search shows up in callList while it
            // is still running; the lock keeps the test thread from reading calls while it
            // changes.
            std::lock_guard<std::mutex> lock(mutex);
            calls << key;
        }
        // Only a key equal to slowKey sleeps; every other key answers at once.
        const auto delay = key == slowKey ? slowDelay : 0ms;
        std::this_thread::sleep_for(delay);
        // The task lower-cases keys, so the text "Nothing" arrives here as "nothing" and gets a
        // null QVariant instead of an upper-cased string.
        if (key == nilKey) return QVariant();
        return QVariant(key.toUpper());
    }
    // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
    QStringList callList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    using BackgroundSearchTaskDataSource::searchWithKey;

    std::atomic<bool> ready{true};
    QString slowKey;
    std::chrono::milliseconds slowDelay{0};
    QString nilKey = "nothing";
    std::mutex mutex;
    QStringList calls;
};

// Searches on a thread of its own and answers through the completion.
class AsyncDataSource : public BackgroundSearchTaskDataSource {
public:
    bool isReady() override { return true; }
    // Returns true at once and calls the completion later from a detached thread; key and
    // completion are captured by value because this call has already returned when the thread
    // runs.
    bool searchWithKey(const QString& key, Completion completion) override
    {
        std::thread([key, completion] { completion(QVariant(key + "!")); }).detach();
        return true;
    }
    using BackgroundSearchTaskDataSource::searchWithKey;
};

class Recorder : public BackgroundSearchTaskDelegate {
public:
    // Appends to both lists together, so keys[i] pairs with results_[i].
    void task(BackgroundSearchTask*, const QString& key, const QVariant& results) override
    {
        keys << key;
        results_ << results;
    }
    QStringList keys;
    QVariantList results_;
};

TEST(BackgroundSearch, TextsWithinOneTickLeadToOneSearchForTheLowerCasedText)
{
    auto source = std::make_shared<SlowDataSource>();
    Recorder recorder;
    auto task = BackgroundSearchTask::taskWithSearchRate(kRate, source, &recorder);
    // Both texts arrive within one 20 ms tick, so only the last one, lower-cased, is searched.
    task->searchWithKey("Ann");
    task->searchWithKey("ANNA");
    EXPECT_EQ(task->searchKey(), "anna");
    ASSERT_TRUE(spin_until([&] { return recorder.keys.size() == 1; }));
    // Five more ticks with an unchanged key must not start a second search.
    spin_for(100ms);
    EXPECT_EQ(source->callList(), QStringList{"anna"}) << "the same text is never searched twice in a row";
    EXPECT_EQ(recorder.keys, QStringList{"anna"});
    EXPECT_EQ(recorder.results_.value(0).toString(), "ANNA");
}

TEST(BackgroundSearch, WaitsUntilTheDataSourceIsReady)
{
    auto source = std::make_shared<SlowDataSource>();
    source->ready = false;
    Recorder recorder;
    BackgroundSearchTask task(kRate, source, &recorder);
    // Not ready for five ticks: the key must wait, neither searched nor dropped.
    task.searchWithKey("bo");
    spin_for(100ms);
    EXPECT_TRUE(source->callList().isEmpty());
    source->ready = true;
    ASSERT_TRUE(spin_until([&] { return recorder.keys.size() == 1; }));
    EXPECT_EQ(recorder.keys, QStringList{"bo"});
}

TEST(BackgroundSearch, NoResultsReachTheDelegateAsNullWithTheKey)
{
    auto source = std::make_shared<SlowDataSource>();
    Recorder recorder;
    BackgroundSearchTask task(kRate, source, &recorder);
    // Lower-casing turns "Nothing" into nilKey, so the delegate gets the key with a null result.
    task.searchWithKey("Nothing");
    ASSERT_TRUE(spin_until([&] { return recorder.keys.size() == 1; }));
    EXPECT_EQ(recorder.keys, QStringList{"nothing"});
    EXPECT_TRUE(recorder.results_.value(0).isNull());
}

TEST(BackgroundSearch, AnAsynchronousDataSourceAnswersThroughItsCompletion)
{
    auto source = std::make_shared<AsyncDataSource>();
    Recorder recorder;
    BackgroundSearchTask task(kRate, source, &recorder);
    task.searchWithKey("x");
    ASSERT_TRUE(spin_until([&] { return recorder.keys.size() == 1; }));
    EXPECT_EQ(recorder.results_.value(0).toString(), "x!");
}

TEST(BackgroundSearch, AfterStopNothingMoreIsSearched)
{
    auto source = std::make_shared<SlowDataSource>();
    Recorder recorder;
    BackgroundSearchTask task(kRate, source, &recorder);
    task.searchWithKey("a");
    ASSERT_TRUE(spin_until([&] { return recorder.keys.size() == 1; }));
    task.stop();
    task.searchWithKey("b");  // a new text starts a new timer...
    ASSERT_TRUE(spin_until([&] { return recorder.keys.size() == 2; }));
    task.stop();
    task.searchWithKey("c");
    task.stop();  // ...and one stopped before its first tick searches nothing
    spin_for(150ms);
    // "c" was stopped before its first tick, so neither the source nor the delegate ever saw it.
    EXPECT_EQ(source->callList(), (QStringList{"a", "b"}));
    EXPECT_EQ(recorder.keys, (QStringList{"a", "b"}));
}

TEST(BackgroundSearch, ASlowSearchIsNotStartedAgainForTheSameText)
{
    auto source = std::make_shared<SlowDataSource>();
    source->slowKey = "slow";
    source->slowDelay = 300ms;  // fifteen ticks
    Recorder recorder;
    BackgroundSearchTask task(kRate, source, &recorder);
    task.searchWithKey("slow");
    ASSERT_TRUE(spin_until([&] { return recorder.keys.size() == 1; }));
    // The search took fifteen ticks; five more after it show that the unchanged key was searched
    // neither while it ran nor afterwards.
    spin_for(100ms);
    EXPECT_EQ(source->callList(), QStringList{"slow"});
    EXPECT_EQ(recorder.keys, QStringList{"slow"});
}

TEST(BackgroundSearch, ASlowOlderSearchNeverOverwritesNewerResults)
{
    auto source = std::make_shared<SlowDataSource>();
    source->slowKey = "a";
    source->slowDelay = 300ms;
    Recorder recorder;
    BackgroundSearchTask task(kRate, source, &recorder);
    task.searchWithKey("a");
    // Wait until "a" is in the log, that is, until its 300 ms search has started, before changing
    // the text.
    ASSERT_TRUE(spin_until([&] { return !source->callList().isEmpty(); }));
    task.searchWithKey("ab");
    ASSERT_TRUE(spin_until([&] { return recorder.keys.contains("ab"); }));
    spin_for(500ms);  // the search for "a" has long finished
    EXPECT_EQ(source->callList(), (QStringList{"a", "ab"}));
    EXPECT_EQ(recorder.keys, QStringList{"ab"}) << "the older results arrived last and were dropped";
    EXPECT_EQ(recorder.results_.last().toString(), "AB");
}

TEST(BackgroundSearch, ReleasingTheTaskDeliversNothingMore)
{
    auto source = std::make_shared<SlowDataSource>();
    source->slowKey = "late";
    source->slowDelay = 100ms;
    Recorder recorder;
    auto task = std::make_unique<BackgroundSearchTask>(kRate, source, &recorder);
    task->searchWithKey("late");
    ASSERT_TRUE(spin_until([&] { return !source->callList().isEmpty(); }));
    // The search for "late" is still sleeping; 250 ms later it has finished, yet nothing reaches
    // the recorder.
    task.reset();
    spin_for(250ms);
    EXPECT_TRUE(recorder.keys.isEmpty());
}

}  // namespace
