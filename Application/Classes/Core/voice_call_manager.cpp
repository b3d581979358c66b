/*
 * Runs one voice call at a time between a SIP client service and the rest of the application. User
 * commands go straight to the service. The service's call events become operations on a serial
 * queue, drained one at a time on a high-priority global queue. Each operation replaces
 * currentSession_ under mutex_ with what the session's with… methods return, and posts the change
 * as kVoiceCallManagerSessionDidUpdate on the main thread. An outgoing call waits as pending_
 * until its call identifier arrives, with the queue suspended so events for it wait for its
 * session. Two timer slots give up on calls that connect or ring too long, and ended calls are
 * recorded in the conversations.
 */
#include "Core/voice_call_manager.h"

#include <QVariant>

#include <exception>
#include <stdexcept>
#include <utility>

#include "Foundation/app_log.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/shared_instance.h"
#include "Foundation/user_defaults.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/sip_client_service.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"

namespace {

// Counts the calls made, in the user defaults; shouldRateSession and updateNumberOfSessions read
// it.
constexpr const char NumberOfVoiceCallsKey[] = "com.velmora.tavlo.defaults.numberOfVoiceCalls";
// An outgoing call whose identifier did not come back in time.
constexpr std::int64_t VoiceCallManagerConnectionTimedOut = -1001;
// The service gave no call identifier and no error.
constexpr std::int64_t VoiceCallManagerNoCallID = -1;

// Forwards each call to SIPClientService::sharedService() as it is at that call, so a replaced
// service counts.
class SharedSIPService : public IVoiceCallSIPService {
public:
    void initializeClientToReceiveVoiceCallsForUser(const QString& user) override
    {
        SIPClientService::sharedService()->initializeClientToReceiveVoiceCallsForUser(user);
    }
    void initiateVoiceCallForUser(const QString& user, const QString& publicKey,
                                  SIPClientServiceHandlerWithCallIDAndError handler) override
    {
        SIPClientService::sharedService()->initiateVoiceCallForUser(user, publicKey, std::move(handler));
    }
    void acceptIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) override
    {
        SIPClientService::sharedService()->acceptIncomingVoiceCall(callID, std::move(handler));
    }
    void rejectIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) override
    {
        SIPClientService::sharedService()->rejectIncomingVoiceCall(callID, std::move(handler));
    }
    void dropCurrentVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) override
    {
        SIPClientService::sharedService()->dropCurrentVoiceCall(callID, std::move(handler));
    }
    void setOutputDeviceToDefault() override { SIPClientService::sharedService()->setOutputDeviceToDefault(); }
    void setSoundVolume(double level) override { SIPClientService::sharedService()->setSoundVolume(level); }
    void setInputVolume(double level) override { SIPClientService::sharedService()->setInputVolume(level); }
};

// The shared conversation service, which writes call events into the contact's
// conversation.
class SharedConversations : public IVoiceCallConversations {
public:
    void recordVoiceCallEventForMissedSession(const VoiceCallSessionPtr& session) override
    {
        ConversationsManager::sharedManager()->recordVoiceCallEventForMissedSession(snapshot(session));
    }
    void recordVoiceCallEventForCompletedSession(const VoiceCallSessionPtr& session) override
    {
        ConversationsManager::sharedManager()->recordVoiceCallEventForCompletedSession(snapshot(session));
    }

private:
    static VoiceCallEventSnapshot snapshot(const VoiceCallSessionPtr& session)
    {
        // Copies what the recorder needs into a plain value. A missing contact, or a contact
        // without a key, gives an empty key.
        VoiceCallEventSnapshot event;
        if (session->contact()) event.contactPublicKey = session->contact()->publicKey().value_or(QString());
        event.wasStartedByUser = session->wasStartedByUser();
        event.durationString = session->durationString();
        // A missed call has no end of its audio: the service records it as of now.
        event.endTimestamp = session->endTimestamp().value_or(QDateTime());
        return event;
    }
};

SharedInstance<VoiceCallManager>& sharedSlot()
{
    // The shared manager is built by make() with no arguments given, so the constructor fills in
    // the standard SIP service and shared conversations.
    static SharedInstance<VoiceCallManager> slot([] { return VoiceCallManager::make(); });
    return slot;
}

