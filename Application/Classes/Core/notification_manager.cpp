/*
 * Posts desktop notices for received messages, received invitations and accepted invitations, and
 * turns the user's clicks on them into contact updates and application notifications. Each post
 * method returns early while the application is active, then hands a Notice with a fresh UUID to
 * deliver. deliver sends the notice to the notification service and files it in notices_ under the
 * id the service returns, or, when no id comes back, shows it in the tray and keeps it in
 * trayNotice_. The service's action and closed handlers, set up in make, route clicks to
 * handleActivatedNotification, which accepts or rejects an invitation through the contacts role.
 * Once the save succeeds, it reaches presence, the dock and the notification center. Roles left
 * empty are filled with the application's shared managers.
 */
#include "Core/notification_manager.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "Foundation/app_log.h"
#include "Foundation/notification_center.h"
#include "Foundation/shared_instance.h"
#include "Core/contacts_manager.h"
#include "Core/dock_manager.h"
#include "Core/freedesktop_notifications.h"
#include "Core/presence_manager.h"
#include "Core/tray_icon.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "Foundation/language_manager.h"

#include <QGuiApplication>
#include <QUuid>

namespace {

// The slot's factory makes a manager on the session bus with every role empty, so make gives each
// role its application default.
SharedInstance<NotificationManager>& sharedSlot()
{
    static SharedInstance<NotificationManager> slot(
        [] { return NotificationManager::make(QDBusConnection::sessionBus()); });
    return slot;
}

// The contacts through the application's contact manager.
class SharedContactsManagerContacts final : public INotificationContacts {
public:
    // Goes through the static lookup of ContactsManager rather than through a manager instance.
    ContactModelPtr contactForPublicKey(const QString& publicKey) override
    {
        return ContactsManager::contactForPublicKey(publicKey);
    }
    // The handler is passed on unchanged; INotificationContacts states that it runs on the main
    // queue.
    void updateContact(const ContactModelPtr& contact, std::function<void(const OptionalError&)> handler) override
    {
        ContactsManager::sharedManager()->updateContact(contact, std::move(handler));
    }
};

// Subscriptions through the application's presence manager, reached when first needed.
class SharedPresenceManagerPresence final : public INotificationPresence {
public:
    // The shared presence manager is fetched on each call and not kept, so a replaced presence
    // manager is the one that receives the subscription.
    void subscribeToContact(const ContactModelPtr& contact) override
    {
        PresenceManager::sharedManager()->subscribeToContact(contact);
    }
};

// False when the application object is missing or is not a QGuiApplication, which makes
// userShouldReceiveNotifications true in that case.
bool qtApplicationIsActive()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr &&
           QGuiApplication::applicationState() == Qt::ApplicationActive;
}

// Empty when there is no user or the user turned message sounds off; an empty result leaves
// suppress-sound in the message hints.
QString userMessageSound()
{
    const std::shared_ptr<UserModel> user = UserManager::sharedManager()->user();
    if (!user || !user->playMessageSounds()) return {};
    return user->messageSound();
}

// The category values are the freedesktop notification categories; the hints ask the server to
// stay silent, and only the message post lifts that.
QVariantMap quietHints(const char* category)
{
    return {{"category", QString::fromLatin1(category)}, {"desktop-entry", QStringLiteral("tavlo")},
            {"suppress-sound", true}};
}

}  // namespace

std::shared_ptr<NotificationManager> NotificationManager::sharedManager()
{
    return sharedSlot().get();
}

void NotificationManager::replaceSharedManager(std::shared_ptr<NotificationManager> manager)
{
    sharedSlot().replace(std::move(manager));
}

// Each empty role gets its default before construction, so the rest of the class can call
// roles_.contacts, roles_.trayIcon and the function roles without checking them.
std::shared_ptr<NotificationManager> NotificationManager::make(QDBusConnection connection, Roles roles)
{
    if (!roles.contacts) roles.contacts = std::make_shared<SharedContactsManagerContacts>();
    if (!roles.presence) roles.presence = std::make_shared<SharedPresenceManagerPresence>();
    if (!roles.dock) roles.dock = DockManager::sharedManager();
    if (!roles.trayIcon) roles.trayIcon = sharedTrayIcon();
    if (!roles.isApplicationActive) roles.isApplicationActive = qtApplicationIsActive;
    if (!roles.localizedText) roles.localizedText = LanguageManager::stringForString;
    if (!roles.messageSound) roles.messageSound = userMessageSound;
    // The constructor is private, so std::make_shared cannot reach it and the manager is built
    // with new.
    std::shared_ptr<NotificationManager> manager(new NotificationManager(std::move(connection), std::move(roles)));

    // The service is owned by the manager, so its handlers never outlive it; the tray icon
    // is shared and may.
    NotificationManager* self = manager.get();
    self->service_->setActionInvokedHandler(
        [self](quint32 id, const QString& actionKey) { self->handleActivatedNotification(id, actionKey); });
    self->service_->setClosedHandler([self](quint32 id, quint32) { self->handleClosedNotification(id); });
    std::weak_ptr<NotificationManager> weak = manager;
    self->roles_.trayIcon->setMessageClickedHandler([weak] {
        const auto manager = weak.lock();
        if (!manager || !manager->trayNotice_) return;
        // Copied before trayNotice_ is reset, so a second click on the same tray message finds
        // nothing and does nothing.
        const Notice notice = *manager->trayNotice_;
        manager->trayNotice_.reset();
        // A tray message has no buttons: only a message's click means anything.
        if (notice.type == NotificationType::Message)
            NotificationCenter::defaultCenter().post(kDidReceiveMessageNotificationForConversationKey, {},
                                                     {{NotificationCenterReceivedMessageConversationKey, notice.key}});
    });
    return manager;
}

