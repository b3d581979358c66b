/*
 * Turns the user agent's callbacks into events for the rest of the program. Each text the agent
 * hands over is decoded strictly as UTF-8 into a QString. The texts are packed with the service's
 * notification keys into a UserInfo map and posted on the default notification centre with no
 * sender object. Received and arrived messages share one map builder; an arrival also carries the
 * call id and a shared MessageDelivery holding the agent's kept handle. Call events skip the
 * centre and go straight to the voice-call delegate, which is locked afresh for each event and may
 * already be gone.
 */
#include "Core/client_notification_listener.h"

#include <QStringDecoder>
#include <QVariantList>
#include <QVariantMap>

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Core/message_delivery.h"

namespace {

// Peers' text that is not UTF-8 is shown as nothing rather than as guesswork.
QString fromUtf8(const std::string& text)
{
    // One pass over the whole buffer: any malformed sequence, such as a truncated multi-byte
    // character at the end, sets the decoder's error flag, and the whole text then becomes a null
    // QString rather than a partial one.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString converted = decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    return decoder.hasError() ? QString() : converted;
}

void post(const char* name, const UserInfo& userInfo = {})
{
    // The name is read as Latin-1 and the object slot is left an invalid QVariant, so observers
    // can tell events apart only by name and user info.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(name), QVariant(), userInfo);
}

}  // namespace

ClientNotificationListener::ClientNotificationListener(std::weak_ptr<ClientNotificationListenerVoiceCallDelegate> delegate)
    : delegate_(std::move(delegate))
{
}

// Only the weak reference is dropped; the delegate itself is neither kept alive nor destroyed
// here.
ClientNotificationListener::~ClientNotificationListener() { delegate_.reset(); }

void ClientNotificationListener::OnPresenceNotify(const std::vector<std::pair<std::string, std::string>>& contacts)
{
    QVariantList list;
    // Order and duplicates in the agent's list are kept as given; an empty list still posts a
    // notification, carrying an empty list.
    for (const auto& [contact, status] : contacts)
        list.append(QVariantMap{{QStringLiteral("contactPublicKey"), fromUtf8(contact)},
                                {QStringLiteral("status"), fromUtf8(status)}});
    post(kDidReceiveNotification, {{SIPClientServiceNotificationPresenceListKey, list}});
}

void ClientNotificationListener::OnRegisterResponse(std::int64_t code)
{
    post(kDidRegisterUser, {{SIPClientServiceNotificationResponseCodeKey, QVariant::fromValue<qint64>(code)}});
}

// Options responses produce no notification at all.
void ClientNotificationListener::OnOptionsResponse(std::int64_t) {}

// The user and the code are dropped, so observers learn only that some subscription was answered.
void ClientNotificationListener::OnSubscribeResponse(const std::string&, std::int64_t) { post(kDidSubscribeToContact); }

void ClientNotificationListener::OnMessageSendResult(std::uint64_t messageId, std::int64_t code)
{
    post(kDidSendMessageConfirmed, {{SIPClientServiceNotificationMessageIDKey, QVariant::fromValue<quint64>(messageId)},
                                    {SIPClientServiceNotificationResponseCodeKey, QVariant::fromValue<qint64>(code)}});
}

double ClientNotificationListener::secondsFromTimestamp(std::int64_t timestamp)
{
    double t = static_cast<double>(timestamp);
    // Values below 2e10 are taken as seconds and scaled up, so both units share the final
    // division: 1700000000 becomes 1.7e12 and then 1700000000.0, while 1700000000123 is left as it
    // is and becomes 1700000000.123.
    if (t < 2e10) t *= 1000;
    return t / 1000;
}

