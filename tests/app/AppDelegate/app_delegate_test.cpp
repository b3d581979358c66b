// The application delegate's start-up, windows, call tones, links and shut-down, over fake
// services and stand-in windows; the clock of the window's deadline is moved by hand.
#include "AppDelegate/app_delegate.h"

#include "Foundation/notification_center.h"
#include "Core/alert_manager.h"
#include "Foundation/notification_names.h"
#include "Models/voice_call_session.h"
#include "app/Shell/manual_shell_timer.h"
#include "UserInterface/Base/window_controller.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavlo::test::ManualShellTimer;

// A window controller that creates its window only when loadWindow runs and gives it an object
// name, so a test can tell which kind of window the delegate opened by reading objectName().
class NamedWindowController final : public WindowController {
public:
    explicit NamedWindowController(QString name) : name_(std::move(name)) {}

protected:
    // Builds the window on demand, names it and passes it to setWindow; windowVisible checks
    // isWindowLoaded first, so a controller whose window was never requested counts as not
    // visible.
    void loadWindow() override
    {
        auto* window = new Window();
        window->setObjectName(name_);
        setWindow(window);
    }

private:
    QString name_;
};

// Stores one pair for each contact of each summons request, with the onboarding flag, so a request
// for two contacts adds two entries. When log is set it also writes "summons" into the fixture's
// call list, which lets a test compare its position with the service calls.
struct RecordingSummons final : IInvitationLinkSummons {
    void receiveSummonsRequest(const QList<ContactModelPtr>& contacts, bool onboarding) override
    {
        for (const auto& contact : contacts) received.push_back({contact, onboarding});
        if (log) log->push_back("summons");
    }
    std::vector<std::pair<ContactModelPtr, bool>> received;
    // Null until Fixture::make points it at calls; while null, only received grows.
    std::vector<std::string>* log = nullptr;
};

// Fake services: every call is written to `calls`; the completions of the chain can be held
// back to choose the order of events.
struct Fixture {
    // Every recorded service call in the order it happened; entries starting with "alert " or
    // "label " carry their argument after the prefix.
    std::vector<std::string> calls;
    // Returned by onboardingValue. The default of 1 makes launch take the main flow; the
    // onboarding test expects 1 and 2 to take it, and 0, 3, -1 and 15 to open the first-run
    // window.
    std::int64_t onboarding = 1;
    // Handed to the completion of fetchPendingContacts, and conversations to that of
    // fetchConversations, both synchronously.
    QList<ContactModelPtr> pending;
    QList<ConversationModelPtr> conversations;
    // When true, the SIP start's completion is kept in heldSipStart and not called, so a test
    // decides whether it comes before or after the Google contacts answer.
    bool holdSipStart = false;
    // The pass's completion comes later, as the store's does.
    bool holdFailPass = false;
    // Empty unless holdFailPass was set and the pass ran; calling it resumes the start-up chain
    // from that point.
    std::function<void()> heldFailPass;
    std::function<void()> heldSipStart;
    // The stop's completion is always kept here and never run by the fixture, so "terminate" is
    // only recorded once a test calls it.
    std::function<void()> heldStop;
    // Each increaseBadgeBy argument in order; the start-up tests expect the whole start-up total
    // as a single entry.
    std::vector<std::int64_t> badgeIncreases;
    // Read by isApplicationActive; tests set it before calling applicationDidResignActive or
    // applicationDidBecomeActive so the delegate sees a matching state.
    bool active = true;
    // Counts requests to the main window factory, which is the number of main window controllers
    // built, not how often one was shown.
    int mainWindows = 0;
    int splashWindows = 0;
    // The contact of each overlay controller built; a size that stays the same after a session
    // update means the existing overlay was reused.
    std::vector<ContactModelPtr> overlayContacts;
    // The fixture and the timer handed to the delegate share this state, so deadline->advance()
    // and watchdog->armed() still reach the timers after they have moved into the delegate.
    std::shared_ptr<ManualShellTimer::State> deadline = std::make_shared<ManualShellTimer::State>();
    std::shared_ptr<ManualShellTimer::State> watchdog = std::make_shared<ManualShellTimer::State>();
    // Shared with the delegate through the invitation link services, so the test reads what the
    // delegate summoned.
    std::shared_ptr<RecordingSummons> summons = std::make_shared<RecordingSummons>();
    // Null until make. Declared last, so it is destroyed first, before the vectors that its
    // callbacks write to through the captured this.
    std::unique_ptr<AppDelegate> delegate;

    // Returns a callback that appends name to calls; it captures this, so the fixture must outlive
    // the delegate holding the callback.
    std::function<void()> record(std::string name)
    {
        return [this, name] { calls.push_back(name); };
    }

