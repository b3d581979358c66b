/*
 * Keeps the sorted transcript rows of one conversation and tells the view when they change. Rows
 * are built and changed only inside blocks on each adapter's own serial Queue, and the main thread
 * is sent snapshots through a locked outbox. Notifications and page fetches hand their messages to
 * that queue. There the rows are added or removed, allObjectValues_ is rebuilt and sorted, and a
 * Delivery is posted. One adapter per conversation key is kept in a process-wide memo until forget
 * or forgetAll. A new adapter must be memoized and owned by a shared_ptr before prepare, since
 * every callback holds a weak_from_this.
 */
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_object_value_adapter.h"

#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Core/conversations_manager.h"
#include "UserInterface/ViewControllers/Panes/Transcript/datestamp_util.h"

#include <QUuid>

#include <algorithm>
#include <deque>
#include <exception>

// A serial queue on the shared pool: blocks run one at a time in order, without a thread of
// its own per conversation.
struct ConversationMessagesObjectValueAdapter::Queue : std::enable_shared_from_this<Queue> {
    // The label names this queue in the log lines of blocks that throw.
    explicit Queue(QString label) : label(std::move(label)) {}

    // Adds a block in order. A drain is posted to the global pool only when none is posted or
    // running, so at most one thread runs this queue's blocks at a time.
    void async(DispatchBlock block)
    {
        std::lock_guard<std::mutex> guard(mutex);
        blocks.push_back(std::move(block));
        // The drain that is running, or already posted, will reach this block before it stops.
        if (running) return;
        running = true;
        // The drain holds the queue strongly, so blocks still run after their owner lets go of the
        // queue.
        globalQueue().async([self = shared_from_this()] { self->drain(); });
    }

    // Runs blocks until none are left. The lock is held only while a block is taken, so blocks may
    // queue more blocks without deadlock.
    void drain()
    {
        for (;;) {
            DispatchBlock block;
            {
                std::lock_guard<std::mutex> guard(mutex);
                // running is cleared under the same lock that async uses to check it, so a block
                // pushed now either is seen by this loop or starts a new drain.
                if (blocks.empty()) {
                    running = false;
                    return;
                }
                block = std::move(blocks.front());
                blocks.pop_front();
            }
            // A block that throws is logged and skipped, and the blocks after it still run.
            try {
                block();
            } catch (const std::exception& error) {
                appLog(QStringLiteral("ERROR: %1: %2").arg(label, QString::fromUtf8(error.what())));
            } catch (...) {
                appLog(QStringLiteral("ERROR: %1: unknown exception").arg(label));
            }
        }
    }

    const QString label;
    std::mutex mutex;
    std::deque<DispatchBlock> blocks;
    // True from the moment a drain is posted until it finds the deque empty.
    bool running = false;
};

