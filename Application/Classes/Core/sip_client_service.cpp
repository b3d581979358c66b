/*
 * Runs the core communicator and the SIP user agent on a service thread of their own, and carries
 * the application's requests to them there. Public methods queue blocks through perform or
 * performOnThread, and those blocks use communicator_, sipClient_ and agentPortStatus_. Options
 * and the voice call delegate are the state shared with other threads, guarded by optionsMutex_. A
 * start brings up the core first, then the agent on the core's port, and then names the agent's
 * port to the core. A stop undoes them in the reverse order. Results reach callers through
 * handlers run on the main thread or through posted notifications.
 */
#include "Core/sip_client_service.h"

#include <QVariant>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "Foundation/app_log.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/shared_instance.h"
#include "Core/communicator_wrapper.h"
#include "Core/loopback_ports.h"
#include "Core/sip_client_wrapper.h"
#include "core/agent/sip_client.h"

namespace {

SharedInstance<SIPClientService>& sharedSlot()
{
    static SharedInstance<SIPClientService> slot([] { return std::make_shared<SIPClientService>(); });
    return slot;
}

// The core's start code for a socket that could not be bound.
constexpr int kCommunicatorPortTaken = 5;
// The core interface's code for a port another user holds.
constexpr int kAgentPortHeldByAnother = 9;

// What the agent answers when it took nothing (so it never reports the message itself).
bool agentTookNothing(std::int64_t code)
{
    // Only these three codes mean the message never reached the agent. Any other code, success or
    // failure, is left to the agent to report.
    return code == SIPClientWrapper::SIPClientWrapperNoAgent || code == EINVAL || code == vmccore::agent_not_running;
}

}  // namespace

std::shared_ptr<SIPClientService> SIPClientService::sharedService() { return sharedSlot().get(); }

void SIPClientService::replaceSharedService(std::shared_ptr<SIPClientService> service)
{
    sharedSlot().replace(std::move(service));
}

SIPClientService::SIPClientService() : ThreadedService(QStringLiteral("sip-service")) {}

SIPClientService::~SIPClientService()
{
    // The thread ends before the teardown below, so no queued block can use the agent or the core
    // while they are destroyed.
    terminateThread();
    // The thread has ended; what it left goes in the same order as a stop: agent, then core.
    if (sipClient_) sipClient_->stop();
    sipClient_.reset();
    communicator_.reset();
}

QString SIPClientService::errorDomain() const { return QString::fromLatin1(SIPClientServiceErrorDomain); }

void SIPClientService::setOptions(const SIPClientServiceOptions& options)
{
    std::lock_guard lock(optionsMutex_);
    options_ = options;
}

SIPClientServiceOptions SIPClientService::options() const
{
    std::lock_guard lock(optionsMutex_);
    return options_;
}

void SIPClientService::setVoiceCallDelegate(std::weak_ptr<ClientNotificationListenerVoiceCallDelegate> delegate)
{
    std::lock_guard lock(optionsMutex_);
    voiceCallDelegate_ = std::move(delegate);
}

void SIPClientService::perform(DispatchBlock twin)
{
    // createAndStartThread comes before each queued block, so any request, not only a start, works
    // on the service thread.
    createAndStartThread();
    performOnThread(std::move(twin));
}

bool SIPClientService::hasAgent() const { return sipClient_ && sipClient_->hasAgent(); }

// ---- Start and stop ---------------------------------------------------------------------

void SIPClientService::startWithCompletionHandler(SIPClientServiceHandler handler)
{
    createAndStartThread();
    TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandler, handler);
    performOnThread([this, handler = std::move(handler)] { threadStartSIPClient(handler); });
}

