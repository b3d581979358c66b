/*
 * Drives the application from launch to quit through the injected Services hooks. At launch the
 * stored onboarding value picks either the splash window, which waits for the onboarding-completed
 * notification, or the main flow. The main flow chains asynchronous service calls, each started
 * from the previous one's completion. It reports the chain's end and the Google contacts answer to
 * the StartupGate, which opens the main window. Each observer lives in its own
 * ScopedNotificationObserver member. The splash and main windows get this object as event filter
 * plus a Quit action, so closes and Quit go through the TerminationSequence, whose isTerminating()
 * also stops alerts and window opening.
 */
#include "AppDelegate/app_delegate.h"

#include "Foundation/app_log.h"
#include "Foundation/notification_names.h"
#include "Models/voice_call_session.h"
#include "Shell/single_instance.h"
#include "Shell/startup_gate.h"
#include "Shell/termination_sequence.h"
#include "UserInterface/Base/window_controller.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QWidget>

#include <stdexcept>

namespace {

// Runs an optional hook; an empty std::function is skipped, so a Services member left unset does
// nothing instead of throwing std::bad_function_call.
void call(const std::function<void()>& step)
{
    if (step) step();
}

// Notification names and userInfo keys are plain char constants; this turns them into the QString
// keys the notification center uses.
QString name(const char* text) { return QString::fromLatin1(text); }

}  // namespace

AppDelegate::AppDelegate(Services services, ApplicationWindows windows, Timers timers)
    : services_(std::move(services)), windows_(std::move(windows))
{
    // The gate gets displayApplicationWindow as its callback and takes ownership of the start-up
    // deadline timer, which may be null.
    gate_ = std::make_unique<StartupGate>([this] { displayApplicationWindow(); }, std::move(timers.startupDeadline));

    // Most termination steps are the injected hooks passed straight through; only the window check
    // and the closes need this object.
    TerminationSequence::Steps steps;
    // The main window counts only once displayApplicationWindow created its controller; an open
    // splash window does not.
    steps.hasMainWindow = [this] { return applicationWindowController_ != nullptr; };
    steps.closeWindows = [this] {
        closeSplashWindow();
        closeApplicationWindow();
    };
    steps.setDockBadgeLabel = services_.setDockBadgeLabel;
    steps.stopTrackingForegroundAndBackgroundTime = services_.stopTrackingForegroundAndBackgroundTime;
    steps.sendApplicationStatistics = services_.sendApplicationStatistics;
    steps.stop = services_.stop;
    steps.saveToPersistentStore = services_.saveToPersistentStore;
    // The sequence's last step is services_.terminate, which in the standard services leaves the
    // event loop.
    steps.reply = services_.terminate;
    termination_ = std::make_unique<TerminationSequence>(std::move(steps), std::move(timers.terminationWatchdog));

    // Starts from the injected link roles and overrides only hasMainWindow, with the same
    // controller check the termination steps use.
    InvitationLinkHandler::Roles linkRoles = services_.invitationLinks;
    linkRoles.hasMainWindow = [this] { return applicationWindowController_ != nullptr; };
    links_ = std::make_unique<InvitationLinkHandler>(std::move(linkRoles));
}

// The call overlay never passes through watchWindow, so it has no filter to remove and is not in
// this list.
AppDelegate::~AppDelegate()
{
    // The windows go before the filter that watches them.
    for (const auto& controller : {applicationWindowController_, splashWindowController_})
        if (controller && controller->isWindowLoaded()) controller->window()->removeEventFilter(this);
}

// ---- Start-up ---------------------------------------------------------------------------

void AppDelegate::applicationWillFinishLaunching()
{
    // Runs before launch finishes, ahead of everything that reads the defaults or the keychain.
    call(services_.recoverDamagedDefaults);
    call(services_.resetKeychainIfNecessary);
}

void AppDelegate::applicationDidFinishLaunching()
{
    // Reachability monitoring, service preparation and the flow choice run at most once per
    // delegate, whatever the number of calls.
    if (launched_) return;
    launched_ = true;
    call(services_.startMonitoringReachability);
    // The result, true when the first-run clean-up ran, is discarded here.
    if (services_.resetSettingsIfNecessary) services_.resetSettingsIfNecessary();
    call(services_.prepareServices);
    startApplicationFlow();
}