namespace {

// Maps each conversation key to its adapter; guarded by its own mutex.
struct Memo {
    std::mutex mutex;
    QHash<QString, ConversationMessagesObjectValueAdapterPtr> adapters;
};

Memo& memoizedAdapters()
{
    // A function-local static, so it is built on first use and its start is thread-safe.
    static Memo memo;
    return memo;
}

// Oldest first; a date row before the messages of its own time. Each row's key is read once:
// it is behind the row's lock, and a long conversation's rows are sorted again for every page.
void sortRows(ConversationMessagesObjectValues& rows)
{
    // Caching the key means each row's lock is taken once, not once per comparison.
    struct Keyed {
        qint64 key;
        bool isMessage;
        ConversationMessagesObjectValuePtr row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (auto& row : rows) keyed.push_back({row->sortKey(), !row->isDateRow(), std::move(row)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // On equal keys a date row (isMessage false) sorts before a message. For example, a date
        // row at 1000 ms and a message at 1000 ms give the date row first. stable_sort keeps rows
        // that tie on both in the order they came.
        return a.key != b.key ? a.key < b.key : a.isMessage < b.isMessage;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::move(keyed[i].row);
}

// The message list of a notification, or an empty list when the key is absent or holds another
// type.
QList<MessageModelPtr> messagesIn(const Notification& notification)
{
    return notification.userInfo.value(QString::fromLatin1(ConversationModelNotificationMessagesKey))
        .value<QList<MessageModelPtr>>();
}

}  // namespace

ConversationMessagesObjectValueAdapterPtr ConversationMessagesObjectValueAdapter::adapterWithConversation(
    const ConversationModelPtr& conversation, ConversationMessagesObjectValueAdapterDelegate* delegate)
{
    // A null conversation gets no adapter and nothing is memoized.
    if (!conversation) return nullptr;
    // An adapter kept for a conversation that was forgotten since (all history deleted) holds
    // its old rows: the new conversation of that key gets a fresh one.
    if (auto found = objectForID(conversation->conversationKey()); found && found->conversation() == conversation) {
        // A reused adapter swaps in the new delegate, so deliveries from then on go only to it.
        found->setDelegate(delegate);
        return found;
    }
    // Built with new because the constructor is private. It is owned by the shared_ptr before
    // prepare, which needs weak_from_this.
    ConversationMessagesObjectValueAdapterPtr adapter(new ConversationMessagesObjectValueAdapter(conversation, delegate));
    // Memoized before prepare, so a second call for this key finds this adapter even while its
    // first rows are still loading.
    memoizeObject(adapter, adapter->conversationKey());
    adapter->prepare();
    return adapter;
}

ConversationMessagesObjectValueAdapterPtr ConversationMessagesObjectValueAdapter::objectForID(const QString& key)
{
    std::lock_guard<std::mutex> guard(memoizedAdapters().mutex);
    return memoizedAdapters().adapters.value(key);
}

void ConversationMessagesObjectValueAdapter::memoizeObject(const ConversationMessagesObjectValueAdapterPtr& adapter,
                                                           const QString& key)
{
    std::lock_guard<std::mutex> guard(memoizedAdapters().mutex);
    memoizedAdapters().adapters.insert(key, adapter);
}

// removed outlives the guard, so an adapter whose last reference was the memo is destroyed after
// the memo lock is released.
void ConversationMessagesObjectValueAdapter::unmemoizeObjectWithID(const QString& key)
{
    ConversationMessagesObjectValueAdapterPtr removed;
    std::lock_guard<std::mutex> guard(memoizedAdapters().mutex);
    removed = memoizedAdapters().adapters.take(key);
}

// Takes the whole memo under the lock and tears each adapter down outside it. Adapters still held
// elsewhere stay alive but have no delegate and no observers.
void ConversationMessagesObjectValueAdapter::forgetAll()
{
    QHash<QString, ConversationMessagesObjectValueAdapterPtr> removed;
    {
        std::lock_guard<std::mutex> guard(memoizedAdapters().mutex);
        removed.swap(memoizedAdapters().adapters);
    }
    for (const auto& adapter : removed) {
        adapter->setDelegate(nullptr);
        adapter->reloadObserver_.reset();
        std::lock_guard<std::mutex> guard(adapter->mutex_);
        adapter->observers_.clear();
    }
}

// Each adapter gets a label with an uppercase UUID of its own and a fresh queue. Nothing runs
// until prepare.
ConversationMessagesObjectValueAdapter::ConversationMessagesObjectValueAdapter(
    ConversationModelPtr conversation, ConversationMessagesObjectValueAdapterDelegate* delegate)
    : conversation_(std::move(conversation)),
      conversationKey_(conversation_->conversationKey()),
      queueLabel_(QStringLiteral("%1.%2").arg(QStringLiteral("com.velmora.tavlo.conversationmessages.adapter"),
                                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())),
      queue_(std::make_shared<Queue>(queueLabel_)),
      delegate_(delegate)
{
}

ConversationMessagesObjectValueAdapter::~ConversationMessagesObjectValueAdapter() = default;

// Only drops the memo entry. Observers and pending blocks go on while other references hold the
// adapter.
void ConversationMessagesObjectValueAdapter::forget() { unmemoizeObjectWithID(conversationKey_); }

bool ConversationMessagesObjectValueAdapter::isReady() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return isReady_;
}

ConversationMessagesObjectValues ConversationMessagesObjectValueAdapter::objectValues() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return allObjectValues_;
}

// Returns NotFound for a null message or an unknown id. It also returns NotFound when the row
// exists but the sorted snapshot has not yet been rebuilt to include it. The index lookup is a
// linear search of the snapshot.
std::size_t ConversationMessagesObjectValueAdapter::indexOfObjectValueWithMessage(const MessageModelPtr& message) const
{
    if (!message) return NotFound;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto row = messageObjectValuesByID_.value(message->id());
    if (!row) return NotFound;
    const auto found = std::find(allObjectValues_.begin(), allObjectValues_.end(), row);
    return found == allObjectValues_.end() ? NotFound : static_cast<std::size_t>(found - allObjectValues_.begin());
}

std::size_t ConversationMessagesObjectValueAdapter::indexOfObjectValue(
    const ConversationMessagesObjectValuePtr& objectValue) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = std::find(allObjectValues_.begin(), allObjectValues_.end(), objectValue);
    return found == allObjectValues_.end() ? NotFound : static_cast<std::size_t>(found - allObjectValues_.begin());
}