void SIPClientService::threadStartSIPClient(const SIPClientServiceHandler& handler)
{
    // Options and delegate are copied together under the lock, so a setOptions call during the
    // start cannot mix old and new values.
    SIPClientServiceOptions options;
    std::weak_ptr<ClientNotificationListenerVoiceCallDelegate> delegate;
    {
        std::lock_guard lock(optionsMutex_);
        options = options_;
        delegate = voiceCallDelegate_;
    }
    threadCreateAndStartCommunicator(options);
    int port = 0;
    // With no core, port stays 0 and no agent is made. An agent that already exists is kept, so a
    // repeated start only posts the status again.
    if (communicator_) {
        port = communicator_->listeningPort();
        // The agent listens only to the port the core reports; nothing else may answer it.
        if (!sipClient_ && port > 0) {
            threadCreateSIPClient(options, static_cast<std::uint16_t>(port), delegate);
            // A nonzero answer is a refusal by the core, or -1 when the core or the agent is
            // missing. Dropping the agent makes hasAgent report false in the notice below.
            if (sipClient_ && threadNameAgentPort() != 0) {
                // The core would hear none of it.
                sipClient_->stop();
                sipClient_.reset();
            }
        }
    }
    // Posted on every start, even a failed one. An agentPortStatus_ of -1 (never named, or cleared
    // by a stop) is reported as 0 by the max, so only a refusal code such as 9 shows.
    NotificationCenter::defaultCenter().post(
        kDidStartCommunicator, QVariant(),
        UserInfo{{SIPClientServiceNotificationCommunicatorStatusKey, communicatorStartCode_},
                 {SIPClientServiceNotificationCommunicatorPortKey, port},
                 {SIPClientServiceNotificationAgentRunningKey, hasAgent()},
                 {SIPClientServiceNotificationAgentPortStatusKey, std::max(agentPortStatus_, 0)}});
    runOnMain([handler] { handler(); });
}

void SIPClientService::threadCreateAndStartCommunicator(const SIPClientServiceOptions& options)
{
    // A running core is kept, so a second start does not restart it.
    if (communicator_) return;
    int port = options.communicatorPort;
    // Moving applies only when asked for and when a fixed port was given. Port 0 already leaves
    // the choice to the system.
    const bool mayMove = options.otherPortsWhenTaken && port != 0;
    // Looked at first, so that a taken port costs no failed start (which counts a launch).
    if (mayMove && !LoopbackPorts::udpPortIsFree(static_cast<std::uint16_t>(port), options.runLocally)) {
        appLog(QStringLiteral("INFO: SIP port %1 is taken; the core listens on a port of the system's choice").arg(port));
        port = 0;
    }
    communicator_ = std::make_unique<CommunicatorWrapper>();
    communicatorStartCode_ = communicator_->startWithPort(port, options.runLocally);
    // The retry runs only when the port passed the look and then failed with the taken code. For
    // example, 5060 is free at the look, start returns 5, and a fresh wrapper starts on port 0.
    if (communicatorStartCode_ == kCommunicatorPortTaken && mayMove && port != 0) {
        // Taken between the look and the start.
        appLog(QStringLiteral("INFO: SIP port %1 was taken at start; the core listens on a port of the system's choice")
                   .arg(port));
        communicator_ = std::make_unique<CommunicatorWrapper>();
        communicatorStartCode_ = communicator_->startWithPort(0, options.runLocally);
    }
    // A failed core leaves communicator_ null, so threadStartSIPClient reports port 0 and starts
    // no agent.
    if (communicatorStartCode_ != 0) {
        appLog(QStringLiteral("ERROR: the core did not start (%1)").arg(communicatorStartCode_));
        // A core that did not start holds nothing worth keeping, and a later start should
        // try afresh rather than find it "already running".
        communicator_.reset();
    }
}

