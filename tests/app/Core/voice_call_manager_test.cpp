/*
 * Tests VoiceCallManager with a fake SIP service and a recording conversation log, driving it by
 * calling its on… event methods as the SIP agent would. The fixture builds the manager through
 * Options with short time-outs, a clock the test advances by hand, a fixed user name and a contact
 * lookup over a map. It also subscribes to the manager's session-update notification and appends
 * one Update snapshot per post. Outgoing calls wait for the test to complete their placement, and
 * tests wait on the count of updates. The tests cover status sequences, final statuses,
 * rejections, time-outs, the rating counter, volumes and duration text.
 */
#include "Core/voice_call_manager.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "app/support/app_wait.h"
#include "app/support/model_keys.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_for;
using tavlo::test::spin_until;

// The SIP client service as the manager sees it. Call placements wait for the test to
// answer them; the other requests answer on the main queue with the configured error.
class FakeSIPService : public IVoiceCallSIPService {
public:
    // The names for which receiving was initialised; the test with an idle manager checks that
    // only the fixture's manager asked.
    void initializeClientToReceiveVoiceCallsForUser(const QString& user) override
    {
        std::lock_guard lock(mutex);
        initializedFor.push_back(user);
    }
    // The placement is stored but not answered; the call waits for its identifier until the test
    // calls completePlacement, and if it never does, the connection time-out applies.
    void initiateVoiceCallForUser(const QString& user, const QString& publicKey,
                                  SIPClientServiceHandlerWithCallIDAndError handler) override
    {
        std::lock_guard lock(mutex);
        placed.push_back({user, publicKey});
        placements.push_back(std::move(handler));
    }
    // Accept, reject and drop each log the call ID and answer on the main queue with answerError
    // as it is at request time.
    void acceptIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) override
    {
        answer(accepted, callID, std::move(handler));
    }
    void rejectIncomingVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) override
    {
        answer(rejected, callID, std::move(handler));
    }
    void dropCurrentVoiceCall(std::int64_t callID, SIPClientServiceHandlerWithError handler) override
    {
        answer(dropped, callID, std::move(handler));
    }
    // Atomic rather than locked, so tests read it with load().
    void setOutputDeviceToDefault() override { ++outputDeviceResets; }
    void setSoundVolume(double level) override
    {
        std::lock_guard lock(mutex);
        soundVolumes.push_back(level);
    }
    void setInputVolume(double level) override
    {
        std::lock_guard lock(mutex);
        inputVolumes.push_back(level);
    }

    // Answers the n-th call placement on the main queue, as the service does.
    void completePlacement(std::size_t n, std::int64_t callID, OptionalError error = std::nullopt)
    {
        SIPClientServiceHandlerWithCallIDAndError handler;
        {
            std::lock_guard lock(mutex);
            handler = placements.at(n);
        }
        runOnMain([handler, callID, error] { handler(callID, error); });
    }

    std::vector<std::int64_t> list(const std::vector<std::int64_t>& which)
    {
        std::lock_guard lock(mutex);
        return which;
    }

    // Guards every vector below and answerError; tests take it when they read or set them.
    std::mutex mutex;
    std::vector<QString> initializedFor;
    std::vector<std::pair<QString, QString>> placed;
    std::vector<SIPClientServiceHandlerWithCallIDAndError> placements;
    std::vector<std::int64_t> accepted, rejected, dropped;
    std::vector<double> soundVolumes, inputVolumes;
    std::atomic<int> outputDeviceResets{0};
    // Applies to accept, reject and drop alike; tests set it under the mutex.
    OptionalError answerError;

private:
    void answer(std::vector<std::int64_t>& into, std::int64_t callID, SIPClientServiceHandlerWithError handler)
    {
        OptionalError error;
        {
            std::lock_guard lock(mutex);
            into.push_back(callID);
            error = answerError;
        }
        runOnMain([handler, error] { handler(error); });
    }
};

// Logs the sessions the manager records as missed or completed; the counts are read under the
// lock, and tests compare differences before and after a call.
class RecordingConversations : public IVoiceCallConversations {
public:
    void recordVoiceCallEventForMissedSession(const VoiceCallSessionPtr& session) override
    {
        std::lock_guard lock(mutex);
        missed.push_back(session);
    }
    void recordVoiceCallEventForCompletedSession(const VoiceCallSessionPtr& session) override
    {
        std::lock_guard lock(mutex);
        completed.push_back(session);
    }
    std::size_t missedCount()
    {
        std::lock_guard lock(mutex);
        return missed.size();
    }
    std::size_t completedCount()
    {
        std::lock_guard lock(mutex);
        return completed.size();
    }
    std::mutex mutex;
    std::vector<VoiceCallSessionPtr> missed, completed;
};

