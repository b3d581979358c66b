/*
 * Shared setup for the friends pane tests. It installs real user, contacts, invite, presence,
 * reachability and analytics managers as shared singletons over a store in a temporary folder,
 * with fakes that record what they would send. Tests fill registry to decide which identities have
 * keys, set alertAnswer to answer alerts, and flip hasMainWindow to choose between first-run and
 * settings behaviour. Panes go on a NavigationController built by makeStack, which TearDown drops
 * before it clears the singletons. PostedNotifications counts posts of one notification name for
 * as long as it lives.
 */
#pragma once

#include "Foundation/dispatch_queue.h"
#include "Foundation/key_chain.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/Google/g_data_service.h"
#include "Core/alert_manager.h"
#include "Core/analytics_provider.h"
#include "Core/contacts_manager.h"
#include "Core/invite_manager.h"
#include "Core/key_chain_manager.h"
#include "Core/presence_manager.h"
#include "Core/reachability_manager.h"
#include "Core/user_manager.h"
#include "Models/identity_model.h"
#include "Models/user_model.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/friends_panes.h"
#include "app/support/store_fixture.h"
#include "support/google/google_test_servers.h"
#include "support/https/https_test_server.h"
#include "support/https/tls_fixtures.h"

#include <QHash>
#include <QStringList>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace tavlo::test {

// The user's own key. It is set on the user and returned by publicKeyForUser, and the add-contacts
// test relies on it to drop the user's own entry.
inline const QString kOwnKey = QString(64, QLatin1Char('c'));

// Records each invitation as the key, a space and the identity, then completes without error on a
// later main-loop pass. Polling does nothing.
class FakeInviteCommunicator final : public IInviteCommunicatorService {
public:
    void inviteForUser(const QString&, const QString&, const QString& key, const QString& identity, const QString&,
                       CommunicatorServiceHandlerWithError handler) override
    {
        invitations.append(key + QLatin1Char(' ') + identity);
        // The handler runs after inviteForUser returns, never inside it.
        runOnMain([handler] { handler(std::nullopt); });
    }
    void startPollingForInvitationsForUser(const QString&, std::function<void(const InvitationModels&)>) override {}
    void stopPollingForInvitationsForUser() override {}
    void publicKeyForUser(const QString&, CommunicatorServiceHandlerWithPublicKey handler) override
    {
        runOnMain([handler] { handler(kOwnKey); });
    }
    QStringList invitations;
};

// Keeps userType between calls and logs setUserType and setOnboardingState as "type N" and "state
// N", which the tests compare as strings.
class RecordingAnalyticsServices final : public IAnalyticsServices {
public:
    void sendApplicationStatistics(const QList<quint64>&, SIPClientServiceHandlerWithError handler) override
    {
        runOnMain([handler] { handler(std::nullopt); });
    }
    std::int32_t getUserType() override { return userType; }
    void setUserType(std::int32_t type, CommunicatorServiceHandlerWithError handler) override
    {
        calls.append(QStringLiteral("type %1").arg(type));
        userType = type;
        runOnMain([handler] { handler(std::nullopt); });
    }
    void setOnboardingState(std::int64_t state, CommunicatorServiceHandlerWithError handler) override
    {
        calls.append(QStringLiteral("state %1").arg(state));
        runOnMain([handler] { handler(std::nullopt); });
    }
    void reportCallRating(const QString&, CommunicatorServiceHandlerWithError) override {}
    void fetchApplicationStatistics(ContactsManagerHandlerWithStatistics) override {}

    std::int32_t userType = 0;
    QStringList calls;
};

// The subscription list is guarded by the mutex and read as a copy, so a test can poll it while
// subscriptions are still being added.
class RecordingPresenceSIP final : public IPresenceSIPService {
public:
    void registerUser(const QString&) override {}
    void subscribeToContactWithPublicKey(const QString& publicKey, const QString&) override
    {
        std::lock_guard lock(mutex);
        subscribed.append(publicKey);
    }
    void unsubscribeFromContactWithPublicKey(const QString&, const QString&) override {}
    QStringList subscriptions()
    {
        std::lock_guard lock(mutex);
        return subscribed;
    }
    std::mutex mutex;
    QStringList subscribed;
};

