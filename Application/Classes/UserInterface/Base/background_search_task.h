#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class BackgroundSearchTask;
class Timer;

// The searcher behind a search field. Searches run on a pool thread, possibly several at
// once; a data source must allow that. Results are a value of the data source's choosing; a
// null QVariant means none.
class BackgroundSearchTaskDataSource {
public:
    using Completion = std::function<void(QVariant results)>;
    virtual ~BackgroundSearchTaskDataSource() = default;

    // While false, searches wait.
    virtual bool isReady() = 0;
    // A synchronous search, run on the search thread. The default (nullopt) means the data
    // source searches asynchronously instead.
    virtual std::optional<QVariant> searchWithKey(const QString& key);
    // An asynchronous search: calls the completion once, on any thread. Returns false (the
    // default) when the data source has no asynchronous search.
    virtual bool searchWithKey(const QString& key, Completion completion);
};

// Receives the results on the main thread.
class BackgroundSearchTaskDelegate {
public:
    virtual ~BackgroundSearchTaskDelegate() = default;
    virtual void task(BackgroundSearchTask* task, const QString& didCompleteSearchForKey, const QVariant& withResults) = 0;
};

// Turns the texts typed into a search field into searches at a fixed rate: every tick picks
// up the latest text and searches it off the main thread when it differs from the last text
// searched and the data source is ready; the results reach the delegate on the main queue.
//
// A text counts as searched as soon as its search starts, so a slow search is not started
// again for the same text; and results never go back in time: the results of a search
// that finishes after a newer one has delivered are dropped.
class BackgroundSearchTask {
public:
    static std::unique_ptr<BackgroundSearchTask> taskWithSearchRate(double seconds,
                                                                    std::shared_ptr<BackgroundSearchTaskDataSource> dataSource,
                                                                    BackgroundSearchTaskDelegate* delegate);
    BackgroundSearchTask(double seconds, std::shared_ptr<BackgroundSearchTaskDataSource> dataSource,
                         BackgroundSearchTaskDelegate* delegate);
    // Stops the timer; searches still running deliver nothing.
    ~BackgroundSearchTask();
    BackgroundSearchTask(const BackgroundSearchTask&) = delete;
    BackgroundSearchTask& operator=(const BackgroundSearchTask&) = delete;

    // Main thread: keeps the text, lower-cased, for the next tick; starts the timer when there
    // is none.
    void searchWithKey(const QString& key);
    // Main thread: stops the timer; a later searchWithKey() starts a new one.
    void stop();

    QString searchKey() const;
    QString lastSearchKey() const;
    std::shared_ptr<BackgroundSearchTaskDataSource> dataSource() const;
    void setDataSource(std::shared_ptr<BackgroundSearchTaskDataSource> dataSource);
    BackgroundSearchTaskDelegate* delegate() const;
    void setDelegate(BackgroundSearchTaskDelegate* delegate);

    // The result dictionary's keys, kept for those who log it.
    static constexpr const char kSearchKey[] = "BackgroundSearchTaskSearchKey";
    static constexpr const char kResultsKey[] = "BackgroundSearchTaskResultsKey";

private:
    struct State;
    void performSearch();
    static void deliver(const std::weak_ptr<State>& state, std::uint64_t number, QVariantMap dictionary);

    std::chrono::milliseconds searchRate_;
    std::shared_ptr<Timer> searchTimer_;
    std::shared_ptr<State> state_;
};