// What one update said: the status of its session, or none.
struct Update {
    std::optional<std::int64_t> status;
    // Stays -2, and status stays empty, when a post carries no session.
    std::int64_t callID = -2;
    VoiceCallSessionPtr session;
};

class VoiceCallManagerTest : public testing::Test {
protected:
    // Time-outs of 200 ms for connection and 300 ms for ringing let the time-out tests finish
    // quickly; the incoming time-out keeps its default.
    void SetUp() override
    {
        defaults = std::make_shared<UserDefaults>(QString::fromStdString(dir.str()) + QStringLiteral("/defaults.ini"));
        makeManager(200ms, 300ms);
    }

    void TearDown() override
    {
        // Removed before the fixture goes, because the callback writes into updates through this.
        NotificationCenter::defaultCenter().removeObserver(observer);
        // Operations still queued finish before the fakes go.
        spin_for(50ms);
    }

    void makeManager(std::chrono::milliseconds connection, std::chrono::milliseconds ringing,
                     std::chrono::milliseconds incoming = VoiceCallManager::Options{}.incomingRingingTimeout)
    {
        // makeManager can run again within a test; removing the old observer stops updates being
        // recorded twice.
        if (observer.isValid()) NotificationCenter::defaultCenter().removeObserver(observer);
        VoiceCallManager::Options options;
        options.connectionTimeout = connection;
        options.ringingTimeout = ringing;
        options.incomingRingingTimeout = incoming;
        // The manager reads time through now, so advance() moves it without waiting; a call
        // completed after advance(42s) lasts "00:42".
        options.clock = [this] { return clock(); };
        options.userName = [] { return QStringLiteral("default_user"); };
        // An unknown key gives a null contact, which the manager treats as a call to reject.
        options.contactForPublicKey = [this](const QString& key) {
            std::lock_guard lock(contactsMutex);
            auto found = contacts.find(key);
            return found == contacts.end() ? ContactModelPtr() : found->second;
        };
        options.defaults = defaults;
        manager = VoiceCallManager::make(sip, conversations, options);
        // Filtered on the manager object, so posts from any other manager are not recorded.
        observer = NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(kVoiceCallManagerSessionDidUpdate), QVariant::fromValue(manager),
            NotificationDelivery::PostingThread, [this](const Notification& n) {
                // With PostingThread delivery the callback runs where the post happened, so this
                // checks that the manager posts on the main thread.
                EXPECT_TRUE(isMainThread());
                Update update;
                const QVariant value = n.userInfo.value(QString::fromLatin1(VoiceCallManagerNotificationSessionKey));
                if (value.isValid()) {
                    update.session = value.value<VoiceCallSessionPtr>();
                    // Status and call ID are copied when the post arrives; the session pointer is
                    // kept too, for identity and snapshot checks.
                    update.status = update.session->status();
                    update.callID = update.session->callID();
                }
                updates.push_back(update);
            });
        // Without this call the manager drops call events, as the idle-manager test shows.
        manager->startReceivingVoiceCallsForUser();
    }

    QDateTime clock()
    {
        std::lock_guard lock(clockMutex);
        return now;
    }
    void advance(std::chrono::seconds by)
    {
        std::lock_guard lock(clockMutex);
        // Moves the clock forward by whole seconds under the same lock that clock() reads with.
        now = now.addSecs(by.count());
    }

    // Each contact gets a fresh key and is registered in the map, so the lookup finds it. The
    // blocked and pending flags make the manager reject its calls.
    ContactModelPtr contact(bool blocked = false, bool pending = false)
    {
        const QString key = tavlo::test::fresh_public_key();
        ContactModelPtr made = ContactModel::modelForPublicKey(std::optional<QString>(key));
        made->setIsBlocked(blocked);
        made->setHasPendingInvitation(pending);
        std::lock_guard lock(contactsMutex);
        contacts[key] = made;
        return made;
    }

    std::vector<std::optional<std::int64_t>> statuses() const
    {
        std::vector<std::optional<std::int64_t>> out;
        for (const Update& u : updates) out.push_back(u.status);
        return out;
    }

    // Waits for at least count updates, for up to five seconds.
    bool waitForUpdates(std::size_t count) { return spin_until([&] { return updates.size() >= count; }, 5s); }

    // Copies under the SIP mutex, since the fake appends to these lists under it.
    std::vector<std::int64_t> rejected()
    {
        std::lock_guard lock(sip->mutex);
        return sip->rejected;
    }
    std::vector<std::int64_t> dropped()
    {
        std::lock_guard lock(sip->mutex);
        return sip->dropped;
    }

    // An outgoing call whose identifier came back.
    ContactModelPtr placeCall(std::int64_t callID)
    {
        ContactModelPtr callee = contact();
        // The update count and placement index are taken before the call, so completePlacement
        // answers this call and the wait is for the one Calling update it brings.
        const std::size_t before = updates.size();
        const std::size_t placement = sip->placed.size();
        manager->startVoiceCallWithContact(callee);
        sip->completePlacement(placement, callID);
        EXPECT_TRUE(waitForUpdates(before + 1));
        return callee;
    }

    // An incoming call that became the session.
    ContactModelPtr receiveCall(std::int64_t callID)
    {
        ContactModelPtr caller = contact();
        const std::size_t before = updates.size();
        // The caller's key becomes the incoming call's key; the wait is for the Incoming update.
        manager->onDidReceiveVoiceCall(callID, *caller->publicKey());
        EXPECT_TRUE(waitForUpdates(before + 1));
        return caller;
    }

    tavlo::test::temp_dir dir;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<FakeSIPService> sip = std::make_shared<FakeSIPService>();
    std::shared_ptr<RecordingConversations> conversations = std::make_shared<RecordingConversations>();
    std::shared_ptr<VoiceCallManager> manager;
    NotificationObserverToken observer;
    std::vector<Update> updates;
    std::mutex contactsMutex;
    std::map<QString, ContactModelPtr> contacts;
    std::mutex clockMutex;
    // A fixed start time, so durations depend only on advance().
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
};

