#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "Foundation/completion_handlers.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/error.h"
#include "Core/client_notification_listener.h"
#include "Models/contact_model.h"
#include "Models/voice_call_session.h"

class UserDefaults;

// What the manager asks of the SIP client service. Handlers run on the main queue.
class IVoiceCallSIPService {
public:
    virtual ~IVoiceCallSIPService() = default;
    virtual void initializeClientToReceiveVoiceCallsForUser(const QString& user) = 0;
    virtual void initiateVoiceCallForUser(const QString& user, const QString& publicKey,
                                          SIPClientServiceHandlerWithCallIDAndError handler) = 0;
    virtual void acceptIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) = 0;
    virtual void rejectIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) = 0;
    virtual void dropCurrentVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) = 0;
    virtual void setOutputDeviceToDefault() = 0;
    virtual void setSoundVolume(double level) = 0;
    virtual void setInputVolume(double level) = 0;
};

// Where finished calls are written into the contact's conversation.
class IVoiceCallConversations {
public:
    virtual ~IVoiceCallConversations() = default;
    virtual void recordVoiceCallEventForMissedSession(const VoiceCallSessionPtr& session) = 0;
    virtual void recordVoiceCallEventForCompletedSession(const VoiceCallSessionPtr& session) = 0;
};

// The error domain of calls that could not be placed.
inline constexpr const char VoiceCallManagerErrorDomain[] = "com.velmora.tavlo.VoiceCallManagerErrorDomain";

using VoiceCallManagerHandlerWithError = std::function<void(const OptionalError& error)>;

// The application's one voice call. Call events of the user agent arrive on the SIP
// library's thread; every change of the session they cause runs on a queue of its own, one
// at a time and in arrival order. Each change makes a new session snapshot and posts
// "kVoiceCallManagerSessionDidUpdate" on the main thread with the manager as object and the
// snapshot under "VoiceCallManagerNotificationSessionKey" (no user info without a session).
// Commands and the time-outs run on the main thread.
class VoiceCallManager : public ClientNotificationListenerVoiceCallDelegate,
                         public std::enable_shared_from_this<VoiceCallManager> {
public:
    struct Options {
        // Waiting for the call identifier of an outgoing call.
        std::chrono::milliseconds connectionTimeout{10000};
        // From the ringing report of an outgoing call to the start of its audio.
        std::chrono::milliseconds ringingTimeout{45000};
        // An incoming call nobody answered: by then its caller's own ringing time-out has ended
        // it, or the caller is gone without a word (a killed program). It ends as missed.
        std::chrono::milliseconds incomingRingingTimeout{60000};
        std::function<QDateTime()> clock;
        // The local user's name; the shared user manager's by default.
        std::function<QString()> userName;
        // The contact of a caller's key; the contacts' table by default.
        std::function<ContactModelPtr(const QString&)> contactForPublicKey;
        std::shared_ptr<UserDefaults> defaults;
    };

    static std::shared_ptr<VoiceCallManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<VoiceCallManager> manager);
    // The shared SIP client service, as the manager uses it.
    static std::shared_ptr<IVoiceCallSIPService> standardSIPService();

    // Null services mean the shared SIP client service and the shared conversation service.
    static std::shared_ptr<VoiceCallManager> make(std::shared_ptr<IVoiceCallSIPService> service,
                                                  std::shared_ptr<IVoiceCallConversations> conversations,
                                                  Options options);
    static std::shared_ptr<VoiceCallManager> make(std::shared_ptr<IVoiceCallSIPService> service = nullptr,
                                                  std::shared_ptr<IVoiceCallConversations> conversations = nullptr);
    ~VoiceCallManager() override;
    VoiceCallManager(const VoiceCallManager&) = delete;
    VoiceCallManager& operator=(const VoiceCallManager&) = delete;

    void setConversations(std::shared_ptr<IVoiceCallConversations> conversations);

    VoiceCallSessionPtr currentSession() const;
    bool isCurrentlyInSession() const;
    bool hasCurrentSessionWithContactPublicKey(const QString& publicKey) const;

    // Call events are dropped until this runs.
    void startReceivingVoiceCallsForUser();
    // Throws std::logic_error when a session exists or another call is being placed. The
    // handler (optional, main thread) gets nil once the session exists, or the error of a
    // call that could not be placed; such a call is reported as a failed session snapshot
    // that never becomes current.
    void startVoiceCallWithContact(const ContactModelPtr& contact, VoiceCallManagerHandlerWithError handler = {});
    // Each throws std::logic_error when the session is not in the state it acts on.
    void answerIncomingVoiceCall();
    void ignoreIncomingVoiceCall();
    void stopCurrentVoiceCall();

    void muteInputVolume();
    void unmuteInputVolume();
    void muteSoundVolume();
    void unmuteSoundVolume();

    // The completed-call count behind the rating question.
    bool shouldRateSession() const;
    void updateNumberOfSessions();

    // ClientNotificationListenerVoiceCallDelegate, on the SIP library's thread.
    void onDidReceiveVoiceCall(std::int64_t callID, const QString& publicKey) override;
    void onVoiceCallWasRejected(std::int64_t callID) override;
    void onVoiceCallWasAccepted(std::int64_t callID) override;
    void onVoiceCallDidFail(std::int64_t callID) override;
    void onVoiceCallDidStart(std::int64_t callID) override;
    void onVoiceCallDidEnd(std::int64_t callID) override;
    void onVoiceCallIsRinging(std::int64_t callID) override;
    void onVoiceCallHasNoSoundDevice(std::int64_t callID) override;