void SIPClientService::threadCreateSIPClient(const SIPClientServiceOptions& options, std::uint16_t communicatorPort,
                                             const std::weak_ptr<ClientNotificationListenerVoiceCallDelegate>& delegate)
{
    std::uint16_t rtpPort = options.rtpPort;
    // A pair uses rtp and rtp+1, so the search starts two above. For example, 40000 gives 40002.
    // From 65533 upward there is no room for a pair, so 0 is given.
    const auto above = [](std::uint16_t port) { return static_cast<std::uint16_t>(port < 65533 ? port + 2 : 0); };
    const auto moveIfTaken = [&](std::uint16_t from) {
        // Returns false and leaves rtpPort as it is when moving is off, when the port is 0 (the
        // system's choice), or when the pair is free.
        if (!options.otherPortsWhenTaken || rtpPort == 0 || LoopbackPorts::udpPairIsFree(rtpPort)) return false;
        const std::uint16_t other = LoopbackPorts::freeUdpPairFrom(from);
        // When no free pair is found, the agent is still started on the taken pair.
        if (other == 0) return false;
        appLog(QStringLiteral("INFO: RTP ports %1 and %2 are taken; the agent takes %3 and %4")
                   .arg(rtpPort)
                   .arg(rtpPort + 1)
                   .arg(other)
                   .arg(other + 1));
        rtpPort = other;
        return true;
    };
    // The first look happens before the agent starts.
    moveIfTaken(above(rtpPort));
    sipClient_ = SIPClientWrapper::sipClientWithPort(options.sipPort, communicatorPort, rtpPort, delegate);
    // Once more when the pair was taken between the look and the agent's start.
    if (!sipClient_->hasAgent() && moveIfTaken(above(rtpPort))) {
        sipClient_.reset();
        sipClient_ = SIPClientWrapper::sipClientWithPort(options.sipPort, communicatorPort, rtpPort, delegate);
    }
    // Whatever stays unstarted is dropped, so sipClient_ is either null or holds a running agent.
    // A 9 is set only when the wrapper says that other users hold the ports.
    if (!sipClient_->hasAgent()) {
        appLog(QStringLiteral("ERROR: the SIP user agent did not start (RTP ports %1 and %2)").arg(rtpPort).arg(rtpPort + 1));
        // Told as the core's refusal of a port another user holds is told.
        if (sipClient_->portsHeldByOthers()) agentPortStatus_ = kAgentPortHeldByAnother;
        sipClient_.reset();
    }
}

int SIPClientService::threadNameAgentPort()
{
    // The status is -1 when the core or the agent is missing. Otherwise it is the core's answer to
    // setAgentPort, where 0 means accepted.
    agentPortStatus_ = communicator_ && sipClient_ ? communicator_->setAgentPort(sipClient_->sipPort()) : -1;
    if (agentPortStatus_ != 0)
        appLog(QStringLiteral("ERROR: the core refused the agent's SIP port %1 (%2)")
                   .arg(sipClient_ ? sipClient_->sipPort() : 0)
                   .arg(agentPortStatus_));
    return agentPortStatus_;
}

void SIPClientService::stopWithCompletionHandler(SIPClientServiceHandler handler)
{
    if (!thread()) {
        // With no thread, nothing runs to stop. The handler, if any, goes straight to the main
        // thread, and only here may it be empty.
        if (handler) runOnMain([handler = std::move(handler)] { handler(); });
        return;
    }
    TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandler, handler);
    performOnThread([this, handler = std::move(handler)] { threadStopSIPClient(handler); });
}

void SIPClientService::threadStopSIPClient(const SIPClientServiceHandler& handler)
{
    // The core's wait for its peers and puts runs beside the agent's wait for the answers to
    // its messages, so that a quit lasts the longer of the two rather than their sum. The core
    // answers the agent until its own stop ends, and guards the agent's port as long as it runs;
    // its own port it holds until it is released, after the agent has gone. What the core sends
    // from the moment its stop begins is no peer's request: the agent takes only answers then.
    if (sipClient_) sipClient_->stopTakingRequests();
    std::thread coreStop;
    // The raw pointer stays valid for the stop thread because communicator_ is reset only after
    // the join below.
    if (communicator_) coreStop = std::thread([core = communicator_.get()] { core->stop(); });
    if (sipClient_) sipClient_->stop();
    sipClient_.reset();
    if (coreStop.joinable()) coreStop.join();
    // Setting -1 makes the next registerUser name the agent's port to a core again.
    agentPortStatus_ = -1;
    communicator_.reset();
    runOnMain([handler] { handler(); });
}