    // Counts exact matches only, so an alert has to be looked up with its "alert " prefix.
    int count(const std::string& name) const { return static_cast<int>(std::count(calls.begin(), calls.end(), name)); }
    // Position of the first occurrence, or -1 when the name never appears; tests compare two of
    // these to check the order of calls.
    std::ptrdiff_t indexOf(const std::string& name) const
    {
        const auto it = std::find(calls.begin(), calls.end(), name);
        return it == calls.end() ? -1 : it - calls.begin();
    }

    // Builds the delegate with callbacks that record into calls, window factories that count, and
    // manually driven timers. A test may call it before launch to act on the delegate first, for
    // example to hand it links before launching.
    AppDelegate& make()
    {
        // Set here so that "summons" entries fall between the service calls in the order they
        // happen.
        summons->log = &calls;
        AppDelegate::Services s;
        s.recoverDamagedDefaults = record("recoverDamagedDefaults");
        s.resetKeychainIfNecessary = record("resetKeychainIfNecessary");
        s.startMonitoringReachability = record("startMonitoringReachability");
        // Records the call and always answers false.
        s.resetSettingsIfNecessary = [this] {
            calls.push_back("resetSettingsIfNecessary");
            return false;
        };
        s.prepareServices = record("prepareServices");
        s.setVersionText = record("setVersionText");
        s.onboardingValue = [this] { return onboarding; };
        s.learnPublicKey = record("learnPublicKey");
        // Runs its continuation at once, as most of the chain's steps do, so the whole start-up
        // chain finishes inside applicationDidFinishLaunching unless a hold flag stops it.
        s.fetchAllContacts = [this](std::function<void()> then) {
            calls.push_back("fetchAllContacts");
            then();
        };
        s.fetchPendingContacts = [this](std::function<void(const QList<ContactModelPtr>&)> then) {
            calls.push_back("fetchPendingContacts");
            then(pending);
        };
        // With holdFailPass the chain stops right after this call; the stored-link test uses that
        // to see where the summons falls relative to the pass and to fetchConversations.
        s.setAllSendingMessagesToFailed = [this](std::function<void()> then) {
            calls.push_back("setAllSendingMessagesToFailed");
            if (holdFailPass)
                heldFailPass = std::move(then);
            else
                then();
        };
        s.fetchConversations = [this](std::function<void(const QList<ConversationModelPtr>&)> then) {
            calls.push_back("fetchConversations");
            then(conversations);
        };
        s.startGDataService = record("startGDataService");
        s.startPollingForInvitations = record("startPollingForInvitations");
        // With holdSipStart the chain stops here until the test calls heldSipStart; otherwise the
        // service counts as started at once.
        s.startSIPClientService = [this](std::function<void()> then) {
            calls.push_back("startSIPClientService");
            if (holdSipStart)
                heldSipStart = std::move(then);
            else
                then();
        };
        s.startReceivingVoiceCalls = record("startReceivingVoiceCalls");
        s.startKeepAlive = record("startKeepAlive");
        // Writes "alert " plus the key, which lets tests pick the alerts out of calls by prefix.
        s.showErrorAlert = [this](const QString& key) { calls.push_back("alert " + key.toStdString()); };
        s.initializeTrackers = record("initializeTrackers");
        s.pingOnboardingCompleteIfFirstTime = record("pingOnboardingCompleteIfFirstTime");
        s.setGoogleContactsFeed = [this](const QVariant&) { calls.push_back("setGoogleContactsFeed"); };
        s.applicationWindowDidShow = [this](QWidget*) { calls.push_back("applicationWindowDidShow"); };
        s.increaseBadgeBy = [this](std::int64_t n) { badgeIncreases.push_back(n); };
        s.bounceDockIcon = record("bounceDockIcon");
        s.setDockBadgeLabel = [this](const QString& label) { calls.push_back("label " + label.toStdString()); };
        s.startRingtone = record("startRingtone");
        s.endRingtone = record("endRingtone");
        s.startDialTone = record("startDialTone");
        s.endDialTone = record("endDialTone");
        s.isApplicationActive = [this] { return active; };
        s.startTrackingForegroundTime = record("startTrackingForegroundTime");
        s.startTrackingBackgroundTime = record("startTrackingBackgroundTime");
        s.stopTrackingForegroundAndBackgroundTime = record("stopTrackingForegroundAndBackgroundTime");
        // Runs its callback at once, so the shut-down goes straight on to the next step.
        s.sendApplicationStatistics = [this](std::function<void()> callback) {
            calls.push_back("sendApplicationStatistics");
            callback();
        };
        // Records the stop and keeps the completion without calling it; the quit tests call
        // heldStop themselves to check that terminate follows only then.
        s.stop = [this](std::function<void()> completion) {
            calls.push_back("stop");
            heldStop = std::move(completion);
        };
        s.saveToPersistentStore = record("saveToPersistentStore");
        s.terminate = record("terminate");
        s.invitationLinks.summons = summons;
        s.invitationLinks.fetchAllContacts = [this](std::function<void()> then) {
            calls.push_back("fetchAllContacts for link");
            then();
        };
        s.invitationLinks.verifier = [](const QString&, QString&) { return false; };

        ApplicationWindows windows;
        // Each request counts one main window and returns a new controller named
        // ApplicationWindow; the reopen test expects a single request, so the delegate has to keep
        // and reuse its controller.
        windows.applicationWindowController = [this] {
            ++mainWindows;
            return std::make_shared<NamedWindowController>(QStringLiteral("ApplicationWindow"));
        };
        windows.splashWindowController = [this] {
            ++splashWindows;
            return std::make_shared<NamedWindowController>(QStringLiteral("SplashWindow"));
        };
        // Records which contact each overlay was built for and names its window
        // VoiceCallOverlayWindow.
        windows.voiceCallOverlayWindowController = [this](const ContactModelPtr& contact) {
            overlayContacts.push_back(contact);
            return std::make_shared<NamedWindowController>(QStringLiteral("VoiceCallOverlayWindow"));
        };
        AppDelegate::Timers timers;
        // The timers given to the delegate share their state with deadline and watchdog, so the
        // test drives the clock from outside.
        timers.startupDeadline = std::make_unique<ManualShellTimer>(deadline);
        timers.terminationWatchdog = std::make_unique<ManualShellTimer>(watchdog);
        delegate = std::make_unique<AppDelegate>(std::move(s), std::move(windows), std::move(timers));
        return *delegate;
    }

