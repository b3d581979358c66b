#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/client_notify.h"

// What the voice-call manager hears of the user agent's calls.
class ClientNotificationListenerVoiceCallDelegate {
public:
    virtual ~ClientNotificationListenerVoiceCallDelegate() = default;
    virtual void onDidReceiveVoiceCall(std::int64_t callID, const QString& publicKey) = 0;
    virtual void onVoiceCallWasRejected(std::int64_t callID) = 0;
    virtual void onVoiceCallWasAccepted(std::int64_t callID) = 0;
    virtual void onVoiceCallDidFail(std::int64_t callID) = 0;
    virtual void onVoiceCallDidStart(std::int64_t callID) = 0;
    virtual void onVoiceCallDidEnd(std::int64_t callID) = 0;
    virtual void onVoiceCallIsRinging(std::int64_t callID) = 0;
    // The call goes on without a sound device: nothing is heard or sent.
    virtual void onVoiceCallHasNoSoundDevice(std::int64_t callID) { (void)callID; }
};

// Turns the user agent's events into notifications on the default centre, posted on the
// reporting thread, and its call events into calls of the voice-call delegate, which it
// does not keep alive.
//
// The presence list holds one map per contact with the keys "contactPublicKey" and
// "status", the two values a presence model is made from.
class ClientNotificationListener : public IClientNotify {
public:
    explicit ClientNotificationListener(std::weak_ptr<ClientNotificationListenerVoiceCallDelegate> delegate = {});
    ~ClientNotificationListener() override;

    void OnPresenceNotify(const std::vector<std::pair<std::string, std::string>>& contacts) override;
    void OnRegisterResponse(std::int64_t code) override;
    void OnOptionsResponse(std::int64_t code) override;
    void OnSubscribeResponse(const std::string& user, std::int64_t code) override;
    void OnMessageSendResult(std::uint64_t messageId, std::int64_t code) override;
    void OnMessageReceived(const std::string& text, const std::string& receiver, const std::string& sender,
                           const std::vector<std::string>& imageIds, const std::vector<std::string>& imageKeys,
                           const std::vector<std::uint32_t>& imageSizes, std::int64_t timestamp,
                           std::uint16_t whisperTimeout, std::uint64_t messageId) override;
    // The same notification, with the message's delivery: the agent answers the sender when
    // an observer keeps the message (see message_delivery.h).
    void OnMessageArrived(const std::string& text, const std::string& receiver, const std::string& sender,
                          const std::vector<std::string>& imageIds, const std::vector<std::string>& imageKeys,
                          const std::vector<std::uint32_t>& imageSizes, std::int64_t timestamp,
                          std::uint16_t whisperTimeout, std::uint64_t messageId, const std::string& callId,
                          MessageKept kept) override;
    void OnCallIncoming(std::int64_t callId, const std::string& caller) override;
    void OnCallRejected(std::int64_t callId) override;
    void OnCallAccepted(std::int64_t callId) override;
    void OnCallFailed(std::int64_t callId) override;
    void OnCallStarted(std::int64_t callId) override;
    void OnCallEnded(std::int64_t callId) override;
    void OnCallRinging(std::int64_t callId) override;
    void OnCallWithoutSoundDevice(std::int64_t callId) override;

    // A timestamp in seconds (below 2e10) or milliseconds since 1970, as seconds.
    static double secondsFromTimestamp(std::int64_t timestamp);

private:
    std::weak_ptr<ClientNotificationListenerVoiceCallDelegate> delegate_;
};
