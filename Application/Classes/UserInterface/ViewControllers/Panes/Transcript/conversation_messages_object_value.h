#pragma once

#include "Models/contact_model.h"
#include "Models/message_model.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class ConversationMessagesObjectValue;
using ConversationMessagesObjectValuePtr = std::shared_ptr<ConversationMessagesObjectValue>;

// The cell kinds of transcript rows; the bubble view draws by the same numbers.
enum ConversationMessagesCellViewType : std::int64_t {
    CellViewTypeNone = -1,
    CellViewTypeReceivedMessage = 0,
    CellViewTypeSentMessage = 1,
    CellViewTypeFailedMessage = 2,
    CellViewTypeCompletedCall = 3,
    CellViewTypeMissedReceivedCall = 4,
    CellViewTypeMissedSentCall = 5,
    CellViewTypeDateDivider = 6,
    CellViewTypeReceivedImage = 7,
    CellViewTypeReceivedWhisper = 8,
    CellViewTypeSentWhisper = 9,
};

// One row of a transcript: a message row (one message) or a date row heading one calendar
// day. Rows are made on an adapter's queue and read on the main thread; the message is
// never replaced after the row is handed out except by the adapter's queue under its lock.
class ConversationMessagesObjectValue {
public:
    static constexpr std::int64_t ConversationMessagesObjectValueTypeDefault = 0;
    static constexpr std::int64_t ConversationMessagesObjectValueTypeDatestamp = 1;

    static ConversationMessagesObjectValuePtr objectValueWithMessage(const MessageModelPtr& message);
    static ConversationMessagesObjectValuePtr objectValueAsDatestampWithDate(const QDateTime& date);
    // A row of a non-zero type; type 0 throws std::invalid_argument.
    static ConversationMessagesObjectValuePtr objectValueWithType(std::int64_t type);

    // The cell identifier of a kind, empty for none.
    static QString cellIdentifierForType(std::int64_t cellViewType);
    static std::int64_t cellViewTypeForMessage(const MessageModelPtr& message);

    MessageModelPtr message() const;
    void setMessage(const MessageModelPtr& message);
    std::int64_t type() const { return type_; }
    QDateTime timestamp() const;
    void setTimestamp(const QDateTime& date);
    // The other party; looked up again when the kept one no longer matches the message.
    ContactModelPtr contact() const;
    std::optional<QString> contactPublicKey() const;
    bool isLatestMessage() const { return isLatestMessage_.load(); }
    void setIsLatestMessage(bool latest) { isLatestMessage_.store(latest); }
    std::int64_t cellViewType() const;
    bool isDateRow() const { return type_ == ConversationMessagesObjectValueTypeDatestamp; }
    // The timestamp in milliseconds, kept so that sorting never converts times.
    qint64 sortKey() const;

    explicit ConversationMessagesObjectValue(std::int64_t type);

private:
    const std::int64_t type_;
    mutable std::mutex mutex_;
    MessageModelPtr message_;
    QDateTime date_;
    qint64 sortKey_ = 0;
    mutable ContactModelPtr contact_;
    std::atomic<bool> isLatestMessage_{false};
};
