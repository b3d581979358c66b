/*
 * Keeps the recent conversations rows, sorts them newest first and hands each sorted list to a
 * delegate. Every change to the rows runs as a pass on the adapter's own serial queue.
 * Notification handlers and public calls only enqueue passes, and the key-to-row map is touched
 * only inside passes. A mutex guards the row list, the sorted copy and the ready flag, which are
 * read from other threads. Build the adapter with adapterWithConversations: it sets the delegate,
 * subscribes, then queues the first pass, which fills the rows, sets ready and notifies with
 * indexed set to true. Search builds separate rows and does not touch these.
 */
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversations_object_value_adapter.h"

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Core/conversations_manager.h"

#include <QDateTime>
#include <QUuid>

#include <algorithm>

namespace {

QString makeQueueLabel()
{
    // The prefix plus an upper-case UUID gives each adapter's queue a label of its own.
    return QStringLiteral("%1.%2").arg(QString::fromLatin1(RecentConversationsObjectValueAdapter::kQueueLabelPrefix),
                                       QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

QString text(const char* value)
{
    return QString::fromLatin1(value);
}

}  // namespace

std::shared_ptr<RecentConversationsObjectValueAdapter> RecentConversationsObjectValueAdapter::adapterWithConversations(
    const QList<ConversationModelPtr>& conversations, RecentConversationsObjectValueDelegate* delegate)
{
    // The adapter must be owned by a shared_ptr before startObserving runs. Otherwise
    // weak_from_this would be empty and no handler would ever reach the adapter.
    std::shared_ptr<RecentConversationsObjectValueAdapter> adapter(new RecentConversationsObjectValueAdapter);
    // The delegate is set before the first pass is queued, so the first list reaches it.
    adapter->delegate_.set(delegate);
    adapter->startObserving();
    adapter->prepareAdapterWithConversations(conversations);
    return adapter;
}

RecentConversationsObjectValueAdapter::RecentConversationsObjectValueAdapter()
    : queueLabel_(makeQueueLabel()),
      delegate_(this),
      queue_(std::make_unique<SerialQueue>(queueLabel_))
{
}

RecentConversationsObjectValueAdapter::~RecentConversationsObjectValueAdapter()
{
    // Subscriptions go first, so no handler can queue another pass while the adapter is being torn
    // down.
    observers_.clear();
    // Passes still queued finish here; what they hand to the main thread finds no one.
    delegate_.detach();
    queue_.reset();
}

void RecentConversationsObjectValueAdapter::setDelegate(RecentConversationsObjectValueDelegate* delegate)
{
    delegate_.set(delegate);
}

void RecentConversationsObjectValueAdapter::startObserving()
{
    // The handlers run on the posting thread and only queue passes; they hold the adapter
    // weakly, as a post may still run on another thread while the adapter goes away.
    NotificationCenter& center = NotificationCenter::defaultCenter();
    std::weak_ptr<RecentConversationsObjectValueAdapter> weak = weak_from_this();
    // The helper captures by reference and is used only within this call. Each subscription is
    // kept in observers_ and ends when observers_ is cleared.
    auto observe = [&](const char* name, const QVariant& object,
                       std::function<void(RecentConversationsObjectValueAdapter&, const Notification&)> handler) {
        observers_.emplace_back(center, center.addObserver(text(name), object, NotificationDelivery::PostingThread,
                                                           [weak, handler](const Notification& notification) {
                                                               if (auto adapter = weak.lock()) handler(*adapter, notification);
                                                           }));
    };
    observe(kConversationWasStarted, {}, [](RecentConversationsObjectValueAdapter& adapter, const Notification& n) {
        const auto conversation = n.userInfo.value(text(ConversationModelNotificationConversationKey)).value<ConversationModelPtr>();
        if (conversation) adapter.updateOrAddConversation(conversation);
    });
    observe(kConversationWasEnded, {}, [](RecentConversationsObjectValueAdapter& adapter, const Notification& n) {
        const auto conversation = n.userInfo.value(text(ConversationModelNotificationConversationKey)).value<ConversationModelPtr>();
        if (conversation) adapter.removeConversation(conversation);
    });
    QVariant manager;
    if (auto conversations = ConversationsManager::sharedManager()) manager = QVariant::fromValue(conversations);
    // The notification is filtered on the conversations manager when there is one. A notification
    // without the conversations key is ignored.
    observe(kDidDeleteAllConversations, manager, [](RecentConversationsObjectValueAdapter& adapter, const Notification& n) {
        const QString key = text(ConversationsManagerNotificationConversationsKey);
        if (!n.userInfo.contains(key)) return;
        adapter.removeConversations(n.userInfo.value(key).value<QList<ConversationModelPtr>>());
    });
    // Conversations of a store that could not be read at first: their rows were never made.
    observe(kDidReloadConversations, manager, [](RecentConversationsObjectValueAdapter& adapter, const Notification& n) {
        QList<ConversationModelPtr> started;
        for (const auto& conversation :
             n.userInfo.value(text(ConversationsManagerNotificationConversationsKey)).value<QList<ConversationModelPtr>>())
            if (conversation && conversation->messagesCount() != 0) started.append(conversation);
        adapter.updateOrAddConversations(started);
    });
}

void RecentConversationsObjectValueAdapter::prepareAdapterWithConversations(const QList<ConversationModelPtr>& conversations)
{
    // The first pass is the only one that notifies with indexed set to true, and it sets ready_
    // before handing the list out.
    queue_->async([this, conversations] {
        addConversations(conversations);
        updateAllObjectValues();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ready_ = true;
        }
        notify(true, objectValues());
    });
}

void RecentConversationsObjectValueAdapter::updateOrAddConversation(const ConversationModelPtr& conversation)
{
    if (!conversation) return;
    updateOrAddConversations({conversation});
}

void RecentConversationsObjectValueAdapter::updateOrAddConversations(const QList<ConversationModelPtr>& conversations)
{
    if (conversations.isEmpty()) return;
    queue_->async([this, conversations] {
        for (const ConversationModelPtr& conversation : conversations) {
            if (!conversation) continue;
            // An existing row under the same conversation key is given the new conversation object
            // and keeps its contact. Otherwise a new row is made. The batch is sorted and reported
            // once.
            if (RecentConversationsObjectValuePtr row = conversationObjectValuesByPublicKey_.value(conversation->conversationKey())) {
                row->setConversation(conversation);
            } else {
                addConversation(conversation);
            }
        }
        updateAllObjectValues();
        notify(false, objectValues());
    });
}

void RecentConversationsObjectValueAdapter::removeConversation(const ConversationModelPtr& conversation)
{
    if (!conversation) return;
    queue_->async([this, conversation] {
        // A conversation without a row leaves the list untouched and sends no notification.
        if (!removeRowOfConversation(conversation)) return;
        updateAllObjectValues();
        notify(false, objectValues());
    });
}

void RecentConversationsObjectValueAdapter::removeConversations(const QList<ConversationModelPtr>& conversations)
{
    if (conversations.isEmpty()) return;
    queue_->async([this, conversations] {
        // One list per element, also for one that had no row.
        for (const ConversationModelPtr& conversation : conversations) {
            removeRowOfConversation(conversation);
            updateAllObjectValues();
            notify(false, objectValues());
        }
    });
}

// Call only from a pass on the queue, since the map is read and changed here without the lock.
bool RecentConversationsObjectValueAdapter::removeRowOfConversation(const ConversationModelPtr& conversation)
{
    if (!conversation) return false;
    const RecentConversationsObjectValuePtr row = conversationObjectValuesByPublicKey_.take(conversation->conversationKey());
    if (!row) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    conversationObjectValues_.removeOne(row);
    return true;
}

bool RecentConversationsObjectValueAdapter::waitForQueue() const
{
    // The empty block returns only after every pass queued before it has run. This call returns
    // whatever sync reports.
    return queue_->sync([] {});
}

void RecentConversationsObjectValueAdapter::addConversations(const QList<ConversationModelPtr>& conversations)
{
    for (const ConversationModelPtr& conversation : conversations) addConversation(conversation);
}

void RecentConversationsObjectValueAdapter::addConversation(const ConversationModelPtr& conversation)
{
    if (!conversation) return;
    RecentConversationsObjectValuePtr row = RecentConversationsObjectValue::objectValueWithConversation(conversation);
    // The map is written outside the lock because only queue passes use it. The list is locked
    // because objectValues readers on other threads share it.
    conversationObjectValuesByPublicKey_.insert(conversation->conversationKey(), row);
    std::lock_guard<std::mutex> guard(mutex_);
    conversationObjectValues_.append(row);
}

void RecentConversationsObjectValueAdapter::updateAllObjectValues()
{
    RecentConversationsObjectValues rows;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The rows are copied under the lock and sorted outside it, so readers are not blocked
        // during the sort.
        rows = conversationObjectValues_;
    }
    RecentConversationsObjectValues sorted = sortObjectValues(rows);
    std::lock_guard<std::mutex> guard(mutex_);
    allObjectValues_ = std::move(sorted);
}