// The reload observer is set up first, so a reload is heard even while the first page is still
// being fetched.
void ConversationMessagesObjectValueAdapter::prepare()
{
    auto& center = NotificationCenter::defaultCenter();
    std::weak_ptr<ConversationMessagesObjectValueAdapter> weak = weak_from_this();
    reloadObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kDidReloadConversations), {}, NotificationDelivery::PostingThread,
                                   [weak](const Notification& notification) {
                                       if (auto self = weak.lock()) self->onReloadedConversations(notification);
                                   }));
    // Messages already in the model are used as they are. Otherwise a page is fetched, and the
    // model's whole list, not just the page, is indexed.
    if (!conversation_->hasMessagesToLoad()) {
        continueWithMessages(conversation_->messages());
        return;
    }
    ConversationsManager::sharedManager()->fetchMessagesForConversation(
        conversation_, [weak](const QList<MessageModelPtr>&) {
            // A weak capture means a pending fetch does not keep a forgotten adapter alive.
            if (auto self = weak.lock()) self->continueWithMessages(self->conversation_->messages());
        });
}

// In this order on the queue: build the rows, sort them, start the conversation observers, mark
// ready, then send the first Indexed snapshot.
void ConversationMessagesObjectValueAdapter::continueWithMessages(const QList<MessageModelPtr>& messages)
{
    // self is captured strongly, so the adapter lives until the block has run.
    queue_->async([self = shared_from_this(), messages] {
        self->addMessages(messages);
        self->updateAllObjectValues();
        self->registerObservers();
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->isReady_ = true;
        }
        self->deliverOnMain({Delivery::Indexed, self->objectValues(), {}});
    });
}

// Each conversation observer drops notifications for any other conversation object, then calls the
// handler only if the adapter still exists. The handlers only queue work, so they can run on any
// posting thread.
void ConversationMessagesObjectValueAdapter::registerObservers()
{
    auto& center = NotificationCenter::defaultCenter();
    std::weak_ptr<ConversationMessagesObjectValueAdapter> weak = weak_from_this();
    const ConversationModelPtr conversation = conversation_;
    auto observeConversation = [&](const char* name, std::function<void(ConversationMessagesObjectValueAdapter&,
                                                                         const Notification&)> handler) {
        return ScopedNotificationObserver(
            center, center.addObserver(QString::fromLatin1(name), {}, NotificationDelivery::PostingThread,
                                       [weak, conversation, handler](const Notification& notification) {
                                           if (notification.object.value<ConversationModelPtr>() != conversation) return;
                                           if (auto self = weak.lock()) handler(*self, notification);
                                       }));
    };
    std::vector<ScopedNotificationObserver> observers;
    observers.push_back(observeConversation(kDidSendNewMessagesForConversation,
                                            [](auto& self, const Notification& n) { self.onNewMessages(n, true); }));
    observers.push_back(observeConversation(kDidReceiveNewMessagesForConversation,
                                            [](auto& self, const Notification& n) { self.onNewMessages(n, false); }));
    observers.push_back(observeConversation(kDidRemoveMessagesFromConversation,
                                            [](auto& self, const Notification& n) { self.onRemovedMessages(n); }));
    // The status name carries the conversation key, so no object filter is needed here.
    observers.emplace_back(
        center,
        center.addObserver(QStringLiteral("%1.%2").arg(QString::fromLatin1(kStatusDidChangeForMessage), conversationKey_),
                           {}, NotificationDelivery::PostingThread, [weak](const Notification& notification) {
                               const auto message =
                                   notification.userInfo.value(QString::fromLatin1(ConversationsManagerNotificationMessageKey))
                                       .value<MessageModelPtr>();
                               if (!message) return;
                               auto report = [weak, message] {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   // The index is looked up on the main thread and can be NotFound
                                   // if the message has no row yet.
                                   const std::size_t index = self->indexOfObjectValueWithMessage(message);
                                   if (auto* delegate = self->delegate())
                                       delegate->adapterDidUpdateMessageStatus(*self, message, index);
                               };
                               // Called at once on the main thread, otherwise posted there. The
                               // delegate is only ever called on the main thread.
                               if (isMainThread())
                                   report();
                               else
                                   runOnMain(report);
                           }));
    // Replaces any set held before under the rows' lock, which forgetAll also takes to clear it.
    std::lock_guard<std::mutex> guard(mutex_);
    observers_ = std::move(observers);
}