QString describe(const Error& error)
{
    // Returns the error's localized description when it has one. Otherwise domain D and code
    // -1001, for example, give "The operation couldn’t be completed. (D error -1001.)".
    const QString description = error.userInfo.value(QStringLiteral("NSLocalizedDescription")).toString();
    if (!description.isEmpty()) return description;
    return QStringLiteral("The operation couldn\u2019t be completed. (%1 error %2.)").arg(error.domain).arg(error.code);
}

QString keyOf(const ContactModelPtr& contact)
{
    return contact ? contact->publicKey().value_or(QString()) : QString();
}

void logFailure(const char* what, const QString& publicKey, const Error& error)
{
    // One log line names the action, the contact's key (empty when unknown) and the error's
    // description.
    appLog(QStringLiteral("ERROR: Failed to %1 with contact: %2 \u2013 %3")
               .arg(QLatin1String(what), publicKey, describe(error)));
}

}  // namespace

struct VoiceCallManager::TimerSlot {
    // generation goes up at every arming and disarming, so a main-thread block or a firing that
    // carries an older number knows it is stale. armedFor is the attempt number for the connection
    // slot and the call ID for the ringing slot. timer stays null until the main thread has made
    // the timer.
    std::uint64_t generation = 0;
    bool armed = false;
    std::int64_t armedFor = 0;
    std::shared_ptr<Timer> timer;
};

namespace {

// Only the main thread, which made the timer, can remove it; elsewhere the disarmed slot
// already keeps a firing from acting, and the main thread removes the timer soon after.
void releaseTimer(std::shared_ptr<Timer> timer)
{
    if (!timer) return;
    if (isMainThread())
        timer->invalidate();
    else
        runOnMain([timer] { timer->invalidate(); });
}

}  // namespace

// The outgoing call between the request to the service and its call identifier. Whichever of
// finishOutgoingAttempt and onTimeout takes it out of pending_ first runs its handler; the other
// finds it gone.
struct VoiceCallManager::PendingCall {
    std::uint64_t attempt = 0;
    ContactModelPtr contact;
    VoiceCallManagerHandlerWithError handler;
};

std::shared_ptr<VoiceCallManager> VoiceCallManager::sharedManager() { return sharedSlot().get(); }

void VoiceCallManager::replaceSharedManager(std::shared_ptr<VoiceCallManager> manager)
{
    sharedSlot().replace(std::move(manager));
}

std::shared_ptr<IVoiceCallSIPService> VoiceCallManager::standardSIPService()
{
    return std::make_shared<SharedSIPService>();
}

std::shared_ptr<VoiceCallManager> VoiceCallManager::make(std::shared_ptr<IVoiceCallSIPService> service,
                                                         std::shared_ptr<IVoiceCallConversations> conversations,
                                                         Options options)
{
    // The manager calls shared_from_this, which needs it owned by a shared_ptr; construction goes
    // through make, which supplies the Key the constructor asks for.
    return std::make_shared<VoiceCallManager>(Key{}, std::move(service), std::move(conversations),
                                              std::move(options));
}

std::shared_ptr<VoiceCallManager> VoiceCallManager::make(std::shared_ptr<IVoiceCallSIPService> service,
                                                         std::shared_ptr<IVoiceCallConversations> conversations)
{
    return make(std::move(service), std::move(conversations), Options{});
}

VoiceCallManager::VoiceCallManager(Key, std::shared_ptr<IVoiceCallSIPService> service,
                                   std::shared_ptr<IVoiceCallConversations> conversations, Options options)
    : service_(service ? std::move(service) : standardSIPService()),
      options_(std::move(options)),
      conversations_(conversations ? std::move(conversations) : std::make_shared<SharedConversations>()),
      connectionTimer_(std::make_unique<TimerSlot>()),
      ringingTimer_(std::make_unique<TimerSlot>())
{
    // Options left empty get defaults: the current UTC time, the shared user manager's user name
    // looked up at each call, and the contacts manager's lookup.
    if (!options_.clock) options_.clock = [] { return QDateTime::currentDateTimeUtc(); };
    if (!options_.userName) options_.userName = [] { return UserManager::sharedManager()->user()->stringValue(); };
    if (!options_.contactForPublicKey)
        options_.contactForPublicKey = [](const QString& key) { return ContactsManager::contactForPublicKey(key); };
}

