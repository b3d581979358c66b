/*
 * Turns message models into store rows and runs each read or write as one transaction through the
 * store's perform: its first callback does the work and its second receives the outcome. Results
 * reach callers through runOnMain, and fetched rows become fresh models there. Received messages
 * are batched. Each one is appended to a shared ReceivedBatch under its mutex, and only the
 * arrival that finds no flush pending queues a store turn. That turn takes everything gathered by
 * the time it runs. In addMessage and addReceivedMessage, whispers (time-out above 0) are posted
 * as a notification instead of being stored.
 */
#include "Core/messages_coordinator.h"

#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/shared_instance.h"
#include "Core/core_data_manager.h"
#include "Models/message.h"
#include "Core/message_search_text.h"
#include "Core/store_transaction.h"

#include <QHash>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include <vector>

namespace {

// The function-local static is initialised once, on the first call, and the language makes that
// initialisation thread-safe. The lambda is the slot's factory and wraps the shared store manager.
SharedInstance<MessagesCoordinator>& sharedSlot()
{
    static SharedInstance<MessagesCoordinator> slot(
        [] { return std::make_shared<MessagesCoordinator>(CoreDataManager::sharedManager()); });
    return slot;
}

// Copies each non-null model into a Message row and skips null entries, so {m1, null, m2} gives
// two rows. The work lambdas capture these copies by value.
std::vector<Message> rowsOf(const QList<MessageModelPtr>& messages)
{
    std::vector<Message> rows;
    rows.reserve(static_cast<std::size_t>(messages.size()));
    for (const auto& message : messages) {
        if (!message) continue;
        Message row;
        row.fillWithModel(message.get());
        rows.push_back(row);
    }
    return rows;
}

// Reverses rowsOf by building a new model for every row; fetchRows calls it on the main queue.
QList<MessageModelPtr> modelsOf(const std::vector<Message>& rows)
{
    QList<MessageModelPtr> models;
    models.reserve(static_cast<qsizetype>(rows.size()));
    for (const auto& row : rows) models.append(MessageModel::modelForEntity(row));
    return models;
}

// Does nothing without an error. A missing "description" entry leaves the text after the colon
// empty.
void logFailure(const char* text, const OptionalError& error)
{
    if (!error) return;
    appLog(QStringLiteral("ERROR: %1: %2")
               .arg(QString::fromLatin1(text), error->userInfo.value(QStringLiteral("description")).toString()));
}

// Code 1 of the coordinator's domain, with a single user-info entry holding either one model or a
// list of them.
Error existingError(const char* key, const QVariant& value)
{
    return Error{QString::fromLatin1(MessageCoordinatorErrorDomain), MessagesCoordinatorErrorMessageExists,
                 {{QString::fromLatin1(key), value}}};
}

// Runs a fetch of rows on the store thread and hands the refreshed models to the handler on
// the main queue; an empty list with the error on failure.
void fetchRows(const std::shared_ptr<CoreDataManager>& store, std::function<std::vector<Message>(StoreTransaction&)> fetch,
               MessagesCoordinatorHandlerWithMessages handler)
{
    // Shared so that the work callback can fill it and the separate completion callback can read
    // it afterwards.
    auto rows = std::make_shared<std::vector<Message>>();
    store->perform([rows, fetch = std::move(fetch)](StoreTransaction& transaction) { *rows = fetch(transaction); },
                   [rows, handler = std::move(handler)](const OptionalError& error) {
                       runOnMain([rows, error, handler] {
                           // On error any partly filled rows are discarded, and the handler gets
                           // an empty list beside the error.
                           const QList<MessageModelPtr> models = error ? QList<MessageModelPtr>() : modelsOf(*rows);
                           if (handler) handler(models, error);
                       });
                   });
}

// An empty handler is accepted and is simply not called.
void answerOnMain(MessagesCoordinatorHandlerWithError handler, const OptionalError& error)
{
    runOnMain([handler = std::move(handler), error] {
        if (handler) handler(error);
    });
}

}  // namespace

// The first call goes through the static slot and so builds the default coordinator.
std::shared_ptr<MessagesCoordinator> MessagesCoordinator::sharedCoordinator()
{
    return sharedSlot().get();
}

// Later sharedCoordinator calls return the replacement; existing holders of the old shared pointer
// keep it alive.
void MessagesCoordinator::replaceSharedCoordinator(std::shared_ptr<MessagesCoordinator> coordinator)
{
    sharedSlot().replace(std::move(coordinator));
}

