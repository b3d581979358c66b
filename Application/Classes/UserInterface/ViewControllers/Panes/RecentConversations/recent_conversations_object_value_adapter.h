#pragma once

#include "Foundation/notification_center.h"
#include "UserInterface/Base/adapter_delegate.h"
#include "UserInterface/Base/background_search_task.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversations_object_value.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class RecentConversationsObjectValueAdapter;
class SerialQueue;

using RecentConversationsObjectValues = QList<RecentConversationsObjectValuePtr>;

// Receives every sorted row list, on the main thread, in the order the passes ran.
class RecentConversationsObjectValueDelegate {
public:
    virtual ~RecentConversationsObjectValueDelegate() = default;
    virtual void adapterDidIndex(RecentConversationsObjectValueAdapter* adapter,
                                 const RecentConversationsObjectValues& objectValues) = 0;
    virtual void adapterDidUpdate(RecentConversationsObjectValueAdapter* adapter,
                                  const RecentConversationsObjectValues& objectValues) = 0;
};

// The row model of the recent conversations: one row per conversation, newest latest message
// first, kept on a serial queue of its own and fed by the conversations starting and ending.
// Only its passes renew the order. Also the data source of the history search.
//
// Every change method returns at once and may be called from any thread.
class RecentConversationsObjectValueAdapter : public BackgroundSearchTaskDataSource,
                                              public std::enable_shared_from_this<RecentConversationsObjectValueAdapter> {
public:
    static constexpr const char kQueueLabelPrefix[] = "com.velmora.tavlo.recentconversations.adapter";

    // Starts observing and the indexing pass; the delegate (main thread) may be null.
    static std::shared_ptr<RecentConversationsObjectValueAdapter> adapterWithConversations(
        const QList<ConversationModelPtr>& conversations, RecentConversationsObjectValueDelegate* delegate);
    // Stops observing and runs the passes already queued; the delegate hears nothing more.
    ~RecentConversationsObjectValueAdapter() override;
    RecentConversationsObjectValueAdapter(const RecentConversationsObjectValueAdapter&) = delete;
    RecentConversationsObjectValueAdapter& operator=(const RecentConversationsObjectValueAdapter&) = delete;

    // Main thread: null silences the adapter.
    void setDelegate(RecentConversationsObjectValueDelegate* delegate);

    void updateOrAddConversation(const ConversationModelPtr& conversation);
    void updateOrAddConversations(const QList<ConversationModelPtr>& conversations);
    void removeConversation(const ConversationModelPtr& conversation);
    void removeConversations(const QList<ConversationModelPtr>& conversations);

    // A copy of the current sorted list.
    RecentConversationsObjectValues objectValues() const;
    bool isReady() override;
    QString queueLabel() const { return queueLabel_; }

    // The history search: one new row per message found whose conversation exists, in the
    // order found, neither sorted nor merged with the list. A failed search never completes.
    bool searchWithKey(const QString& key, Completion completion) override;
    using BackgroundSearchTaskDataSource::searchWithKey;

    // Waits until the passes queued so far have run; false when it could not wait. For tests.
    bool waitForQueue() const;

private:
    RecentConversationsObjectValueAdapter();
    void startObserving();
    void prepareAdapterWithConversations(const QList<ConversationModelPtr>& conversations);

    // Queue only.
    void addConversations(const QList<ConversationModelPtr>& conversations);
    void addConversation(const ConversationModelPtr& conversation);
    bool removeRowOfConversation(const ConversationModelPtr& conversation);
    void updateAllObjectValues();
    static RecentConversationsObjectValues sortObjectValues(const RecentConversationsObjectValues& objectValues);
    // Hands the list to the delegate on the main thread.
    void notify(bool indexed, RecentConversationsObjectValues objectValues);

    const QString queueLabel_;
    // Guards the published list, the rows and the ready flag; the dictionary is touched only
    // on the queue.
    mutable std::mutex mutex_;
    RecentConversationsObjectValues allObjectValues_;
    RecentConversationsObjectValues conversationObjectValues_;
    bool ready_ = false;
    QHash<QString, RecentConversationsObjectValuePtr> conversationObjectValuesByPublicKey_;

    AdapterDelegate<RecentConversationsObjectValueAdapter, RecentConversationsObjectValueDelegate, RecentConversationsObjectValues> delegate_;

    std::vector<ScopedNotificationObserver> observers_;
    std::unique_ptr<SerialQueue> queue_;
};

Q_DECLARE_METATYPE(RecentConversationsObjectValues)