RecentConversationsObjectValues RecentConversationsObjectValueAdapter::sortObjectValues(
    const RecentConversationsObjectValues& objectValues)
{
    // Messages arrive on other threads while we sort, so each row's time is read once,
    // before the sort: a comparator over live state would not be a strict weak order.
    struct Entry {
        QDateTime latest;
        RecentConversationsObjectValuePtr row;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(objectValues.size()));
    for (const RecentConversationsObjectValuePtr& row : objectValues) {
        const ConversationModelPtr conversation = row->conversation();
        entries.push_back({conversation ? conversation->latestMessageTimestamp() : QDateTime(), row});
    }
    // The sort puts the latest first, and the stable sort keeps equal times in insertion order.
    // For example, A at 10:00, B at 12:00 and C at 12:00 come out as B, C, A.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.latest > b.latest; });
    RecentConversationsObjectValues sorted;
    sorted.reserve(static_cast<qsizetype>(entries.size()));
    for (Entry& entry : entries) sorted.append(std::move(entry.row));
    return sorted;
}

void RecentConversationsObjectValueAdapter::notify(bool indexed, RecentConversationsObjectValues objectValues)
{
    // Each delegate notification gets its own copy of the list.
    delegate_.notify(indexed, std::move(objectValues));
}

RecentConversationsObjectValues RecentConversationsObjectValueAdapter::objectValues() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return allObjectValues_;
}