VoiceCallManager::~VoiceCallManager()
{
    // Releases both timers under the lock. The timers' blocks hold the manager only weakly, so
    // none can act on it afterwards.
    std::lock_guard lock(mutex_);
    for (TimerSlot* slot : {connectionTimer_.get(), ringingTimer_.get()}) releaseTimer(std::move(slot->timer));
}

void VoiceCallManager::setConversations(std::shared_ptr<IVoiceCallConversations> conversations)
{
    std::lock_guard lock(mutex_);
    // A null value goes back to the shared conversation service. endSession fetches the current
    // one through conversations() each time.
    conversations_ = conversations ? std::move(conversations) : std::make_shared<SharedConversations>();
}

std::shared_ptr<IVoiceCallConversations> VoiceCallManager::conversations() const
{
    std::lock_guard lock(mutex_);
    return conversations_;
}

std::shared_ptr<UserDefaults> VoiceCallManager::defaults() const
{
    // Looked up at each call, so the standard store is used whenever the options give none.
    return options_.defaults ? options_.defaults : UserDefaults::standardUserDefaults();
}

QDateTime VoiceCallManager::now() const { return options_.clock(); }

QString VoiceCallManager::userName() const { return options_.userName(); }

VoiceCallSessionPtr VoiceCallManager::currentSession() const
{
    std::lock_guard lock(mutex_);
    return currentSession_;
}

bool VoiceCallManager::isCurrentlyInSession() const
{
    std::lock_guard lock(mutex_);
    return currentSession_ != nullptr;
}

bool VoiceCallManager::hasCurrentSessionWithContactPublicKey(const QString& publicKey) const
{
    std::lock_guard lock(mutex_);
    // A contact with no key never matches, since an empty optional is unequal to any string.
    return currentSession_ && currentSession_->contact() && currentSession_->contact()->publicKey() == publicKey;
}

// ---- Session queue ----------------------------------------------------------------------

void VoiceCallManager::enqueue(DispatchBlock operation)
{
    // Operations are dropped until startReceivingVoiceCallsForUser sets receiving_. draining_ lets
    // a single drain run at a time and none starts while suspended, so operations run one after
    // another in the order given.
    std::lock_guard lock(queueMutex_);
    if (!receiving_) return;
    operations_.push_back(std::move(operation));
    if (!draining_ && !suspended_) {
        draining_ = true;
        globalQueue(DispatchQueuePriority::High).async([self = shared_from_this()] { self->drainQueue(); });
    }
}

void VoiceCallManager::suspendQueue()
{
    std::lock_guard lock(queueMutex_);
    // An operation already running finishes; the drain then stops before taking the next, and new
    // operations wait in the list.
    suspended_ = true;
}

void VoiceCallManager::resumeQueue()
{
    std::lock_guard lock(queueMutex_);
    suspended_ = false;
    // A drain is restarted only when operations waited and none is running.
    if (!draining_ && !operations_.empty()) {
        draining_ = true;
        globalQueue(DispatchQueuePriority::High).async([self = shared_from_this()] { self->drainQueue(); });
    }
}

void VoiceCallManager::drainQueue()
{
    for (;;) {
        DispatchBlock operation;
        {
            // Each operation is taken under the lock but run outside it, so it may enqueue more.
            // draining_ is cleared under the same lock as the empty check, so an enqueue cannot
            // slip in between and be left with no drain. Exceptions are logged and the loop goes
            // on, so one failing operation does not stop those behind it.
            std::lock_guard lock(queueMutex_);
            if (suspended_ || operations_.empty()) {
                draining_ = false;
                return;
            }
            operation = std::move(operations_.front());
            operations_.pop_front();
        }
        try {
            operation();
        } catch (const std::exception& e) {
            appLog(QStringLiteral("ERROR: voice call operation failed: %1").arg(QString::fromUtf8(e.what())));
        } catch (...) {
            appLog(QStringLiteral("ERROR: voice call operation failed"));
        }
    }
}

// ---- Commands ---------------------------------------------------------------------------

void VoiceCallManager::startReceivingVoiceCallsForUser()
{
    {
        std::lock_guard lock(queueMutex_);
        // Set before the client is started, so calls it reports at once are not ignored.
        receiving_ = true;
    }
    service_->initializeClientToReceiveVoiceCallsForUser(userName());
}

