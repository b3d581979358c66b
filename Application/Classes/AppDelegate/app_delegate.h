#pragma once

#include "AppDelegate/application_windows.h"
#include "Foundation/notification_center.h"
#include "Models/contact_model.h"
#include "Models/conversation_model.h"
#include "Shell/application_reset.h"
#include "Shell/invitation_link.h"
#include "Shell/shell_timer.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>

class StartupGate;
class TerminationSequence;
class WindowController;
class QWidget;

// The application's delegate: the start-up of the whole application (first-run clean-up,
// the choice between the first-run window and the main flow, the chained start of the
// services, the main window once both the services and the Google contacts answered), the
// three windows, the call tones, the dock badge at start, the ordered shut-down, reopening,
// the reset and invitation links. Main thread only.
class AppDelegate final : public QObject {
public:
    // What the delegate asks of the rest of the application, one call each; standard()
    // gives the shared services, tests give fakes.
    struct Services {
        // Launch.
        // Before anything reads the user defaults: rebuilds damaged ones for the core's user.
        std::function<void()> recoverDamagedDefaults;
        std::function<void()> resetKeychainIfNecessary;
        std::function<void()> startMonitoringReachability;
        // The first-run clean-up; true when it ran.
        std::function<bool()> resetSettingsIfNecessary;
        // The services made at launch, before the first-run window or the main flow.
        std::function<void()> prepareServices;
        std::function<void()> setVersionText;
        std::function<std::int64_t()> onboardingValue;

        // Asks the core for the local user's public key and keeps it with the user: the key
        // the user's own messages and be-added code carry. At the start of the main flow.
        std::function<void()> learnPublicKey;
        // The main flow's chain; each completion comes on the main thread.
        std::function<void(std::function<void()>)> fetchAllContacts;
        std::function<void(std::function<void(const QList<ContactModelPtr>&)>)> fetchPendingContacts;
        std::function<void(std::function<void()>)> setAllSendingMessagesToFailed;
        std::function<void(std::function<void(const QList<ConversationModelPtr>&)>)> fetchConversations;
        std::function<void()> startGDataService;
        std::function<void()> startPollingForInvitations;
        std::function<void(std::function<void()>)> startSIPClientService;
        std::function<void()> startReceivingVoiceCalls;
        std::function<void()> startKeepAlive;
        // An error alert for a localisation key, e.g. when the core or the agent did not
        // start; it returns once the user dismissed it.
        std::function<void(const QString& key)> showErrorAlert;
        std::function<void()> initializeTrackers;
        std::function<void()> pingOnboardingCompleteIfFirstTime;
        std::function<void(const QVariant& feed)> setGoogleContactsFeed;
        // The objects the invitation and Google notifications come from; invalid: any.
        std::function<QVariant()> inviteManagerObject;
        std::function<QVariant()> gDataServiceObject;

        // The main window came: the dock's title and attention hooks go to it, and the core
        // learns that the first-run sequence is over.
        std::function<void(QWidget* window)> applicationWindowDidShow;

        // Dock, sounds, activity.
        std::function<void(std::int64_t)> increaseBadgeBy;
        std::function<void()> bounceDockIcon;
        std::function<void(const QString&)> setDockBadgeLabel;
        std::function<void()> startRingtone;
        std::function<void()> endRingtone;
        std::function<void()> startDialTone;
        std::function<void()> endDialTone;
        std::function<bool()> isApplicationActive;
        std::function<void()> startTrackingForegroundTime;
        std::function<void()> startTrackingBackgroundTime;
        std::function<void()> deliverTestNotification;

        // Termination: see TerminationSequence::Steps.
        std::function<void()> stopTrackingForegroundAndBackgroundTime;
        std::function<void(std::function<void()>)> sendApplicationStatistics;
        std::function<void(std::function<void()>)> stop;
        std::function<void()> saveToPersistentStore;
        // Leaves the event loop: the application ends.
        std::function<void()> terminate;

        std::function<void()> setLaunchAtLogin;
        ApplicationReset::Steps reset;
        // Empty members take the shared services' defaults.
        InvitationLinkHandler::Roles invitationLinks;

        // addLoginItem false: the first run adds no login item (--no-autostart).
        static Services standard(bool addLoginItem = true);
    };

