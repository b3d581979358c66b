#pragma once

#include "Foundation/error.h"
#include "Foundation/notification_names.h"
#include "Models/contact_model.h"

#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class DockManager;
class FreedesktopNotifications;
class ITrayIcon;

// The kinds of notice.
enum class NotificationType : std::int64_t {
    Message = 0,
    InviteReceived = 1,
    InviteAccepted = 2,
};

// Action keys of the notices; "default" is a click on the notice's body.
inline constexpr const char NotificationActionDefault[] = "default";
inline constexpr const char NotificationActionAccept[] = "accept";
inline constexpr const char NotificationActionReject[] = "reject";

// What the manager needs of the contacts: the contact of an invitation, and saving it.
// The handler runs on the main queue.
class INotificationContacts {
public:
    virtual ~INotificationContacts() = default;
    virtual ContactModelPtr contactForPublicKey(const QString& publicKey) = 0;
    virtual void updateContact(const ContactModelPtr& contact, std::function<void(const OptionalError&)> handler) = 0;
};

// What the manager needs of presence: subscribing the contact of an accepted invitation.
class INotificationPresence {
public:
    virtual ~INotificationPresence() = default;
    virtual void subscribeToContact(const ContactModelPtr& contact) = 0;
};

// Desktop notices for a received message, a received invitation (with Accept and Reject)
// and an accepted invitation, shown only while the application is not active. Notices go to
// the desktop's notification service, or to the tray icon where no service answers. Every
// notice the service shows keeps its own state under its id: an invitation is accepted only
// by its Accept action and blocked only by its Reject action; a notice that expires or is
// dismissed leaves the invitation pending. Main thread only.
class NotificationManager : public std::enable_shared_from_this<NotificationManager> {
public:
    struct Roles {
        // Empty: ContactsManager's shared manager.
        std::shared_ptr<INotificationContacts> contacts;
        // Empty: PresenceManager's shared manager.
        std::shared_ptr<INotificationPresence> presence;
        // Empty: DockManager's shared manager.
        std::shared_ptr<DockManager> dock;
        // Empty: sharedTrayIcon().
        std::shared_ptr<ITrayIcon> trayIcon;
        // Whether the application is the active one. Empty: the Qt application's state
        // (never active without a GUI application).
        std::function<bool()> isApplicationActive;
        // The localised text of a key. Empty: LanguageManager's string table.
        std::function<QString(const QString& key)> localizedText;
        // The message sound, or empty for none. Empty: the local user's choice.
        std::function<QString()> messageSound;
        // The file of a named sound, or empty when there is none.
        std::function<QString(const QString& soundName)> soundFile;
    };

    static std::shared_ptr<NotificationManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<NotificationManager> manager);
    // Notices go to the notification service on the given bus (the session bus in the
    // application).
    static std::shared_ptr<NotificationManager> make(QDBusConnection connection, Roles roles = {});
    ~NotificationManager();
    NotificationManager(const NotificationManager&) = delete;
    NotificationManager& operator=(const NotificationManager&) = delete;

    // True exactly when the application is not active; the post methods do nothing otherwise.
    bool userShouldReceiveNotifications() const;
    // Title: the display name; body: the text; the user's message sound; then one bounce.
    void postMessageNotificationWithContactDisplayName(const QString& displayName, const QString& message,
                                                       const QString& conversationKey);
    // Title: the display name, or the public key when the name is empty; Accept and Reject;
    // never expires.
    void postInviteReceivedNotificationWithContactDisplayName(const QString& displayName, const QString& publicKey);
    void postInviteAcceptedNotificationWithContactDisplayName(const QString& displayName, const QString& publicKey);

    // The user's reaction to a notice the manager issued: an action (NotificationAction...)
    // or its closing. Unknown ids are ignored; each notice is acted on at most once.
    void handleActivatedNotification(quint32 notificationID, const QString& actionKey);
    void handleClosedNotification(quint32 notificationID);

    // Notices shown and not yet closed; for tests.
    std::size_t openNoticeCount() const { return notices_.size(); }
    bool holdsNotice(quint32 notificationID) const { return notices_.count(notificationID) != 0; }

private:
    struct Notice {
        QString identifier;
        NotificationType type = NotificationType::Message;
        // The conversation key or the contact's public key.
        QString key;
        bool handled = false;
    };
    NotificationManager(QDBusConnection connection, Roles roles);
    void deliver(const Notice& notice, const QString& title, const QString& body, const QStringList& actions,
                 const QVariantMap& hints, qint32 expireTimeout);
    void acceptInvitation(quint32 notificationID, const QString& publicKey);
    void rejectInvitation(quint32 notificationID, const QString& publicKey);
    QString text(const char* key) const;

    Roles roles_;
    std::unique_ptr<FreedesktopNotifications> service_;
    std::map<quint32, Notice> notices_;
    // The last notice shown in the tray, which has no id and no buttons.
    std::optional<Notice> trayNotice_;
};