private:
    struct Key {};
    enum class TimerKind { Connection, Ringing };
    struct TimerSlot;
    struct PendingCall;

public:
    VoiceCallManager(Key, std::shared_ptr<IVoiceCallSIPService> service,
                     std::shared_ptr<IVoiceCallConversations> conversations, Options options);

private:
    // The session queue: one operation at a time, in order; suspended while an outgoing
    // call waits for its identifier.
    void enqueue(DispatchBlock operation);
    void suspendQueue();
    void resumeQueue();
    void drainQueue();

    void beginIncomingSession(std::int64_t callID, const ContactModelPtr& contact);
    // Ends the session of that call with the final status; a hang-up that finds no session
    // left still posts an update, without one.
    void endSession(std::int64_t callID, std::int64_t finalStatus, bool byHangUp);
    void rejectUnexpectedCall(std::int64_t callID, const QString& publicKey);
    void rejectSession(const VoiceCallSessionPtr& session);
    // Rejects the call and ends the session as missed, whatever the agent reports.
    void giveUpIncomingSession(const VoiceCallSessionPtr& session);
    void hangUpSession(const VoiceCallSessionPtr& session);
    void finishOutgoingAttempt(std::uint64_t attempt, std::int64_t callID, const OptionalError& error);

    // Arming records the session (call id, or the outgoing attempt) a time-out belongs to;
    // disarming is immediate, so a time-out that fires later finds itself disarmed.
    void armTimer(TimerKind kind, std::int64_t armedFor, std::chrono::milliseconds interval);
    void disarmTimer(TimerKind kind, std::int64_t armedFor);
    void disarmTimers();
    void onTimeout(TimerKind kind, std::uint64_t generation);

    void postUpdate(const VoiceCallSessionPtr& session);
    QDateTime now() const;
    QString userName() const;
    std::shared_ptr<IVoiceCallConversations> conversations() const;
    std::shared_ptr<UserDefaults> defaults() const;

    std::shared_ptr<IVoiceCallSIPService> service_;
    Options options_;

    mutable std::mutex mutex_;
    std::shared_ptr<IVoiceCallConversations> conversations_;  // guarded by mutex_
    VoiceCallSessionPtr currentSession_;                      // guarded by mutex_
    // The outgoing call waiting for its identifier. Attempts are numbered so a late answer
    // for an abandoned attempt is recognised.
    std::unique_ptr<PendingCall> pending_;  // guarded by mutex_
    std::uint64_t attemptCounter_ = 0;      // guarded by mutex_

    std::mutex queueMutex_;
    bool receiving_ = false;                // guarded by queueMutex_
    std::deque<DispatchBlock> operations_;  // guarded by queueMutex_
    bool suspended_ = false;                // guarded by queueMutex_
    bool draining_ = false;                 // guarded by queueMutex_

    std::unique_ptr<TimerSlot> connectionTimer_;  // guarded by mutex_
    std::unique_ptr<TimerSlot> ringingTimer_;     // guarded by mutex_
};

Q_DECLARE_METATYPE(std::shared_ptr<VoiceCallManager>)