void AppDelegate::startApplicationFlow()
{
    call(services_.setVersionText);
    // An unset hook counts as 0. Only 1 and 2 go straight to the main flow; 0 or 3, for example,
    // show the splash window and wait for completion.
    const std::int64_t onboarding = services_.onboardingValue ? services_.onboardingValue() : 0;
    if (onboarding == 1 || onboarding == 2)
        handleDefaultApplicationFlow();
    else
        handleOnboardingApplicationFlow();
}

void AppDelegate::handleOnboardingApplicationFlow()
{
    // Registered before the splash window is built, so a completion posted while it opens is still
    // caught, on the main thread.
    onboardingObserver_ = ScopedNotificationObserver(
        NotificationCenter::defaultCenter(),
        NotificationCenter::defaultCenter().addObserver(name(kDidCompleteOnboarding), {}, NotificationDelivery::MainThread,
                                                        [this](const Notification&) { onCompleteOnboarding(); }));
    displaySplashWindow();
}

void AppDelegate::displaySplashWindow()
{
    // Each call asks the factory for a new controller; the assignment drops this object's
    // reference to any previous one.
    splashWindowController_ = windows_.splashWindowController();
    QWidget* window = splashWindowController_->window();
    // A name is set only when the window has none, so a name the controller gave it is kept.
    if (window->objectName().isEmpty()) window->setObjectName(name(SplashWindowObjectName));
    // The close filter and Quit shortcut are in place before the window is shown.
    watchWindow(window);
    // Shown at the normal level and brought to the front.
    splashWindowController_->showWindow();
}

void AppDelegate::onCompleteOnboarding()
{
    // Without a valid token the splash flow's observer is not in place, and the notification is
    // ignored.
    if (!onboardingObserver_.token().isValid()) return;
    // The observer is cleared before the splash window closes and the main flow starts.
    onboardingObserver_.reset();
    closeSplashWindow();
    // Reached both from here and from startApplicationFlow; the flag inside makes the chain start
    // only once.
    handleDefaultApplicationFlow();
}

void AppDelegate::handleDefaultApplicationFlow()
{
    // Both the stored onboarding value and the completion notification lead here; the flag keeps a
    // second arrival from starting the chain again.
    if (mainFlowStarted_) return;
    mainFlowStarted_ = true;
    // A step that never completes, or a Google fetch that never answers, must not leave the
    // program without a window.
    gate_->start();
    // Started on its own, outside the chain, so nothing waits for the key.
    call(services_.learnPublicKey);
    // Order: all contacts, pending contacts, unsent messages marked failed, conversations, then
    // the services that need them; a completion that never comes stops the chain there.
    services_.fetchAllContacts([this] {
        services_.fetchPendingContacts([this](const QList<ContactModelPtr>& pending) {
            // pending is captured by value so the list outlives fetchPendingContacts's completion
            // and reaches the badge step.
            services_.setAllSendingMessagesToFailed([this, pending] {
                services_.fetchConversations([this, pending](const QList<ConversationModelPtr>& conversations) {
                    prepareDockWithPendingContacts(pending, conversations);
                    // Observers are registered before the Google service starts polling, so its
                    // first success or failure notification reaches the gate.
                    prepareNotificationObservers();
                    startGDataService();
                    call(services_.startPollingForInvitations);
                    services_.startSIPClientService([this] {
                        call(services_.startReceivingVoiceCalls);
                        call(services_.startKeepAlive);
                        call(services_.initializeTrackers);
                        // The last link of the chain; the gate needs this and the Google answer,
                        // or its deadline, before it opens the main window.
                        gate_->markApplicationFlowCompleted();
                    });
                });
            });
            // A link that came during the start or the first-run sequence is handled now,
            // before the conversations are fetched.
            handleLaunchUriWhenStarted();
        });
    });
}

void AppDelegate::prepareDockWithPendingContacts(const QList<ContactModelPtr>& pending,
                                                 const QList<ConversationModelPtr>& conversations)
{
    // One per pending contact plus each conversation's unread count: 2 pending and conversations
    // with 3 and 0 unread give 5. Null entries are skipped.
    std::int64_t count = pending.size();
    for (const auto& conversation : conversations)
        if (conversation) count += conversation->unreadMessagesCount();
    if (services_.increaseBadgeBy) services_.increaseBadgeBy(count);
}

