#pragma once

// Fakes and a fixture for the desktop notices and the badge: a private bus with a recording
// notification server, stand-ins for the contacts, presence and tray icon, and a recorder of
// what the manager posts.

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_center.h"
#include "Core/dock_manager.h"
#include "Core/tray_icon.h"
#include "Core/notification_manager.h"
#include "Models/contact_model.h"
#include "app/support/app_wait.h"
#include "app/support/model_keys.h"
#include "support/notifications/fake_notification_server.h"
#include "support/notifications/private_session_bus.h"
#include "support/private_keyring.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace tavlo::test {

class fake_contacts final : public INotificationContacts {
public:
    ContactModelPtr contactForPublicKey(const QString& publicKey) override
    {
        return ContactModel::findModelForPublicKey(publicKey);
    }
    void updateContact(const ContactModelPtr& contact, std::function<void(const OptionalError&)> handler) override
    {
        updated.push_back(contact);
        const OptionalError error = failure;
        // Like the contact manager: the answer comes later, on the main queue.
        runOnMain([handler, error] { handler(error); });
    }
    std::vector<ContactModelPtr> updated;
    OptionalError failure;
};

class fake_presence final : public INotificationPresence {
public:
    void subscribeToContact(const ContactModelPtr& contact) override { subscribed.push_back(contact); }
    std::vector<ContactModelPtr> subscribed;
};

class fake_tray final : public ITrayIcon {
public:
    bool isAvailable() const override { return available; }
    void setBadgeCount(std::int64_t count) override { badges.push_back(count); }
    void showMessage(const QString& title, const QString& body) override { messages.push_back({title, body}); }
    void setMessageClickedHandler(std::function<void()> handler) override { clicked = std::move(handler); }

    bool available = true;
    std::vector<std::int64_t> badges;
    std::vector<std::pair<QString, QString>> messages;
    std::function<void()> clicked;
};

// Every notification of the given names posted on the default centre while it lives.
class posted_recorder {
public:
    explicit posted_recorder(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            observers_.emplace_back(NotificationCenter::defaultCenter(),
                                    NotificationCenter::defaultCenter().addObserver(
                                        name, {}, NotificationDelivery::PostingThread,
                                        [this](const Notification& n) { posted.push_back(n); }));
    }
    std::vector<Notification> posted;

private:
    std::vector<ScopedNotificationObserver> observers_;
};

class NoticesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
        bus = std::make_unique<private_session_bus>();
        ASSERT_TRUE(bus->failure().isEmpty()) << bus->failure().toStdString();
        server = std::make_unique<fake_notification_server>(bus->connect("server"));
        ASSERT_TRUE(server->start());
        dock = DockManager::make({});
        manager = makeManager(bus->connect("app"));
    }

    std::shared_ptr<NotificationManager> makeManager(QDBusConnection connection)
    {
        NotificationManager::Roles roles;
        roles.contacts = contacts;
        roles.presence = presence;
        roles.dock = dock;
        roles.trayIcon = tray;
        roles.isApplicationActive = [this] { return active; };
        roles.localizedText = [](const QString& key) { return QStringLiteral("text of ") + key; };
        roles.messageSound = [this] { return messageSound; };
        return NotificationManager::make(std::move(connection), roles);
    }

    // Waits for the server to have recorded n notices and for the manager to hold them.
    bool waitForNotices(std::size_t n)
    {
        return spin_until([&] { return server->notices().size() >= n && manager->openNoticeCount() >= n; });
    }

    // A contact that invited the user and waits for an answer.
    static ContactModelPtr invitingContact()
    {
        ContactModelPtr contact = ContactModel::modelForPublicKey(fresh_public_key());
        contact->setHasPendingInvitation(true);
        return contact;
    }

    // Posts an invitation notice for the contact and answers the id the server gave it.
    quint32 postInvite(const ContactModelPtr& contact)
    {
        const std::size_t before = server->notices().size();
        manager->postInviteReceivedNotificationWithContactDisplayName("Ana", *contact->publicKey());
        EXPECT_TRUE(spin_until([&] { return server->notices().size() > before; }));
        const quint32 id = server->notices().empty() ? 0 : server->notices().back().id;
        EXPECT_TRUE(spin_until([&] { return manager->holdsNotice(id); }));
        return id;
    }

    std::unique_ptr<private_session_bus> bus;
    std::unique_ptr<fake_notification_server> server;
    std::shared_ptr<fake_contacts> contacts = std::make_shared<fake_contacts>();
    std::shared_ptr<fake_presence> presence = std::make_shared<fake_presence>();
    std::shared_ptr<fake_tray> tray = std::make_shared<fake_tray>();
    std::shared_ptr<DockManager> dock;
    std::shared_ptr<NotificationManager> manager;
    bool active = false;
    QString messageSound = QStringLiteral("Glass");
};

}  // namespace tavlo::test