TEST_F(VoiceCallManagerTest, an_outgoing_call_rings_starts_and_ends_as_one_completed_call)
{
    // The call's identifier returns as 5, and the first update shows the session calling.
    const ContactModelPtr callee = placeCall(5);
    ASSERT_EQ(sip->placed.size(), 1u);
    EXPECT_EQ(sip->placed[0], std::make_pair(QStringLiteral("default_user"), *callee->publicKey()));
    EXPECT_TRUE(manager->isCurrentlyInSession());
    EXPECT_TRUE(manager->hasCurrentSessionWithContactPublicKey(*callee->publicKey()));
    EXPECT_TRUE(manager->currentSession()->wasStartedByUser());

    manager->onVoiceCallIsRinging(5);
    ASSERT_TRUE(waitForUpdates(2));
    manager->onVoiceCallDidStart(5);
    ASSERT_TRUE(waitForUpdates(3));
    // 42 seconds pass between start and end on the injected clock.
    advance(42s);
    manager->onVoiceCallDidEnd(5);
    ASSERT_TRUE(waitForUpdates(4));

    using S = VoiceCallSession;
    // Calling twice (identifier, then ringing), then in progress, then completed.
    EXPECT_EQ(statuses(), (std::vector<std::optional<std::int64_t>>{S::VoiceCallStatusCalling, S::VoiceCallStatusCalling,
                                                                    S::VoiceCallStatusInProgress,
                                                                    S::VoiceCallStatusCompleted}));
    EXPECT_FALSE(manager->isCurrentlyInSession());
    ASSERT_EQ(conversations->completedCount(), 1u);
    EXPECT_EQ(conversations->missedCount(), 0u);
    const VoiceCallSessionPtr completed = conversations->completed[0];
    EXPECT_EQ(completed->durationString(), QStringLiteral("00:42"));
    EXPECT_EQ(updates.back().session, completed);
    // The user agent's end report for a call already ended changes nothing.
    manager->onVoiceCallDidEnd(5);
    spin_for(50ms);
    EXPECT_EQ(updates.size(), 4u);
}

TEST_F(VoiceCallManagerTest, each_update_carries_the_session_as_it_was_so_a_call_is_counted_and_rated_once)
{
    // Changes that follow each other faster than the main thread delivers them.
    receiveCall(8);
    manager->onVoiceCallDidStart(8);
    manager->onVoiceCallDidEnd(8);
    ASSERT_TRUE(waitForUpdates(3));
    spin_for(50ms);
    using S = VoiceCallSession;
    EXPECT_EQ(statuses(), (std::vector<std::optional<std::int64_t>>{S::VoiceCallStatusIncoming,
                                                                    S::VoiceCallStatusInProgress,
                                                                    S::VoiceCallStatusCompleted}));
    // The call pane counts and rates on each completed session it receives.
    int rated = 0;
    // Counts and asks for a rating on each completed update, as the call pane does; one completed
    // call gives a counter of 1 and no rating.
    for (const Update& update : updates)
        if (update.status == S::VoiceCallStatusCompleted) {
            manager->updateNumberOfSessions();
            if (manager->shouldRateSession()) ++rated;
        }
    EXPECT_EQ(defaults->integerForKey(QStringLiteral("com.velmora.tavlo.defaults.numberOfVoiceCalls")), 1);
    EXPECT_EQ(rated, 0);
    // A snapshot never changes after it was posted.
    EXPECT_EQ(updates[1].session->status(), S::VoiceCallStatusInProgress);
    EXPECT_FALSE(updates[1].session->endTimestamp().has_value());
}