    struct Timers {
        // The main window's deadline after the start of the main flow; null: the event loop's.
        std::unique_ptr<IShellTimer> startupDeadline;
        // The shut-down's watchdog; null: a thread of its own.
        std::unique_ptr<IShellTimer> terminationWatchdog;
    };

    AppDelegate(Services services, ApplicationWindows windows, Timers timers = {});
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Start-up.
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void startApplicationFlow();
    void handleOnboardingApplicationFlow();
    void displaySplashWindow();
    void onCompleteOnboarding();
    void handleDefaultApplicationFlow();
    void prepareDockWithPendingContacts(const QList<ContactModelPtr>& pending,
                                        const QList<ConversationModelPtr>& conversations);
    void prepareNotificationObservers();
    void startGDataService();
    void onReceivedInvitations(const Notification& notification);
    // The start of the core and the agent: what did not start is said in an alert; the
    // user's contacts and messages stay as they are.
    void onDidStartCommunicator(const Notification& notification);
    // The core's answer to the agent's REGISTER: a refusal, or none in time (408 from the
    // agent), leaves the user offline, and is said once until a REGISTER is taken again.
    void onDidRegisterUser(const Notification& notification);
    void onGetGoogleContacts(const Notification& notification);
    void onFailToGetGoogleContacts(const Notification& notification);
    void confirmGoogleContactsLoadedOnceAndDisplayApplicationWindow();
    void displayApplicationWindow();

    // Windows.
    // Throws std::invalid_argument for a null contact.
    void displayVoiceCallOverlayWindowWithContact(const ContactModelPtr& contact);
    void closeVoiceCallOverlayWindow();
    void closeSplashWindow();
    void closeApplicationWindow();
    void onVoiceCallSessionDidUpdate(const Notification& notification);

    // Activation.
    void applicationDidBecomeActive();
    void applicationDidResignActive();
    void didRequestToTestNotifications();

    // Termination, reopening, login item, reset.
    void applicationShouldTerminate();
    bool isTerminating() const;
    // A later launch without a link (the desktop's "open" of a running program): true when
    // the main window was shown again.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    bool hasVisibleWindows() const;
    // What a later launch forwarded: "activate" shows the program's window again and brings
    // it to the front; anything else is an invitation link.
    void handleLaunchMessage(const QString& message);
    void setLaunchAtLogin();
    void resetApplication();

    // Invitation links.
    void handleGetURLEvent(const QString& link);
    void handleLaunchUriWhenStarted();
    QString tavloLaunchUri() const;

    bool hasLoadedGoogleContactsAtLeastOnce() const;
    bool hasCompletedApplicationFlow() const;
    bool shouldDisplayApplicationWindow() const;
    std::shared_ptr<WindowController> applicationWindowController() const { return applicationWindowController_; }
    std::shared_ptr<WindowController> splashWindowController() const { return splashWindowController_; }
    std::shared_ptr<WindowController> voiceCallOverlayWindowController() const { return voiceCallOverlayWindowController_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void observe(const char* name, const QVariant& object, void (AppDelegate::*handler)(const Notification&),
                 ScopedNotificationObserver& slot);
    void watchWindow(QWidget* window);

    Services services_;
    ApplicationWindows windows_;
    std::unique_ptr<StartupGate> gate_;
    std::unique_ptr<TerminationSequence> termination_;
    std::unique_ptr<InvitationLinkHandler> links_;

    std::shared_ptr<WindowController> applicationWindowController_;
    std::shared_ptr<WindowController> splashWindowController_;
    std::shared_ptr<WindowController> voiceCallOverlayWindowController_;
    ContactModelPtr overlayContact_;
    bool launched_ = false;
    bool mainFlowStarted_ = false;

    ScopedNotificationObserver onboardingObserver_;
    ScopedNotificationObserver invitationsObserver_;
    ScopedNotificationObserver googleContactsObserver_;
    ScopedNotificationObserver googleFailureObserver_;
    ScopedNotificationObserver voiceCallObserver_;
    ScopedNotificationObserver communicatorStartObserver_;
    ScopedNotificationObserver registrationObserver_;
    bool registrationRefusalShown_ = false;
};
