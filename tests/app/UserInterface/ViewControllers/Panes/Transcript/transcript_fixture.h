#pragma once

#include "Models/conversation_model.h"
#include "Models/message_model.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_object_value_adapter.h"
#include "UserInterface/ViewControllers/Panes/Transcript/datestamp_util.h"
#include "UserInterface/ViewControllers/Panes/Transcript/message_bubble_table_cell_view.h"

#include "Foundation/dispatch_queue.h"

#include "app/support/app_wait.h"
#include "app/support/conversation_fakes.h"
#include "app/support/model_keys.h"

#include <QDateTime>
#include <QThreadPool>
#include <QTimeZone>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tavlo::test {

inline const QString kLocalUserKey = QStringLiteral("ab").repeated(32);

// A message of the conversation with `peer`: received unless sent, at the given time.
inline MessageModelPtr transcript_message(const QString& peer, const QDateTime& time, const QString& text,
                                          bool sent = false, std::int64_t status = -1)
{
    auto message = MessageModel::model();
    message->setStringValue(text);
    message->setTimestamp(time);
    message->setConversationKey(peer);
    message->setFromKey(sent ? kLocalUserKey : peer);
    message->setToKey(sent ? peer : kLocalUserKey);
    message->setType(MessageModel::TypeText);
    message->setStatus(status >= 0 ? status : (sent ? MessageModel::StatusSent : MessageModel::StatusReceived));
    message->setHasBeenRead(true);
    return message;
}

// What an adapter told its delegate.
struct RecordingAdapterDelegate : ConversationMessagesObjectValueAdapterDelegate {
    int indexed = 0;
    int sent = 0;
    int received = 0;
    int removed = 0;
    std::vector<std::size_t> statusIndexes;
    void adapterDidIndexObjectValues(ConversationMessagesObjectValueAdapter&, const ConversationMessagesObjectValues&) override
    {
        ++indexed;
    }
    void adapterDidSendNewMessagesAsObjectValues(ConversationMessagesObjectValueAdapter&,
                                                 const ConversationMessagesObjectValues&) override
    {
        ++sent;
    }
    void adapterDidReceiveNewMessagesAsObjectValues(ConversationMessagesObjectValueAdapter&,
                                                    const ConversationMessagesObjectValues&) override
    {
        ++received;
    }
    void adapterDidUpdateMessageStatus(ConversationMessagesObjectValueAdapter&, const MessageModelPtr&,
                                       std::size_t index) override
    {
        statusIndexes.push_back(index);
    }
    void adapterDidRemoveMessages(ConversationMessagesObjectValueAdapter&) override { ++removed; }
};

// A countdown clock the test advances itself: each timer it makes never fires on its own.
class ManualCountdownClock : public WhisperCountdownClock {
public:
    std::shared_ptr<Timer> scheduleRepeatingTimer(std::chrono::milliseconds, std::function<void()> tick) override
    {
        auto timer = Timer::scheduledTimer(std::chrono::hours(24), true, [] {});
        ticks_.push_back({timer, std::move(tick)});
        return timer;
    }
    // One second passes for every running countdown.
    void advanceOneSecond()
    {
        auto current = ticks_;
        for (auto& entry : current)
            if (entry.timer->isValid()) entry.tick();
    }
    int runningTimers() const
    {
        int count = 0;
        for (const auto& entry : ticks_)
            if (entry.timer->isValid()) ++count;
        return count;
    }

private:
    struct Entry {
        std::shared_ptr<Timer> timer;
        std::function<void()> tick;
    };
    std::vector<Entry> ticks_;
};

// Qt's global pool held to one thread while it lives, as on a machine with one processor.
class OnePoolThread {
public:
    OnePoolThread() : was_(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
    }
    ~OnePoolThread() { QThreadPool::globalInstance()->setMaxThreadCount(was_); }
    OnePoolThread(const OnePoolThread&) = delete;
    OnePoolThread& operator=(const OnePoolThread&) = delete;

private:
    int was_;
};

// What the raster engine does on the main thread when it scales an avatar: hands work to Qt's
// global pool and waits for it, serving no events meanwhile. True when the pool ran it in time.
inline bool pool_answers_within(std::chrono::milliseconds deadline)
{
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    QThreadPool::globalInstance()->start([ran] { ran->set_value(); });
    return done.wait_for(deadline) == std::future_status::ready;
}

// Holds the main thread, serving no events, until the condition holds or the deadline passes.
template <typename Condition>
bool main_blocked_until(Condition&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::yield();
    }
    return true;
}

// The local user, the badge and notices, the transcript's clock, and no adapter left over.
struct TranscriptEnvironment {
    ScopedConversationReporters reporters;
    std::shared_ptr<ManualCountdownClock> clock = std::make_shared<ManualCountdownClock>();
    TranscriptEnvironment()
    {
        MessageModel::setLocalUserPublicKeySource([] { return std::optional<QString>(kLocalUserKey); });
        WhisperCountdownClock::replaceSharedClock(clock);
    }
    ~TranscriptEnvironment()
    {
        ConversationMessagesObjectValueAdapter::forgetAll();
        WhisperCountdownClock::replaceSharedClock(nullptr);
        DatestampUtil::setClockForTesting({});
        MessageModel::setLocalUserPublicKeySource({});
    }
};

}  // namespace tavlo::test
