#pragma once

#include "Foundation/notification_center.h"
#include "Core/contacts_manager.h"
#include "Models/contact_model.h"

#include <QList>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>

class Timer;

// What presence asks of the SIP client service: requests carried to the user agent on the
// service thread, in the order they were asked for.
class IPresenceSIPService {
public:
    virtual ~IPresenceSIPService() = default;
    virtual void registerUser(const QString& user) = 0;
    virtual void subscribeToContactWithPublicKey(const QString& publicKey, const QString& user) = 0;
    virtual void unsubscribeFromContactWithPublicKey(const QString& publicKey, const QString& user) = 0;
};

// What presence asks of the desktop notices: an invited contact has come online.
class IPresenceNotices {
public:
    virtual ~IPresenceNotices() = default;
    virtual void postInviteAcceptedNotificationWithContactDisplayName(const QString& displayName,
                                                                      const QString& publicKey) = 0;
};

// Keeps the local user registered with the core and every eligible contact subscribed
// (at once, then on every tick of the keep-alive), and applies the presence lists the user
// agent reports to the contact models. Lists are applied on the main thread, one at a
// time, so they never overlap with each other or with the interface reading the contacts.
// An invited contact seen online for the first time is marked connected, saved once and
// announced with one notice.
//
// Eligible: a contact with a public key, no pending invitation and not blocked.
class PresenceManager : public IContactsPresence, public std::enable_shared_from_this<PresenceManager> {
public:
    static constexpr std::chrono::milliseconds kKeepAliveInterval{480000};

    // Empty roles take the shared services: SIPClientService, ContactsManager, the user
    // manager's user name ("stringValue" of its user) and a notice stand-in that does
    // nothing until the desktop notices exist.
    struct Roles {
        std::shared_ptr<IPresenceSIPService> sip;
        std::shared_ptr<ContactsManager> contacts;
        std::shared_ptr<IPresenceNotices> notices;
        std::function<QString()> userName;
    };

    // Made on first use with the observer of "kDidReceiveNotification" in place, so lists
    // that arrive before the keep-alive starts are applied too.
    static std::shared_ptr<PresenceManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<PresenceManager> manager);

    static std::shared_ptr<PresenceManager> make(Roles roles = {},
                                                 std::chrono::milliseconds interval = kKeepAliveInterval);
    ~PresenceManager() override;
    PresenceManager(const PresenceManager&) = delete;
    PresenceManager& operator=(const PresenceManager&) = delete;

    // Main thread. Arms the repeating keep-alive timer and runs the keep-alive at once; a
    // second call changes nothing.
    void startKeepAlive();
    // REGISTER, then one SUBSCRIBE per eligible contact of the contacts manager's list.
    void keepAlive();
    void registerUser();
    void subscribeToContacts(const QList<ContactModelPtr>& contacts);
    void subscribeToContact(const ContactModelPtr& contact) override;
    // Any contact with a public key; no other test.
    void unsubscribeFromContact(const ContactModelPtr& contact);
    // "kPresenceDidChangeForContacts" with the manager and the contacts.
    void postNotificationForPresenceChangeForContacts(const QList<ContactModelPtr>& contacts);
    // The observer of "kDidReceiveNotification": from any thread; the list is applied later
    // on the main thread.
    void onDidReceiveNotification(const Notification& notification);

    bool isKeepAliveRunning() const;
    // The object of the notifications the manager posts.
    QVariant notificationObject() const;

private:
    PresenceManager(Roles roles, std::chrono::milliseconds interval);
    void applyPresenceList(const QVariant& list);
    QString userName() const;

    const Roles roles_;
    const std::chrono::milliseconds interval_;
    std::shared_ptr<Timer> keepAliveTimer_;  // main thread only
    ScopedNotificationObserver observer_;
};