TEST_F(VoiceCallManagerTest, call_ends_follow_the_table_of_final_statuses)
{
    using S = VoiceCallSession;
    struct Case {
        const char* name;
        bool outgoing;
        bool started;
        void (VoiceCallManager::*end)(std::int64_t);
        std::int64_t finalStatus;
        std::size_t missed, completed;
    };
    // Incoming ended before answer ends Ended and missed. Outgoing failed ends Failed and missed.
    // Rejected ends Rejected, recorded as neither. In progress then failed ends Completed and
    // completed. In progress then rejected leaves InProgress in the last update, with no session
    // and neither record.
    const Case cases[] = {
        {"incoming ended before answer", false, false, &VoiceCallManager::onVoiceCallDidEnd, S::VoiceCallStatusEnded, 1, 0},
        {"outgoing failed before answer", true, false, &VoiceCallManager::onVoiceCallDidFail, S::VoiceCallStatusFailed, 1, 0},
        {"outgoing rejected", true, false, &VoiceCallManager::onVoiceCallWasRejected, S::VoiceCallStatusRejected, 0, 0},
        {"in progress then failed", false, true, &VoiceCallManager::onVoiceCallDidFail, S::VoiceCallStatusCompleted, 0, 1},
        {"in progress then rejected", true, true, &VoiceCallManager::onVoiceCallWasRejected, S::VoiceCallStatusInProgress, 0, 0},
    };
    std::int64_t callID = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++callID;
        const std::size_t missedBefore = conversations->missedCount();
        const std::size_t completedBefore = conversations->completedCount();
        if (c.outgoing)
            placeCall(callID);
        else
            receiveCall(callID);
        if (c.started) {
            const std::size_t before = updates.size();
            manager->onVoiceCallDidStart(callID);
            ASSERT_TRUE(waitForUpdates(before + 1));
        }
        const std::size_t before = updates.size();
        (manager.get()->*c.end)(callID);
        ASSERT_TRUE(waitForUpdates(before + 1));
        EXPECT_EQ(updates.back().status, c.finalStatus);
        EXPECT_FALSE(manager->isCurrentlyInSession());
        EXPECT_EQ(conversations->missedCount() - missedBefore, c.missed);
        EXPECT_EQ(conversations->completedCount() - completedBefore, c.completed);
    }
}

TEST_F(VoiceCallManagerTest, a_second_call_while_one_is_placed_or_running_raises)
{
    const ContactModelPtr callee = contact();
    // Placed but not completed, so the session waits for its identifier.
    manager->startVoiceCallWithContact(callee);
    const char* reason =
        "A voice call session is already in progress. New sessions should not be allowed if already in session.";
    try {
        manager->startVoiceCallWithContact(contact());
        FAIL() << "no exception while a call waits for its identifier";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), reason);
    }
    sip->completePlacement(0, 3);
    ASSERT_TRUE(waitForUpdates(1));
    // Refused again once the call is running.
    EXPECT_THROW(manager->startVoiceCallWithContact(contact()), std::logic_error);
    // Neither refused call reached the service.
    EXPECT_EQ(sip->placed.size(), 1u);
}

TEST_F(VoiceCallManagerTest, commands_in_the_wrong_state_raise_with_their_reasons)
{
    const std::vector<std::pair<void (VoiceCallManager::*)(), std::string>> commands = {
        {&VoiceCallManager::answerIncomingVoiceCall, "Cannot answer voice call that is not currently incoming."},
        {&VoiceCallManager::ignoreIncomingVoiceCall, "Cannot reject a voice call that is not currently incoming."},
        {&VoiceCallManager::stopCurrentVoiceCall, "Cannot stop a voice call that is not currently in progress."},
    };
    // Without a session each command throws std::logic_error with its own reason.
    for (const auto& [command, reason] : commands) {
        try {
            (manager.get()->*command)();
            ADD_FAILURE() << reason << " not raised without a session";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(e.what(), reason);
        }
    }
    // An incoming call can be answered or ignored, not stopped.
    receiveCall(4);
    // An incoming call can be answered but not stopped.
    EXPECT_THROW(manager->stopCurrentVoiceCall(), std::logic_error);
    manager->answerIncomingVoiceCall();
    ASSERT_TRUE(spin_until([&] { return !sip->accepted.empty(); }));
    EXPECT_EQ(sip->accepted, std::vector<std::int64_t>{4});
}