void VoiceCallManager::startVoiceCallWithContact(const ContactModelPtr& contact,
                                                 VoiceCallManagerHandlerWithError handler)
{
    std::uint64_t attempt = 0;
    {
        std::lock_guard lock(mutex_);
        // Throws std::logic_error while a session or another attempt is under way. pending_ is set
        // before the service is asked, so an answer arriving at once finds it.
        if (currentSession_ || pending_)
            throw std::logic_error("A voice call session is already in progress. New sessions should not be "
                                   "allowed if already in session.");
        attempt = ++attemptCounter_;
        pending_ = std::make_unique<PendingCall>(PendingCall{attempt, contact, std::move(handler)});
    }
    // The connection timer is keyed by the attempt number, so only this attempt's answer or
    // time-out acts on it. The queue is suspended so events for the new call, such as ringing or
    // start, wait until finishOutgoingAttempt has made its session; run earlier, they would find
    // no session and be dropped.
    armTimer(TimerKind::Connection, static_cast<std::int64_t>(attempt), options_.connectionTimeout);
    suspendQueue();
    std::weak_ptr<VoiceCallManager> weak = shared_from_this();
    service_->initiateVoiceCallForUser(userName(), keyOf(contact),
                                       [weak, attempt](std::int64_t callID, const OptionalError& error) {
                                           if (auto self = weak.lock()) self->finishOutgoingAttempt(attempt, callID, error);
                                       });
}

void VoiceCallManager::finishOutgoingAttempt(std::uint64_t attempt, std::int64_t callID, const OptionalError& error)
{
    // Stops the connection timer only if it still waits for this attempt.
    disarmTimer(TimerKind::Connection, static_cast<std::int64_t>(attempt));
    std::unique_ptr<PendingCall> pending;
    VoiceCallSessionPtr session;
    {
        std::lock_guard lock(mutex_);
        // Taken only if it is still this attempt; after a time-out has taken it, nothing is left
        // and a placed call is dropped below.
        if (pending_ && pending_->attempt == attempt) pending = std::move(pending_);
    }
    if (!pending) {
        // The attempt was given up; a call that got placed after all is hung up.
        if (!error && callID >= 0) service_->dropCurrentVoiceCall(callID, [](const OptionalError&) {});
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Success needs no error and a call ID of 0 or more; the session starts as Calling,
        // started by the user.
        if (!error && callID >= 0) {
            currentSession_ = VoiceCallSession::sessionWithContact(pending->contact, callID,
                                                                   VoiceCallSession::VoiceCallStatusCalling, true);
            session = currentSession_;
        }
    }
    if (session) {
        postUpdate(session);
        // Resumed after the session exists, so this call's queued events apply to it.
        resumeQueue();
        if (pending->handler) pending->handler(std::nullopt);
        return;
    }
    const Error failure =
        error ? *error : Error{QString::fromLatin1(VoiceCallManagerErrorDomain), VoiceCallManagerNoCallID, {}};
    logFailure("start voice call", keyOf(pending->contact), failure);
    // Observers that showed the call attempt see it end.
    postUpdate(VoiceCallSession::sessionWithContact(pending->contact, callID, VoiceCallSession::VoiceCallStatusFailed,
                                                    true));
    // The queue resumes on failure too, so events held during the attempt still run.
    resumeQueue();
    if (pending->handler) pending->handler(failure);
}

void VoiceCallManager::answerIncomingVoiceCall()
{
    const VoiceCallSessionPtr session = currentSession();
    // Throws std::logic_error unless the current session is incoming. The session is not changed
    // here; it becomes in progress only when the service's start event arrives.
    if (!session || session->status() != VoiceCallSession::VoiceCallStatusIncoming)
        throw std::logic_error("Cannot answer voice call that is not currently incoming.");
    const QString key = keyOf(session->contact());
    const std::int64_t callID = session->callID();
    std::weak_ptr<VoiceCallManager> weak = shared_from_this();
    // A failed accept is only logged, and the ringing timer keeps running, so the call is still
    // given up when it rings too long.
    service_->acceptIncomingVoiceCall(callID, [weak, key, callID](const OptionalError& error) {
        if (error) {
            logFailure("accept voice call", key, *error);
            return;
        }
        // An answered call is not given up for ringing too long while its audio starts.
        if (auto self = weak.lock()) self->disarmTimer(TimerKind::Ringing, callID);
    });
}