bool RecentConversationsObjectValueAdapter::isReady()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // False until the first pass has filled the rows.
    return ready_;
}

bool RecentConversationsObjectValueAdapter::searchWithKey(const QString& key, Completion completion)
{
    auto manager = ConversationsManager::sharedManager();
    // Without a conversations manager no search runs and the completion is not called, but the
    // result is still true.
    if (!manager) return true;
    // The callback holds the manager weakly, so a pending search does not keep it alive. If the
    // manager is gone by the time results arrive, every message is skipped.
    std::weak_ptr<ConversationsManager> weak = manager;
    manager->fetchMessagesWithSearchKey(key, [weak, completion = std::move(completion)](const QList<MessageModelPtr>& messages) {
        auto conversations = weak.lock();
        RecentConversationsObjectValues found;
        for (const MessageModelPtr& message : messages) {
            if (!message || !conversations) continue;
            const ConversationModelPtr conversation =
                conversations->conversationForConversationKey(message->conversationKey());
            if (!conversation) continue;
            // One fresh row is made per matching message, each with only that message as its
            // result. A conversation with two hits therefore yields two rows.
            RecentConversationsObjectValuePtr row = RecentConversationsObjectValue::objectValueWithConversation(conversation);
            row->setSearchResults({message});
            found.append(row);
        }
        // The completion receives the list wrapped in a QVariant, which may be empty.
        if (completion) completion(QVariant::fromValue(found));
    });
    return true;
}