// Returns a row for each non-null message given, whether it was new or already known. A known id
// gets the new message on its existing row and is not added twice. Its date row is left as it was.
ConversationMessagesObjectValues ConversationMessagesObjectValueAdapter::addMessages(const QList<MessageModelPtr>& messages,
                                                                                     Placement placement)
{
    ConversationMessagesObjectValues rows;
    rows.reserve(static_cast<std::size_t>(messages.size()));
    const bool older = placement == Placement::OlderPage;
    // An older page comes newest first, so it is reversed. For example, [m5, m4, m3] becomes [m3,
    // m4, m5].
    const QList<MessageModelPtr> ordered = older ? QList<MessageModelPtr>(messages.crbegin(), messages.crend()) : messages;
    ConversationMessagesObjectValues olderRows;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& message : ordered) {
        if (!message) continue;
        if (auto row = messageObjectValuesByID_.value(message->id())) {
            row->setMessage(message);
            rows.push_back(row);
            continue;
        }
        auto row = ConversationMessagesObjectValue::objectValueWithMessage(message);
        messageObjectValuesByID_.insert(message->id(), row);
        (older ? olderRows : messageObjectValues_).push_back(row);
        rows.push_back(row);

        const QDateTime time = message->timestamp();
        // One date row per calendar day. It keeps the earliest time seen that day, so it sorts
        // just before that day's first message. For example, a 09:00 message moves a 10:00 date
        // row to 09:00.
        const QDate day = DatestampUtil::dateWithTrimmedTimeForDate(time);
        auto dateRow = datestampObjectValues_.find(day);
        if (dateRow == datestampObjectValues_.end())
            datestampObjectValues_.emplace(day, ConversationMessagesObjectValue::objectValueAsDatestampWithDate(time));
        else if (time.toMSecsSinceEpoch() < dateRow->second->sortKey())
            dateRow->second->setTimestamp(time);
    }
    // Prepends nothing for a Newer placement, because olderRows is then empty.
    messageObjectValues_.insert(messageObjectValues_.begin(), olderRows.begin(), olderRows.end());
    return rows;
}

void ConversationMessagesObjectValueAdapter::removeMessages(const QList<MessageModelPtr>& messages)
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& message : messages) {
        if (!message) continue;
        // take drops the id from the index too; an id without a row is skipped.
        const auto row = messageObjectValuesByID_.take(message->id());
        if (!row) continue;
        messageObjectValues_.erase(std::remove(messageObjectValues_.begin(), messageObjectValues_.end(), row),
                                   messageObjectValues_.end());

        // The day's date row heads the earliest message left that day, and goes with the last.
        const QDate day = DatestampUtil::dateWithTrimmedTimeForDate(row->timestamp());
        const auto dateRow = datestampObjectValues_.find(day);
        if (dateRow == datestampObjectValues_.end()) continue;
        ConversationMessagesObjectValuePtr earliest;
        // The scan skips rows that are not earlier than the best so far, and among the earlier
        // ones keeps only those on the removed row's day. What is left is that day's earliest
        // remaining message. For example, removing 09:00 with 10:00 and 11:00 left moves the date
        // row to 10:00.
        for (const auto& other : messageObjectValues_) {
            if (earliest && other->sortKey() >= earliest->sortKey()) continue;
            if (DatestampUtil::dateWithTrimmedTimeForDate(other->timestamp()) == day) earliest = other;
        }
        if (earliest)
            dateRow->second->setTimestamp(earliest->timestamp());
        else
            datestampObjectValues_.erase(dateRow);
    }
}