void VoiceCallManager::ignoreIncomingVoiceCall()
{
    const VoiceCallSessionPtr session = currentSession();
    if (!session || session->status() != VoiceCallSession::VoiceCallStatusIncoming)
        throw std::logic_error("Cannot reject a voice call that is not currently incoming.");
    // Nothing here ends the session; it ends when an end, rejection or failure event for the call
    // arrives.
    rejectSession(session);
}

void VoiceCallManager::rejectSession(const VoiceCallSessionPtr& session)
{
    const QString key = keyOf(session->contact());
    service_->rejectIncomingVoiceCall(session->callID(), [key](const OptionalError& error) {
        if (error) logFailure("reject voice call", key, *error);
    });
}

void VoiceCallManager::giveUpIncomingSession(const VoiceCallSessionPtr& session)
{
    const QString key = keyOf(session->contact());
    const std::int64_t callID = session->callID();
    std::weak_ptr<VoiceCallManager> weak = shared_from_this();
    // The session is ended whether or not the rejection succeeded, through the queue, as
    // endSession with byHangUp set.
    service_->rejectIncomingVoiceCall(callID, [weak, key, callID](const OptionalError& error) {
        if (error) logFailure("reject voice call", key, *error);
        // A caller that is gone never ends the call; the agent may not either.
        if (auto self = weak.lock())
            self->enqueue([self, callID] { self->endSession(callID, VoiceCallSession::VoiceCallStatusEnded, true); });
    });
}

void VoiceCallManager::stopCurrentVoiceCall()
{
    const VoiceCallSessionPtr session = currentSession();
    // Only a calling or in-progress session can be stopped; anything else throws std::logic_error.
    if (!session || (session->status() != VoiceCallSession::VoiceCallStatusCalling &&
                     session->status() != VoiceCallSession::VoiceCallStatusInProgress))
        throw std::logic_error("Cannot stop a voice call that is not currently in progress.");
    hangUpSession(session);
}

void VoiceCallManager::hangUpSession(const VoiceCallSessionPtr& session)
{
    const QString key = keyOf(session->contact());
    const std::int64_t callID = session->callID();
    std::weak_ptr<VoiceCallManager> weak = shared_from_this();
    // On success the session is ended through the queue with byHangUp set; on failure it is only
    // logged and the session stays current.
    service_->dropCurrentVoiceCall(callID, [weak, key, callID](const OptionalError& error) {
        if (error) {
            logFailure("stop voice call", key, *error);
            return;
        }
        if (auto self = weak.lock())
            self->enqueue([self, callID] { self->endSession(callID, VoiceCallSession::VoiceCallStatusEnded, true); });
    });
}

// 0.0 silences and 1.0 sets the full level; the manager uses no other levels.
void VoiceCallManager::muteInputVolume() { service_->setInputVolume(0.0); }
void VoiceCallManager::unmuteInputVolume() { service_->setInputVolume(1.0); }
void VoiceCallManager::muteSoundVolume() { service_->setSoundVolume(0.0); }
void VoiceCallManager::unmuteSoundVolume() { service_->setSoundVolume(1.0); }

bool VoiceCallManager::shouldRateSession() const
{
    // True whenever the stored count is a multiple of 4, 0 included: counts 0, 4 and 8 ask for a
    // rating, 5 does not.
    return defaults()->integerForKey(QString::fromLatin1(NumberOfVoiceCallsKey)) % 4 == 0;
}

void VoiceCallManager::updateNumberOfSessions()
{
    const auto store = defaults();
    const QString key = QString::fromLatin1(NumberOfVoiceCallsKey);
    store->setInteger(store->integerForKey(key) + 1, key);
    store->synchronize();
}

// ---- Call events ------------------------------------------------------------------------

