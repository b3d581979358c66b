/*
 * Adapts the process-wide SIP agent to the application's QString calls. The constructor builds
 * both listeners first and hands their raw pointers to the agent's factory. Every request checks
 * for an agent and converts its text to UTF-8. Each operation returns the agent's own code, or
 * SIPClientWrapperNoAgent when construction gave no agent or stop has run. Answering and hanging
 * up report 0 because their results arrive later through the notification listener. Stop tears the
 * agent down before the listeners.
 */
#include "Core/sip_client_wrapper.h"

#include <string>

#include "core/agent/sip_client.h"

namespace {

// Every string reaches the agent as UTF-8 bytes in a std::string; a null QString becomes an empty
// string.
std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

std::unique_ptr<SIPClientWrapper> SIPClientWrapper::sipClientWithPort(
    std::uint16_t port, std::uint16_t communicatorPort, std::uint16_t rtpPort,
    std::weak_ptr<ClientNotificationListenerVoiceCallDelegate> voiceCallDelegate)
{
    return std::make_unique<SIPClientWrapper>(port, communicatorPort, rtpPort, std::move(voiceCallDelegate));
}

SIPClientWrapper::SIPClientWrapper(std::uint16_t port, std::uint16_t communicatorPort, std::uint16_t rtpPort,
                                   std::weak_ptr<ClientNotificationListenerVoiceCallDelegate> voiceCallDelegate)
    : notificationListener_(std::make_unique<ClientNotificationListener>(std::move(voiceCallDelegate))),
      utilityListener_(std::make_unique<ClientUtilityListener>())
{
    // Starts as none, so a factory that leaves it untouched reads as no port conflict.
    vmccore::agent_start_failure failure = vmccore::agent_start_failure::none;
    // The member initializers have already built the listeners, so the pointers handed over are
    // live. The instance belongs to the whole process, which is why stop destroys it through the
    // class rather than through agent_.
    agent_ = vmccore::CPJSipClient::GetInstance(port, communicatorPort, rtpPort, notificationListener_.get(),
                                                utilityListener_.get(), &failure);
    // Only the ports_held failure is kept; any other failure shows only as a null agent_.
    portsHeldByOthers_ = failure == vmccore::agent_start_failure::ports_held;
}

SIPClientWrapper::~SIPClientWrapper() { stop(); }

std::uint16_t SIPClientWrapper::sipPort() const { return agent_ ? agent_->BoundSipPort() : 0; }

std::int64_t SIPClientWrapper::initializeClientToReceiveVoiceCallsForUser(const QString& user)
{
    if (!agent_) return SIPClientWrapperNoAgent;
    // The agent's boolean becomes 0 for success and 1 for failure, so callers see one code scheme.
    return agent_->AddAccount(utf8(user)) ? 0 : 1;
}

std::int64_t SIPClientWrapper::registerUser(const QString& user)
{
    return agent_ ? agent_->SendRegister(utf8(user), true) : SIPClientWrapperNoAgent;
}

std::int64_t SIPClientWrapper::deregisterUser(const QString& user)
{
    return agent_ ? agent_->SendRegister(utf8(user), false) : SIPClientWrapperNoAgent;
}

std::int64_t SIPClientWrapper::subscribeToContactWithPublicKey(const QString& publicKey, const QString& user)
{
    return agent_ ? agent_->SendSubscribe(utf8(user), utf8(publicKey), true) : SIPClientWrapperNoAgent;
}

std::int64_t SIPClientWrapper::unsubscribeFromContactWithPublicKey(const QString& publicKey, const QString& user)
{
    return agent_ ? agent_->SendSubscribe(utf8(user), utf8(publicKey), false) : SIPClientWrapperNoAgent;
}

std::int64_t SIPClientWrapper::sendMessage(const QString& text, const QString& publicKey, std::int64_t messageID,
                                           const QString& user, std::int64_t whisperTimeout, std::int64_t customCode)
{
    if (!agent_) return SIPClientWrapperNoAgent;
    // The id and custom code are reinterpreted as unsigned 64-bit values, and the whisper timeout
    // keeps only its low 16 bits, so 70000 reaches the agent as 4464. The remaining arguments are
    // fixed values.
    return agent_->SendTextMessage(utf8(text), utf8(publicKey), utf8(user), static_cast<std::uint64_t>(messageID),
                                   true, static_cast<std::uint64_t>(customCode), {}, {}, {},
                                   static_cast<std::uint16_t>(whisperTimeout), 0);
}

std::int64_t SIPClientWrapper::initiateVoiceCallForUser(const QString& user, const QString& publicKey,
                                                        std::int32_t& callID)
{
    // 0 is a valid call id, so a call that was not placed leaves -1 and says why.
    callID = -1;
    if (!agent_) return SIPClientWrapperNoAgent;
    // callID was set to -1 before the agent check, so the no-agent return also leaves -1.
    return agent_->MakeCall(utf8(user), utf8(publicKey), callID);
}

// The outcome of answering and hanging up arrives as call events; the voice-call manager's
// own time-outs cover a call the agent no longer knows.
std::int64_t SIPClientWrapper::acceptIncomingVoiceCall(std::int64_t callID)
{
    if (!agent_) return SIPClientWrapperNoAgent;
    agent_->AcceptCall(callID);
    return 0;
}

std::int64_t SIPClientWrapper::rejectIncomingVoiceCall(std::int64_t callID)
{
    if (!agent_) return SIPClientWrapperNoAgent;
    agent_->RejectCall(callID);
    return 0;
}

std::int64_t SIPClientWrapper::dropCurrentVoiceCall(std::int64_t callID)
{
    if (!agent_) return SIPClientWrapperNoAgent;
    agent_->HangupCall(callID);
    return 0;
}

std::int64_t SIPClientWrapper::setOutputDeviceToDefault()
{
    return agent_ ? agent_->SetOutputDeviceToDefault() : SIPClientWrapperNoAgent;
}

std::int64_t SIPClientWrapper::setSoundVolume(float level)
{
    return agent_ ? agent_->SetSoundVolume(level) : SIPClientWrapperNoAgent;
}

std::int64_t SIPClientWrapper::getSoundVolume(std::int32_t& level)
{
    return agent_ ? agent_->GetSoundVolume(level) : SIPClientWrapperNoAgent;
}

std::int64_t SIPClientWrapper::setInputVolume(float level)
{
    return agent_ ? agent_->SetInputVolume(level) : SIPClientWrapperNoAgent;
}

std::int64_t SIPClientWrapper::getInputVolume(std::int32_t& level)
{
    return agent_ ? agent_->GetInputVolume(level) : SIPClientWrapperNoAgent;
}

void SIPClientWrapper::stopTakingRequests()
{
    // Only forwarded: unlike stop, this keeps the agent and both listeners alive.
    if (agent_) agent_->StopTakingRequests();
}

void SIPClientWrapper::stop()
{
    // DestroyInstance runs only while this wrapper holds an agent, so a second stop, or the
    // destructor after an explicit stop, does not destroy it again.
    if (agent_) vmccore::CPJSipClient::DestroyInstance();
    agent_ = nullptr;
    // The listeners go only after the agent is gone, since its threads may call into them until
    // then.
    notificationListener_.reset();
    utilityListener_.reset();
}