// Copies the rows under the lock, sorts the copy without it, then swaps it in. Main-thread readers
// wait only for the copy and the swap.
void ConversationMessagesObjectValueAdapter::updateAllObjectValues()
{
    ConversationMessagesObjectValues rows;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        rows.reserve(messageObjectValues_.size() + datestampObjectValues_.size());
        rows = messageObjectValues_;
        for (const auto& [day, row] : datestampObjectValues_) rows.push_back(row);
    }
    sortRows(rows);
    std::lock_guard<std::mutex> guard(mutex_);
    allObjectValues_ = std::move(rows);
}

// The outbox never holds more than one posted turn. Only the delivery that makes it non-empty
// posts deliverOutbox.
void ConversationMessagesObjectValueAdapter::deliverOnMain(Delivery delivery)
{
    {
        std::lock_guard<std::mutex> guard(outboxMutex_);
        // New rows heard while the main thread has not yet taken the last ones join them:
        // a burst costs the transcript one reload per turn of the main loop, not per message.
        const bool joins = (delivery.kind == Delivery::Sent || delivery.kind == Delivery::Received) &&
                           !outbox_.empty() && outbox_.back().kind == delivery.kind;
        if (joins) {
            ConversationMessagesObjectValues& rows = outbox_.back().rows;
            rows.insert(rows.end(), delivery.rows.begin(), delivery.rows.end());
            sortRows(rows);
            return;
        }
        outbox_.push_back(std::move(delivery));
        if (outbox_.size() > 1) return;  // the turn already posted takes this one too
    }
    runOnMain([self = shared_from_this()] { self->deliverOutbox(); });
}

// The whole outbox is taken at once. A delivery made while these run finds the outbox empty and
// posts a new turn.
void ConversationMessagesObjectValueAdapter::deliverOutbox()
{
    std::deque<Delivery> deliveries;
    {
        std::lock_guard<std::mutex> guard(outboxMutex_);
        deliveries.swap(outbox_);
    }
    for (const Delivery& delivery : deliveries) {
        // A delivery that throws is logged and skipped, and the rest of the batch is still
        // delivered.
        try {
            deliver(delivery);
        } catch (const std::exception& error) {
            appLog(QStringLiteral("ERROR: %1: %2").arg(queueLabel_, QString::fromUtf8(error.what())));
        } catch (...) {
            appLog(QStringLiteral("ERROR: %1: unknown exception").arg(queueLabel_));
        }
    }
}

void ConversationMessagesObjectValueAdapter::deliver(const Delivery& delivery)
{
    // Work runs even with no delegate, so load handlers are always called once their delivery
    // comes.
    if (delivery.kind == Delivery::Work) {
        if (delivery.work) delivery.work(*this);
        return;
    }
    auto* delegate = this->delegate();
    // With no delegate every other kind is dropped, not kept for a later delegate.
    if (!delegate) return;
    switch (delivery.kind) {
    case Delivery::Indexed: delegate->adapterDidIndexObjectValues(*this, delivery.rows); break;
    case Delivery::Sent: delegate->adapterDidSendNewMessagesAsObjectValues(*this, delivery.rows); break;
    case Delivery::Received: delegate->adapterDidReceiveNewMessagesAsObjectValues(*this, delivery.rows); break;
    // Removed carries no rows, so the delegate reads objectValues for the new state.
    case Delivery::Removed: delegate->adapterDidRemoveMessages(*this); break;
    case Delivery::Work: break;
    }
}

void ConversationMessagesObjectValueAdapter::onNewMessages(const Notification& notification, bool sent)
{
    // The messages are read on the posting thread, and the notification itself is never carried to
    // the queue.
    const QList<MessageModelPtr> messages = messagesIn(notification);
    queue_->async([self = shared_from_this(), messages, sent] {
        if (messages.isEmpty()) return;
        ConversationMessagesObjectValues rows = self->addMessages(messages);
        // The returned rows are sorted so the delegate gets them oldest first, date rows excluded.
        sortRows(rows);
        self->updateAllObjectValues();
        self->deliverOnMain({sent ? Delivery::Sent : Delivery::Received, std::move(rows), {}});
    });
}

