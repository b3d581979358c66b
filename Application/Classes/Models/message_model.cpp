/*
 * Keeps one shared MessageModel per message id in a process-wide memo table and guards each
 * message's fields with its own mutex. New messages come from model(), which draws fresh UUID
 * texts until the table accepts one. Stored rows come through modelForEntity(), which reuses or
 * makes the message for the row's id and then copies the row's stored fields in. wasSentByUser()
 * compares fromKey with the key from a source installed through setLocalUserPublicKeySource. That
 * source sits behind a separate global mutex, and the answer is kept only once a non-empty key was
 * available.
 */
#include "Models/message_model.h"

#include "Models/message.h"

#include <QUuid>

namespace {

// Function-local statics are built on first call in a thread-safe way, so the source and its mutex
// exist before any caller whatever the order of static initialisation.
std::mutex& sourceMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Guarded by sourceMutex(); readers copy the function out under that lock and call the copy after
// releasing it.
MessageModel::LocalUserPublicKeySource& localUserPublicKeySource()
{
    static MessageModel::LocalUserPublicKeySource source;
    return source;
}

}  // namespace

MessageModel::MessageModel(Key, QString id) : id_(std::move(id)) {}

MemoizedTable<MessageModel>& MessageModel::memoizedModels()
{
    static MemoizedTable<MessageModel> table;
    return table;
}

MessageModelPtr MessageModel::model()
{
    for (;;) {
        // Uppercase, without braces, in the 8-4-4-4-12 hex-digit form; each pass of the loop draws
        // a new one.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        MessageModelPtr made;
        // The factory also stores its pointer in made, so the caller gets the very object the
        // table took; when the call reports false the loop draws another id.
        if (memoizedModels().memoizeObjectIfAbsent(id, [&] { return made = std::make_shared<MessageModel>(Key{}, id); }))
            return made;
    }
}

MessageModelPtr MessageModel::modelForEntity(const Message& row)
{
    // Returns the object already held for row.id when there is one, so loading the same row twice
    // yields the same message; only otherwise is a new one built.
    auto message = memoizedModels().objectForID(row.id, [&] { return std::make_shared<MessageModel>(Key{}, row.id); });
    // Runs for an existing message too, overwriting its stored fields, while timeout, whisper
    // state, timer, messageID and any kept wasSentByUser answer stay as they were.
    message->setFromRow(row);
    return message;
}

void MessageModel::setFromRow(const Message& row)
{
    std::lock_guard<std::mutex> guard(mutex_);
    stringValue_ = row.data;
    imageSpec_ = row.imageSpec;
    conversationKey_ = row.conversationKey;
    fromKey_ = row.fromKey;
    toKey_ = row.toKey;
    hasBeenRead_ = row.hasBeenRead;
    status_ = row.status;
    type_ = row.type;
    timestamp_ = row.timestamp;
    // The row keeps width and height as separate values; they are joined into one size here.
    imageSize_ = QSizeF(row.imageWidth, row.imageHeight);
}

void MessageModel::setLocalUserPublicKeySource(LocalUserPublicKeySource source)
{
    std::lock_guard<std::mutex> guard(sourceMutex());
    // Replacing the source leaves alone any answers already kept in wasSentByUser_ on existing
    // messages.
    localUserPublicKeySource() = std::move(source);
}

void MessageModel::forget()
{
    unmemoizeModelWithID(id_);
}

// Generates a locked getter and setter for one field; this form passes class-type values by const
// reference, the next one passes plain values by copy.
#define TAVLO_MESSAGE_FIELD(Type, getter, setter, member) \
    Type MessageModel::getter() const                     \
    {                                                     \
        std::lock_guard<std::mutex> guard(mutex_);        \
        return member;                                    \
    }                                                     \
    void MessageModel::setter(const Type& value)          \
    {                                                     \
        std::lock_guard<std::mutex> guard(mutex_);        \
        member = value;                                   \
    }

TAVLO_MESSAGE_FIELD(std::optional<QString>, stringValue, setStringValue, stringValue_)
TAVLO_MESSAGE_FIELD(std::optional<QString>, imageSpec, setImageSpec, imageSpec_)
TAVLO_MESSAGE_FIELD(QSizeF, imageSize, setImageSize, imageSize_)
TAVLO_MESSAGE_FIELD(std::optional<QString>, toKey, setToKey, toKey_)
TAVLO_MESSAGE_FIELD(std::optional<QString>, fromKey, setFromKey, fromKey_)
TAVLO_MESSAGE_FIELD(std::optional<QString>, conversationKey, setConversationKey, conversationKey_)
TAVLO_MESSAGE_FIELD(QDateTime, timestamp, setTimestamp, timestamp_)

#undef TAVLO_MESSAGE_FIELD

#define TAVLO_MESSAGE_VALUE(Type, getter, setter, member) \
    Type MessageModel::getter() const                     \
    {                                                     \
        std::lock_guard<std::mutex> guard(mutex_);        \
        return member;                                    \
    }                                                     \
    void MessageModel::setter(Type value)                 \
    {                                                     \
        std::lock_guard<std::mutex> guard(mutex_);        \
        member = value;                                   \
    }

TAVLO_MESSAGE_VALUE(bool, hasBeenRead, setHasBeenRead, hasBeenRead_)
TAVLO_MESSAGE_VALUE(std::int64_t, status, setStatus, status_)
TAVLO_MESSAGE_VALUE(std::int64_t, type, setType, type_)
TAVLO_MESSAGE_VALUE(std::int64_t, timeout, setTimeout, timeout_)
TAVLO_MESSAGE_VALUE(std::int64_t, whisperViewed, setWhisperViewed, whisperViewed_)
TAVLO_MESSAGE_VALUE(std::int64_t, messageID, setMessageID, messageID_)

#undef TAVLO_MESSAGE_VALUE

std::shared_ptr<Timer> MessageModel::whisperTimer() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Null once the timer's owner has released it.
    return whisperTimer_.lock();
}

void MessageModel::setWhisperTimer(const std::weak_ptr<Timer>& timer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    whisperTimer_ = timer;
}

bool MessageModel::wasSentByUser() const
{
    std::optional<QString> userKey;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A kept answer is returned without consulting the source at all.
        if (wasSentByUser_) return *wasSentByUser_;
    }
    // The source is copied under its own mutex and then called with neither lock held, so the
    // source's code never runs inside this message's lock or the global one.
    MessageModel::LocalUserPublicKeySource source;
    {
        std::lock_guard<std::mutex> guard(sourceMutex());
        source = localUserPublicKeySource();
    }
    if (source) userKey = source();
    std::lock_guard<std::mutex> guard(mutex_);
    // Another thread may have kept an answer while the locks were released; that answer is
    // returned unchanged.
    if (wasSentByUser_) return *wasSentByUser_;
    // Asked before the user's key is known (a row built early in a start whose defaults were
    // rebuilt): no, for now, and asked again next time.
    if (!userKey || userKey->isEmpty()) return false;
    // A message with no fromKey counts as not sent by the user, and that answer is kept.
    wasSentByUser_ = fromKey_ && *userKey == *fromKey_;
    return *wasSentByUser_;
}
