// The application delegate's calls onto the application's shared services.
#include "AppDelegate/app_delegate.h"

#include "Foundation/app_log.h"
#include "Foundation/application_paths.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/user_defaults.h"
#include "Core/Google/g_data_service.h"
#include "Core/alert_manager.h"
#include "Core/analytics_provider.h"
#include "Core/communicator_wrapper.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/core_data_manager.h"
#include "Core/dock_manager.h"
#include "Core/freedesktop_notifications.h"
#include "Core/invite_manager.h"
#include "Core/key_chain_manager.h"
#include "Core/notification_manager.h"
#include "Core/presence_manager.h"
#include "Core/reachability_manager.h"
#include "Core/sip_client_service.h"
#include "Core/sound_manager.h"
#include "Core/store_transaction.h"
#include "Core/user_manager.h"
#include "Core/voice_call_manager.h"
#include "Models/message_model.h"
#include "Models/user_model.h"
#include "Shell/defaults_recovery.h"
#include "Shell/login_item.h"
#include "Shell/termination_sequence.h"
#include "core/api/libcommunicator.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QTimer>
#include <QWidget>

#include <csignal>

namespace {

// The conversations' badge is the dock's.
class DockConversationBadge final : public IConversationDock {
public:
    // Both directions go to the shared dock manager, so conversation counts and the start-up count
    // from prepareDockWithPendingContacts add up on one badge.
    void increaseBadgeBy(std::int64_t amount) override { DockManager::sharedManager()->increaseBadgeBy(amount); }
    void decreaseBadgeBy(std::int64_t amount) override { DockManager::sharedManager()->decreaseBadgeBy(amount); }
};

// The conversations' notices are the desktop's.
class DesktopConversationNotices final : public IConversationNotices {
public:
    void postMessageNotificationWithContactDisplayName(const QString& displayName, const QString& message,
                                                       const QString& conversationKey) override
    {
        // Forwards the display name, text and conversation key unchanged to the shared
        // notification manager.
        NotificationManager::sharedManager()->postMessageNotificationWithContactDisplayName(displayName, message,
                                                                                          conversationKey);
    }
};

QString versionText()
{
    // Version and build number, both compile-time macros, joined by a hyphen: version 2.1 and
    // build 340 give 2.1-340.
    return QStringLiteral(TAVLO_SHORT_VERSION) + QLatin1Char('-') + QStringLiteral(TAVLO_BUILD_NUMBER);
}

// The test notice goes straight to the desktop's notification service: it is none of the
// notice manager's own kinds.
void deliverTestNotice()
{
    // Created on first use on the session bus and kept for the process's life.
    static FreedesktopNotifications* service = nullptr;
    if (!service) service = new FreedesktopNotifications(QDBusConnection::sessionBus());
    DesktopNotice notice;
    notice.summary = QStringLiteral("Test Notification");
    notice.body = QStringLiteral(
        "This is a subtitle.\nThis is a test notification sent from Tavlo. This is a test notification sent from "
        "Tavlo. This is a test notification sent from Tavlo.");
    // Actions come as identifier and label pairs, as the desktop notification specification
    // defines them.
    notice.actions = {QStringLiteral("ignore"), QStringLiteral("Ignore"), QStringLiteral("accept"), QStringLiteral("Accept")};
    notice.hints.insert(QString::fromLatin1(NotificationCenterNotificationType), 3);
    notice.hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tavlo"));
    const std::shared_ptr<UserModel> user = UserManager::sharedManager()->user();
    // Sound is suppressed when no user is loaded or the user turned message sounds off.
    if (!user || !user->playMessageSounds()) notice.hints.insert(QStringLiteral("suppress-sound"), true);
    // The returned notification id is ignored.
    service->notify(notice, [](std::optional<quint32>) {});
}

}  // namespace