// The service is built on the given connection and is owned through service_, so it is destroyed
// with the manager.
NotificationManager::NotificationManager(QDBusConnection connection, Roles roles)
    : roles_(std::move(roles)), service_(std::make_unique<FreedesktopNotifications>(std::move(connection)))
{
    // The service's signals are delivered on the main thread whichever thread made the
    // manager first.
    if (QCoreApplication::instance()) service_->moveToThread(QCoreApplication::instance()->thread());
}

NotificationManager::~NotificationManager() = default;

// Calls the isApplicationActive role on every post, so the check reflects the state at posting
// time.
bool NotificationManager::userShouldReceiveNotifications() const
{
    return !roles_.isApplicationActive();
}

// The keys are Latin-1 constants such as "NOTIFICATION_ACCEPT"; the localizedText role maps each
// one to the shown text.
QString NotificationManager::text(const char* key) const
{
    return roles_.localizedText(QString::fromLatin1(key));
}

// With a chosen sound the hints swap suppress-sound for sound-name, and add sound-file only when
// the soundFile role exists and returns a path. For example, with no soundFile role and the sound
// "ding", the hints are category, desktop-entry and sound-name. The timeout -1 leaves the expiry
// to the server.
void NotificationManager::postMessageNotificationWithContactDisplayName(const QString& displayName,
                                                                         const QString& message,
                                                                         const QString& conversationKey)
{
    if (!userShouldReceiveNotifications()) return;
    QVariantMap hints = quietHints("im.received");
    const QString sound = roles_.messageSound();
    if (!sound.isEmpty()) {
        hints.remove("suppress-sound");
        hints.insert("sound-name", sound);
        const QString file = roles_.soundFile ? roles_.soundFile(sound) : QString();
        if (!file.isEmpty()) hints.insert("sound-file", file);
    }
    // The default action has an empty label, so it adds no button, and a click on the body arrives
    // as "default".
    deliver({QUuid::createUuid().toString(QUuid::WithoutBraces), NotificationType::Message, conversationKey},
            PeerTextFormatter::isolated(displayName), PeerTextFormatter::isolated(message),
            {NotificationActionDefault, QString()}, hints, -1);
    // The bounce runs as soon as the notice is handed to the service, before the service answers.
    if (roles_.dock) roles_.dock->bounceDockIcon();
}

// The action list alternates key and label: default with no label, then Accept and Reject with
// localised labels. An empty display name shows the raw public key as the title, unisolated.
void NotificationManager::postInviteReceivedNotificationWithContactDisplayName(const QString& displayName,
                                                                               const QString& publicKey)
{
    if (!userShouldReceiveNotifications()) return;
    const QStringList actions{NotificationActionDefault, QString(),
                              NotificationActionAccept, text("NOTIFICATION_ACCEPT"),
                              NotificationActionReject, text("NOTIFICATION_REJECT")};
    // Never expires: the invitation waits for the user's answer.
    deliver({QUuid::createUuid().toString(QUuid::WithoutBraces), NotificationType::InviteReceived, publicKey},
            displayName.isEmpty() ? publicKey : PeerTextFormatter::isolated(displayName), text("NOTIFICATION_SENT_INVITE"), actions,
            quietHints("im"), 0);
}

void NotificationManager::postInviteAcceptedNotificationWithContactDisplayName(const QString& displayName,
                                                                               const QString& publicKey)
{
    if (!userShouldReceiveNotifications()) return;
    // No actions are given; a click on this notice is filed in notices_ and ignored by
    // handleActivatedNotification.
    deliver({QUuid::createUuid().toString(QUuid::WithoutBraces), NotificationType::InviteAccepted, publicKey},
            PeerTextFormatter::isolated(displayName), text("NOTIFICATION_ACCEPTED_INVITE"), {}, quietHints("im"), -1);
}