void VoiceCallManager::onDidReceiveVoiceCall(std::int64_t callID, const QString& publicKey)
{
    {
        std::lock_guard lock(queueMutex_);
        // While not receiving, the call is neither rejected nor turned into a session.
        if (!receiving_) return;
    }
    // An unknown key gives no contact, so the call is rejected.
    const ContactModelPtr contact = options_.contactForPublicKey(publicKey);
    // Blocked contacts and contacts whose invitation is still pending cannot ring the user.
    if (!contact || contact->isBlocked() || contact->hasPendingInvitation()) {
        rejectUnexpectedCall(callID, publicKey);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // An outgoing call waiting for its identifier counts as a session.
        if (currentSession_ || pending_) {
            rejectUnexpectedCall(callID, publicKey);
            return;
        }
    }
    // Checked again in beginIncomingSession, since another call may take the session before the
    // operation runs.
    enqueue([self = shared_from_this(), callID, contact] { self->beginIncomingSession(callID, contact); });
}

void VoiceCallManager::rejectUnexpectedCall(std::int64_t callID, const QString& publicKey)
{
    // No session is made for the call; a failed rejection is only logged.
    service_->rejectIncomingVoiceCall(callID, [publicKey](const OptionalError& error) {
        if (error) logFailure("reject unexpected incoming voice call", publicKey, *error);
    });
}

void VoiceCallManager::beginIncomingSession(std::int64_t callID, const ContactModelPtr& contact)
{
    VoiceCallSessionPtr session;
    {
        std::lock_guard lock(mutex_);
        // Another call got in between the test on the SIP thread and this operation.
        if (!currentSession_ && !pending_) {
            currentSession_ = VoiceCallSession::sessionWithContact(contact, callID,
                                                                   VoiceCallSession::VoiceCallStatusIncoming, false);
            session = currentSession_;
        }
    }
    // The call that lost the race is rejected.
    if (!session) {
        rejectUnexpectedCall(callID, keyOf(contact));
        return;
    }
    // Audio goes to the default output before ringing; the ringing timer is keyed by the call ID
    // and uses incomingRingingTimeout.
    service_->setOutputDeviceToDefault();
    armTimer(TimerKind::Ringing, callID, options_.incomingRingingTimeout);
    postUpdate(session);
}

void VoiceCallManager::onVoiceCallIsRinging(std::int64_t callID)
{
    // Acts only while the current session is this call and still calling. The ringing timer uses
    // ringingTimeout. A repeated ringing report for the same call does not restart it, since
    // armTimer returns early when already armed for that call ID.
    enqueue([self = shared_from_this(), callID] {
        VoiceCallSessionPtr session;
        {
            std::lock_guard lock(self->mutex_);
            const VoiceCallSessionPtr& current = self->currentSession_;
            if (!current || current->callID() != callID ||
                current->status() != VoiceCallSession::VoiceCallStatusCalling)
                return;
            self->currentSession_ = current->withStatus(VoiceCallSession::VoiceCallStatusCalling);
            session = self->currentSession_;
        }
        self->armTimer(TimerKind::Ringing, callID, self->options_.ringingTimeout);
        self->postUpdate(session);
    });
}

void VoiceCallManager::onVoiceCallDidStart(std::int64_t callID)
{
    // A finished session, or one for another call, is left alone. The start time comes from the
    // clock option, and both timers stop once the audio has begun.
    enqueue([self = shared_from_this(), callID] {
        VoiceCallSessionPtr session;
        {
            std::lock_guard lock(self->mutex_);
            const VoiceCallSessionPtr& current = self->currentSession_;
            if (!current || current->callID() != callID || current->isFinished()) return;
            self->currentSession_ = current->withStatus(VoiceCallSession::VoiceCallStatusInProgress)
                                        ->withStartTimestamp(self->now());
            session = self->currentSession_;
        }
        self->disarmTimers();
        self->postUpdate(session);
    });
}

void VoiceCallManager::onVoiceCallHasNoSoundDevice(std::int64_t callID)
{
    enqueue([self = shared_from_this(), callID] {
        VoiceCallSessionPtr session;
        {
            std::lock_guard lock(self->mutex_);
            const VoiceCallSessionPtr& current = self->currentSession_;
            // Marks the session once; a repeated report, or one for a finished or other call, does
            // nothing.
            if (!current || current->callID() != callID || current->isFinished() || current->hasNoSoundDevice()) return;
            self->currentSession_ = current->withNoSoundDevice();
            // The report may come before the start's: the start then carries it.
            if (current->status() == VoiceCallSession::VoiceCallStatusInProgress) session = self->currentSession_;
        }
        if (session) self->postUpdate(session);
    });
}