// Registers any handler member function in the same way; the lambda captures this, and the slot is
// a member, so the registration lives as long as the delegate.
void AppDelegate::observe(const char* notificationName, const QVariant& object,
                          void (AppDelegate::*handler)(const Notification&), ScopedNotificationObserver& slot)
{
    slot = ScopedNotificationObserver(
        NotificationCenter::defaultCenter(),
        NotificationCenter::defaultCenter().addObserver(name(notificationName), object, NotificationDelivery::MainThread,
                                                        [this, handler](const Notification& n) { (this->*handler)(n); }));
}

void AppDelegate::prepareNotificationObservers()
{
    // An unset object hook gives an invalid QVariant, which per the Services header accepts the
    // notification from any sender.
    const auto objectOf = [](const std::function<QVariant()>& object) { return object ? object() : QVariant(); };
    observe(kDidReceiveInvitations, objectOf(services_.inviteManagerObject), &AppDelegate::onReceivedInvitations,
            invitationsObserver_);
    observe(kDidGetGoogleContacts, objectOf(services_.gDataServiceObject), &AppDelegate::onGetGoogleContacts,
            googleContactsObserver_);
    observe(kDidFailToGetGoogleContacts, objectOf(services_.gDataServiceObject), &AppDelegate::onFailToGetGoogleContacts,
            googleFailureObserver_);
    observe(kVoiceCallManagerSessionDidUpdate, {}, &AppDelegate::onVoiceCallSessionDidUpdate, voiceCallObserver_);
    observe(kDidStartCommunicator, {}, &AppDelegate::onDidStartCommunicator, communicatorStartObserver_);
    observe(kDidRegisterUser, {}, &AppDelegate::onDidRegisterUser, registrationObserver_);
}

void AppDelegate::startGDataService() { call(services_.startGDataService); }

void AppDelegate::onReceivedInvitations(const Notification& notification)
{
    const auto pending =
        notification.userInfo.value(name(InviteManagerNotificationPendingContactsKey)).value<QList<ContactModelPtr>>();
    // A missing list, or a value that does not convert to the list type, reads as empty and leaves
    // both icon and badge alone.
    if (pending.isEmpty()) return;
    call(services_.bounceDockIcon);
    if (services_.increaseBadgeBy) services_.increaseBadgeBy(pending.size());
}

void AppDelegate::onDidStartCommunicator(const Notification& notification)
{
    // status stays a QVariant so a missing key can be told apart from 0.
    const QVariant status = notification.userInfo.value(name(SIPClientServiceNotificationCommunicatorStatusKey));
    const bool agentRunning = notification.userInfo.value(name(SIPClientServiceNotificationAgentRunningKey)).toBool();
    // The core's start code for a socket it could not bind: the machine's ports are taken.
    constexpr int kCommunicatorPortTaken = 5;
    // The core interface's code for a port another user holds.
    constexpr int kAgentPortHeldByAnother = 9;
    // Checked in order: status 5 gives the no-port key; any other non-zero or missing status the
    // general core key; with status 0 and the agent stopped, port status 9 gives the held-port
    // key, else the agent key; status 0 with the agent running leaves key empty.
    QString key;
    if (status.isValid() && status.toInt() == kCommunicatorPortTaken)
        key = QStringLiteral("E_START_CHAT_CORE_NO_PORT");
    else if (!status.isValid() || status.toInt() != 0)
        key = QStringLiteral("E_START_CHAT_CORE");
    else if (!agentRunning &&
             notification.userInfo.value(name(SIPClientServiceNotificationAgentPortStatusKey)).toInt() ==
                 kAgentPortHeldByAnother)
        key = QStringLiteral("E_AGENT_PORT_HELD");
    else if (!agentRunning)
        key = QStringLiteral("E_START_SIP_AGENT");
    // During shut-down no alert is shown, whatever the status.
    if (key.isEmpty() || termination_->isTerminating()) return;
    if (services_.showErrorAlert) services_.showErrorAlert(key);
}