// The reply handler captures this raw, which holds because the service, and with it the handler,
// is owned by the manager. An id means the server showed the notice and it is filed for later
// actions. No id means no service answered, so the tray shows it instead.
void NotificationManager::deliver(const Notice& notice, const QString& title, const QString& body,
                                  const QStringList& actions, const QVariantMap& hints, qint32 expireTimeout)
{
    service_->notify({title, body, actions, hints, expireTimeout}, [this, notice, title, body](std::optional<quint32> id) {
        if (id) {
            notices_[*id] = notice;
            return;
        }
        if (roles_.trayIcon && roles_.trayIcon->isAvailable()) {
            roles_.trayIcon->showMessage(title, body);
            // trayNotice_ holds only the latest tray notice; an earlier tray message's click then
            // acts on this newer notice.
            trayNotice_ = notice;
            return;
        }
        appLog(QStringLiteral("WARNING: Neither a notification service nor a status area shows notices"));
    });
}

// The handled flag makes each notice act at most once, while the entry stays in notices_ until the
// server reports it closed. A message counts as handled on any action; an invitation counts as
// handled only on Accept or Reject.
void NotificationManager::handleActivatedNotification(quint32 notificationID, const QString& actionKey)
{
    const auto found = notices_.find(notificationID);
    if (found == notices_.end() || found->second.handled) return;
    Notice& notice = found->second;
    switch (notice.type) {
    case NotificationType::Message:
        notice.handled = true;
        NotificationCenter::defaultCenter().post(kDidReceiveMessageNotificationForConversationKey, {},
                                                 {{NotificationCenterReceivedMessageConversationKey, notice.key}});
        break;
    case NotificationType::InviteReceived:
        // A click on the body answers nothing; only the buttons do.
        if (actionKey == QLatin1String(NotificationActionAccept)) {
            notice.handled = true;
            acceptInvitation(notificationID, notice.key);
        } else if (actionKey == QLatin1String(NotificationActionReject)) {
            notice.handled = true;
            rejectInvitation(notificationID, notice.key);
        }
        break;
    case NotificationType::InviteAccepted:
        break;
    }
}

// Once erased, a late action for the same id finds nothing and is ignored.
void NotificationManager::handleClosedNotification(quint32 notificationID)
{
    // Expired or dismissed: an invitation stays pending until answered elsewhere.
    notices_.erase(notificationID);
}

// The notice is closed first, so it disappears even when the contact is missing or already
// answered. The contact is changed before the save and restored on error, with its earlier
// connected state kept in wasConnected.
void NotificationManager::acceptInvitation(quint32 notificationID, const QString& publicKey)
{
    service_->closeNotification(notificationID);
    const ContactModelPtr contact = roles_.contacts->contactForPublicKey(publicKey);
    // Answered already (in the contact list, or by another notice): nothing left to do.
    if (!contact || !contact->hasPendingInvitation()) return;
    const bool wasConnected = contact->isConnected();
    contact->setHasPendingInvitation(false);
    contact->setIsConnected(true);
    std::weak_ptr<NotificationManager> weak = weak_from_this();
    roles_.contacts->updateContact(contact, [weak, contact, publicKey, wasConnected](const OptionalError& error) {
        // The rollback runs even if the manager is gone, because it touches only the captured
        // contact.
        if (error) {
            contact->setHasPendingInvitation(true);
            contact->setIsConnected(wasConnected);
            appLog(QStringLiteral("ERROR: Could not save the contact of an accepted invitation: %1 (%2)")
                       .arg(error->domain)
                       .arg(error->code));
            return;
        }
        // Presence, the badge and the application notification are updated only after a successful
        // save and only while the manager still exists.
        const auto self = weak.lock();
        if (!self) return;
        if (self->roles_.presence) self->roles_.presence->subscribeToContact(contact);
        if (self->roles_.dock) self->roles_.dock->decreaseBadgeBy(1);
        NotificationCenter::defaultCenter().post(kDidAcceptInviteForReceivedNotification, {},
                                                 {{NotificationCenterReceivedInvitePublicKey, publicKey}});
    });
}

// Rejecting blocks the contact without clearing its pending invitation. An already blocked contact
// is left alone, so repeated rejections save nothing.
void NotificationManager::rejectInvitation(quint32 notificationID, const QString& publicKey)
{
    service_->closeNotification(notificationID);
    const ContactModelPtr contact = roles_.contacts->contactForPublicKey(publicKey);
    if (!contact || !contact->hasPendingInvitation() || contact->isBlocked()) return;
    contact->setIsBlocked(true);
    std::weak_ptr<NotificationManager> weak = weak_from_this();
    roles_.contacts->updateContact(contact, [weak, contact, publicKey](const OptionalError& error) {
        if (error) {
            // Undoes the block when the save fails, so the contact in memory matches what was
            // stored.
            contact->setIsBlocked(false);
            appLog(QStringLiteral("ERROR: Could not save the blocked contact of a rejected invitation: %1 (%2)")
                       .arg(error->domain)
                       .arg(error->code));
            return;
        }
        const auto self = weak.lock();
        if (!self) return;
        if (self->roles_.dock) self->roles_.dock->decreaseBadgeBy(1);
        NotificationCenter::defaultCenter().post(kDidRejectInviteForReceivedNotification, {},
                                                 {{NotificationCenterReceivedInvitePublicKey, publicKey}});
    });
}
