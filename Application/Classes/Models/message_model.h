#pragma once

#include "Models/memoized_model.h"

#include <QDateTime>
#include <QMetaType>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct Message;
class MessageModel;
class Timer;
using MessageModelPtr = std::shared_ptr<MessageModel>;

// One entry of a conversation: a text or picture message, a whisper, or a call event. Its
// id (a UUID text) is its identity in the table and the store across launches; messageID
// is the per-launch SIP number, -1 while unset. Received messages are made on the SIP
// library's thread and shown on the main thread, so each access takes the message's lock.
class MessageModel final : public Memoized<MessageModel> {
public:
    // Statuses of a text message (a call event uses 1 completed, 2 missed).
    static constexpr std::int64_t StatusSending = 0;
    static constexpr std::int64_t StatusSent = 1;
    static constexpr std::int64_t StatusFailed = 2;
    static constexpr std::int64_t StatusReceived = 3;
    static constexpr std::int64_t TypeText = 0;
    static constexpr std::int64_t TypeCall = 1;

    // A new message under a fresh UUID text, stored in the table.
    static MessageModelPtr model();
    // The shared message of a stored row, its stored fields refreshed from the row; the
    // fields that are not stored keep what the message held.
    static MessageModelPtr modelForEntity(const Message& row);

    static MemoizedTable<MessageModel>& memoizedModels();

    // Where wasSentByUser reads the local user's public key; the program's start installs
    // the user manager's. Without one, or while it knows no key, no message counts as sent by
    // the user, and that answer is not kept.
    using LocalUserPublicKeySource = std::function<std::optional<QString>()>;
    static void setLocalUserPublicKeySource(LocalUserPublicKeySource source);

    void forget() override;

    QString id() const { return id_; }
    std::optional<QString> stringValue() const;
    void setStringValue(const std::optional<QString>& value);
    std::optional<QString> imageSpec() const;
    void setImageSpec(const std::optional<QString>& value);
    QSizeF imageSize() const;
    void setImageSize(const QSizeF& value);
    std::optional<QString> toKey() const;
    void setToKey(const std::optional<QString>& value);
    std::optional<QString> fromKey() const;
    void setFromKey(const std::optional<QString>& value);
    std::optional<QString> conversationKey() const;
    void setConversationKey(const std::optional<QString>& value);
    bool hasBeenRead() const;
    void setHasBeenRead(bool value);
    std::int64_t status() const;
    void setStatus(std::int64_t value);
    std::int64_t type() const;
    void setType(std::int64_t value);
    QDateTime timestamp() const;
    void setTimestamp(const QDateTime& value);
    // Whisper lifetime in seconds once opened; 0 for an ordinary message.
    std::int64_t timeout() const;
    void setTimeout(std::int64_t value);
    std::int64_t whisperViewed() const;
    void setWhisperViewed(std::int64_t value);
    // Not kept alive by the message: the timer's owner decides its life.
    std::shared_ptr<Timer> whisperTimer() const;
    void setWhisperTimer(const std::weak_ptr<Timer>& timer);
    std::int64_t messageID() const;
    void setMessageID(std::int64_t value);

    // fromKey equals the local user's public key; worked out on the first call and kept.
    bool wasSentByUser() const;

private:
    struct Key {};

public:
    // Only model() and modelForEntity() make messages (the tag is private).
    MessageModel(Key, QString id);

private:
    void setFromRow(const Message& row);

    mutable std::mutex mutex_;
    const QString id_;
    std::optional<QString> stringValue_;
    std::optional<QString> imageSpec_;
    QSizeF imageSize_{0, 0};
    std::optional<QString> toKey_;
    std::optional<QString> fromKey_;
    std::optional<QString> conversationKey_;
    bool hasBeenRead_ = false;
    std::int64_t status_ = 0;
    std::int64_t type_ = 0;
    QDateTime timestamp_;
    std::int64_t timeout_ = 0;
    std::int64_t whisperViewed_ = 0;
    std::weak_ptr<Timer> whisperTimer_;
    std::int64_t messageID_ = -1;
    mutable std::optional<bool> wasSentByUser_;
};

Q_DECLARE_METATYPE(MessageModelPtr)