void ConversationMessagesObjectValueAdapter::onRemovedMessages(const Notification& notification)
{
    const QList<MessageModelPtr> messages = messagesIn(notification);
    queue_->async([self = shared_from_this(), messages] {
        if (messages.isEmpty()) return;
        self->removeMessages(messages);
        self->updateAllObjectValues();
        self->deliverOnMain({Delivery::Removed, {}, {}});
    });
}

// Does nothing unless this adapter's own conversation object is in the reloaded list.
void ConversationMessagesObjectValueAdapter::onReloadedConversations(const Notification& notification)
{
    const auto reloaded = notification.userInfo.value(QString::fromLatin1(ConversationsManagerNotificationConversationsKey))
                              .value<QList<ConversationModelPtr>>();
    if (!reloaded.contains(conversation_)) return;
    std::weak_ptr<ConversationMessagesObjectValueAdapter> weak = weak_from_this();
    // Queued after the first rows, so it never overtakes them; before they are ready, their
    // delivery takes these rows along.
    auto rebuild = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([self] {
            self->addMessages(self->conversation_->messages());
            self->updateAllObjectValues();
            // Before the first snapshot goes out, nothing is sent here. The pending Indexed
            // delivery reads objectValues on the queue after this block, so it already has these
            // rows.
            if (self->isReady()) self->deliverOnMain({Delivery::Indexed, self->objectValues(), {}});
        });
    };
    // A page, as a new adapter starts with.
    if (conversation_->hasMessagesToLoad())
        ConversationsManager::sharedManager()->fetchMessagesForConversation(conversation_,
                                                                            [rebuild](const QList<MessageModelPtr>&) { rebuild(); });
    else
        rebuild();
}

// The fetch result is handled on the queue, and the handler runs on the main thread as a Work
// delivery, after any deliveries queued before it.
void ConversationMessagesObjectValueAdapter::loadMessagesWithCompletionHandler(IndexSetHandler handler,
                                                                               std::uint64_t pageSize)
{
    std::weak_ptr<ConversationMessagesObjectValueAdapter> weak = weak_from_this();
    ConversationsManager::sharedManager()->fetchMessagesForConversation(
        conversation_,
        [weak, handler](const QList<MessageModelPtr>& page) {
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([self, page, handler] {
                if (!page.isEmpty()) {
                    self->addMessages(page, Placement::OlderPage);
                    self->updateAllObjectValues();
                }
                // The indexes are 0..n-1 counted over the page's messages. For example, a page of
                // 3 gives {0, 1, 2}. Date rows made for the page are not counted.
                std::vector<std::size_t> indexes(static_cast<std::size_t>(page.size()));
                for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
                // An empty page still calls the handler, with no indexes.
                self->deliverOnMain({Delivery::Work, {}, [handler, indexes](ConversationMessagesObjectValueAdapter&) {
                                         if (handler) handler(indexes);
                                     }});
            });
        },
        pageSize);
}

void ConversationMessagesObjectValueAdapter::loadMessagesUntilSearchResult(const MessageModelPtr& message,
                                                                           IndexHandler handler)
{
    if (!message) return;
    // A message that already has a row in the snapshot is answered at once, on the calling thread.
    const std::size_t index = indexOfObjectValueWithMessage(message);
    if (index != NotFound) {
        if (handler) handler(index);
        return;
    }
    std::weak_ptr<ConversationMessagesObjectValueAdapter> weak = weak_from_this();
    ConversationsManager::sharedManager()->fetchMessagesForConversation(
        conversation_, message->timestamp(), [weak, message, handler](const QList<MessageModelPtr>& fetched) {
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([self, fetched, message, handler] {
                // When the fetch brings nothing, the handler is never called.
                if (fetched.isEmpty()) return;
                self->addMessages(fetched, Placement::OlderPage);
                self->updateAllObjectValues();
                self->deliverOnMain({Delivery::Work, {}, [message, handler](ConversationMessagesObjectValueAdapter& adapter) {
                                         // The index is looked up when the Work runs on the main
                                         // thread, so it reflects every change made before then.
                                         // It can still be NotFound.
                                         if (handler) handler(adapter.indexOfObjectValueWithMessage(message));
                                     }});
            });
        });
}
