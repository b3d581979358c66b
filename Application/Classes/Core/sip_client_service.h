#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

#include "Foundation/completion_handlers.h"
#include "Core/threaded_service.h"

class CommunicatorWrapper;
class SIPClientWrapper;
class ClientNotificationListenerVoiceCallDelegate;

// Where the service's core and user agent listen. The defaults are the application's; tests
// and the headless peer set their own before the first start.
struct SIPClientServiceOptions {
    // The core's loopback SIP port; 0 lets the system choose, and the agent then targets the
    // port the core reports.
    int communicatorPort = 7013;
    bool runLocally = true;
    // The agent's own SIP port (0: the system's choice) and its RTP port pair.
    std::uint16_t sipPort = 0;
    std::uint16_t rtpPort = 4001;
    // When the core's port or the agent's RTP pair is held by another program (another user's
    // Tavlo, say), the start takes free ones instead and the agent is aimed at them; off, a
    // taken port fails the start.
    bool otherPortsWhenTaken = true;

    bool operator==(const SIPClientServiceOptions&) const = default;
};

// The facade for everything that runs on the SIP service thread: it starts and stops the
// chat core, and after it the SIP user agent, on that thread ("sip-service"), and carries
// every request to the agent there. Later results of the agent (registration, presence,
// message confirmations, received messages, call events) come as notifications from the
// agent's event listener, not through this service.
//
// Every start posts kDidStartCommunicator on the service thread: the core's start code
// (0 running), the port it listens on and whether the agent runs. The agent is made only
// for a core that started with 0, aimed at the port that core reports; a core that did not
// start is released again, so a later start tries afresh. The ports of the options are kept
// whenever they are free (see otherPortsWhenTaken). Before the agent sends anything the core
// is told its port, and hears nothing else; an agent whose port the core refuses is stopped.
class SIPClientService : public ThreadedService {
public:
    // The response code of the kDidSendMessageConfirmed posted for a message the agent never
    // took (no agent, or refused before sending): it counts as failed.
    static constexpr std::int64_t SIPClientServiceMessageNotSentCode = 503;

    static std::shared_ptr<SIPClientService> sharedService();
    // Puts a test's instance in place of the shared one; null brings the default back.
    static void replaceSharedService(std::shared_ptr<SIPClientService> service);

    SIPClientService();
    ~SIPClientService() override;

    QString errorDomain() const override;
    double threadTimerInterval() const override { return 0.5; }

    // Read by each start; set them before the start they should apply to.
    void setOptions(const SIPClientServiceOptions& options);
    SIPClientServiceOptions options() const;
    // The voice-call manager; held weakly by the agent's listener.
    void setVoiceCallDelegate(std::weak_ptr<ClientNotificationListenerVoiceCallDelegate> delegate);

    void startWithCompletionHandler(SIPClientServiceHandler handler);
    // With no thread yet: the handler runs on the main queue and nothing else happens.
    void stopWithCompletionHandler(SIPClientServiceHandler handler);
    // Stops, with a handler that does nothing.
    void resetService() override;

    void initializeClientToReceiveVoiceCallsForUser(const QString& user);
    void registerUser(const QString& user);
    void deregisterUser(const QString& user);
    void subscribeToContactWithPublicKey(const QString& publicKey, const QString& user);
    void unsubscribeFromContactWithPublicKey(const QString& publicKey, const QString& user);
    // MESSAGE, or WHISPER when the time-out is not 0. The outcome comes as
    // kDidSendMessageConfirmed for the message id, also when the agent never took it.
    void sendMessage(const QString& text, const QString& publicKey, std::int64_t messageID,
                     std::int64_t whisperTimeout, const QString& user);

    // A call that could not be placed (no agent among the reasons) completes with call id -1
    // and an error; 0 is a valid call id.
    void initiateVoiceCallForUser(const QString& user, const QString& publicKey,
                                  SIPClientServiceHandlerWithCallIDAndError handler);
    void acceptIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler);
    void rejectIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler);
    void dropCurrentVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler);

    // The 17 application counters, in index order; dropped when no core runs.
    void sendApplicationStatistics(const QList<quint64>& counters, SIPClientServiceHandlerWithError handler);

    void setOutputDeviceToDefault();
    void setSoundVolume(double level);
    void setInputVolume(double level);
    void getSoundVolumeWithCompletionHandler(SIPClientServiceHandlerWithVolumeAndError handler);
    void getInputVolumeWithCompletionHandler(SIPClientServiceHandlerWithVolumeAndError handler);

private:
    // Operations other than start and stop may come before the first start: they run on the
    // service thread, made for them, against no agent.
    void perform(DispatchBlock twin);

    void threadStartSIPClient(const SIPClientServiceHandler& handler);
    void threadCreateAndStartCommunicator(const SIPClientServiceOptions& options);
    void threadCreateSIPClient(const SIPClientServiceOptions& options, std::uint16_t communicatorPort,
                               const std::weak_ptr<ClientNotificationListenerVoiceCallDelegate>& delegate);
    // Tells the core the agent's port; the core's code.
    int threadNameAgentPort();
    void threadStopSIPClient(const SIPClientServiceHandler& handler);
    void threadSendMessageToContactPublicKeyWithRoutingStatusAndMessageIDForUser(
        const QString& text, const QString& publicKey, std::int64_t messageID, std::int64_t whisperTimeout,
        const QString& user);
    void threadInitiateVoiceCallForUserWithContactWithPublicKey(const QString& user, const QString& publicKey,
                                                                const SIPClientServiceHandlerWithCallIDAndError& handler);
    bool hasAgent() const;

    mutable std::mutex optionsMutex_;
    SIPClientServiceOptions options_;  // guarded by optionsMutex_
    std::weak_ptr<ClientNotificationListenerVoiceCallDelegate> voiceCallDelegate_;  // guarded by optionsMutex_

    // Service thread only.
    std::unique_ptr<CommunicatorWrapper> communicator_;
    int communicatorStartCode_ = 0;
    std::unique_ptr<SIPClientWrapper> sipClient_;
    // The core's code for the agent's port when last told; an unregistered agent must be
    // named again (-1) before it speaks.
    int agentPortStatus_ = -1;
};