// Received messages waiting for the store's next turn.
struct MessagesCoordinator::ReceivedBatch {
    // One waiting message: its row copy, its model for the code-1 answer, both callbacks, and two
    // flags. The transaction sets the flags and the completion reads them.
    struct Entry {
        Message row;
        MessageModelPtr message;
        std::function<void(bool stored)> committed;
        MessagesCoordinatorHandlerWithError handler;
        bool exists = false;
        bool senderGone = false;
    };
    std::mutex mutex;
    std::vector<Entry> waiting;  // guarded by mutex
    // True from the moment a flush is requested until that flush takes the list; while it is true,
    // new arrivals only append.
    bool flushQueued = false;    // guarded by mutex
};

// The batch is made once and held through a const pointer, so every flush shares one list and one
// flag.
MessagesCoordinator::MessagesCoordinator(std::shared_ptr<CoreDataManager> store)
    : store_(std::move(store)), received_(std::make_shared<ReceivedBatch>())
{
}

void MessagesCoordinator::addReceivedMessage(const MessageModelPtr& message, std::function<void(bool stored)> committed,
                                             MessagesCoordinatorHandlerWithError handler)
{
    // A null model also takes addMessage's path. There it gives no rows, so it runs an empty
    // transaction.
    if (!message || message->timeout() > 0) {
        if (committed) committed(true);
        addMessage(message, std::move(handler));
        return;
    }
    ReceivedBatch::Entry entry;
    // The row is copied now, so later changes to the model do not reach the store.
    entry.row.fillWithModel(message.get());
    entry.message = message;
    entry.committed = std::move(committed);
    entry.handler = std::move(handler);
    bool queue = false;
    {
        std::lock_guard<std::mutex> guard(received_->mutex);
        received_->waiting.push_back(std::move(entry));
        // Only the caller that flips the flag from false to true starts a flush. Three messages
        // arriving before the store's turn make one flush of three.
        queue = !received_->flushQueued;
        received_->flushQueued = true;
    }
    // Called after the lock is released, because the work's take() locks the same mutex.
    if (queue) flushReceived();
}

void MessagesCoordinator::flushReceived()
{
    // The lambdas capture the batch by shared pointer, not this, so they keep it alive on their
    // own.
    const std::shared_ptr<ReceivedBatch> batch = received_;
    auto taken = std::make_shared<std::vector<ReceivedBatch::Entry>>();
    auto take = [batch, taken] {
        std::lock_guard<std::mutex> guard(batch->mutex);
        taken->swap(batch->waiting);
        batch->flushQueued = false;
    };
    // Lets the list be taken exactly once: by the work, or by the completion if the work never
    // ran.
    auto ran = std::make_shared<bool>(false);
    store_->perform(
        // Taken when the store gets to it, not when queued: what came meanwhile joins. Work
        // the store runs again (on a new store that replaced a damaged one) keeps what it took.
        [take, taken, ran](StoreTransaction& transaction) {
            // A rerun skips take() and processes the same entries again, which is why each entry's
            // flags are reset below.
            if (!*ran) take();
            *ran = true;
            // Checked in the commit that writes the rows: a contact deleted after its messages
            // were queued (the burst goes on while the deletion is stored) leaves none behind.
            QHash<QString, bool> stored;
            for (auto& entry : *taken) {
                entry.exists = false;
                entry.senderGone = false;
                // An existing row is left as it is. Its committed still reports true, since that
                // message is in the file.
                if (transaction.messageWithID(entry.row.id)) {
                    entry.exists = true;
                    continue;
                }
                const QString sender = entry.row.conversationKey.value_or(QString());
                // Each distinct sender is looked up once per transaction, so ten messages from one
                // sender cost one contact query. An empty key counts as no contact.
                auto known = stored.find(sender);
                if (known == stored.end())
                    known = stored.insert(sender, !sender.isEmpty() && !transaction.contactsWithPublicKeys({sender}).empty());
                // No contact at this commit: the row is not inserted, committed gets false, and
                // the handler gets code 2.
                if (!*known) {
                    entry.senderGone = true;
                    continue;
                }
                transaction.insertMessage(entry.row);
            }
        },
        [take, taken, ran](const OptionalError& error) {
            // A store that could not even begin never ran the work: its batch fails here.
            if (!*ran) take();
            // Runs after the transaction ends. For every taken entry, committed is called here and
            // then the handler is sent to the main queue.
            logFailure("Failed to add received messages", error);
            for (auto& entry : *taken) {
                // True only without a store error and with a known sender. A fresh insert and an
                // already stored row both count.
                if (entry.committed) entry.committed(!error && !entry.senderGone);
                // The answer's order: the store error first, then code 1 for an existing row, then
                // code 2 for a missing sender.
                OptionalError answer = error;
                if (!answer && entry.exists)
                    answer = existingError(MessagesCoordinatorExistingMessageErrorUserInfoKey,
                                           QVariant::fromValue(entry.message));
                if (!answer && entry.senderGone)
                    answer = Error{QString::fromLatin1(MessageCoordinatorErrorDomain),
                                   MessagesCoordinatorErrorSenderNotAContact, {}};
                answerOnMain(std::move(entry.handler), answer);
            }
        });
}

