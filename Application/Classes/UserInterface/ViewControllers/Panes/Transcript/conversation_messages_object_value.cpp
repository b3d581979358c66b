/*
 * Row objects of the message transcript. Each holds a message, a date for a divider, or only a
 * type, plus a millisecond sort key taken from the message timestamp or from the date. The static
 * helpers map a message's type and status to a cell view type, and that type to a cell identifier.
 * Getters and setters take the object's mutex, so one value can be read and changed from different
 * threads. contact() caches the contact it looks up and refreshes it when the message's other
 * party changes.
 */
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_object_value.h"

#include "Core/contacts_manager.h"

#include <QStringList>

#include <stdexcept>

ConversationMessagesObjectValue::ConversationMessagesObjectValue(std::int64_t type) : type_(type) {}

ConversationMessagesObjectValuePtr ConversationMessagesObjectValue::objectValueWithMessage(const MessageModelPtr& message)
{
    auto value = std::make_shared<ConversationMessagesObjectValue>(ConversationMessagesObjectValueTypeDefault);
    value->message_ = message;
    // A null message gives sort key 0, which orders before any positive epoch time.
    value->sortKey_ = message ? message->timestamp().toMSecsSinceEpoch() : 0;
    return value;
}

ConversationMessagesObjectValuePtr ConversationMessagesObjectValue::objectValueAsDatestampWithDate(const QDateTime& date)
{
    auto value = std::make_shared<ConversationMessagesObjectValue>(ConversationMessagesObjectValueTypeDatestamp);
    value->date_ = date;
    value->sortKey_ = date.toMSecsSinceEpoch();
    return value;
}

ConversationMessagesObjectValuePtr ConversationMessagesObjectValue::objectValueWithType(std::int64_t type)
{
    // Default rows need a message, so this path refuses that type with an exception.
    if (type == ConversationMessagesObjectValueTypeDefault)
        throw std::invalid_argument("Cannot use ConversationMessagesObjectValueTypeDefault to initWithMessage:");
    return std::make_shared<ConversationMessagesObjectValue>(type);
}

QString ConversationMessagesObjectValue::cellIdentifierForType(std::int64_t cellViewType)
{
    // Indexed by cell view type, so the order must match the type numbering; for example, type 6
    // gives "DateDividerCell".
    static const QStringList identifiers{
        QStringLiteral("ReceivedMessageCell"),        QStringLiteral("SentMessageCell"),
        QStringLiteral("FailedMessageCell"),          QStringLiteral("CompletedCallMessageCell"),
        QStringLiteral("MissedReceivedCallMessageCell"), QStringLiteral("MissedSentCallMessageCell"),
        QStringLiteral("DateDividerCell"),            QStringLiteral("ReceivedImageCell"),
        QStringLiteral("ReceivedWhisperMessageCell"), QStringLiteral("SentWhisperMessageCell")};
    // Any type outside 0..9 yields an empty string.
    if (cellViewType < 0 || cellViewType >= identifiers.size()) return {};
    return identifiers.at(static_cast<int>(cellViewType));
}

std::int64_t ConversationMessagesObjectValue::cellViewTypeForMessage(const MessageModelPtr& message)
{
    if (!message) return CellViewTypeNone;
    const std::int64_t status = message->status();
    if (message->type() == MessageModel::TypeText) {
        switch (status) {
        case MessageModel::StatusReceived:
            // A received timed message that has not been viewed shows as a whisper. Once it is
            // viewed, it falls through to the image or plain cell.
            if (message->timeout() > 0 && message->whisperViewed() <= 0) return CellViewTypeReceivedWhisper;
            if (message->imageSpec()) return CellViewTypeReceivedImage;
            return CellViewTypeReceivedMessage;
        case MessageModel::StatusSending:
        case MessageModel::StatusSent:
            // Sending and sent share a cell choice, so a message keeps its cell kind when its send
            // completes.
            return message->timeout() > 0 ? CellViewTypeSentWhisper : CellViewTypeSentMessage;
        case MessageModel::StatusFailed:
            return CellViewTypeFailedMessage;
        default:
            return CellViewTypeNone;
        }
    }
    // Only sent and failed calls get a cell; a call in any other status falls through to
    // CellViewTypeNone.
    if (message->type() == MessageModel::TypeCall) {
        if (status == MessageModel::StatusSent) return CellViewTypeCompletedCall;
        if (status == MessageModel::StatusFailed)
            return message->wasSentByUser() ? CellViewTypeMissedSentCall : CellViewTypeMissedReceivedCall;
    }
    return CellViewTypeNone;
}

MessageModelPtr ConversationMessagesObjectValue::message() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return message_;
}

void ConversationMessagesObjectValue::setMessage(const MessageModelPtr& message)
{
    std::lock_guard<std::mutex> guard(mutex_);
    message_ = message;
    // The sort key follows the new message; a null message resets it to 0.
    sortKey_ = message ? message->timestamp().toMSecsSinceEpoch() : 0;
}

QDateTime ConversationMessagesObjectValue::timestamp() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (type_ == ConversationMessagesObjectValueTypeDefault) return message_ ? message_->timestamp() : QDateTime();
    return date_;
}

void ConversationMessagesObjectValue::setTimestamp(const QDateTime& date)
{
    std::lock_guard<std::mutex> guard(mutex_);
    date_ = date;
    // Changes the date and sort key but not the message, so on a default row timestamp() still
    // reports the message's time.
    sortKey_ = date.toMSecsSinceEpoch();
}

qint64 ConversationMessagesObjectValue::sortKey() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return sortKey_;
}

std::optional<QString> ConversationMessagesObjectValue::contactPublicKey() const
{
    const MessageModelPtr held = message();
    if (!held) return std::nullopt;
    // The other party: the recipient for sent messages, the sender otherwise.
    return held->wasSentByUser() ? held->toKey() : held->fromKey();
}

ContactModelPtr ConversationMessagesObjectValue::contact() const
{
    if (type_ != ConversationMessagesObjectValueTypeDefault) return nullptr;
    // The key is fetched before locking, because contactPublicKey() locks the same non-recursive
    // mutex through message(); calling it under the guard would deadlock.
    const std::optional<QString> key = contactPublicKey();
    std::lock_guard<std::mutex> guard(mutex_);
    // The cached contact is reused while its public key equals the other party's key. A changed
    // key triggers a fresh lookup, and a missing key sets the cache to null.
    if (!contact_ || contact_->publicKey() != key)
        contact_ = key ? ContactsManager::contactForPublicKey(*key) : nullptr;
    return contact_;
}

std::int64_t ConversationMessagesObjectValue::cellViewType() const
{
    // Datestamp rows always get the divider cell; other non-default types get no cell.
    if (type_ == ConversationMessagesObjectValueTypeDatestamp) return CellViewTypeDateDivider;
    if (type_ != ConversationMessagesObjectValueTypeDefault) return CellViewTypeNone;
    return cellViewTypeForMessage(message());
}