TEST_F(VoiceCallManagerTest, events_that_arrive_while_the_call_id_is_awaited_run_afterwards_in_order)
{
    manager->startVoiceCallWithContact(contact());
    // Events for call 7 arrive before its identifier is known and post nothing yet.
    manager->onVoiceCallIsRinging(7);
    manager->onVoiceCallDidStart(7);
    spin_for(50ms);
    EXPECT_TRUE(updates.empty());
    // Once the identifier comes, the queued events run in arrival order after the Calling update.
    sip->completePlacement(0, 7);
    ASSERT_TRUE(waitForUpdates(3));
    using S = VoiceCallSession;
    EXPECT_EQ(statuses(), (std::vector<std::optional<std::int64_t>>{S::VoiceCallStatusCalling, S::VoiceCallStatusCalling,
                                                                    S::VoiceCallStatusInProgress}));
}

TEST_F(VoiceCallManagerTest, calls_the_user_must_not_get_are_rejected_at_once_without_a_session)
{
    struct Case {
        const char* name;
        bool known, blocked, pending;
    };
    const Case cases[] = {
        {"unknown key", false, false, false},
        {"blocked contact", true, true, false},
        {"pending inviter", true, false, true},
    };
    std::int64_t callID = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++callID;
        // Unknown keys use a fresh key that is not in the map; the others are registered with
        // their flags.
        const QString key =
            c.known ? *contact(c.blocked, c.pending)->publicKey() : tavlo::test::fresh_public_key();
        manager->onDidReceiveVoiceCall(callID, key);
        // Waits for this call's rejection specifically, since the list grows across cases.
        ASSERT_TRUE(spin_until([&] { return !rejected().empty() && rejected().back() == callID; }));
        manager->onVoiceCallDidEnd(callID);
        spin_for(30ms);
        EXPECT_FALSE(manager->isCurrentlyInSession());
        EXPECT_TRUE(updates.empty());
    }
    // The output device is reset only for a call that becomes the session, as the next test shows
    // with a count of 1.
    EXPECT_EQ(sip->outputDeviceResets.load(), 0);
}

TEST_F(VoiceCallManagerTest, an_incoming_call_during_a_session_is_rejected_and_its_end_leaves_the_session)
{
    const ContactModelPtr caller = receiveCall(30);
    EXPECT_EQ(sip->outputDeviceResets.load(), 1);
    // A second caller while call 30 is the session.
    manager->onDidReceiveVoiceCall(31, *contact()->publicKey());
    ASSERT_TRUE(spin_until([&] { return rejected() == std::vector<std::int64_t>{31}; }));
    // The end report of the rejected call leaves session 30 in place and posts nothing.
    manager->onVoiceCallDidEnd(31);
    spin_for(30ms);
    ASSERT_TRUE(manager->isCurrentlyInSession());
    EXPECT_EQ(manager->currentSession()->callID(), 30);
    EXPECT_EQ(manager->currentSession()->contact(), caller);
    EXPECT_EQ(updates.size(), 1u);
}

TEST_F(VoiceCallManagerTest, an_incoming_call_while_an_outgoing_call_awaits_its_id_is_rejected_not_swapped_in)
{
    const ContactModelPtr callee = contact();
    manager->startVoiceCallWithContact(callee);
    // Arrives while the outgoing call still waits for its identifier.
    manager->onDidReceiveVoiceCall(40, *contact()->publicKey());
    ASSERT_TRUE(spin_until([&] { return rejected() == std::vector<std::int64_t>{40}; }));
    sip->completePlacement(0, 41);
    ASSERT_TRUE(waitForUpdates(1));
    spin_for(50ms);
    ASSERT_EQ(updates.size(), 1u);
    // The only update is the outgoing call's own, with the identifier that came back.
    EXPECT_EQ(updates[0].callID, 41);
    EXPECT_EQ(manager->currentSession()->contact(), callee);
    EXPECT_EQ(manager->currentSession()->status(), VoiceCallSession::VoiceCallStatusCalling);
}

