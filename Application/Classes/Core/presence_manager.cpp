/*
 * Keeps the user's SIP registration and contact presence subscriptions current, and turns received
 * presence lists into contact updates. make completes the roles and observes the SIP service's
 * received notification. Each received list is passed to the main thread, where applyPresenceList
 * gives every known contact a new presence model. Invited contacts that came online are marked
 * connected and announced. A repeating timer started by startKeepAlive re-registers the user and
 * re-subscribes eligible contacts on every tick.
 */
#include "Core/presence_manager.h"

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Foundation/shared_instance.h"
#include "Core/notification_manager.h"
#include "Core/sip_client_service.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"

#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <utility>

namespace {

// The SIP client service in force at the time of each request.
class SharedSIPService final : public IPresenceSIPService {
public:
    // Each call fetches the shared SIP service at that moment, so a replaced service receives the
    // requests.
    void registerUser(const QString& user) override { SIPClientService::sharedService()->registerUser(user); }
    void subscribeToContactWithPublicKey(const QString& publicKey, const QString& user) override
    {
        SIPClientService::sharedService()->subscribeToContactWithPublicKey(publicKey, user);
    }
    void unsubscribeFromContactWithPublicKey(const QString& publicKey, const QString& user) override
    {
        SIPClientService::sharedService()->unsubscribeFromContactWithPublicKey(publicKey, user);
    }
};

// Until the desktop notices exist.
class NoNotices final : public IPresenceNotices {
public:
    // The default for managers made without a notices role; the shared slot supplies SharedNotices
    // instead.
    void postInviteAcceptedNotificationWithContactDisplayName(const QString&, const QString&) override {}
};

// The default userName returns an empty string while no user is loaded.
PresenceManager::Roles completed(PresenceManager::Roles roles)
{
    if (!roles.sip) roles.sip = std::make_shared<SharedSIPService>();
    if (!roles.contacts) roles.contacts = ContactsManager::sharedManager();
    if (!roles.notices) roles.notices = std::make_shared<NoNotices>();
    if (!roles.userName) {
        roles.userName = [] {
            auto user = UserManager::sharedManager()->user();
            return user ? user->stringValue() : QString();
        };
    }
    return roles;
}

// Looked up when a notice is due: the notification manager reaches this manager.
class SharedNotices final : public IPresenceNotices {
public:
    // The shared NotificationManager is fetched for each notice rather than when this manager is
    // built.
    void postInviteAcceptedNotificationWithContactDisplayName(const QString& displayName,
                                                              const QString& publicKey) override
    {
        NotificationManager::sharedManager()->postInviteAcceptedNotificationWithContactDisplayName(displayName, publicKey);
    }
};

SharedInstance<PresenceManager>& sharedSlot()
{
    static SharedInstance<PresenceManager> slot([] {
        PresenceManager::Roles roles;
        roles.notices = std::make_shared<SharedNotices>();
        return PresenceManager::make(std::move(roles));
    });
    return slot;
}

// Eligible means a public key is present, no invitation is pending and the contact is not blocked;
// only such contacts are subscribed.
bool isEligible(const ContactModelPtr& contact)
{
    return contact && contact->publicKey() && !contact->hasPendingInvitation() && !contact->isBlocked();
}

}  // namespace

std::shared_ptr<PresenceManager> PresenceManager::sharedManager() { return sharedSlot().get(); }

void PresenceManager::replaceSharedManager(std::shared_ptr<PresenceManager> manager)
{
    sharedSlot().replace(std::move(manager));
}

// The observer runs on the posting thread and holds only a weak pointer, so a list posted after
// the manager is gone is dropped.
std::shared_ptr<PresenceManager> PresenceManager::make(Roles roles, std::chrono::milliseconds interval)
{
    std::shared_ptr<PresenceManager> manager(new PresenceManager(completed(std::move(roles)), interval));
    std::weak_ptr<PresenceManager> weak = manager;
    auto& center = NotificationCenter::defaultCenter();
    const auto token = center.addObserver(QString::fromLatin1(kDidReceiveNotification), {},
                                          NotificationDelivery::PostingThread, [weak](const Notification& notification) {
                                              if (auto self = weak.lock()) self->onDidReceiveNotification(notification);
                                          });
    manager->observer_ = ScopedNotificationObserver(center, token);
    return manager;
}

PresenceManager::PresenceManager(Roles roles, std::chrono::milliseconds interval)
    : roles_(std::move(roles)), interval_(interval)
{
}

// Invalidated so the repeating timer stops firing once the manager is destroyed.
PresenceManager::~PresenceManager()
{
    if (keepAliveTimer_) keepAliveTimer_->invalidate();
}

QString PresenceManager::userName() const { return roles_.userName(); }