void MessagesCoordinator::addMessage(const MessageModelPtr& message, MessagesCoordinatorHandlerWithError handler)
{
    // The notification carries the conversation key (empty if absent) and the model. The handler
    // then runs directly on the calling thread, not through runOnMain.
    if (message && message->timeout() > 0) {
        NotificationCenter::defaultCenter().post(
            QString::fromLatin1(kDidGetWhisperMessage), {},
            {{QString::fromLatin1(WhisperMessageConversationKey), message->conversationKey().value_or(QString())},
             {QString::fromLatin1(WhisperMessageKey), QVariant::fromValue(message)}});
        if (handler) handler(std::nullopt);
        return;
    }
    // A null message gives no rows, so the transaction runs empty and only a store error can reach
    // the handler.
    const std::vector<Message> rows = rowsOf({message});
    // Reset at the start of the work, so a rerun reports only what that run found.
    auto exists = std::make_shared<bool>(false);
    store_->perform(
        [rows, exists](StoreTransaction& transaction) {
            *exists = false;
            for (const auto& row : rows) {
                if (transaction.messageWithID(row.id))
                    *exists = true;
                else
                    transaction.insertMessage(row);
            }
        },
        [message, exists, handler = std::move(handler)](const OptionalError& error) {
            logFailure("Failed to add message", error);
            OptionalError answer = error;
            // A store error takes precedence; code 1 is answered only when the transaction itself
            // succeeded.
            if (!answer && *exists)
                answer = existingError(MessagesCoordinatorExistingMessageErrorUserInfoKey, QVariant::fromValue(message));
            answerOnMain(handler, answer);
        });
}

void MessagesCoordinator::addMessages(const QList<MessageModelPtr>& messages, MessagesCoordinatorHandlerWithError handler)
{
    const std::vector<Message> rows = rowsOf(messages);
    // Ids found already stored; it is cleared at the start of the work so a rerun starts empty.
    auto existing = std::make_shared<std::vector<QString>>();
    store_->perform(
        [rows, existing](StoreTransaction& transaction) {
            existing->clear();
            for (const auto& row : rows) {
                if (transaction.messageWithID(row.id))
                    existing->push_back(row.id);
                else
                    transaction.insertMessage(row);
            }
        },
        [messages, existing, handler = std::move(handler)](const OptionalError& error) {
            logFailure("Failed to add messages", error);
            OptionalError answer = error;
            // Maps the stored ids back to the caller's models in list order. Adding a, b and c
            // with b stored inserts a and c and answers code 1 listing only b.
            if (!answer && !existing->empty()) {
                QList<MessageModelPtr> stored;
                for (const auto& message : messages)
                    if (message && std::find(existing->begin(), existing->end(), message->id()) != existing->end())
                        stored.append(message);
                answer = existingError(MessagesCoordinatorExistingMessagesErrorUserInfoKey, QVariant::fromValue(stored));
            }
            answerOnMain(handler, answer);
        });
}

void MessagesCoordinator::updateMessage(const MessageModelPtr& message, MessagesCoordinatorHandlerWithError handler)
{
    const std::vector<Message> rows = rowsOf({message});
    store_->perform(
        [rows](StoreTransaction& transaction) {
            for (const auto& row : rows) transaction.updateMessage(row);
        },
        [handler = std::move(handler)](const OptionalError& error) {
            logFailure("Failed to update message", error);
            answerOnMain(handler, error);
        });
}