    // Creates the delegate only if make has not run yet, keeping one that a test set up earlier,
    // then calls applicationWillFinishLaunching before applicationDidFinishLaunching.
    void launch()
    {
        if (!delegate) make();
        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();
    }

    // Launched into the first-run window, or, for an account that finished it, through to
    // the main window, which opens once the Google contacts have answered.
    void launchInto(bool mainWindow)
    {
        // True gives onboarding 1 and the main flow; false gives 0 and the first-run window.
        onboarding = mainWindow ? 1 : 0;
        launch();
        // A failed answer is still an answer: together with a started service it opens the main
        // window, as the exactly-once test shows.
        if (mainWindow) googleAnswers(false);
    }

    // Posts on the default notification center with no sender; tests check the effects on the next
    // line, so the delegate is expected to react during the post.
    static void post(const char* name, const UserInfo& info = {})
    {
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name), {}, info);
    }
    static void googleAnswers(bool success)
    {
        // Either notification counts as Google's answer for opening the main window.
        post(success ? kDidGetGoogleContacts : kDidFailToGetGoogleContacts);
    }
    // With a null session the session key is left out of the user info; the tone test expects that
    // to end both tones.
    static void sessionUpdate(const VoiceCallSessionPtr& session)
    {
        UserInfo info;
        if (session) info.insert(QString::fromLatin1(VoiceCallManagerNotificationSessionKey), QVariant::fromValue(session));
        post(kVoiceCallManagerSessionDidUpdate, info);
    }
    // False for a null controller or a window never loaded, so checking does not load the window
    // through window().
    bool windowVisible(const std::shared_ptr<WindowController>& controller) const
    {
        return controller && controller->isWindowLoaded() && controller->window()->isVisible();
    }
};

// Sixty-four copies of digit; tests use a different digit for each contact or conversation so
// their keys differ.
QString key(char digit) { return QString(64, QLatin1Char(digit)); }