// Does nothing when a timer already exists. The first registration runs at once rather than after
// one interval. Ticks hold a weak pointer and stop acting once the manager is gone.
void PresenceManager::startKeepAlive()
{
    if (keepAliveTimer_) return;
    std::weak_ptr<PresenceManager> weak = weak_from_this();
    keepAliveTimer_ = Timer::scheduledTimer(interval_, true, [weak] {
        if (auto self = weak.lock()) self->keepAlive();
    });
    keepAlive();
}

// The manager's own address, wrapped as a pointer, is the sender of its change notifications.
QVariant PresenceManager::notificationObject() const
{
    return QVariant::fromValue(static_cast<void*>(const_cast<PresenceManager*>(this)));
}

bool PresenceManager::isKeepAliveRunning() const { return keepAliveTimer_ && keepAliveTimer_->isValid(); }

// On every tick the user is registered first and then each eligible contact is subscribed.
void PresenceManager::keepAlive()
{
    registerUser();
    subscribeToContacts(roles_.contacts->contacts());
}

void PresenceManager::registerUser() { roles_.sip->registerUser(userName()); }

// The user name is read once per batch and used for every subscription in it.
void PresenceManager::subscribeToContacts(const QList<ContactModelPtr>& contacts)
{
    const QString user = userName();
    for (const ContactModelPtr& contact : contacts) {
        if (!isEligible(contact)) continue;
        roles_.sip->subscribeToContactWithPublicKey(*contact->publicKey(), user);
    }
}

// A single contact goes through the same eligibility filter, so a contact with a pending
// invitation or a block is not subscribed.
void PresenceManager::subscribeToContact(const ContactModelPtr& contact)
{
    if (!contact) return;
    subscribeToContacts({contact});
}

// No eligibility check here: a blocked or pending contact with a key is still unsubscribed.
void PresenceManager::unsubscribeFromContact(const ContactModelPtr& contact)
{
    if (!contact || !contact->publicKey()) return;
    roles_.sip->unsubscribeFromContactWithPublicKey(*contact->publicKey(), userName());
}

void PresenceManager::postNotificationForPresenceChangeForContacts(const QList<ContactModelPtr>& contacts)
{
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(kPresenceDidChangeForContacts), notificationObject(),
        {{QString::fromLatin1(PresenceManagerNotificationUpdatedContactsKey), QVariant::fromValue(contacts)}});
}

// A missing list key gives an invalid QVariant whose list is empty, and applying it posts a change
// notification for no contacts.
void PresenceManager::onDidReceiveNotification(const Notification& notification)
{
    const QVariant list = notification.userInfo.value(QString::fromLatin1(SIPClientServiceNotificationPresenceListKey));
    std::weak_ptr<PresenceManager> weak = weak_from_this();
    // The main thread applies one list at a time, and the interface reads the contacts there.
    runOnMain([weak, list] {
        if (auto self = weak.lock()) self->applyPresenceList(list);
    });
}

// Entries without a key, or whose key matches no contact, are skipped. A null status becomes an
// empty optional. If a contact was sent an invitation, is not connected and is online with its new
// presence, it is marked connected and gets an accepted notice.
void PresenceManager::applyPresenceList(const QVariant& list)
{
    QList<ContactModelPtr> updated;
    QList<ContactModelPtr> newlyConnected;
    // The listener hands the entries over by value; each becomes a presence model here.
    for (const QVariant& item : list.toList()) {
        const QVariantMap entry = item.toMap();
        const QString key = entry.value(QStringLiteral("contactPublicKey")).toString();
        if (key.isEmpty()) continue;
        ContactModelPtr contact = ContactsManager::contactForPublicKey(key);
        if (!contact) continue;
        auto presence = std::make_shared<PresenceModel>();
        presence->setContactPublicKey(key);
        const QVariant status = entry.value(QStringLiteral("status"));
        presence->setStatusWithString(status.isNull() ? std::nullopt : std::optional<QString>(status.toString()));
        contact->setPresence(presence);
        presence->setDelegate(contact);
        if (contact->wasSentInvitation() && !contact->isConnected() && contact->isOnline()) {
            contact->setIsConnected(true);
            newlyConnected.append(contact);
            roles_.notices->postInviteAcceptedNotificationWithContactDisplayName(
                contact->displayName().value_or(QString()), key);
        }
        updated.append(contact);
    }
    // When nobody newly connected, the change is posted at once. Otherwise it is posted after the
    // save, whether or not the save failed.
    if (newlyConnected.isEmpty()) {
        postNotificationForPresenceChangeForContacts(updated);
        return;
    }
    std::weak_ptr<PresenceManager> weak = weak_from_this();
    roles_.contacts->updateContacts(newlyConnected, [weak, updated](const OptionalError&) {
        if (auto self = weak.lock()) self->postNotificationForPresenceChangeForContacts(updated);
    });
}
