/*
 * Sets up and tears down the application's services for the tests. configureServicesEnvironment
 * fills the process environment and loads the core configuration from it. The constructor installs
 * the shared managers. start runs the start-up as nested completion handlers: fetch contacts,
 * fetch pending contacts, fail messages left sending, fetch conversations, raise the dock badge,
 * then start the SIP service and the keep-alive and trackers. stop sends the statistics, then
 * stops the SIP service. running_ is set by the start completion and cleared by the stop
 * completion, and the destructor reads it to decide whether it must still stop the service before
 * dropping the shared instances in a fixed order.
 */
#include "services_stack.h"

#include <QDir>

#include <cstdlib>
#include <map>
#include <string>

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Core/analytics_provider.h"
#include "Core/communicator_service.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/dock_manager.h"
#include "Core/launcher_entry.h"
#include "Core/notification_manager.h"
#include "Core/presence_manager.h"
#include "Core/sound_manager.h"
#include "Core/user_manager.h"
#include "Core/voice_call_manager.h"
#include "Models/conversation_model.h"
#include "Models/user_model.h"
#include "Models/voice_call_session.h"
#include "app/support/app_wait.h"
#include "core/foundation/core_config.h"

namespace tavlo::test {

namespace {

// The conversations report their unread messages to the shared dock and their received
// texts to the shared notices, as the program sets them up.
class SharedDock final : public IConversationDock {
public:
    // Looks up the shared dock manager on each call, so the badge reaches whichever manager is in
    // place then: the one the constructor installed, or none once the destructor has replaced it.
    void increaseBadgeBy(std::int64_t amount) override { DockManager::sharedManager()->increaseBadgeBy(amount); }
    void decreaseBadgeBy(std::int64_t amount) override { DockManager::sharedManager()->decreaseBadgeBy(amount); }
};

// Forwards each received text to the notification manager that is shared at the time of the call,
// not one captured when this object was made.
class SharedNotices final : public IConversationNotices {
public:
    void postMessageNotificationWithContactDisplayName(const QString& displayName, const QString& message,
                                                       const QString& conversationKey) override
    {
        NotificationManager::sharedManager()->postMessageNotificationWithContactDisplayName(displayName, message,
                                                                                            conversationKey);
    }
};

// The call tones follow the session: the ringtone while a call comes in, the dial tone while
// one goes out, neither once the call runs or is over.
void playCallTones(const Notification& notification)
{
    // A notification without a session under the key yields an empty pointer, and the status is
    // then taken as 0.
    const auto session =
        notification.userInfo.value(QString::fromLatin1(VoiceCallManagerNotificationSessionKey)).value<VoiceCallSessionPtr>();
    const auto sounds = SoundManager::sharedManager();
    const std::int64_t status = session ? session->status() : 0;
    // Only an incoming or a calling status starts a tone; every other status, including a running
    // or ended call, stops both.
    if (status == VoiceCallSession::VoiceCallStatusIncoming) {
        sounds->startRingtone();
    } else if (status == VoiceCallSession::VoiceCallStatusCalling) {
        sounds->startDialTone();
    } else {
        sounds->endRingtone();
        sounds->endDialTone();
    }
}

}  // namespace

void configureServicesEnvironment(const std::string& dir, const std::string& routers)
{
    // The XDG base directory rules ignore relative paths, so the folder is made absolute first;
    // for example, a dir of "t" under /w gives XDG_DATA_HOME /w/t and XDG_CONFIG_HOME /w/t/config.
    const std::string absolute = QDir(QString::fromStdString(dir)).absolutePath().toStdString();
    const std::map<std::string, std::string> environment{
        {"TAVLO_DHT_ROUTERS", routers},
        {"TAVLO_RELAY_HOST", ""},
        {"TAVLO_TURN_HOST", ""},
        {"TAVLO_REGISTRATION_URL", "https://127.0.0.1:9/"},
        {"TAVLO_PICTURE_URL", "https://127.0.0.1:9/"},
        {"TAVLO_STATS_URL", "https://127.0.0.1:9/"},
        {"TAVLO_PORT_MAPPING", "0"},
        {"TAVLO_STATISTICS", "0"},
        {"TAVLO_CRASH_HANDLER", "0"},
        {"TAVLO_KEY_STORE", "file"},
        {"TAVLO_SOUND_DEVICE", "null"},
        {"XDG_DATA_HOME", absolute},
        {"XDG_CONFIG_HOME", absolute + "/config"},
    };
    // The last argument 1 overwrites values already in the environment, so a second call in the
    // same process, or a value inherited from the parent, takes this call's values.
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    // Must come after every setenv, since the configuration is read from the environment at this
    // point.
    set_core_config(core_config_from_environment());
}

ServicesStack::ServicesStack(Options options) : options_(std::move(options))
{
    // The launcher entry and the notices use the bus from the options, so a test can point them at
    // a private session bus.
    DockManager::replaceSharedManager(
        DockManager::make({std::make_shared<LauncherEntrySignal>(options_.bus), nullptr, std::chrono::milliseconds(1500)}));
    NotificationManager::replaceSharedManager(NotificationManager::make(options_.bus));
    ConversationModel::setDock(std::make_shared<SharedDock>());
    ConversationModel::setNotices(std::make_shared<SharedNotices>());
    // The keep-alive interval from the options is set here but only starts at the end of start().
    PresenceManager::replaceSharedManager(PresenceManager::make({}, options_.keepAliveInterval));
    SIPClientService::sharedService()->setOptions(options_.sip);
    SIPClientService::sharedService()->setVoiceCallDelegate(VoiceCallManager::sharedManager());
    // Made now, so that they observe the agent's events from the start.
    (void)ConversationsManager::sharedManager();
    (void)AnalyticsProvider::sharedProvider();
}

ServicesStack::~ServicesStack()
{
    // A test that ended early leaves nothing running into the next one.
    if (running_) {
        // Waits up to 60 s on the event loop for the stop to complete; on timeout, the teardown
        // goes on regardless.
        bool stopped = false;
        SIPClientService::sharedService()->stopWithCompletionHandler([&stopped] { stopped = true; });
        spin_until([&stopped] { return stopped; }, std::chrono::seconds(60));
    }
    // The conversation hooks are cleared before the dock and notification managers they forward to
    // are dropped.
    ConversationModel::setDock(nullptr);
    ConversationModel::setNotices(nullptr);
    // What holds a connection to the bus or a sound player goes while the bus, the sound
    // server and the application object exist: a player destroyed after the application
    // object corrupts the heap. The user model holds the sound manager.
    NotificationManager::replaceSharedManager(nullptr);
    DockManager::replaceSharedManager(nullptr);
    UserManager::replaceSharedManager(nullptr);
    SoundManager::replaceSharedManager(nullptr);
    // The service thread's objects go with the service, not with the process.
    PresenceManager::replaceSharedManager(nullptr);
    VoiceCallManager::replaceSharedManager(nullptr);
    AnalyticsProvider::replaceSharedProvider(nullptr);
    SIPClientService::replaceSharedService(nullptr);
    CommunicatorService::replaceSharedService(nullptr);
    // Gives the main thread 100 ms of event processing after the shared instances are released.
    spin_for(std::chrono::milliseconds(100));
}

void ServicesStack::takeUser(const QString& nickname)
{
    auto user = UserManager::sharedManager()->user();
    // Every data folder's user gets the same SIP user name, so a later run over that folder
    // reaches the user made before.
    user->setStringValue(kServicesUser);
    user->setNickname(nickname);
}

void ServicesStack::createUser(const QString& nickname, std::function<void(const QString& publicKey)> handler)
{
    CommunicatorService::sharedService()->createUserwithCompletionHandler(
        [nickname, handler = std::move(handler)](const OptionalError& error) {
            // Failure hands the caller an empty string, so callers test the key for emptiness.
            if (error) return handler(QString());
            takeUser(nickname);
            // Kept in the user defaults, where the services read the local user's key.
            UserManager::sharedManager()->publicKeyWithCompletionHandler(handler);
        });
}

void ServicesStack::keepContact(const QString& publicKey, const QString& nickname,
                                std::function<void(const OptionalError&)> handler)
{
    auto contact = ContactModel::modelForPublicKey(publicKey);
    contact->setNickname(nickname);
    // Cleared so the contact is stored as an accepted one, not as an invitation.
    contact->setHasPendingInvitation(false);
    ContactsManager::sharedManager()->updateOrAddContact(contact, std::move(handler));
}

void ServicesStack::start(std::function<void()> handler)
{
    // The observer is kept in observers_ and so lasts as long as the stack; each call to start
    // adds another one.
    observers_.emplace_back(NotificationCenter::defaultCenter(),
                            NotificationCenter::defaultCenter().addObserver(
                                QString::fromLatin1(kVoiceCallManagerSessionDidUpdate), QVariant(),
                                NotificationDelivery::MainThread, &playCallTones));
    const auto contacts = ContactsManager::sharedManager();
    const auto conversations = ConversationsManager::sharedManager();
    // Every completion captures this, so the stack must outlive the whole chain.
    contacts->fetchAllContacts([this, contacts, conversations, handler](const QList<ContactModelPtr>&,
                                                                       const OptionalError&) {
        contacts->fetchPendingContacts([this, conversations, handler](const QList<ContactModelPtr>& pending,
                                                                      const OptionalError&) {
            pending_ = pending;
            // A message that a killed run left as sending is marked failed here, before the
            // conversations are read and before the SIP service starts.
            conversations->setAllSendingMessagesToFailed([this, conversations, handler](const OptionalError&) {
                conversations->fetchConversationsWithCompletionHandler(
                    [this, handler](const QList<ConversationModelPtr>& all) {
                        // Example: 1 pending contact and two conversations with 2 and 3 unread
                        // give 6, which is added to the dock and kept; badgeAtStart_ stays -1
                        // until this point.
                        std::int64_t badge = pending_.size();
                        for (const auto& conversation : all) badge += conversation->unreadMessagesCount();
                        badgeAtStart_ = badge;
                        DockManager::sharedManager()->increaseBadgeBy(badge);
                        SIPClientService::sharedService()->startWithCompletionHandler([this, handler] {
                            // Set only once the service has started, so the destructor only stops
                            // a service that start() actually started.
                            running_ = true;
                            VoiceCallManager::sharedManager()->startReceivingVoiceCallsForUser();
                            PresenceManager::sharedManager()->startKeepAlive();
                            AnalyticsProvider::sharedProvider()->initializeTrackers();
                            handler();
                        });
                    });
            });
        });
    });
}

void ServicesStack::stop(std::function<void()> handler)
{
    const auto analytics = AnalyticsProvider::sharedProvider();
    analytics->stopTrackingForegroundAndBackgroundTime();
    // The statistics are sent before the SIP service stops; running_ is cleared only in the stop
    // completion, so a destructor that runs earlier stops the service itself.
    analytics->sendApplicationStatisticsWithCallback([this, handler] {
        SIPClientService::sharedService()->stopWithCompletionHandler([this, handler] {
            running_ = false;
            handler();
        });
    });
}

}  // namespace tavlo::test