void MessagesCoordinator::updateMessages(const QList<MessageModelPtr>& messages,
                                         MessagesCoordinatorHandlerWithError handler)
{
    const std::vector<Message> rows = rowsOf(messages);
    store_->perform(
        [rows](StoreTransaction& transaction) {
            for (const auto& row : rows) transaction.updateMessage(row);
        },
        [handler = std::move(handler)](const OptionalError& error) {
            logFailure("Failed to update messages", error);
            answerOnMain(handler, error);
        });
}

void MessagesCoordinator::removeMessage(const MessageModelPtr& message, MessagesCoordinatorHandlerWithError handler)
{
    // A null model gives an empty id. The work then deletes nothing but still commits and answers.
    const QString id = message ? message->id() : QString();
    store_->perform(
        [id](StoreTransaction& transaction) {
            if (!id.isEmpty()) transaction.deleteMessage(id);
        },
        [handler = std::move(handler)](const OptionalError& error) {
            logFailure("Failed to remove message", error);
            answerOnMain(handler, error);
        });
}

void MessagesCoordinator::removeMessages(const QList<MessageModelPtr>& messages,
                                         MessagesCoordinatorHandlerWithError handler)
{
    QStringList ids;
    // Null models are skipped, and an empty list still runs a transaction.
    for (const auto& message : messages)
        if (message) ids.append(message->id());
    store_->perform(
        [ids](StoreTransaction& transaction) {
            for (const auto& id : ids) transaction.deleteMessage(id);
        },
        [handler = std::move(handler)](const OptionalError& error) {
            logFailure("Failed to remove messages", error);
            answerOnMain(handler, error);
        });
}

void MessagesCoordinator::removeAllMessages(MessagesCoordinatorHandlerWithError handler)
{
    store_->perform([](StoreTransaction& transaction) { transaction.deleteAllMessages(); },
                    [handler = std::move(handler)](const OptionalError& error) {
                        logFailure("Failed to delete all messages.", error);
                        answerOnMain(handler, error);
                    });
}

void MessagesCoordinator::removeAllMessagesForConversationKey(const QString& conversationKey,
                                                              MessagesCoordinatorHandlerWithRemoval handler)
{
    // The work fills this with deleteMessages' pair, in the handler's order (removed, then unread
    // removed). On error the handler gets 0 and 0 regardless.
    auto counts = std::make_shared<std::pair<std::int64_t, std::int64_t>>(0, 0);
    store_->perform(
        [conversationKey, counts](StoreTransaction& transaction) {
            *counts = transaction.deleteMessages(conversationKey);
        },
        [counts, handler = std::move(handler)](const OptionalError& error) {
            logFailure("Failed to remove messages", error);
            runOnMain([counts, error, handler] {
                if (!handler) return;
                if (error)
                    handler(0, 0, error);
                else
                    handler(counts->first, counts->second, std::nullopt);
            });
        });
}

void MessagesCoordinator::updateMessagesForKey(const std::optional<QString>& oldKey,
                                               const std::optional<QString>& newKey,
                                               MessagesCoordinatorHandlerWithError handler)
{
    store_->perform(
        [oldKey, newKey](StoreTransaction& transaction) {
            // Moves rows only when both keys are present. Otherwise the transaction is empty and
            // only a store error can reach the handler.
            if (oldKey && newKey) transaction.moveMessages(*oldKey, *newKey);
        },
        [handler = std::move(handler)](const OptionalError& error) {
            logFailure("Failed to update messages", error);
            answerOnMain(handler, error);
        });
}

void MessagesCoordinator::fetchConversations(MessagesCoordinatorHandlerWithConversations handler)
{
    // The plain fetch: no refused counter, and stored counts are not pushed onto the models.
    fetchConversations({}, false, std::move(handler));
}

void MessagesCoordinator::fetchConversationsAgain(std::function<std::int64_t(const ConversationModelPtr&)> refused,
                                                  MessagesCoordinatorHandlerWithConversations handler)
{
    fetchConversations(std::move(refused), true, std::move(handler));
}