void AppDelegate::onDidRegisterUser(const Notification& notification)
{
    const QVariant code = notification.userInfo.value(name(SIPClientServiceNotificationResponseCodeKey));
    // Only 200 counts as taken, and it re-arms the alert, so the next refusal after a success is
    // shown again.
    if (code.isValid() && code.toLongLong() == 200) {
        registrationRefusalShown_ = false;
        return;
    }
    // Every answer other than 200 is logged, a missing code as 0, even when the alert is held
    // back.
    appLog(QStringLiteral("ERROR: the chat core did not take the agent's REGISTER (%1)").arg(code.toLongLong()));
    if (registrationRefusalShown_ || termination_->isTerminating()) return;
    registrationRefusalShown_ = true;
    if (services_.showErrorAlert) services_.showErrorAlert(QStringLiteral("E_CHAT_CORE_REFUSED_AGENT"));
}

void AppDelegate::onGetGoogleContacts(const Notification& notification)
{
    const QVariant feed = notification.userInfo.value(name(GDataServiceNotificationContactsFeedKey));
    // A missing feed is not stored, but the gate is still told that the contacts answered.
    if (feed.isValid() && services_.setGoogleContactsFeed) services_.setGoogleContactsFeed(feed);
    // Panes opened from now on list them; one opened before keeps the list it was given.
    appLog(QStringLiteral("INFO: Google contacts arrived"));
    confirmGoogleContactsLoadedOnceAndDisplayApplicationWindow();
}

void AppDelegate::onFailToGetGoogleContacts(const Notification&)
{
    // A failure counts as an answer too, so a Google error does not hold the main window until the
    // deadline.
    confirmGoogleContactsLoadedOnceAndDisplayApplicationWindow();
}

void AppDelegate::confirmGoogleContactsLoadedOnceAndDisplayApplicationWindow()
{
    gate_->confirmGoogleContactsLoadedOnce();
}

void AppDelegate::displayApplicationWindow()
{
    // The gate calls this once: when both answers came, or at its deadline.
    if (applicationWindowController_ || termination_->isTerminating()) return;
    // The main controller is created only here, so a non-null applicationWindowController_ is what
    // the termination and link checks test.
    applicationWindowController_ = windows_.applicationWindowController();
    QWidget* window = applicationWindowController_->window();
    if (window->objectName().isEmpty()) window->setObjectName(name(ApplicationWindowObjectName));
    watchWindow(window);
    // The hook runs before the window is shown and gets its title as it is at this point.
    if (services_.applicationWindowDidShow) services_.applicationWindowDidShow(window);
    applicationWindowController_->showWindow();
    call(services_.pingOnboardingCompleteIfFirstTime);
}

bool AppDelegate::hasLoadedGoogleContactsAtLeastOnce() const { return gate_->hasLoadedGoogleContactsAtLeastOnce(); }

bool AppDelegate::hasCompletedApplicationFlow() const { return gate_->hasCompletedApplicationFlow(); }

bool AppDelegate::shouldDisplayApplicationWindow() const
{
    // Both of the gate's conditions; its deadline can open the window while this is still false.
    return hasLoadedGoogleContactsAtLeastOnce() && hasCompletedApplicationFlow();
}

// ---- Windows ----------------------------------------------------------------------------

void AppDelegate::onVoiceCallSessionDidUpdate(const Notification& notification)
{
    const auto session =
        notification.userInfo.value(name(VoiceCallManagerNotificationSessionKey)).value<VoiceCallSessionPtr>();
    // An unset hook counts as inactive.
    const bool active = services_.isApplicationActive && services_.isApplicationActive();
    // A missing session is read as status 0.
    const std::int64_t status = session ? session->status() : 0;
    if (status == VoiceCallSession::VoiceCallStatusIncoming) {
        call(services_.startRingtone);
        // The overlay opens only while the application is inactive; when it is active, only the
        // ringtone plays.
        if (!active && session->contact()) displayVoiceCallOverlayWindowWithContact(session->contact());
    } else if (status == VoiceCallSession::VoiceCallStatusCalling) {
        call(services_.startDialTone);
    } else {
        call(services_.endRingtone);
        call(services_.endDialTone);
        // Any other status stops both tones; the overlay is closed here only when inactive, since
        // becoming active closes it anyway.
        if (!active) closeVoiceCallOverlayWindow();
    }
}

