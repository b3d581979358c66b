#pragma once

#include "Foundation/notification_center.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_object_value.h"
#include "Models/conversation_model.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QString>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class ConversationMessagesObjectValueAdapter;
using ConversationMessagesObjectValueAdapterPtr = std::shared_ptr<ConversationMessagesObjectValueAdapter>;
using ConversationMessagesObjectValues = std::vector<ConversationMessagesObjectValuePtr>;

// What the transcript view hears from its adapter, always on the main thread.
class ConversationMessagesObjectValueAdapterDelegate {
public:
    virtual ~ConversationMessagesObjectValueAdapterDelegate() = default;
    virtual void adapterDidIndexObjectValues(ConversationMessagesObjectValueAdapter& adapter,
                                             const ConversationMessagesObjectValues& objectValues) = 0;
    virtual void adapterDidSendNewMessagesAsObjectValues(ConversationMessagesObjectValueAdapter& adapter,
                                                         const ConversationMessagesObjectValues& objectValues) = 0;
    virtual void adapterDidReceiveNewMessagesAsObjectValues(ConversationMessagesObjectValueAdapter& adapter,
                                                            const ConversationMessagesObjectValues& objectValues) = 0;
    virtual void adapterDidUpdateMessageStatus(ConversationMessagesObjectValueAdapter& adapter,
                                               const MessageModelPtr& message, std::size_t index) = 0;
    virtual void adapterDidRemoveMessages(ConversationMessagesObjectValueAdapter& adapter) = 0;
};

// The sorted rows of one conversation: message rows and one date row per calendar day,
// oldest first. Built and changed on a serial queue of its own; the main thread receives
// finished snapshots, and neither waits for the other. One adapter per conversation key for
// the life of the process (until forget).
class ConversationMessagesObjectValueAdapter
    : public std::enable_shared_from_this<ConversationMessagesObjectValueAdapter> {
public:
    static constexpr std::size_t NotFound = static_cast<std::size_t>(-1);
    using IndexSetHandler = std::function<void(const std::vector<std::size_t>& indexes)>;
    using IndexHandler = std::function<void(std::size_t index)>;

    // The memoized adapter of the conversation with this delegate; none for no conversation.
    // Main thread.
    static ConversationMessagesObjectValueAdapterPtr adapterWithConversation(
        const ConversationModelPtr& conversation, ConversationMessagesObjectValueAdapterDelegate* delegate);
    static ConversationMessagesObjectValueAdapterPtr objectForID(const QString& conversationKey);
    static void memoizeObject(const ConversationMessagesObjectValueAdapterPtr& adapter, const QString& conversationKey);
    static void unmemoizeObjectWithID(const QString& conversationKey);
    // For tests: forgets every adapter.
    static void forgetAll();

    ~ConversationMessagesObjectValueAdapter();
    ConversationMessagesObjectValueAdapter(const ConversationMessagesObjectValueAdapter&) = delete;
    ConversationMessagesObjectValueAdapter& operator=(const ConversationMessagesObjectValueAdapter&) = delete;

    void forget();

    ConversationModelPtr conversation() const { return conversation_; }
    QString conversationKey() const { return conversationKey_; }
    QString queueLabel() const { return queueLabel_; }
    // Main thread only, like every delegate call.
    ConversationMessagesObjectValueAdapterDelegate* delegate() const { return delegate_; }
    void setDelegate(ConversationMessagesObjectValueAdapterDelegate* delegate) { delegate_ = delegate; }
    bool isReady() const;

    // A snapshot of the sorted rows; empty before the first rows exist.
    ConversationMessagesObjectValues objectValues() const;
    std::size_t indexOfObjectValueWithMessage(const MessageModelPtr& message) const;
    std::size_t indexOfObjectValue(const ConversationMessagesObjectValuePtr& objectValue) const;

    // The next page of older messages, at most pageSize; the handler (main thread) gets the
    // indexes 0..n-1 of the n messages of the page, empty when none came.
    void loadMessagesWithCompletionHandler(IndexSetHandler handler,
                                           std::uint64_t pageSize = ConversationModel::kMaximumMessagesToLoad);
    // Makes sure the message has a row, loading back to it; the handler gets its index.
    void loadMessagesUntilSearchResult(const MessageModelPtr& message, IndexHandler handler);

private:
    struct Queue;
    ConversationMessagesObjectValueAdapter(ConversationModelPtr conversation,
                                           ConversationMessagesObjectValueAdapterDelegate* delegate);
    void prepare();
    void continueWithMessages(const QList<MessageModelPtr>& messages);
    void registerObservers();

    // Queue only. Rows of one time stamp keep the order their messages came in, so a page of
    // older messages (newest first, as the store gives them) goes before the rows held.
    enum class Placement { Newer, OlderPage };
    ConversationMessagesObjectValues addMessages(const QList<MessageModelPtr>& messages,
                                                 Placement placement = Placement::Newer);
    void removeMessages(const QList<MessageModelPtr>& messages);
    void updateAllObjectValues();
    // What the queue hands to the main thread. The queue never waits for the main thread:
    // it posts and goes on, and the main thread takes the deliveries in the order made.
    struct Delivery {
        enum Kind { Indexed, Sent, Received, Removed, Work } kind;
        ConversationMessagesObjectValues rows;
        std::function<void(ConversationMessagesObjectValueAdapter&)> work;  // for Work
    };
    // From the queue only.
    void deliverOnMain(Delivery delivery);
    // Main thread.
    void deliverOutbox();
    void deliver(const Delivery& delivery);
    void onNewMessages(const Notification& notification, bool sent);
    void onRemovedMessages(const Notification& notification);
    // The conversation read again from a store that could not be read before: its rows are
    // built again from what it holds now.
    void onReloadedConversations(const Notification& notification);

    const ConversationModelPtr conversation_;
    const QString conversationKey_;
    const QString queueLabel_;
    std::shared_ptr<Queue> queue_;
    ConversationMessagesObjectValueAdapterDelegate* delegate_ = nullptr;

    mutable std::mutex mutex_;
    bool isReady_ = false;
    ConversationMessagesObjectValues messageObjectValues_;
    QHash<QString, ConversationMessagesObjectValuePtr> messageObjectValuesByID_;
    std::map<QDate, ConversationMessagesObjectValuePtr> datestampObjectValues_;
    ConversationMessagesObjectValues allObjectValues_;

    std::vector<ScopedNotificationObserver> observers_;
    // Heard from the start, before the first rows are ready.
    ScopedNotificationObserver reloadObserver_;

    std::mutex outboxMutex_;
    std::deque<Delivery> outbox_;  // not empty while a turn of the main thread is posted
};