void VoiceCallManager::onVoiceCallDidEnd(std::int64_t callID)
{
    // Ended, rejected and failed events all go through endSession, which decides from the
    // session's status how the call is recorded.
    enqueue([self = shared_from_this(), callID] {
        self->endSession(callID, VoiceCallSession::VoiceCallStatusEnded, false);
    });
}

void VoiceCallManager::onVoiceCallWasRejected(std::int64_t callID)
{
    enqueue([self = shared_from_this(), callID] {
        self->endSession(callID, VoiceCallSession::VoiceCallStatusRejected, false);
    });
}

void VoiceCallManager::onVoiceCallWasAccepted(std::int64_t) {}

void VoiceCallManager::onVoiceCallDidFail(std::int64_t callID)
{
    enqueue([self = shared_from_this(), callID] {
        self->endSession(callID, VoiceCallSession::VoiceCallStatusFailed, false);
    });
}

// byHangUp marks an end the manager brought about itself, by hang-up or giving up, as opposed to a
// service event. A report for another call ID does nothing.
void VoiceCallManager::endSession(std::int64_t callID, std::int64_t finalStatus, bool byHangUp)
{
    VoiceCallSessionPtr ended;
    bool missed = false;
    bool completed = false;
    {
        std::lock_guard lock(mutex_);
        const VoiceCallSessionPtr current = currentSession_;
        // With no current session, a hang-up still stops the timers and posts an update carrying
        // no session, while a service event returns at once.
        if (!current) {
            // The end report came first: the hang-up finds nothing left to end.
            if (!byHangUp) return;
        } else {
            if (current->callID() != callID) return;
            const std::int64_t status = current->status();
            const bool beforeAudio = status == VoiceCallSession::VoiceCallStatusIncoming ||
                                     status == VoiceCallSession::VoiceCallStatusCalling;
            const bool endedOrFailed = finalStatus == VoiceCallSession::VoiceCallStatusEnded ||
                                       finalStatus == VoiceCallSession::VoiceCallStatusFailed;
            // Worked cases: a calling or incoming call that ends or fails before its audio is
            // missed. So an outgoing call hung up by its ringing timer is recorded as missed. An
            // in-progress call that ends or fails becomes completed with its end time, and one
            // reported rejected is kept unchanged. A rejection before audio only changes the
            // status and is not recorded.
            if (beforeAudio && endedOrFailed) {
                ended = current->withStatus(finalStatus);
                missed = true;
            } else if (status == VoiceCallSession::VoiceCallStatusInProgress && endedOrFailed) {
                ended = current->withEndTimestamp(now())->withStatus(VoiceCallSession::VoiceCallStatusCompleted);
                completed = true;
            } else if (status == VoiceCallSession::VoiceCallStatusInProgress) {
                ended = current;
            } else {
                ended = current->withStatus(finalStatus);
            }
            // The session is cleared in each of these cases, so a later event for the same call ID
            // finds nothing.
            currentSession_.reset();
        }
    }
    // Timers, recording and posting come after the lock is released, because disarmTimers and
    // conversations() lock mutex_ themselves, which a std::mutex already held by this thread does
    // not allow.
    disarmTimers();
    if (missed) conversations()->recordVoiceCallEventForMissedSession(ended);
    if (completed) conversations()->recordVoiceCallEventForCompletedSession(ended);
    postUpdate(ended);
}

// ---- Time-outs --------------------------------------------------------------------------

void VoiceCallManager::armTimer(TimerKind kind, std::int64_t armedFor, std::chrono::milliseconds interval)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        TimerSlot& slot = kind == TimerKind::Connection ? *connectionTimer_ : *ringingTimer_;
        // Already armed for the same target: the running timer is kept, not restarted.
        if (slot.armed && slot.armedFor == armedFor) return;
        releaseTimer(std::move(slot.timer));
        slot.timer.reset();
        slot.armed = true;
        slot.armedFor = armedFor;
        // Releasing the old timer and raising the generation makes any block or firing from the
        // earlier arming stale.
        generation = ++slot.generation;
    }
    std::weak_ptr<VoiceCallManager> weak = shared_from_this();
    // Timers live on the main thread; the slot's generation tells whether the arming still
    // stands when the block gets there.
    runOnMain([weak, kind, generation, interval] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        TimerSlot& slot = kind == TimerKind::Connection ? *self->connectionTimer_ : *self->ringingTimer_;
        // A disarm or new arming in between means no timer is made.
        if (!slot.armed || slot.generation != generation) return;
        slot.timer = Timer::scheduledTimer(interval, false, [weak, kind, generation] {
            if (auto manager = weak.lock()) manager->onTimeout(kind, generation);
        });
    });
}