// Only the first entries of calls are compared, because later entries such as
// pingOnboardingCompleteIfFirstTime may follow the listed steps.
TEST(app_delegate, launching_runs_the_start_up_steps_in_order)
{
    Fixture f;
    f.launch();
    const std::vector<std::string> expected{"recoverDamagedDefaults", "resetKeychainIfNecessary", "startMonitoringReachability",
                                            "resetSettingsIfNecessary", "prepareServices", "setVersionText",
                                            "learnPublicKey", "fetchAllContacts", "fetchPendingContacts",
                                            "setAllSendingMessagesToFailed", "fetchConversations",
                                            "startGDataService", "startPollingForInvitations",
                                            "startSIPClientService", "startReceivingVoiceCalls", "startKeepAlive",
                                            "initializeTrackers"};
    ASSERT_GE(f.calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(f.calls.begin(), f.calls.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
    // The flow counts as completed at the end of the chain, even though the main window still
    // waits for Google's answer.
    EXPECT_TRUE(f.delegate->hasCompletedApplicationFlow());
    // The Google contacts have not answered yet.
    EXPECT_EQ(f.mainWindows, 0);
}

TEST(app_delegate, the_main_window_opens_exactly_once_whichever_answer_comes_second)
{
    // Both orders of the two answers are run, each with a fresh fixture; the window must follow
    // whichever comes second.
    for (const bool googleFirst : {true, false}) {
        SCOPED_TRACE(googleFirst ? "Google answers first" : "the service starts first");
        Fixture f;
        // Holding the SIP start lets Google's answer come first.
        f.holdSipStart = true;
        f.launch();
        ASSERT_TRUE(f.heldSipStart);
        if (googleFirst) {
            Fixture::googleAnswers(false);
            EXPECT_EQ(f.mainWindows, 0);
            f.heldSipStart();
        } else {
            f.heldSipStart();
            EXPECT_EQ(f.mainWindows, 0);
            Fixture::googleAnswers(true);
        }
        EXPECT_EQ(f.mainWindows, 1);
        EXPECT_TRUE(f.windowVisible(f.delegate->applicationWindowController()));
        EXPECT_EQ(f.count("pingOnboardingCompleteIfFirstTime"), 1);
        EXPECT_EQ(f.count("applicationWindowDidShow"), 1);
        // The daily fetches only update the feed.
        Fixture::googleAnswers(true);
        Fixture::googleAnswers(false);
        EXPECT_EQ(f.mainWindows, 1);
        EXPECT_EQ(f.count("setGoogleContactsFeed"), 0) << "no feed came with the answers";
        // Nor does the deadline open a second one.
        f.deadline->advance(20s);
        EXPECT_EQ(f.mainWindows, 1);
    }
}

// The deadline opens the main window when one of the two answers is missing.
TEST(app_delegate, the_main_window_opens_at_the_deadline_when_an_answer_never_comes)
{
    struct Case {
        const char* name;
        bool googleAnswers;
        bool serviceStarts;
    } cases[] = {{"Google never answers", false, true}, {"the service never starts", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.holdSipStart = !c.serviceStarts;
        f.launch();
        if (c.googleAnswers) Fixture::googleAnswers(false);
        // 14999 ms leaves the window closed and one more millisecond opens it, so the deadline is
        // 15000 ms after launch.
        f.deadline->advance(14999ms);
        EXPECT_EQ(f.mainWindows, 0);
        f.deadline->advance(1ms);
        EXPECT_EQ(f.mainWindows, 1);
        // Completions and answers arriving after the deadline opened the window add no second one.
        if (f.heldSipStart) f.heldSipStart();
        Fixture::googleAnswers(false);
        EXPECT_EQ(f.mainWindows, 1);
    }
}

// The start-up badge must be the sum of pending contacts and unread messages, given in a single
// increase call, even when that sum is 0.
TEST(app_delegate, the_badge_at_start_is_unread_plus_pending_in_one_call)
{
    struct Case {
        const char* name;
        int pending;
        std::vector<std::int64_t> unread;
        std::int64_t expected;
    } cases[] = {{"nothing waiting", 0, {}, 0},
                 {"no unread, no pending", 0, {0, 0}, 0},
                 {"both", 2, {3, 0, 4}, 9},
                 {"pending only", 1, {}, 1}};
    // Kept across the cases, so every contact and conversation key in the test is distinct.
    char digit = 'a';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (int i = 0; i < c.pending; ++i) f.pending.push_back(ContactModel::modelForPublicKey(key(digit++)));
        for (const std::int64_t unread : c.unread)
            f.conversations.push_back(ConversationModel::modelWithConversationKey(key(digit++), unread + 5, unread));
        f.launch();
        EXPECT_EQ(f.badgeIncreases, std::vector<std::int64_t>{c.expected});
    }
}

// A received invitation bounces the dock icon once and raises the badge by the number of pending
// contacts it brings; an empty list does neither.
TEST(app_delegate, invitations_bounce_the_dock_and_raise_the_badge)
{
    Fixture f;
    f.launch();
    // Cleared so the start-up badge increase does not count.
    f.badgeIncreases.clear();
    Fixture::post(kDidReceiveInvitations, {{QString::fromLatin1(InviteManagerNotificationPendingContactsKey),
                                            QVariant::fromValue(QList<ContactModelPtr>{})}});
    EXPECT_EQ(f.count("bounceDockIcon"), 0);
    EXPECT_TRUE(f.badgeIncreases.empty());
    const QList<ContactModelPtr> two{ContactModel::modelForPublicKey(key('1')), ContactModel::modelForPublicKey(key('2'))};
    Fixture::post(kDidReceiveInvitations,
                  {{QString::fromLatin1(InviteManagerNotificationPendingContactsKey), QVariant::fromValue(two)}});
    EXPECT_EQ(f.count("bounceDockIcon"), 1);
    EXPECT_EQ(f.badgeIncreases, std::vector<std::int64_t>{2});
}

// Each row is the user info of the communicator-started notification and the single alert expected
// for it, or none; in every row the main window still opens and keep-alive still starts.
TEST(app_delegate, a_core_or_agent_that_did_not_start_is_said_in_an_alert_and_the_main_window_still_opens)
{
    struct row {
        const char* name;
        UserInfo info;
        const char* alert;  // none: nullptr
    };
    const QString status = QString::fromLatin1(SIPClientServiceNotificationCommunicatorStatusKey);
    const QString port = QString::fromLatin1(SIPClientServiceNotificationCommunicatorPortKey);
    const QString agent = QString::fromLatin1(SIPClientServiceNotificationAgentRunningKey);
    const QString agentPort = QString::fromLatin1(SIPClientServiceNotificationAgentPortStatusKey);
    const std::vector<row> rows{
        {"both run", {{status, 0}, {port, 7013}, {agent, true}}, nullptr},
        {"no port for the core", {{status, 5}, {port, 0}, {agent, false}}, "alert E_START_CHAT_CORE_NO_PORT"},
        {"the core failed otherwise", {{status, 4}, {port, 0}, {agent, false}}, "alert E_START_CHAT_CORE"},
        {"no agent", {{status, 0}, {port, 40000}, {agent, false}}, "alert E_START_SIP_AGENT"},
        {"the agent's port refused, another user holding it", {{status, 0}, {port, 40000}, {agent, false}, {agentPort, 9}},
         "alert E_AGENT_PORT_HELD"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        Fixture f;
        f.holdSipStart = true;
        // Google answers here while the SIP start is held, so the window only waits for the
        // start's completion.
        f.launchInto(true);
        ASSERT_TRUE(f.heldSipStart);
        // As the service posts it: before the start's completion.
        Fixture::post(kDidStartCommunicator, r.info);
        f.heldSipStart();
        std::vector<std::string> alerts;
        // Picks out the alerts by their prefix, so other calls do not disturb the comparison.
        for (const auto& call : f.calls)
            if (call.rfind("alert ", 0) == 0) alerts.push_back(call);
        EXPECT_EQ(alerts, r.alert ? std::vector<std::string>{r.alert} : std::vector<std::string>{});
        EXPECT_EQ(f.mainWindows, 1) << "the contacts and messages stay reachable";
        EXPECT_EQ(f.count("startKeepAlive"), 1);
    }
    // Each alert says what did not start and that nothing was lost.
    for (const char* key : {"E_START_CHAT_CORE", "E_START_CHAT_CORE_NO_PORT", "E_START_SIP_AGENT", "E_AGENT_PORT_HELD"}) {
        const AlertManager::Alert alert = AlertManager::alertForKey(QString::fromLatin1(key), QStringLiteral("ERROR"));
        EXPECT_NE(alert.text, QString::fromLatin1(key)) << key;
        EXPECT_TRUE(alert.text.contains(QStringLiteral("Your contacts and messages are kept."))) << alert.text.toStdString();
        EXPECT_FALSE(alert.title.isEmpty()) << key;
    }
    const AlertManager::Alert held = AlertManager::alertForKey(QStringLiteral("E_AGENT_PORT_HELD"), QStringLiteral("ERROR"));
    EXPECT_TRUE(held.text.contains(QStringLiteral("Another user of this computer holds the port"))) << "names the cause";
}

// A refused or unanswered register raises the alert only once; only a taken register re-arms it.
// In the table, after 403 gives the first alert, 408 and 403 add none, 200 re-arms, and the next
// 408 makes two.
TEST(app_delegate, a_register_the_core_did_not_take_is_said_once_until_one_is_taken)
{
    Fixture f;
    f.launchInto(true);
    const QString code = QString::fromLatin1(SIPClientServiceNotificationResponseCodeKey);
    const auto alerts = [&] {
        int n = 0;
        for (const auto& call : f.calls)
            if (call == "alert E_CHAT_CORE_REFUSED_AGENT") ++n;
        return n;
    };
    struct step {
        const char* name;
        qint64 code;
        int alerts;  // shown so far
    };
    const step steps[] = {
        {"taken", 200, 0},
        {"refused", 403, 1},
        {"not answered in time", 408, 1},
        {"refused again", 403, 1},
        {"taken again", 200, 1},
        {"not answered after that", 408, 2},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        Fixture::post(kDidRegisterUser, {{code, QVariant::fromValue(s.code)}});
        EXPECT_EQ(alerts(), s.alerts);
    }
    const AlertManager::Alert alert =
        AlertManager::alertForKey(QStringLiteral("E_CHAT_CORE_REFUSED_AGENT"), QStringLiteral("ERROR"));
    EXPECT_TRUE(alert.text.contains(QStringLiteral("messages cannot be sent or received"))) << alert.text.toStdString();
    EXPECT_FALSE(alert.title.isEmpty());
}

// Incoming plays the ringtone, calling plays the dial tone; no session and every other status end
// both tones.
TEST(app_delegate, each_session_status_plays_or_stops_the_tones)
{
    const auto contact = ContactModel::modelForPublicKey(key('c'));
    struct Case {
        std::int64_t status;  // 0: no session
        std::vector<std::string> expected;
    } cases[] = {
        {0, {"endRingtone", "endDialTone"}},
        {VoiceCallSession::VoiceCallStatusIncoming, {"startRingtone"}},
        {VoiceCallSession::VoiceCallStatusCalling, {"startDialTone"}},
        {VoiceCallSession::VoiceCallStatusInProgress, {"endRingtone", "endDialTone"}},
        {VoiceCallSession::VoiceCallStatusEnded, {"endRingtone", "endDialTone"}},
        {VoiceCallSession::VoiceCallStatusCompleted, {"endRingtone", "endDialTone"}},
        {VoiceCallSession::VoiceCallStatusRejected, {"endRingtone", "endDialTone"}},
        {VoiceCallSession::VoiceCallStatusFailed, {"endRingtone", "endDialTone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Fixture f;
        f.launch();
        // Cleared after launch, so the exact comparison means the session update makes no other
        // recorded call.
        f.calls.clear();
        Fixture::sessionUpdate(c.status ? VoiceCallSession::sessionWithContact(contact, 7, c.status) : nullptr);
        EXPECT_EQ(f.calls, c.expected);
        // The application is active: no overlay either way.
        EXPECT_TRUE(f.overlayContacts.empty());
    }
}

// The overlay follows both activity and session updates; resigning active alone shows nothing
// until the next update.
TEST(app_delegate, the_call_overlay_shows_only_while_inactive_and_closes_on_activation)
{
    Fixture f;
    f.launch();
    const auto alice = ContactModel::modelForPublicKey(key('d'));
    const auto bob = ContactModel::modelForPublicKey(key('e'));

    // Active: ringtone, no overlay; switching away shows none until the session changes.
    Fixture::sessionUpdate(VoiceCallSession::sessionWithContact(alice, 1, VoiceCallSession::VoiceCallStatusIncoming));
    EXPECT_TRUE(f.overlayContacts.empty());
    // Set before the delegate call, so isApplicationActive already answers false when the delegate
    // asks.
    f.active = false;
    f.delegate->applicationDidResignActive();
    EXPECT_TRUE(f.overlayContacts.empty());
    EXPECT_EQ(f.count("startTrackingBackgroundTime"), 1);

    Fixture::sessionUpdate(VoiceCallSession::sessionWithContact(alice, 1, VoiceCallSession::VoiceCallStatusIncoming));
    ASSERT_EQ(f.overlayContacts.size(), 1u);
    EXPECT_EQ(f.overlayContacts.back(), alice);
    EXPECT_TRUE(f.windowVisible(f.delegate->voiceCallOverlayWindowController()));
    EXPECT_EQ(f.delegate->voiceCallOverlayWindowController()->window()->objectName(), "VoiceCallOverlayWindow");

    // The same caller again keeps its overlay; another caller gets one of their own.
    Fixture::sessionUpdate(VoiceCallSession::sessionWithContact(alice, 1, VoiceCallSession::VoiceCallStatusIncoming));
    EXPECT_EQ(f.overlayContacts.size(), 1u);
    Fixture::sessionUpdate(VoiceCallSession::sessionWithContact(bob, 2, VoiceCallSession::VoiceCallStatusIncoming));
    ASSERT_EQ(f.overlayContacts.size(), 2u);
    EXPECT_EQ(f.overlayContacts.back(), bob);

    // Coming to the application closes it.
    f.active = true;
    // Becoming active hides the overlay but keeps its controller.
    f.delegate->applicationDidBecomeActive();
    EXPECT_EQ(f.count("startTrackingForegroundTime"), 1);
    EXPECT_FALSE(f.windowVisible(f.delegate->voiceCallOverlayWindowController()));
    // The controller stays referenced.
    EXPECT_NE(f.delegate->voiceCallOverlayWindowController(), nullptr);

    // An ended call closes it while the application is inactive.
    f.active = false;
    // While inactive an incoming update shows the overlay again, and the ended status for the same
    // session hides it.
    Fixture::sessionUpdate(VoiceCallSession::sessionWithContact(bob, 3, VoiceCallSession::VoiceCallStatusIncoming));
    EXPECT_TRUE(f.windowVisible(f.delegate->voiceCallOverlayWindowController()));
    Fixture::sessionUpdate(VoiceCallSession::sessionWithContact(bob, 3, VoiceCallSession::VoiceCallStatusEnded));
    EXPECT_FALSE(f.windowVisible(f.delegate->voiceCallOverlayWindowController()));

    // A null contact must throw std::invalid_argument instead of opening an overlay.
    EXPECT_THROW(f.delegate->displayVoiceCallOverlayWindowWithContact(nullptr), std::invalid_argument);
}

// Only values 1 and 2 take the main flow; every other value tested opens the first-run window and
// starts nothing of the main flow.
TEST(app_delegate, the_onboarding_value_chooses_the_first_run_window_or_the_main_flow)
{
    struct Case {
        std::int64_t onboarding;
        bool mainFlow;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {-1, false}, {15, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.onboarding);
        Fixture f;
        f.onboarding = c.onboarding;
        f.launch();
        EXPECT_EQ(f.count("fetchAllContacts"), c.mainFlow ? 1 : 0);
        EXPECT_EQ(f.count("startSIPClientService"), c.mainFlow ? 1 : 0) << "nothing starts the core before the end of the first run";
        EXPECT_EQ(f.splashWindows, c.mainFlow ? 0 : 1);
        if (!c.mainFlow) {
            EXPECT_TRUE(f.windowVisible(f.delegate->splashWindowController()));
            EXPECT_EQ(f.delegate->splashWindowController()->window()->objectName(), "SplashWindow");
            // No deadline runs during the first-run sequence.
            f.deadline->advance(60s);
            EXPECT_EQ(f.mainWindows, 0);
        }
    }
}

// Completing the onboarding hides the first-run window, runs the main flow and hands over a link
// that came during the first run; a second completion changes nothing.
TEST(app_delegate, completing_the_onboarding_closes_the_first_run_window_and_runs_the_main_flow_once)
{
    Fixture f;
    f.onboarding = 0;
    f.launch();
    const auto splash = f.delegate->splashWindowController();
    ASSERT_TRUE(f.windowVisible(splash));
    // A link that comes during the first-run sequence waits for the main flow.
    f.delegate->handleGetURLEvent(QStringLiteral("tavlo:invite?u=Ann&k=") + key('f'));
    EXPECT_TRUE(f.summons->received.empty());

    Fixture::post(kDidCompleteOnboarding);
    EXPECT_FALSE(f.windowVisible(splash));
    EXPECT_EQ(f.delegate->splashWindowController(), splash) << "the first-run window's controller stays referenced";
    EXPECT_EQ(f.count("fetchAllContacts"), 1);
    ASSERT_EQ(f.summons->received.size(), 1u);
    EXPECT_EQ(f.summons->received[0].first->publicKey(), key('f'));
    EXPECT_EQ(f.summons->received[0].first->nickname(), QStringLiteral("Ann"));
    Fixture::googleAnswers(false);
    EXPECT_EQ(f.mainWindows, 1);

    Fixture::post(kDidCompleteOnboarding);
    EXPECT_EQ(f.count("fetchAllContacts"), 1);
    EXPECT_EQ(f.mainWindows, 1);
}

// Links given before launch are kept, and only the last one is summoned, after the fail pass and
// before the conversations are fetched.
TEST(app_delegate, a_link_stored_before_launch_is_handled_in_the_main_flow_before_the_conversations)
{
    Fixture f;
    f.make();
    // Two links before the main flow: only the later one counts.
    f.delegate->handleGetURLEvent(QStringLiteral("tavlo:invite?u=Early&k=") + key('1'));
    // The scheme and parameter names are in upper case here, and the test expects this link to be
    // taken.
    f.delegate->handleGetURLEvent(QStringLiteral("TAVLO://INVITE?U=Later&K=") + key('2'));
    f.holdFailPass = true;
    f.launch();
    // The chain stopped at the fail pass; resuming it lets the test check where the summons falls.
    ASSERT_TRUE(f.heldFailPass);
    f.heldFailPass();
    ASSERT_EQ(f.summons->received.size(), 1u);
    EXPECT_EQ(f.summons->received[0].first->nickname(), QStringLiteral("Later"));
    EXPECT_FALSE(f.summons->received[0].second) << "not during onboarding";
    EXPECT_LT(f.indexOf("summons"), f.indexOf("fetchConversations"));
    EXPECT_GT(f.indexOf("summons"), f.indexOf("setAllSendingMessagesToFailed"));
    // Once summoned, the stored launch URI is cleared.
    EXPECT_TRUE(f.delegate->tavloLaunchUri().isEmpty());

    // Once the main window exists, a link is handled at once.
    Fixture::googleAnswers(false);
    ASSERT_EQ(f.mainWindows, 1);
    // With the main window open a link is summoned at once, without waiting for a chain.
    f.delegate->handleLaunchMessage(QStringLiteral("tavlo:invite?u=Now&k=") + key('3'));
    ASSERT_EQ(f.summons->received.size(), 2u);
    EXPECT_EQ(f.summons->received[1].first->nickname(), QStringLiteral("Now"));
}

// A second quit request sets the label again but must not repeat the stop, the save or the
// statistics; the statistics are sent only from the main window.
TEST(app_delegate, quitting_closes_the_windows_and_stops_the_services_once)
{
    struct Case {
        const char* name;
        bool mainWindow;
    } cases[] = {{"during the first run", false}, {"at the main window", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.launchInto(c.mainWindow);
        f.calls.clear();
        f.delegate->applicationShouldTerminate();
        f.delegate->applicationShouldTerminate();
        EXPECT_FALSE(f.windowVisible(f.delegate->splashWindowController()));
        EXPECT_FALSE(f.windowVisible(f.delegate->applicationWindowController()));
        EXPECT_EQ(f.count("label Quitting"), 2);
        EXPECT_EQ(f.count("sendApplicationStatistics"), c.mainWindow ? 1 : 0);
        EXPECT_EQ(f.count("stop"), 1);
        EXPECT_EQ(f.count("saveToPersistentStore"), 1);
        // Terminate waits for the stop's completion, which the fixture holds.
        EXPECT_EQ(f.count("terminate"), 0) << "the program ends with the stop's completion";
        ASSERT_TRUE(f.heldStop);
        f.heldStop();
        EXPECT_EQ(f.count("terminate"), 1);
        // The watchdog is disarmed once the stop completes.
        EXPECT_FALSE(f.watchdog->armed());
        // Nothing shows a window any more.
        Fixture::googleAnswers(false);
        f.deadline->advance(20s);
        // After quitting, neither Google's answer nor the deadline builds a window, so the count
        // stays as it was before the quit.
        EXPECT_EQ(f.mainWindows, c.mainWindow ? 1 : 0);
    }
}

// What the window system hands the window when the window manager's close button is
// pressed: the window turns it into a spontaneous close of its widget.
bool closeAsWindowManager(QWidget* window)
{
    // A widget that never had a native window has no handle; returning false lets the caller's
    // ASSERT fail instead of sending to null.
    QWindow* handle = window->windowHandle();
    if (!handle) return false;
    QCloseEvent close;
    // Marking the event spontaneous makes it look like it came from the window system and not from
    // a program call.
    QSpontaneKeyEvent::setSpontaneous(&close);
    QCoreApplication::sendEvent(handle, &close);
    return true;
}

// Closing either window with the window manager's button hides it at once and starts the same
// ordered shut-down as quitting, ending with terminate once the stop completes.
TEST(app_delegate, the_window_managers_close_closes_the_window_and_runs_the_ordered_shut_down)
{
    struct Case {
        const char* name;
        bool mainWindow;
    } cases[] = {{"the first-run window", false}, {"the main window", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.launchInto(c.mainWindow);
        const auto controller = c.mainWindow ? f.delegate->applicationWindowController() : f.delegate->splashWindowController();
        ASSERT_TRUE(f.windowVisible(controller));
        f.calls.clear();

        ASSERT_TRUE(closeAsWindowManager(controller->window()));
        EXPECT_TRUE(f.delegate->isTerminating());
        // Gone at once, not only when the services have stopped.
        EXPECT_FALSE(f.windowVisible(controller));
        EXPECT_EQ(f.count("label Quitting"), 1);
        EXPECT_EQ(f.count("stop"), 1);
        ASSERT_TRUE(f.heldStop);
        f.heldStop();
        EXPECT_EQ(f.count("terminate"), 1);
    }
}

// The main window carries an action named quitAction with the platform's Quit shortcut; triggering
// it starts the shut-down.
TEST(app_delegate, the_quit_shortcut_of_a_window_runs_the_ordered_shut_down)
{
    Fixture f;
    f.launch();
    Fixture::googleAnswers(false);
    auto* quit = f.delegate->applicationWindowController()->window()->findChild<QAction*>(QStringLiteral("quitAction"));
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->shortcut(), QKeySequence(QKeySequence::Quit));
    quit->trigger();
    EXPECT_TRUE(f.delegate->isTerminating());
    EXPECT_EQ(f.count("stop"), 1);
}

// Reopening shows the same main window controller again; during the first run there is none to
// show.
TEST(app_delegate, a_later_launch_shows_the_same_main_window_again)
{
    Fixture f;
    f.onboarding = 0;
    f.launch();
    // During the first run there is nothing to reopen.
    f.delegate->closeSplashWindow();
    // Answers false after the first-run window was closed.
    EXPECT_FALSE(f.delegate->applicationShouldHandleReopen(false));

    Fixture::post(kDidCompleteOnboarding);
    Fixture::googleAnswers(false);
    const auto main = f.delegate->applicationWindowController();
    ASSERT_TRUE(f.windowVisible(main));
    EXPECT_FALSE(f.delegate->applicationShouldHandleReopen(true));
    f.delegate->closeApplicationWindow();
    EXPECT_FALSE(f.windowVisible(main));
    // The activate launch message shows the closed main window again without a new factory
    // request.
    f.delegate->handleLaunchMessage(QStringLiteral("activate"));
    EXPECT_TRUE(f.windowVisible(main));
    EXPECT_EQ(f.delegate->applicationWindowController(), main);
    EXPECT_EQ(f.mainWindows, 1);
}

}  // namespace