TEST_F(VoiceCallManagerTest, a_call_that_could_not_be_placed_ends_with_an_error_instead_of_calling)
{
    struct Case {
        const char* name;
        std::int64_t callID;
        OptionalError error;
    };
    // An agent error, and also the case of no identifier and no error: both must fail with an
    // error.
    const Case cases[] = {
        {"no agent", -1, Error{QString::fromLatin1(SIPClientServiceErrorDomain), -1, {}}},
        {"refused by the agent", -1, Error{QString::fromLatin1(SIPClientServiceErrorDomain), 5, {}}},
        {"no id and no error", -1, std::nullopt},
    };
    std::size_t placement = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OptionalError> result;
        const std::size_t before = updates.size();
        manager->startVoiceCallWithContact(contact(), [&](const OptionalError& e) { result = e; });
        sip->completePlacement(placement++, c.callID, c.error);
        ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
        ASSERT_TRUE(result->has_value());
        if (c.error) {
            // Checked only when the agent gave an error; otherwise the error comes from the
            // manager.
            EXPECT_EQ(**result, *c.error);
        }
        ASSERT_TRUE(waitForUpdates(before + 1));
        EXPECT_EQ(updates.back().status, VoiceCallSession::VoiceCallStatusFailed);
        EXPECT_FALSE(manager->isCurrentlyInSession());
    }
    EXPECT_EQ(conversations->missedCount(), 0u);
    // The session queue runs again: the next incoming call rings.
    receiveCall(50);
    EXPECT_EQ(manager->currentSession()->status(), VoiceCallSession::VoiceCallStatusIncoming);
}

TEST_F(VoiceCallManagerTest, an_unanswered_outgoing_call_is_hung_up_by_the_ringing_timeout_and_recorded_as_missed)
{
    placeCall(60);
    manager->onVoiceCallIsRinging(60);
    ASSERT_TRUE(waitForUpdates(2));
    // With 300 ms of ringing, the manager drops call 60 itself.
    ASSERT_TRUE(spin_until([&] { return dropped() == std::vector<std::int64_t>{60}; }, 5s));
    // The third update is the session ending, and the call is recorded as missed.
    ASSERT_TRUE(waitForUpdates(3));
    EXPECT_EQ(updates.back().status, VoiceCallSession::VoiceCallStatusEnded);
    EXPECT_EQ(conversations->missedCount(), 1u);
    // The agent's own end report then finds no session.
    manager->onVoiceCallDidEnd(60);
    spin_for(50ms);
    EXPECT_EQ(updates.size(), 3u);
}

TEST_F(VoiceCallManagerTest, a_timeout_armed_for_an_ended_call_never_acts_on_the_next_one)
{
    placeCall(70);
    manager->onVoiceCallIsRinging(70);
    ASSERT_TRUE(waitForUpdates(2));
    // Ended and followed by another call within the first call's ringing time-out.
    manager->onVoiceCallDidEnd(70);
    ASSERT_TRUE(waitForUpdates(3));
    placeCall(71);
    // 500 ms outlasts the first call's 300 ms ringing time-out, so a stale timer would have
    // dropped call 71.
    spin_for(500ms);
    EXPECT_TRUE(dropped().empty());
    ASSERT_TRUE(manager->isCurrentlyInSession());
    EXPECT_EQ(manager->currentSession()->callID(), 71);
    EXPECT_EQ(manager->currentSession()->status(), VoiceCallSession::VoiceCallStatusCalling);
}

TEST_F(VoiceCallManagerTest, a_hang_up_stops_the_ringing_timeout_at_once)
{
    placeCall(80);
    manager->onVoiceCallIsRinging(80);
    ASSERT_TRUE(waitForUpdates(2));
    // Ends the session at once, without waiting for the agent.
    manager->stopCurrentVoiceCall();
    ASSERT_TRUE(waitForUpdates(3));
    EXPECT_EQ(updates.back().status, VoiceCallSession::VoiceCallStatusEnded);
    spin_for(500ms);
    // Exactly one drop, from the hang-up; the time-out adds neither a drop nor an update.
    EXPECT_EQ(dropped(), std::vector<std::int64_t>{80});
    EXPECT_EQ(updates.size(), 3u);
    EXPECT_EQ(conversations->missedCount(), 1u);
}

