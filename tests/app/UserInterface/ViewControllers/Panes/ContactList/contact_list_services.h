/*
 * Assembles the real contact, conversation, presence, invite and dock managers over one store file
 * in a given folder. Every outside collaborator is replaced by a stub that does nothing, answers
 * at once through the main loop, or records what it was asked. The constructor builds the managers
 * in dependency order and installs each one as the shared manager. The destructor forgets every
 * conversation and clears the shared managers, so a later test cannot reach this object's
 * instances. The SIP recorder is the only stub the tests read back.
 */
#pragma once

// The services the contact list talks to, over a store in a temporary folder, with the SIP
// side and the desktop notices replaced by recorders. Installed as the shared managers while
// the object lives. Shared by the tests and the benchmark.

#include "Foundation/dispatch_queue.h"
#include "Core/contacts_coordinator.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/core_data_manager.h"
#include "Core/dock_manager.h"
#include "Core/invite_manager.h"
#include "Core/messages_coordinator.h"
#include "Core/presence_manager.h"

#include "support/temp_dir.h"

#include <QDateTime>
#include <QStringList>

#include <mutex>

namespace tavlo::test {

// Records each request as "subscribe <key>" or "unsubscribe <key>"; the mutex lets a test read
// requests() while another thread records.
class RecordingSIP final : public IPresenceSIPService {
public:
    void registerUser(const QString&) override {}
    void subscribeToContactWithPublicKey(const QString& key, const QString&) override { record("subscribe " + key); }
    void unsubscribeFromContactWithPublicKey(const QString& key, const QString&) override { record("unsubscribe " + key); }
    QStringList requests() const
    {
        std::lock_guard lock(mutex_);
        // Returns a copy taken under the lock, so the caller can keep reading it while recording
        // goes on.
        return requests_;
    }

private:
    void record(const QString& line)
    {
        std::lock_guard lock(mutex_);
        requests_.append(line);
    }
    mutable std::mutex mutex_;
    QStringList requests_;
};

class SilentPresenceNotices final : public IPresenceNotices {
public:
    void postInviteAcceptedNotificationWithContactDisplayName(const QString&, const QString&) override {}
};

class SilentMessenger final : public IConversationMessenger {
public:
    void sendMessage(const QString&, const QString&, std::int64_t, std::int64_t, const QString&) override {}
};

class NoPictures final : public IConversationPictures {
public:
    void getImage(const QString&, std::function<void(const QImage&)>) override {}
};

// Invitation sends succeed, and public-key lookups answer with one fixed 64-character key; both
// answer through the main loop rather than inside the call.
class IdleCommunicator final : public IInviteCommunicatorService {
public:
    void inviteForUser(const QString&, const QString&, const QString&, const QString&, const QString&,
                       CommunicatorServiceHandlerWithError handler) override
    {
        runOnMain([handler] { handler(std::nullopt); });
    }
    void startPollingForInvitationsForUser(const QString&, std::function<void(const InvitationModels&)>) override {}
    void stopPollingForInvitationsForUser() override {}
    void publicKeyForUser(const QString&, CommunicatorServiceHandlerWithPublicKey handler) override
    {
        runOnMain([handler] { handler(QStringLiteral("ab").repeated(32)); });
    }
};

class SilentInviteNotices final : public IInviteNotices {
public:
    void postInviteReceivedNotificationWithContactDisplayName(const QString&, const QString&) override {}
};

class SilentAnalytics final : public IInviteAnalytics {
public:
    void trackInvitedContact() override {}
    void trackSummonsByMail(std::uint64_t, bool) override {}
    void trackSummonsByPhone(std::uint64_t, bool) override {}
    void setUserType(std::int32_t) override {}
};

class NoInviteMessages final : public IInviteConversations {
public:
    // Every fetch completes on the main loop with no messages and no error.
    void fetchMessagesForConversationKey(const QString&, std::int64_t, std::int64_t,
                                         std::function<void(const QList<MessageModelPtr>&, const OptionalError&)> handler) override
    {
        runOnMain([handler] { handler({}, std::nullopt); });
    }
};

// Owns the managers of one test; it cannot be copied, because the destructor resets the
// process-wide shared managers and a copy would reset them twice.
struct ContactListServices {
    // Members are initialized in declaration order, so store, coordinator, messages and contacts
    // exist before the body uses them; sip and dock have default initializers and are also built
    // before the body runs.
    explicit ContactListServices(const QString& folder)
        : storePath(folder + QLatin1Char('/') + QLatin1String(kStoreFileName)),
          store(std::make_shared<CoreDataManager>(storePath)),
          coordinator(std::make_shared<ContactsCoordinator>(store)),
          messages(std::make_shared<MessagesCoordinator>(store)),
          contacts(ContactsManager::make(coordinator))
    {
        // The conversations manager reaches the contacts manager through a getter, and gets a
        // fixed 64-character key, a fixed user name and a clock frozen at one instant, so stored
        // times are the same in every run.
        conversations = ConversationsManager::make(
            {messages, std::make_shared<SilentMessenger>(), std::make_shared<NoPictures>(),
             [c = contacts] { return c; }, [] { return QStringLiteral("ab").repeated(32); },
             [] { return QStringLiteral("default_user"); },
             [] { return QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC); }});
        presence = PresenceManager::make(
            {sip, contacts, std::make_shared<SilentPresenceNotices>(), [] { return QStringLiteral("default_user"); }});
        invites = InviteManager::make({std::make_shared<IdleCommunicator>(), contacts, coordinator, nullptr,
                                       std::make_shared<SilentInviteNotices>(), std::make_shared<SilentAnalytics>(),
                                       std::make_shared<NoInviteMessages>(), [] { return true; }, std::nullopt});
        // From here until destruction, code under test reaches these instances through the shared
        // accessors.
        ContactsManager::replaceSharedManager(contacts);
        ConversationsManager::replaceSharedManager(conversations);
        PresenceManager::replaceSharedManager(presence);
        InviteManager::replaceSharedManager(invites);
        DockManager::replaceSharedManager(dock);
    }
    ~ContactListServices()
    {
        // Conversations are forgotten while their manager is still installed, then each shared
        // manager is cleared; the members themselves are released afterwards in reverse
        // declaration order.
        for (const auto& c : conversations->conversations()) c->forget();
        ContactsManager::replaceSharedManager(nullptr);
        ConversationsManager::replaceSharedManager(nullptr);
        PresenceManager::replaceSharedManager(nullptr);
        InviteManager::replaceSharedManager(nullptr);
        DockManager::replaceSharedManager(nullptr);
    }
    ContactListServices(const ContactListServices&) = delete;
    ContactListServices& operator=(const ContactListServices&) = delete;

    QString storePath;
    std::shared_ptr<CoreDataManager> store;
    std::shared_ptr<ContactsCoordinator> coordinator;
    std::shared_ptr<MessagesCoordinator> messages;
    std::shared_ptr<ContactsManager> contacts;
    std::shared_ptr<ConversationsManager> conversations;
    std::shared_ptr<RecordingSIP> sip = std::make_shared<RecordingSIP>();
    std::shared_ptr<PresenceManager> presence;
    std::shared_ptr<InviteManager> invites;
    std::shared_ptr<DockManager> dock = DockManager::make({});
};

}  // namespace tavlo::test