// The friend panes over the real managers: the store in a temporary folder, invitations to a
// recording communicator, summons to a loopback registration server, key lookups answered
// from a table, alerts answered by the test.
class FriendsFixture : public StoreFixture {
protected:
    // The loopback registration server presents a certificate from the test authority, which is
    // trusted once for the whole suite.
    static void SetUpTestSuite() { LoopbackHttpsServer::trustTestCertificateAuthority(); }

    void SetUp() override
    {
        auto verified = std::make_shared<IdentityModel>(QStringLiteral("email:me@example.org"), true, IdentityTypeEmail);
        user->setStringValue("default_user");
        user->setNickname("Me");
        user->updateIdentities({verified});
        user->setCountry(us);
        user->setPublicKey(kOwnKey);
        // Replaced before the invite manager below, which takes UserManager::sharedManager.
        UserManager::replaceSharedManager(std::make_shared<UserManager>(UserManager::standardCommunicatorService(), user));
        AnalyticsProvider::replaceSharedProvider(provider);
        contacts = ContactsManager::make(coordinator, {provider, nullptr, nullptr});
        ContactsManager::replaceSharedManager(contacts);
        // Summonses go over HTTPS to the loopback server, verified against the test CA.
        SummonServerConfiguration server;
        server.baseUrl = QUrl(QString::fromStdString(registration.base_url()));
        server.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(test_ca_pem()), QSsl::Pem);
        server.executableName = "tavlo";
        server.shortVersion = "0.1.0";
        server.buildNumber = "1";
        InviteManager::replaceSharedManager(InviteManager::make(
            {communicator, contacts, coordinator, UserManager::sharedManager(), nullptr, nullptr, nullptr,
             [this] { return hasMainWindow; }, server}));
        auto reachability = std::make_shared<ReachabilityManager>();
        reachability->setIsReachable(true);
        ReachabilityManager::replaceSharedManager(reachability);
        PresenceManager::replaceSharedManager(
            PresenceManager::make({presenceSIP, contacts, nullptr, [] { return QStringLiteral("default_user"); }}));
        ContactImageCacheCoordinator::replaceSharedCoordinator(std::make_shared<ContactImageCacheCoordinator>(folder()));
        FriendsPanes::shared().hasMainWindow = [this] { return hasMainWindow; };
        // Each lookup call is recorded, then answered in order from registry, with an empty key
        // for an unknown identity, on a later main-loop pass.
        FriendsPanes::shared().findPublicKeys = [this](const QStringList& identities,
                                                       std::function<void(const QStringList&)> handler) {
            lookups.push_back(identities);
            QStringList keys;
            for (const QString& identity : identities) keys.append(registry.value(identity));
            runOnMain([handler, keys] { handler(keys); });
        };
        // Alerts are never shown: the title is recorded and alertAnswer is returned as the chosen
        // button.
        AlertManager::setResponder([this](const AlertManager::Alert& alert) {
            alerts.append(alert.title);
            return alertAnswer;
        });
        // The store opens last, after every shared manager is in place.
        openStore();
    }

    void TearDown() override
    {
        // Panes go first: their going touches the shared services.
        stack.reset();
        // Lets main-loop work left behind by the dropped panes run while the services still exist.
        spin_for(std::chrono::milliseconds(50));
        // Each shared service is cleared so the next test starts with none installed.
        FriendsPanes::shared().reset();
        AlertManager::setResponder({});
        GDataService::replaceSharedService(nullptr);
        InviteManager::replaceSharedManager(nullptr);
        PresenceManager::replaceSharedManager(nullptr);
        ContactsManager::replaceSharedManager(nullptr);
        AnalyticsProvider::replaceSharedProvider(nullptr);
        ReachabilityManager::replaceSharedManager(nullptr);
        UserManager::replaceSharedManager(nullptr);
        ContactImageCacheCoordinator::replaceSharedCoordinator(nullptr);
    }

    // A stack of panes whose root stands for the pane below the ones tested.
    NavigationController& makeStack()
    {
        // root stands for the pane below; a stack depth of 1 means the tested panes have left.
        root = std::make_shared<ViewController>();
        stack = std::make_unique<NavigationController>(QRect(0, 0, 500, 560), root);
        stack->view()->resize(500, 560);
        return *stack;
    }

    template <typename Pane>
    Pane* top() const
    {
        // Null when there is no stack or when the top pane is of another type.
        return stack ? dynamic_cast<Pane*>(stack->topViewController()) : nullptr;
    }

    // Stores a contact with the key, as if added earlier.
    void storeContact(const QString& key)
    {
        // Spins until the add's handler runs, so the key is stored before any pane analyses a
        // feed.
        auto contact = ContactModel::modelForPublicKey(std::optional<QString>(key));
        bool done = false;
        contacts->addContact(contact, [&](const ContactModelPtr&, const OptionalError&) { done = true; }, false);
        ASSERT_TRUE(spin_until([&] { return done; }));
    }

    static GoogleContactPtr entry(const QString& id, const QString& name, const QStringList& emails,
                                  const QStringList& phones = {})
    {
        auto contact = std::make_shared<GoogleContact>();
        // Identifiers get the people/ prefix. Addresses and numbers are kept in the order given,
        // so feed indices stay predictable.
        contact->identifier = QStringLiteral("people/") + id;
        contact->fullName = name;
        for (const QString& email : emails) contact->emailAddresses.push_back({email, false});
        for (const QString& phone : phones) contact->phoneNumbers.push_back({phone, false});
        return contact;
    }
    static GoogleContactsFeedPtr feedOf(std::vector<GoogleContactPtr> entries)
    {
        auto feed = std::make_shared<GoogleContactsFeed>();
        feed->entries = std::move(entries);
        return feed;
    }
    static QStringList names(const GoogleContactList& entries)
    {
        QStringList list;
        // An entry whose display name is null shows as (none), as the organisation-only entry
        // does.
        for (const auto& e : entries) list.append(e->displayName().isNull() ? QStringLiteral("(none)") : e->displayName());
        return list;
    }

    std::vector<std::string> summonBodies() const
    {
        std::vector<std::string> bodies;
        // Only /summon requests are counted; any other request to the server is ignored.
        for (const auto& request : registration.requests())
            if (request.target == "/summon") bodies.push_back(request.body);
        return bodies;
    }

    CountryModelPtr us = std::make_shared<CountryModel>("United States", "1", "US");
    std::shared_ptr<UserModel> user = std::make_shared<UserModel>(std::make_shared<UserDefaults>(folder() + "/defaults.ini"));
    std::shared_ptr<FakeInviteCommunicator> communicator = std::make_shared<FakeInviteCommunicator>();
    std::shared_ptr<RecordingAnalyticsServices> analytics = std::make_shared<RecordingAnalyticsServices>();
    std::shared_ptr<AnalyticsProvider> provider = AnalyticsProvider::make(analytics);
    std::shared_ptr<ContactsManager> contacts;
    std::shared_ptr<RecordingPresenceSIP> presenceSIP = std::make_shared<RecordingPresenceSIP>();
    std::atomic<int> summonStatus{200};
    // Every reply carries the current summonStatus and an empty JSON object.
    https_test_server registration{[this](const recorded_request&) { return http_reply{summonStatus.load(), "{}"}; }};
    bool hasMainWindow = true;
    QHash<QString, QString> registry;
    // One list per lookup call, in call order.
    std::vector<QStringList> lookups;
    QStringList alerts;
    int alertAnswer = 0;
    ViewControllerPtr root;
    std::unique_ptr<NavigationController> stack;
};

// Every notification of one name, in order.
class PostedNotifications {
public:
    // count_ is declared before observer_, so it is already zero before the observer can fire.
    // Delivery on the posting thread means the count is updated by the time post returns.
    explicit PostedNotifications(const char* name)
        : observer_(NotificationCenter::defaultCenter(),
                    NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(name), {}, NotificationDelivery::PostingThread,
                                                                    [this](const Notification&) { ++count_; }))
    {
    }
    int count() const { return count_; }

private:
    int count_ = 0;
    ScopedNotificationObserver observer_;
};

}  // namespace tavlo::test