namespace {

UserInfo receivedMessageInfo(const std::string& text, const std::string& receiver, const std::string& sender,
                             const std::vector<std::string>& imageIds, const std::vector<std::string>& imageKeys,
                             const std::vector<std::uint32_t>& imageSizes, std::int64_t timestamp,
                             std::uint16_t whisperTimeout, std::uint64_t messageId)
{
    // Only the first image id, key and size are posted. Each of the three vectors is checked on
    // its own, so an empty one yields a null string or 0 even when the others have entries.
    return {{SIPClientServiceNotificationToUserKey, fromUtf8(receiver)},
              {SIPClientServiceNotificationFromUserKey, fromUtf8(sender)},
            {SIPClientServiceNotificationMessageKey, fromUtf8(text)},
            {SIPClientServiceNotificationImageUUIDKey, imageIds.empty() ? QString() : fromUtf8(imageIds.front())},
            {SIPClientServiceNotificationImageEnckeyKey, imageKeys.empty() ? QString() : fromUtf8(imageKeys.front())},
            {SIPClientServiceNotificationImageSizeKey,
             QVariant::fromValue<quint32>(imageSizes.empty() ? 0u : imageSizes.front())},
            {SIPClientServiceNotificationTimestampKey, ClientNotificationListener::secondsFromTimestamp(timestamp)},
            {SIPClientServiceNotificationTimeoutKey, QVariant::fromValue<quint16>(whisperTimeout)},
            {SIPClientServiceNotificationMessageIDKey, QVariant::fromValue<quint64>(messageId)}};
}

}  // namespace

void ClientNotificationListener::OnMessageReceived(const std::string& text, const std::string& receiver,
                                                   const std::string& sender, const std::vector<std::string>& imageIds,
                                                   const std::vector<std::string>& imageKeys,
                                                   const std::vector<std::uint32_t>& imageSizes, std::int64_t timestamp,
                                                   std::uint16_t whisperTimeout, std::uint64_t messageId)
{
    post(kDidReceiveMessage, receivedMessageInfo(text, receiver, sender, imageIds, imageKeys, imageSizes, timestamp,
                                                 whisperTimeout, messageId));
}

void ClientNotificationListener::OnMessageArrived(const std::string& text, const std::string& receiver,
                                                  const std::string& sender, const std::vector<std::string>& imageIds,
                                                  const std::vector<std::string>& imageKeys,
                                                  const std::vector<std::uint32_t>& imageSizes, std::int64_t timestamp,
                                                  std::uint16_t whisperTimeout, std::uint64_t messageId,
                                                  const std::string& callId, MessageKept kept)
{
    UserInfo info = receivedMessageInfo(text, receiver, sender, imageIds, imageKeys, imageSizes, timestamp,
                                        whisperTimeout, messageId);
    // Inserted after the shared fields, so an arrival carries everything a plain receipt does,
    // plus these two keys.
    info.insert(QString::fromLatin1(SIPClientServiceNotificationCallIDOfMessageKey), fromUtf8(callId));
    // The kept handle is moved into one MessageDelivery behind a shared pointer, so every observer
    // that copies the user info refers to the same delivery.
    info.insert(QString::fromLatin1(SIPClientServiceNotificationDeliveryKey),
                QVariant::fromValue(std::make_shared<MessageDelivery>(std::move(kept))));
    post(kDidReceiveMessage, info);
}

void ClientNotificationListener::OnCallIncoming(std::int64_t callId, const std::string& caller)
{
    // The lock yields null once the delegate has been destroyed, and the event is then dropped
    // silently; the same holds for each call event below.
    if (auto delegate = delegate_.lock()) delegate->onDidReceiveVoiceCall(callId, fromUtf8(caller));
}

void ClientNotificationListener::OnCallRejected(std::int64_t callId)
{
    if (auto delegate = delegate_.lock()) delegate->onVoiceCallWasRejected(callId);
}

void ClientNotificationListener::OnCallAccepted(std::int64_t callId)
{
    if (auto delegate = delegate_.lock()) delegate->onVoiceCallWasAccepted(callId);
}

void ClientNotificationListener::OnCallFailed(std::int64_t callId)
{
    if (auto delegate = delegate_.lock()) delegate->onVoiceCallDidFail(callId);
}

void ClientNotificationListener::OnCallStarted(std::int64_t callId)
{
    if (auto delegate = delegate_.lock()) delegate->onVoiceCallDidStart(callId);
}

void ClientNotificationListener::OnCallEnded(std::int64_t callId)
{
    if (auto delegate = delegate_.lock()) delegate->onVoiceCallDidEnd(callId);
}

void ClientNotificationListener::OnCallRinging(std::int64_t callId)
{
    if (auto delegate = delegate_.lock()) delegate->onVoiceCallIsRinging(callId);
}

void ClientNotificationListener::OnCallWithoutSoundDevice(std::int64_t callId)
{
    if (auto delegate = delegate_.lock()) delegate->onVoiceCallHasNoSoundDevice(callId);
}
