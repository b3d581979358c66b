#pragma once

#include "Models/memoized_model.h"
#include "Models/message_model.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class ConversationModel;
using ConversationModelPtr = std::shared_ptr<ConversationModel>;

// What a conversation asks of the dock badge: raised by every new unread message, lowered
// by what is read or removed.
class IConversationDock {
public:
    virtual ~IConversationDock() = default;
    virtual void increaseBadgeBy(std::int64_t amount) = 0;
    virtual void decreaseBadgeBy(std::int64_t amount) = 0;
};

// What a conversation asks of the desktop notices: one per received text message; the
// notice service decides whether it is shown.
class IConversationNotices {
public:
    virtual ~IConversationNotices() = default;
    virtual void postMessageNotificationWithContactDisplayName(const QString& displayName, const QString& message,
                                                               const QString& conversationKey) = 0;
};

// The text a whisper's notice shows instead of the whisper.
inline constexpr const char kWhisperNoticeText[] = "Whisper Message";

// The live object of one conversation (one per contact public key): the messages loaded so
// far, how many the conversation has in all, and how many are unread, whispers apart.
//
// Changes are made on the main thread, which also receives their notifications; readers
// may be on any thread and take the model's lock.
class ConversationModel final : public Memoized<ConversationModel>,
                                public std::enable_shared_from_this<ConversationModel> {
public:
    // The most messages one page asks for, unless its caller asks for more.
    static constexpr std::uint64_t kMaximumMessagesToLoad = 10;

    // The model of the key with counts 0 when new; none for no key.
    static ConversationModelPtr modelWithConversationKey(const std::optional<QString>& conversationKey);
    // The model of the key when there is one, unchanged; otherwise a new one with these
    // counts, memoized under the key. None for no key.
    static ConversationModelPtr modelWithConversationKey(const std::optional<QString>& conversationKey,
                                                         std::int64_t messagesCount, std::int64_t unreadMessagesCount);
    static MemoizedTable<ConversationModel>& memoizedModels();

    // The badge and notices every conversation reports to; empty ones do nothing.
    static void setDock(std::shared_ptr<IConversationDock> dock);
    static void setNotices(std::shared_ptr<IConversationNotices> notices);

    // Forgets every loaded message, then takes this model out of the table.
    void forget() override;

    // The loaded messages, oldest first.
    QList<MessageModelPtr> messages() const;
    QString conversationKey() const { return conversationKey_; }
    std::optional<QString> latestMessageString() const;
    QDateTime latestMessageTimestamp() const;
    QDateTime earliestMessageTimestamp() const;
    std::int64_t messagesCount() const;
    std::int64_t unreadMessagesCount() const;
    std::int64_t unreadWhisperCount() const;
    // Counted messages not loaded yet, at most a page of pageSize.
    std::uint64_t messagesToLoad(std::uint64_t pageSize = kMaximumMessagesToLoad) const;
    bool hasMessagesToLoad() const;
    // Loaded messages that the store holds (whispers never are): the offset of the next page.
    std::uint64_t storedMessagesLoaded() const;
    bool holdsMessage(const MessageModelPtr& message) const;

    // Messages the user has just sent: counted, "kDidSendNewMessagesForConversation".
    void addNewSentMessages(const QList<MessageModelPtr>& messages);
    // Messages just received and call events: counted, unread ones raise the unread counts
    // and the badge, "kDidReceiveNewMessagesForConversation", and a notice for a text.
    void addNewReceivedMessages(const QList<MessageModelPtr>& messages);
    // Messages read back from the store, newest first as the store gives them, all older than
    // those held: no count changes, no notification.
    void addStoredMessages(const QList<MessageModelPtr>& messages);
    // Messages deleted or expired: uncounted, the unread ones lower the unread counts and
    // the badge, "kDidRemoveMessagesFromConversation".
    void removeMessages(const QList<MessageModelPtr>& messages);
    // The whole conversation was deleted from the store: every count to 0, the badge lowered
    // by the unread counts, the loaded messages removed and forgotten.
    void removeAllMessages();

    // The counts of a store read again once it opens after it could not be read (this model
    // may have been made empty meanwhile): the messages it holds, how many of them are unread,
    // and the loaded messages it refused, which count besides it as whispers do. The badge
    // follows the unread change; a conversation that had no messages starts.
    void takeStoredCounts(std::int64_t stored, std::int64_t storedUnread, std::int64_t refused);

    void increaseUnreadCountBy(std::int64_t amount);
    void increaseWhisperCountBy(std::int64_t amount);
    // Both unread counts to 0, telling nobody.
    void resetUnreadCount();
    // Both unread counts to 0; the badge goes down by what they held.
    void resetUnreadCountAndNotify();
    void increaseMessageCountBy(std::int64_t amount);
    void decreaseMessageCountBy(std::int64_t amount);

private:
    struct Key {};

public:
    // Only the class methods make models (the tag is private).
    ConversationModel(Key, QString conversationKey, std::int64_t messagesCount, std::int64_t unreadMessagesCount);

private:
    // Adds the messages not loaded yet; returns those.
    QList<MessageModelPtr> addMessages(const QList<MessageModelPtr>& messages);
    std::vector<MessageModelPtr> sortedMessages() const;
    void post(const char* name, const QList<MessageModelPtr>& messages) const;
    void postConversationChange(const char* name);

    const QString conversationKey_;
    mutable std::mutex mutex_;
    std::vector<MessageModelPtr> messages_;  // insertion order, each once
    std::int64_t messagesCount_ = 0;
    std::int64_t unreadMessagesCount_ = 0;
    std::int64_t unreadWhisperCount_ = 0;
};

Q_DECLARE_METATYPE(ConversationModelPtr)