TEST_F(VoiceCallManagerTest, a_call_id_that_never_comes_ends_the_attempt_and_a_late_one_is_hung_up)
{
    std::optional<OptionalError> result;
    // The placement is never completed, so the 200 ms connection time-out gives up.
    manager->startVoiceCallWithContact(contact(), [&](const OptionalError& e) { result = e; });
    ASSERT_TRUE(spin_until([&] { return result.has_value(); }, 5s));
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->domain, QString::fromLatin1(VoiceCallManagerErrorDomain));
    ASSERT_TRUE(waitForUpdates(1));
    EXPECT_EQ(updates.back().status, VoiceCallSession::VoiceCallStatusFailed);
    // An identifier that comes after the attempt failed is hung up at once and starts no session.
    sip->completePlacement(0, 90);
    ASSERT_TRUE(spin_until([&] { return dropped() == std::vector<std::int64_t>{90}; }));
    spin_for(50ms);
    EXPECT_FALSE(manager->isCurrentlyInSession());
    EXPECT_EQ(updates.size(), 1u);
}

TEST_F(VoiceCallManagerTest, an_ignored_incoming_call_is_rejected_and_ends_as_missed_on_its_end_report)
{
    receiveCall(95);
    // Ignoring sends a rejection but keeps the session until the agent's end report.
    manager->ignoreIncomingVoiceCall();
    ASSERT_TRUE(spin_until([&] { return rejected() == std::vector<std::int64_t>{95}; }));
    EXPECT_TRUE(manager->isCurrentlyInSession());
    manager->onVoiceCallDidEnd(95);
    ASSERT_TRUE(waitForUpdates(2));
    EXPECT_EQ(updates.back().status, VoiceCallSession::VoiceCallStatusEnded);
    EXPECT_EQ(conversations->missedCount(), 1u);
}

// A caller killed while its call rang never ends the call, and its agent may not either.
TEST_F(VoiceCallManagerTest, an_incoming_call_nobody_answers_ends_as_missed_at_its_time_out)
{
    // A 1 s incoming time-out, so the incoming cases end within the test's waits.
    makeManager(200ms, 300ms, 1s);
    using S = VoiceCallSession;
    struct Case {
        const char* name;
        OptionalError rejectError;
    };
    const Case cases[] = {
        {"the agent rejects it", std::nullopt},
        {"the agent no longer has it", Error{QString::fromLatin1(SIPClientServiceErrorDomain), 5, {}}},
    };
    std::int64_t callID = 110;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++callID;
        {
            std::lock_guard lock(sip->mutex);
            // The first case lets the rejection succeed. The second makes it fail, and the call
            // must still end.
            sip->answerError = c.rejectError;
        }
        const std::size_t missed = conversations->missedCount();
        const std::size_t before = updates.size();
        receiveCall(callID);
        ASSERT_TRUE(spin_until([&] { return !rejected().empty() && rejected().back() == callID; }, 5s));
        // Two updates: Incoming, then Ended at the time-out.
        ASSERT_TRUE(waitForUpdates(before + 2));
        EXPECT_EQ(updates.back().status, S::VoiceCallStatusEnded);
        EXPECT_EQ(updates.back().callID, callID);
        EXPECT_FALSE(manager->isCurrentlyInSession());
        ASSERT_EQ(conversations->missedCount(), missed + 1);
        // An incoming call is recorded as not started by the user.
        EXPECT_FALSE(conversations->missed.back()->wasStartedByUser());
        // The agent's own end report, if it comes, finds the call over.
        manager->onVoiceCallDidEnd(callID);
        spin_for(50ms);
        EXPECT_EQ(updates.size(), before + 2);
    }
    {
        std::lock_guard lock(sip->mutex);
        sip->answerError.reset();
    }

    // A call the user answered is not given up while its audio starts, nor once it runs.
    receiveCall(120);
    // 1.5 s outlasts the 1 s incoming time-out, and the rejection count stays at the two from the
    // cases.
    manager->answerIncomingVoiceCall();
    spin_for(1500ms);
    EXPECT_EQ(rejected().size(), 2u);
    ASSERT_TRUE(manager->isCurrentlyInSession());
    manager->onVoiceCallDidStart(120);
    spin_for(1500ms);
    EXPECT_EQ(rejected().size(), 2u);
    EXPECT_EQ(manager->currentSession()->status(), S::VoiceCallStatusInProgress);
}

TEST_F(VoiceCallManagerTest, call_events_before_receiving_starts_are_dropped)
{
    // Built but never told to start receiving; Options without a user name or clock are enough
    // here.
    VoiceCallManager::Options options;
    options.contactForPublicKey = [this](const QString& key) { return contacts.count(key) ? contacts[key] : nullptr; };
    auto idle = VoiceCallManager::make(sip, conversations, options);
    idle->onDidReceiveVoiceCall(1, *contact()->publicKey());
    spin_for(50ms);
    EXPECT_FALSE(idle->isCurrentlyInSession());
    EXPECT_TRUE(rejected().empty());
    // Only the fixture's manager initialised receiving.
    EXPECT_EQ(sip->initializedFor, std::vector<QString>{QStringLiteral("default_user")});
}