void SIPClientService::resetService()
{
    // The empty handler meets the requirement that a stop on a running thread gets a handler.
    stopWithCompletionHandler([] {});
}

// ---- Requests to the agent --------------------------------------------------------------

void SIPClientService::initializeClientToReceiveVoiceCallsForUser(const QString& user)
{
    perform([this, user] {
        if (sipClient_) sipClient_->initializeClientToReceiveVoiceCallsForUser(user);
    });
}

void SIPClientService::registerUser(const QString& user)
{
    perform([this, user] {
        if (!sipClient_) return;
        // Unregistered, the agent is heard again only once named again.
        if (agentPortStatus_ != 0 && threadNameAgentPort() != 0) return;
        sipClient_->registerUser(user);
    });
}

void SIPClientService::deregisterUser(const QString& user)
{
    perform([this, user] {
        if (!sipClient_) return;
        sipClient_->deregisterUser(user);
        // Setting -1 makes the next registerUser name the port to the core before registering.
        agentPortStatus_ = -1;
    });
}

void SIPClientService::subscribeToContactWithPublicKey(const QString& publicKey, const QString& user)
{
    perform([this, publicKey, user] {
        if (sipClient_) sipClient_->subscribeToContactWithPublicKey(publicKey, user);
    });
}

void SIPClientService::unsubscribeFromContactWithPublicKey(const QString& publicKey, const QString& user)
{
    perform([this, publicKey, user] {
        if (sipClient_) sipClient_->unsubscribeFromContactWithPublicKey(publicKey, user);
    });
}

void SIPClientService::sendMessage(const QString& text, const QString& publicKey, std::int64_t messageID,
                                   std::int64_t whisperTimeout, const QString& user)
{
    perform([this, text, publicKey, messageID, whisperTimeout, user] {
        threadSendMessageToContactPublicKeyWithRoutingStatusAndMessageIDForUser(text, publicKey, messageID,
                                                                               whisperTimeout, user);
    });
}

void SIPClientService::threadSendMessageToContactPublicKeyWithRoutingStatusAndMessageIDForUser(
    const QString& text, const QString& publicKey, std::int64_t messageID, std::int64_t whisperTimeout,
    const QString& user)
{
    // Without an agent, the NoAgent code takes the place of an answer, so the same not-sent notice
    // is posted.
    const std::int64_t code = sipClient_ ? sipClient_->sendMessage(text, publicKey, messageID, user, whisperTimeout, 0)
                                         : SIPClientWrapper::SIPClientWrapperNoAgent;
    if (!agentTookNothing(code)) return;
    // The agent will never report this message: say now that it was not sent, so that it
    // does not stay "sending".
    NotificationCenter::defaultCenter().post(
        kDidSendMessageConfirmed, QVariant(),
        UserInfo{{SIPClientServiceNotificationMessageIDKey, QVariant::fromValue(static_cast<quint64>(messageID))},
                 {SIPClientServiceNotificationResponseCodeKey,
                  QVariant::fromValue(static_cast<qint64>(SIPClientServiceMessageNotSentCode))}});
}

// ---- Calls ------------------------------------------------------------------------------

void SIPClientService::initiateVoiceCallForUser(const QString& user, const QString& publicKey,
                                                SIPClientServiceHandlerWithCallIDAndError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandlerWithCallIDAndError, handler);
    perform([this, user, publicKey, handler = std::move(handler)] {
        threadInitiateVoiceCallForUserWithContactWithPublicKey(user, publicKey, handler);
    });
}

