#pragma once

#include <QString>

#include <cstdint>
#include <memory>

#include "Core/client_notification_listener.h"
#include "Core/client_utility_listener.h"

namespace vmccore {
class CPJSipClient;
}

// The application's object over the SIP user agent: owns the two listeners, makes the
// process-wide agent with them and hands back the agent's result codes (0 for success).
// Used from one thread only (the SIP service thread). The communicator port is the port the
// core actually listens on: the agent reads nothing that comes from any other.
class SIPClientWrapper {
public:
    // What every operation returns when there is no agent (it could not start, or after stop).
    static constexpr std::int64_t SIPClientWrapperNoAgent = -1;

    static std::unique_ptr<SIPClientWrapper> sipClientWithPort(
        std::uint16_t port = 0, std::uint16_t communicatorPort = 7013, std::uint16_t rtpPort = 4001,
        std::weak_ptr<ClientNotificationListenerVoiceCallDelegate> voiceCallDelegate = {});

    SIPClientWrapper(std::uint16_t port = 0, std::uint16_t communicatorPort = 7013, std::uint16_t rtpPort = 4001,
                     std::weak_ptr<ClientNotificationListenerVoiceCallDelegate> voiceCallDelegate = {});
    ~SIPClientWrapper();
    SIPClientWrapper(const SIPClientWrapper&) = delete;
    SIPClientWrapper& operator=(const SIPClientWrapper&) = delete;

    bool hasAgent() const { return agent_ != nullptr; }
    // Whether the agent did not start because others of this computer hold the SIP ports.
    bool portsHeldByOthers() const { return portsHeldByOthers_; }
    // The loopback port the agent's SIP socket is bound to; 0 without an agent.
    std::uint16_t sipPort() const;

    // 0 when the account was added, 1 otherwise.
    std::int64_t initializeClientToReceiveVoiceCallsForUser(const QString& user);
    std::int64_t registerUser(const QString& user);
    std::int64_t deregisterUser(const QString& user);
    std::int64_t subscribeToContactWithPublicKey(const QString& publicKey, const QString& user);
    std::int64_t unsubscribeFromContactWithPublicKey(const QString& publicKey, const QString& user);
    // A whisper timeout other than 0 (kept to 16 bits) sends a WHISPER.
    std::int64_t sendMessage(const QString& text, const QString& publicKey, std::int64_t messageID,
                             const QString& user, std::int64_t whisperTimeout, std::int64_t customCode);

    // Calls. A call that could not be placed leaves callID at -1 and returns a failure code:
    // 0 is a valid call id, so it never stands for "no call". Answering and hanging up
    // return 0 whenever there is an agent: their outcome arrives as call events.
    std::int64_t initiateVoiceCallForUser(const QString& user, const QString& publicKey, std::int32_t& callID);
    std::int64_t acceptIncomingVoiceCall(std::int64_t callID);
    std::int64_t rejectIncomingVoiceCall(std::int64_t callID);
    std::int64_t dropCurrentVoiceCall(std::int64_t callID);

    // Sound: the setters adjust the bridge's levels (1.0 unchanged, 0.0 mute); the getters
    // read the device's volume settings (percent). The media layer's status is returned.
    std::int64_t setOutputDeviceToDefault();
    std::int64_t setSoundVolume(float level);
    std::int64_t getSoundVolume(std::int32_t& level);
    std::int64_t setInputVolume(float level);
    std::int64_t getInputVolume(std::int32_t& level);

    // Before the core's stop: the agent takes no new request from the core from then on, and
    // still takes the answers to its own.
    void stopTakingRequests();
    // Destroys the agent, then the listeners, so no agent thread reports into a deleted
    // listener. A second call does nothing.
    void stop();

private:
    vmccore::CPJSipClient* agent_ = nullptr;
    bool portsHeldByOthers_ = false;
    std::unique_ptr<ClientNotificationListener> notificationListener_;
    std::unique_ptr<ClientUtilityListener> utilityListener_;
};
