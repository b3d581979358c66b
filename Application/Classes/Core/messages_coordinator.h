#pragma once

#include "Foundation/error.h"
#include "Models/conversation_model.h"
#include "Models/message_model.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CoreDataManager;

// Code 1 of MessageCoordinatorErrorDomain: a message to be added is stored already. The
// given message (adding one) or the array of them (adding several) is in the user info.
inline constexpr std::int64_t MessagesCoordinatorErrorMessageExists = 1;
inline constexpr const char MessagesCoordinatorExistingMessageErrorUserInfoKey[] =
    "MessagesCoordinatorExistingMessageErrorUserInfoKey";
inline constexpr const char MessagesCoordinatorExistingMessagesErrorUserInfoKey[] =
    "MessagesCoordinatorExistingMessagesErrorUserInfoKey";

// Code 2 of MessageCoordinatorErrorDomain: a received message whose sender is no stored
// contact (the user deleted it meanwhile) is not stored.
inline constexpr std::int64_t MessagesCoordinatorErrorSenderNotAContact = 2;

using MessagesCoordinatorHandlerWithError = std::function<void(const OptionalError& error)>;
using MessagesCoordinatorHandlerWithMessages =
    std::function<void(const QList<MessageModelPtr>& messages, const OptionalError& error)>;
using MessagesCoordinatorHandlerWithConversations =
    std::function<void(const QList<ConversationModelPtr>& conversations, const OptionalError& error)>;
// How many stored messages went, and how many of them were unread.
using MessagesCoordinatorHandlerWithRemoval =
    std::function<void(std::int64_t removed, std::int64_t removedUnread, const OptionalError& error)>;

// The only code that reads and writes the store's Message rows. Each operation is one
// transaction on the store thread, committed to the file before its handler runs; a
// failure of any statement or of the commit writes nothing and is the handler's error.
// Whispers (time-out above 0) never reach the store. The messages' values are read when
// the operation is called; the handlers run on the main queue, exactly once, and the
// models a fetch hands out are refreshed there. Handlers may be empty.
class MessagesCoordinator {
public:
    static std::shared_ptr<MessagesCoordinator> sharedCoordinator();
    static void replaceSharedCoordinator(std::shared_ptr<MessagesCoordinator> coordinator);

    explicit MessagesCoordinator(std::shared_ptr<CoreDataManager> store);

    // A whisper is only announced: "kDidGetWhisperMessage" on the calling thread, then the
    // handler there, at once and without error. A message whose id is stored already
    // answers code 1 and leaves the stored row as it is.
    void addMessage(const MessageModelPtr& message, MessagesCoordinatorHandlerWithError handler);
    // A received message, batched with those that arrive while the store is busy: all that
    // wait go in one transaction, so that a burst costs one commit per store turn instead of
    // one per message. committed runs on the store thread right after the commit, with true
    // when the row is in the file (written now or before: a repeat is stored once) and false
    // when it is not; a whisper is announced as addMessage does and committed at once. The
    // handler then answers as addMessage's does, on the main queue. Only a sender with a
    // stored contact row at the commit gets a row: a message from one the user deleted while
    // it waited is committed false (its sender, no contact by then, is answered on its next
    // try) and answers code 2.
    void addReceivedMessage(const MessageModelPtr& message, std::function<void(bool stored)> committed,
                            MessagesCoordinatorHandlerWithError handler);
    // Every message goes to the store (no whisper rule); code 1 names those stored already,
    // and the others are committed all the same.
    void addMessages(const QList<MessageModelPtr>& messages, MessagesCoordinatorHandlerWithError handler);
    // Writes the rows of the messages that have one; inserts nothing.
    void updateMessage(const MessageModelPtr& message, MessagesCoordinatorHandlerWithError handler);
    void updateMessages(const QList<MessageModelPtr>& messages, MessagesCoordinatorHandlerWithError handler);
    void removeMessage(const MessageModelPtr& message, MessagesCoordinatorHandlerWithError handler);
    void removeMessages(const QList<MessageModelPtr>& messages, MessagesCoordinatorHandlerWithError handler);
    void removeAllMessages(MessagesCoordinatorHandlerWithError handler);
    // Every stored message of the conversation, loaded or not.
    void removeAllMessagesForConversationKey(const QString& conversationKey,
                                             MessagesCoordinatorHandlerWithRemoval handler);
    // Moves the messages of the old key to the new one: conversationKey, and toKey or else
    // fromKey where it held the old key. No old key matches nothing.
    void updateMessagesForKey(const std::optional<QString>& oldKey, const std::optional<QString>& newKey,
                              MessagesCoordinatorHandlerWithError handler);

    // One model per stored conversation key, with its message and unread counts (a live
    // model keeps its own) and its newest stored message (all of them on a tie).
    void fetchConversations(MessagesCoordinatorHandlerWithConversations handler);
    // The same for a store that opens after it could not be read, whose live models may have
    // been made empty meanwhile: each takes the stored counts (ConversationModel::
    // takeStoredCounts), refused naming how many of its loaded messages the store refused.
    void fetchConversationsAgain(std::function<std::int64_t(const ConversationModelPtr&)> refused,
                                 MessagesCoordinatorHandlerWithConversations handler);
    // Text messages whose text contains the search text, case and accents folded; the
    // newest hit of each conversation, conversation keys descending. An empty text finds
    // nothing.
    void fetchMessagesWithSearchKey(const QString& searchKey, MessagesCoordinatorHandlerWithMessages handler);
    // Newest first, at most limit after skipping offset.
    void fetchMessagesForConversationKey(const QString& conversationKey, std::uint64_t limit, std::uint64_t offset,
                                         MessagesCoordinatorHandlerWithMessages handler);
    // Newest first, to <= timestamp <= from; nothing when from is earlier than to.
    void fetchMessagesForConversationKey(const QString& conversationKey, const QDateTime& fromTimestamp,
                                         const QDateTime& toTimestamp, MessagesCoordinatorHandlerWithMessages handler);
    void fetchUnreadMessagesForConversationKey(const QString& conversationKey,
                                               MessagesCoordinatorHandlerWithMessages handler);
    // Start-up: every stored message still sending becomes failed.
    void setAllSendingMessagesToFailed(MessagesCoordinatorHandlerWithError handler);

private:
    struct ReceivedBatch;
    void flushReceived();
    void fetchConversations(std::function<std::int64_t(const ConversationModelPtr&)> refused, bool storeCountsWin,
                            MessagesCoordinatorHandlerWithConversations handler);

    std::shared_ptr<CoreDataManager> store_;
    const std::shared_ptr<ReceivedBatch> received_;
};