void SIPClientService::threadInitiateVoiceCallForUserWithContactWithPublicKey(
    const QString& user, const QString& publicKey, const SIPClientServiceHandlerWithCallIDAndError& handler)
{
    std::int32_t callID = -1;
    const std::int64_t code = sipClient_ ? sipClient_->initiateVoiceCallForUser(user, publicKey, callID)
                                         : SIPClientWrapper::SIPClientWrapperNoAgent;
    // 0 is a valid call id: a call that was not placed has none.
    const std::int64_t placed = code == 0 ? callID : -1;
    const OptionalError error = handleResponseCode(code);
    runOnMain([handler, placed, error] { handler(placed, error); });
}

void SIPClientService::acceptIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandlerWithError, handler);
    perform([this, callID, handler = std::move(handler)] {
        // With no agent the handler gets no error; the same holds for reject and drop below.
        const OptionalError error = sipClient_ ? handleResponseCode(sipClient_->acceptIncomingVoiceCall(callID))
                                               : OptionalError();
        runOnMain([handler, error] { handler(error); });
    });
}

void SIPClientService::rejectIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandlerWithError, handler);
    perform([this, callID, handler = std::move(handler)] {
        const OptionalError error = sipClient_ ? handleResponseCode(sipClient_->rejectIncomingVoiceCall(callID))
                                               : OptionalError();
        runOnMain([handler, error] { handler(error); });
    });
}

void SIPClientService::dropCurrentVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandlerWithError, handler);
    perform([this, callID, handler = std::move(handler)] {
        const OptionalError error = sipClient_ ? handleResponseCode(sipClient_->dropCurrentVoiceCall(callID))
                                               : OptionalError();
        runOnMain([handler, error] { handler(error); });
    });
}

// ---- Statistics and sound ---------------------------------------------------------------

void SIPClientService::sendApplicationStatistics(const QList<quint64>& counters,
                                                 SIPClientServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandlerWithError, handler);
    perform([this, counters, handler = std::move(handler)] {
        // Statistics go to the core, not the agent. The handler always gets no error, even when no
        // core runs.
        if (communicator_) communicator_->sendApplicationStatistics(counters);
        runOnMain([handler] { handler(std::nullopt); });
    });
}

void SIPClientService::setOutputDeviceToDefault()
{
    perform([this] {
        if (sipClient_) sipClient_->setOutputDeviceToDefault();
    });
}

void SIPClientService::setSoundVolume(double level)
{
    perform([this, level] {
        if (sipClient_) sipClient_->setSoundVolume(static_cast<float>(level));
    });
}

void SIPClientService::setInputVolume(double level)
{
    perform([this, level] {
        if (sipClient_) sipClient_->setInputVolume(static_cast<float>(level));
    });
}

void SIPClientService::getSoundVolumeWithCompletionHandler(SIPClientServiceHandlerWithVolumeAndError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandlerWithVolumeAndError, handler);
    perform([this, handler = std::move(handler)] {
        std::int32_t level = 0;
        const OptionalError error = sipClient_ ? handleResponseCode(sipClient_->getSoundVolume(level)) : OptionalError();
        // The agent's 32-bit level is widened for the handler. With no agent it stays 0 and no
        // error is given; the same holds for the input volume below.
        const std::int64_t volume = level;
        runOnMain([handler, volume, error] { handler(volume, error); });
    });
}

void SIPClientService::getInputVolumeWithCompletionHandler(SIPClientServiceHandlerWithVolumeAndError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandlerWithVolumeAndError, handler);
    perform([this, handler = std::move(handler)] {
        std::int32_t level = 0;
        const OptionalError error = sipClient_ ? handleResponseCode(sipClient_->getInputVolume(level)) : OptionalError();
        const std::int64_t volume = level;
        runOnMain([handler, volume, error] { handler(volume, error); });
    });
}