void AppDelegate::displayVoiceCallOverlayWindowWithContact(const ContactModelPtr& contact)
{
    if (!contact) throw std::invalid_argument("ContactModel cannot be nil.");
    // The controller is reused for the same contact and rebuilt when the ContactModelPtr differs.
    if (!voiceCallOverlayWindowController_ || overlayContact_ != contact) {
        voiceCallOverlayWindowController_ = windows_.voiceCallOverlayWindowController(contact);
        overlayContact_ = contact;
    }
    QWidget* window = voiceCallOverlayWindowController_->window();
    if (window->objectName().isEmpty()) window->setObjectName(name(VoiceCallOverlayWindowObjectName));
    // It floats above other applications' windows while the call rings.
    if (!window->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Shown again on every incoming update, even when it is already open.
    voiceCallOverlayWindowController_->showWindow();
}

void AppDelegate::closeVoiceCallOverlayWindow()
{
    // The controller is kept after closing, so a later call for the same contact reuses it.
    if (voiceCallOverlayWindowController_) voiceCallOverlayWindowController_->close();
}

void AppDelegate::closeSplashWindow()
{
    if (splashWindowController_) splashWindowController_->close();
}

void AppDelegate::closeApplicationWindow()
{
    if (applicationWindowController_) applicationWindowController_->close();
}

// Used for the splash and main windows; each watched window gets its own Quit action.
void AppDelegate::watchWindow(QWidget* window)
{
    window->installEventFilter(this);
    // Parented to the window, so it goes with it; ApplicationShortcut lets the platform Quit keys
    // work from any window of the application.
    auto* quit = new QAction(window);
    quit->setObjectName(QStringLiteral("quitAction"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    // With this as context, the connection ends if the delegate is destroyed first.
    connect(quit, &QAction::triggered, this, [this] { applicationShouldTerminate(); });
    window->addAction(quit);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    // The window manager's close button quits, through the ordered shut-down; the closes the
    // start-up and the shut-down make themselves pass.
    if (event->type() == QEvent::Close && event->spontaneous() && !termination_->isTerminating()) {
        event->ignore();
        applicationShouldTerminate();
        // Returning true keeps the close from reaching the window, which stays open until the
        // shut-down closes it.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// ---- Activation -------------------------------------------------------------------------

void AppDelegate::applicationDidBecomeActive()
{
    // Becoming active also closes any call overlay.
    call(services_.startTrackingForegroundTime);
    closeVoiceCallOverlayWindow();
}

void AppDelegate::applicationDidResignActive() { call(services_.startTrackingBackgroundTime); }

void AppDelegate::didRequestToTestNotifications() { call(services_.deliverTestNotification); }

// ---- Termination, reopening, reset ------------------------------------------------------

void AppDelegate::applicationShouldTerminate() { termination_->applicationShouldTerminate(); }

bool AppDelegate::isTerminating() const { return termination_->isTerminating(); }

bool AppDelegate::hasVisibleWindows() const
{
    // All three windows count here, including the call overlay.
    for (const auto& controller : {applicationWindowController_, splashWindowController_, voiceCallOverlayWindowController_})
        if (controller && controller->isWindowLoaded() && controller->window()->isVisible()) return true;
    return false;
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    // Nothing is done while a window is visible, before the main window exists (start-up or first
    // run), or once shut-down began.
    if (hasVisibleWindows || !applicationWindowController_ || termination_->isTerminating()) return false;
    applicationWindowController_->showWindow();
    return true;
}

void AppDelegate::handleLaunchMessage(const QString& message)
{
    // Any other message, an empty one included, goes to the link handler.
    if (message != QLatin1String(SingleInstance::kActivateMessage)) {
        handleGetURLEvent(message);
        return;
    }
    // When reopening did nothing, each visible splash or main window is shown again.
    if (applicationShouldHandleReopen(hasVisibleWindows())) return;
    for (const auto& controller : {splashWindowController_, applicationWindowController_})
        if (controller && controller->isWindowLoaded() && controller->window()->isVisible()) controller->showWindow();
}

void AppDelegate::setLaunchAtLogin() { call(services_.setLaunchAtLogin); }

// Runs the reset steps from Services; by default the shared services' steps.
void AppDelegate::resetApplication() { ApplicationReset::resetApplication(services_.reset); }

// ---- Invitation links -------------------------------------------------------------------

void AppDelegate::handleGetURLEvent(const QString& link) { links_->handleGetURLEvent(link); }

// The link handler checks for the main window itself through the hasMainWindow role set in the
// constructor.
void AppDelegate::handleLaunchUriWhenStarted() { links_->handleLaunchUriWhenStarted(); }

QString AppDelegate::tavloLaunchUri() const { return links_->tavloLaunchUri(); }