void VoiceCallManager::disarmTimer(TimerKind kind, std::int64_t armedFor)
{
    std::lock_guard lock(mutex_);
    TimerSlot& slot = kind == TimerKind::Connection ? *connectionTimer_ : *ringingTimer_;
    // Only an arming for the same target is undone; answering call 7, for example, leaves a
    // ringing timer armed for another call in place.
    if (!slot.armed || slot.armedFor != armedFor) return;
    slot.armed = false;
    ++slot.generation;
    releaseTimer(std::move(slot.timer));
    slot.timer.reset();
}

void VoiceCallManager::disarmTimers()
{
    // Disarms both slots whatever their targets.
    std::lock_guard lock(mutex_);
    for (TimerSlot* slot : {connectionTimer_.get(), ringingTimer_.get()}) {
        slot->armed = false;
        ++slot->generation;
        releaseTimer(std::move(slot->timer));
        slot->timer.reset();
    }
}

void VoiceCallManager::onTimeout(TimerKind kind, std::uint64_t generation)
{
    std::unique_ptr<PendingCall> abandoned;
    VoiceCallSessionPtr session;
    {
        std::lock_guard lock(mutex_);
        TimerSlot& slot = kind == TimerKind::Connection ? *connectionTimer_ : *ringingTimer_;
        // A firing from an older arming is ignored.
        if (!slot.armed || slot.generation != generation) return;
        slot.armed = false;
        releaseTimer(std::move(slot.timer));
        slot.timer.reset();
        if (kind == TimerKind::Connection) {
            // Taking pending_ here means a call ID that arrives later finds no attempt and is
            // dropped in finishOutgoingAttempt.
            if (!pending_ || static_cast<std::int64_t>(pending_->attempt) != slot.armedFor) return;
            abandoned = std::move(pending_);
        } else {
            // Only the still-unfinished session for the armed call ID is acted on.
            if (!currentSession_ || currentSession_->callID() != slot.armedFor || currentSession_->isFinished())
                return;
            session = currentSession_;
        }
    }
    if (abandoned) {
        // No identifier came back in time: the attempt ends here, and a call placed later
        // is hung up when its identifier arrives.
        const Error failure{QString::fromLatin1(VoiceCallManagerErrorDomain), VoiceCallManagerConnectionTimedOut, {}};
        logFailure("start voice call", keyOf(abandoned->contact), failure);
        // The failed session carries call ID -1, since no identifier ever came.
        postUpdate(VoiceCallSession::sessionWithContact(abandoned->contact, -1,
                                                        VoiceCallSession::VoiceCallStatusFailed, true));
        resumeQueue();
        if (abandoned->handler) abandoned->handler(failure);
        return;
    }
    // An outgoing call is hung up and an incoming one is given up; an incoming call in any other
    // status is left running.
    if (session->wasStartedByUser())
        hangUpSession(session);
    else if (session->status() == VoiceCallSession::VoiceCallStatusIncoming)
        giveUpIncomingSession(session);
}

// ---- Updates ----------------------------------------------------------------------------

void VoiceCallManager::postUpdate(const VoiceCallSessionPtr& session)
{
    // The block keeps the manager alive until the notification is posted. The manager is the
    // notification's object, and the session key is omitted when the session is null, as after a
    // hang-up with nothing left to end.
    std::shared_ptr<VoiceCallManager> self = shared_from_this();
    runOnMain([self, session] {
        UserInfo info;
        if (session)
            info.insert(QString::fromLatin1(VoiceCallManagerNotificationSessionKey), QVariant::fromValue(session));
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kVoiceCallManagerSessionDidUpdate),
                                                 QVariant::fromValue(self), info);
    });
}