AppDelegate::Services AppDelegate::Services::standard(bool addLoginItem)
{
    Services s;
    s.recoverDamagedDefaults = [] {
        DefaultsRecovery::Roles roles = DefaultsRecovery::defaultRoles();
        // From the event loop: the alert waits for its answer, and the start goes on meanwhile.
        roles.tellUser = [](const QString& alertKey) {
            // A zero-length single-shot timer on the application object opens the alert once the
            // event loop runs, not inside the launch hook.
            QTimer::singleShot(0, QCoreApplication::instance(), [alertKey] { AlertManager::handleErrorMessage(alertKey); });
        };
        roles.tellIdentityLost = [] {
            QTimer::singleShot(0, QCoreApplication::instance(), [] {
                AlertManager::handleErrorMessageWithArgument(QLatin1String(DefaultsRecoveryIdentityLostAlertKey),
                                                             QDir::toNativeSeparators(applicationDirectory()));
            });
        };
        DefaultsRecovery recovery(std::move(roles));
        // Damage is checked first, then the lost identity, each reporting through the roles set
        // above.
        recovery.recoverIfDamaged();
        recovery.recoverLostIdentity();
    };
    s.resetKeychainIfNecessary = [] { KeyChainManager::sharedManager()->resetKeychainIfNecessary(); };
    s.startMonitoringReachability = [] { ReachabilityManager::sharedManager()->startMonitoringReachability(); };
    // addLoginItem is captured by value, so the choice made when the services were built holds at
    // launch.
    s.resetSettingsIfNecessary = [addLoginItem] {
        FirstRunCleanup::Roles roles = FirstRunCleanup::defaultRoles(addLoginItem);
        // A folder that cannot be created is logged with its reason and then shown as an error
        // alert.
        roles.showError = [](const QString& reason) {
            appLog(QStringLiteral("ERROR: Cannot create the application folder: %1").arg(reason));
            Error error = AlertManager::errorWithName(QStringLiteral("E_CREATE_APPLICATION_FOLDER"));
            AlertManager::handleError(error);
        };
        return FirstRunCleanup(std::move(roles)).resetSettingsIfNecessary();
    };
    s.prepareServices = [] {
        // A new store in place of one that was damaged, missing or empty lacks the user's
        // history, but not the friends: the core still keeps them.
        CoreDataManager::sharedManager()->setReplacedHandler([](StoreTransaction& store) {
            // The core's contact keys for the default user; with none, the new store is left as it
            // is.
            const QStringList keys = CommunicatorWrapper::contactsOfUser(QLatin1String(UserManagerDefaultUserName));
            if (keys.isEmpty()) return;
            QStringList kept;
            // Keys of the contacts already in the store; a contact without a key adds an empty
            // string.
            for (const ContactEntity& entity : store.contactsWithPublicKeys(keys))
                kept << entity.contact.publicKey.value_or(QString());
            // Only keys missing from the store get a row: core keys A, B and C with A stored
            // insert B and C, each with only its public key set.
            for (const QString& key : keys) {
                if (kept.contains(key)) continue;
                Contact contact;
                contact.publicKey = key;
                store.insertContact(contact);
            }
            // Logs how many keys the core holds, not how many rows were inserted.
            appLog(QStringLiteral("the new store holds again the %1 contacts the core keeps").arg(keys.size()));
        });
        // What was read from a store that could not be opened at the start is read again: the
        // conversations first, so that the friends' rows come back with their histories.
        CoreDataManager::sharedManager()->setReopenedHandler([] {
            // Posted to the main thread; the contact fetch gets an empty completion.
            runOnMain([] {
                ConversationsManager::sharedManager()->reloadConversations();
                ContactsManager::sharedManager()->fetchAllContacts({});
            });
        });
        // Summons and invitations can come from the core as soon as it runs, also during the
        // first-run sequence.
        InviteManager::sharedManager();
        // Received messages are taken from the first start of the core on.
        ConversationsManager::sharedManager();
        // Rows tell the user's own messages and calls by the user's key; rows are built off
        // the main thread, so they read the manager's copy.
        MessageModel::setLocalUserPublicKeySource([] { return UserManager::sharedManager()->localPublicKey(); });
        // Static ConversationModel settings, set before the main flow fetches any conversation.
        ConversationModel::setDock(std::make_shared<DockConversationBadge>());
        ConversationModel::setNotices(std::make_shared<DesktopConversationNotices>());
        // Calls reach the voice-call manager from the first start of the user agent.
        SIPClientService::sharedService()->setVoiceCallDelegate(VoiceCallManager::sharedManager());
    };
    // Sends the version text to the core as string setting 3.
    s.setVersionText = [] { communicator_set_string_setting(3, versionText().toStdString()); };
    s.onboardingValue = [] {
        // Feeds startApplicationFlow's choice between the splash window and the main flow.
        return UserDefaults::standardUserDefaults()->integerForKey(QString::fromLatin1(AnalyticsProviderOnboardingKey));
    };

    // The key passed to the completion is dropped here; per the Services header, the user manager
    // keeps it with the user.
    s.learnPublicKey = [] { UserManager::sharedManager()->publicKeyWithCompletionHandler([](const QString&) {}); };
    // These adaptors drop the manager's error, so the chain goes on whether or not a fetch failed;
    // pending contacts still pass the list they got.
    s.fetchAllContacts = [](std::function<void()> then) {
        ContactsManager::sharedManager()->fetchAllContacts(
            [then = std::move(then)](const QList<ContactModelPtr>&, const OptionalError&) { then(); });
    };
    s.fetchPendingContacts = [](std::function<void(const QList<ContactModelPtr>&)> then) {
        ContactsManager::sharedManager()->fetchPendingContacts(
            [then = std::move(then)](const QList<ContactModelPtr>& pending, const OptionalError&) { then(pending); });
    };
    s.setAllSendingMessagesToFailed = [](std::function<void()> then) {
        ConversationsManager::sharedManager()->setAllSendingMessagesToFailed(
            [then = std::move(then)](const OptionalError&) { then(); });
    };
    s.fetchConversations = [](std::function<void(const QList<ConversationModelPtr>&)> then) {
        // The conversations completion is passed straight through, without an adaptor.
        ConversationsManager::sharedManager()->fetchConversationsWithCompletionHandler(std::move(then));
    };
    s.startGDataService = [] { GDataService::sharedService()->startPollingForUpdatedGoogleContacts(); };
    s.startPollingForInvitations = [] { InviteManager::sharedManager()->startPollingForInvitationsForUser(); };
    s.startSIPClientService = [](std::function<void()> then) {
        SIPClientService::sharedService()->startWithCompletionHandler(std::move(then));
    };
    s.startReceivingVoiceCalls = [] { VoiceCallManager::sharedManager()->startReceivingVoiceCallsForUser(); };
    s.startKeepAlive = [] { PresenceManager::sharedManager()->startKeepAlive(); };
    s.showErrorAlert = [](const QString& key) { AlertManager::handleErrorMessage(key); };
    s.initializeTrackers = [] { AnalyticsProvider::sharedProvider()->initializeTrackers(); };
    s.pingOnboardingCompleteIfFirstTime = [] { AnalyticsProvider::sharedProvider()->pingOnboardingCompleteIfFirstTime(); };
    s.setGoogleContactsFeed = [](const QVariant& feed) { ContactsManager::sharedManager()->setGoogleContactsFeed(feed); };
    s.inviteManagerObject = [] { return InviteManager::sharedManager()->notificationObject(); };
    // GDataService posts with its own address as the object.
    s.gDataServiceObject = [] { return QVariant::fromValue(static_cast<void*>(GDataService::sharedService().get())); };

    s.applicationWindowDidShow = [](QWidget* window) {
        // The dock manager keeps both hooks; the QPointer becomes null if the window is destroyed,
        // and they then do nothing.
        QPointer<QWidget> guarded(window);
        const QString title = window->windowTitle();
        DockManager::sharedManager()->setWindowTitleHook([guarded, title](const QString& label) {
            // The title when the window appeared is the base: an empty label restores it, and base
            // Main with label 3 gives Main (3).
            if (guarded) guarded->setWindowTitle(label.isEmpty() ? title : QStringLiteral("%1 (%2)").arg(title, label));
        });
        DockManager::sharedManager()->setAttentionHook([guarded] {
            if (guarded) QApplication::alert(guarded);
        });
        DockManager::sharedManager()->updateDock();
        // The core is told a main window now exists, after the dock hooks are installed and the
        // dock is updated.
        CommunicatorWrapper::setApplicationHasMainWindow(true);
    };

    s.increaseBadgeBy = [](std::int64_t n) { DockManager::sharedManager()->increaseBadgeBy(n); };
    s.bounceDockIcon = [] { DockManager::sharedManager()->bounceDockIcon(); };
    // The desktop's launcher shows counts only; the label goes to the log.
    // Tests hold the program at the start of its shut-down (TAVLO_STOP_WHEN_QUITTING=1) to
    // launch another meanwhile; a slow network holds it there in real use.
    s.setDockBadgeLabel = [stopWhenQuitting = qgetenv("TAVLO_STOP_WHEN_QUITTING") == "1"](const QString& label) {
        appLog(QStringLiteral("INFO: %1").arg(label));
        // SIGSTOP suspends the whole process at the Quitting label until something outside
        // continues it.
        if (stopWhenQuitting && label == QLatin1String("Quitting")) ::raise(SIGSTOP);
    };
    s.startRingtone = [] { SoundManager::sharedManager()->startRingtone(); };
    s.endRingtone = [] { SoundManager::sharedManager()->endRingtone(); };
    s.startDialTone = [] { SoundManager::sharedManager()->startDialTone(); };
    s.endDialTone = [] { SoundManager::sharedManager()->endDialTone(); };
    // Active means Qt's application state is ApplicationActive; a hidden or inactive state counts
    // as not active.
    s.isApplicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    s.startTrackingForegroundTime = [] { AnalyticsProvider::sharedProvider()->startTrackingForegroundTime(); };
    s.startTrackingBackgroundTime = [] { AnalyticsProvider::sharedProvider()->startTrackingBackgroundTime(); };
    s.deliverTestNotification = [] { deliverTestNotice(); };

    // Only stop and the store save come from the shared termination steps; tracking and statistics
    // are set here.
    const TerminationSequence::Steps shared = TerminationSequence::Steps::withSharedServices();
    s.stopTrackingForegroundAndBackgroundTime = [] {
        AnalyticsProvider::sharedProvider()->stopTrackingForegroundAndBackgroundTime();
    };
    s.sendApplicationStatistics = [](std::function<void()> callback) {
        AnalyticsProvider::sharedProvider()->sendApplicationStatisticsWithCallback(std::move(callback));
    };
    s.stop = shared.stop;
    s.saveToPersistentStore = shared.saveToPersistentStore;
    // Leaves the event loop with exit code 0.
    s.terminate = [] { QCoreApplication::exit(0); };

    // Registers the path of the running executable as the login item.
    s.setLaunchAtLogin = [] { LoginItem::setLaunchAtLogin(QCoreApplication::applicationFilePath()); };
    // The default reset steps, used by resetApplication.
    s.reset = ApplicationReset::defaultSteps();
    return s;
}