// Reads the per-key summaries and the newest rows in one transaction, then builds the models on
// the main queue.
void MessagesCoordinator::fetchConversations(std::function<std::int64_t(const ConversationModelPtr&)> refused,
                                             bool storeCountsWin, MessagesCoordinatorHandlerWithConversations handler)
{
    struct Fetched {
        std::vector<ConversationSummary> summaries;
        std::vector<Message> latest;
    };
    auto fetched = std::make_shared<Fetched>();
    store_->perform(
        [fetched](StoreTransaction& transaction) {
            fetched->summaries = transaction.conversationSummaries();
            fetched->latest = transaction.latestMessages();
        },
        [fetched, refused = std::move(refused), storeCountsWin, handler = std::move(handler)](const OptionalError& error) {
            runOnMain([fetched, error, refused, storeCountsWin, handler] {
                QList<ConversationModelPtr> conversations;
                if (!error) {
                    QHash<QString, ConversationModelPtr> byKey;
                    for (const auto& summary : fetched->summaries) {
                        // Unread is derived as total minus read, so a summary of 12 messages with
                        // 9 read gives a model with 12 and 3.
                        auto conversation = ConversationModel::modelWithConversationKey(
                            summary.conversationKey, summary.messageCount,
                            summary.messageCount - summary.readMessageCount);
                        conversations.append(conversation);
                        byKey.insert(summary.conversationKey, conversation);
                    }
                    for (const auto& row : fetched->latest) {
                        // A newest row whose key has no summary is dropped. A row without a key
                        // looks up the empty key.
                        auto conversation = byKey.value(row.conversationKey.value_or(QString()));
                        if (conversation) conversation->addStoredMessages({MessageModel::modelForEntity(row)});
                    }
                    // The refetch case: each model takes the summary's counts again, and refused
                    // is asked only when given (0 otherwise).
                    if (storeCountsWin) {
                        for (const auto& summary : fetched->summaries) {
                            const ConversationModelPtr conversation = byKey.value(summary.conversationKey);
                            conversation->takeStoredCounts(summary.messageCount,
                                                           summary.messageCount - summary.readMessageCount,
                                                           refused ? refused(conversation) : 0);
                        }
                    }
                }
                // On error the list is empty, since models are built only after a successful read.
                if (handler) handler(conversations, error);
            });
        });
}

void MessagesCoordinator::fetchMessagesWithSearchKey(const QString& searchKey,
                                                     MessagesCoordinatorHandlerWithMessages handler)
{
    // The key is folded like the stored search text. A key that folds to empty skips the query and
    // returns no rows.
    const QString folded = foldedSearchText(searchKey);
    fetchRows(
        store_,
        [folded](StoreTransaction& transaction) {
            return folded.isEmpty() ? std::vector<Message>() : transaction.searchTextMessages(folded);
        },
        std::move(handler));
}

void MessagesCoordinator::fetchMessagesForConversationKey(const QString& conversationKey, std::uint64_t limit,
                                                          std::uint64_t offset,
                                                          MessagesCoordinatorHandlerWithMessages handler)
{
    // SQLite reads a negative limit as none; keep huge values from wrapping into one.
    const auto clamp = [](std::uint64_t value) {
        // For example, UINT64_MAX becomes INT64_MAX rather than wrapping to -1.
        return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
    };
    fetchRows(
        store_,
        [conversationKey, limit = clamp(limit), offset = clamp(offset)](StoreTransaction& transaction) {
            return transaction.fetchMessages(conversationKey, limit, offset);
        },
        std::move(handler));
}

void MessagesCoordinator::fetchMessagesForConversationKey(const QString& conversationKey,
                                                          const QDateTime& fromTimestamp,
                                                          const QDateTime& toTimestamp,
                                                          MessagesCoordinatorHandlerWithMessages handler)
{
    fetchRows(
        store_,
        [conversationKey, fromTimestamp, toTimestamp](StoreTransaction& transaction) {
            // If either bound is invalid, no rows come back and the store is not queried.
            if (!fromTimestamp.isValid() || !toTimestamp.isValid()) return std::vector<Message>();
            return transaction.fetchMessages(conversationKey, fromTimestamp, toTimestamp);
        },
        std::move(handler));
}

void MessagesCoordinator::fetchUnreadMessagesForConversationKey(const QString& conversationKey,
                                                                MessagesCoordinatorHandlerWithMessages handler)
{
    fetchRows(
        store_, [conversationKey](StoreTransaction& transaction) { return transaction.unreadMessages(conversationKey); },
        std::move(handler));
}

void MessagesCoordinator::setAllSendingMessagesToFailed(MessagesCoordinatorHandlerWithError handler)
{
    store_->perform([](StoreTransaction& transaction) { transaction.failSendingMessages(); },
                    [handler = std::move(handler)](const OptionalError& error) {
                        logFailure("Failed to set sending messages to failed.", error);
                        answerOnMain(handler, error);
                    });
}