TEST_F(VoiceCallManagerTest, muting_sets_the_levels_and_unmuting_restores_full_volume)
{
    manager->muteInputVolume();
    manager->unmuteInputVolume();
    manager->muteSoundVolume();
    manager->unmuteSoundVolume();
    // Mute sets the level to 0.0 and unmute to 1.0, each through its own setter.
    EXPECT_EQ(sip->inputVolumes, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(sip->soundVolumes, (std::vector<double>{0.0, 1.0}));
}

TEST_F(VoiceCallManagerTest, the_rating_question_comes_after_every_fourth_completed_call)
{
    const QString key = QStringLiteral("com.velmora.tavlo.defaults.numberOfVoiceCalls");
    // No counter is stored before the first call.
    EXPECT_FALSE(defaults->objectForKey(key).isValid());
    std::vector<bool> asked;
    for (int call = 1; call <= 9; ++call) {
        manager->updateNumberOfSessions();
        asked.push_back(manager->shouldRateSession());
    }
    // True on calls 4 and 8, every fourth; the counter keeps every call, ending at 9.
    EXPECT_EQ(asked, (std::vector<bool>{false, false, false, true, false, false, false, true, false}));
    EXPECT_EQ(defaults->integerForKey(key), 9);
}

TEST(VoiceCallManagerDefaults, the_timeouts_are_ten_and_forty_five_seconds)
{
    const VoiceCallManager::Options options;
    EXPECT_EQ(options.connectionTimeout, std::chrono::seconds(10));
    EXPECT_EQ(options.ringingTimeout, std::chrono::seconds(45));
    // An incoming call outlasts its caller's ringing time-out, with room for the call's setup.
    EXPECT_GE(options.incomingRingingTimeout, options.ringingTimeout + std::chrono::seconds(10));
}

// The two time-outs with their real values.
TEST_F(VoiceCallManagerTest, the_connection_timeout_gives_up_after_ten_seconds)
{
    // Real defaults of 10 s and 45 s.
    makeManager(VoiceCallManager::Options{}.connectionTimeout, VoiceCallManager::Options{}.ringingTimeout);
    std::optional<OptionalError> result;
    const auto start = std::chrono::steady_clock::now();
    manager->startVoiceCallWithContact(contact(), [&](const OptionalError& e) { result = e; });
    ASSERT_TRUE(spin_until([&] { return result.has_value(); }, 20s));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Qt's coarse timers may fire up to 5 % early.
    EXPECT_GE(waited, 9500ms);
    EXPECT_LT(waited, 15s);
    EXPECT_TRUE(result->has_value());
}

TEST_F(VoiceCallManagerTest, the_ringing_timeout_hangs_up_after_forty_five_seconds)
{
    makeManager(VoiceCallManager::Options{}.connectionTimeout, VoiceCallManager::Options{}.ringingTimeout);
    placeCall(61);
    const auto start = std::chrono::steady_clock::now();
    manager->onVoiceCallIsRinging(61);
    ASSERT_TRUE(spin_until([&] { return !dropped().empty(); }, 60s));
    const auto waited = std::chrono::steady_clock::now() - start;
    // 42750 ms is 45 s less 5 %.
    EXPECT_GE(waited, 42750ms);
    EXPECT_LT(waited, 50s);
    EXPECT_EQ(dropped(), std::vector<std::int64_t>{61});
}

TEST(VoiceCallSessionTest, the_duration_has_two_fields_below_an_hour_and_three_from_an_hour)
{
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    // No contact and no start time, so the duration text is empty.
    const auto session = VoiceCallSession::sessionWithContact(nullptr, 1, VoiceCallSession::VoiceCallStatusInProgress);
    EXPECT_EQ(session->durationString(start), QString());
    const struct {
        qint64 seconds;
        const char* text;
    } cases[] = {{0, "00:00"}, {42, "00:42"}, {3599, "59:59"}, {3605, "01:00:05"}, {36000 + 61, "10:01:01"}};
    for (const auto& c : cases) {
        const auto running = session->withStartTimestamp(start);
        EXPECT_EQ(running->durationString(start.addSecs(c.seconds)), QString::fromLatin1(c.text)) << c.seconds;
        // Once ended, the time no longer runs.
        const auto ended = running->withEndTimestamp(start.addSecs(c.seconds));
        // Read 500 s after the end, the duration still gives the same text.
        EXPECT_EQ(ended->durationString(start.addSecs(c.seconds + 500)), QString::fromLatin1(c.text)) << c.seconds;
    }
}

}  // namespace
