// Polled invitations turned into contacts: the real communicator service polls the loopback
// invitation mailbox, and the contacts land in the real store.
#include "Core/invite_manager.h"

#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "Core/communicator_service.h"
#include "Core/contacts_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "app/support/store_fixture.h"
#include "core/foundation/hex.h"
#include "core/foundation/key_handle.h"
#include "core/foundation/sha1.h"
#include "core/server/invitation_seal.h"
#include "core/settings/user_certificate.h"
#include "core_services_fixture.h"
#include "support/https/certificate_signer.h"
#include "support/https/refusing_port.h"
#include "support/invitation_test_server.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <set>

namespace {

using namespace std::chrono_literals;
using tavlo::test::await_handler;
using tavlo::test::fresh_identity;
using tavlo::test::spin_until;

// Makes a fresh libsodium box key pair per instance; bytes() gives the 32 raw public-key bytes
// used for hashing, and hex() gives the form the Contact table stores in publicKey.
struct key_pair {
    public_key_t public_key;
    secret_key_t secret_key;
    key_pair() { crypto_box_keypair(public_key.data(), secret_key.data()); }
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(public_key.data()), 32); }
    QString hex() const { return QString::fromStdString(hex_encode(bytes())); }
};

// The test's own service, as the manager asks for it.
class ServiceAdapter final : public IInviteCommunicatorService {
public:
    // Shares ownership of the service with the fixture and forwards every call to it unchanged,
    // moving the handler along.
    explicit ServiceAdapter(std::shared_ptr<CommunicatorService> service) : service_(std::move(service)) {}
    void inviteForUser(const QString& user, const QString& userIdentity, const QString& key, const QString& identity,
                       const QString& message, CommunicatorServiceHandlerWithError handler) override
    {
        service_->inviteForUser(user, userIdentity, key, identity, message, std::move(handler));
    }
    void startPollingForInvitationsForUser(const QString& user,
                                           std::function<void(const InvitationModels&)> handler) override
    {
        service_->startPollingForInvitationsForUser(user, std::move(handler));
    }
    void stopPollingForInvitationsForUser() override { service_->stopPollingForInvitationsForUser(); }
    void publicKeyForUser(const QString& user, CommunicatorServiceHandlerWithPublicKey handler) override
    {
        service_->publicKeyForUser(user, std::move(handler));
    }

private:
    std::shared_ptr<CommunicatorService> service_;
};

// Joins name and key with one space, so a notice with an empty name is a space followed by the
// key, which is what the names test looks for.
class RecordingNotices final : public IInviteNotices {
public:
    void postInviteReceivedNotificationWithContactDisplayName(const QString& name, const QString& key) override
    {
        notices.append(name + " " + key);
    }
    QStringList notices;
};

// Conversations: the keys listed have at least one message.
class KnownConversations final : public IInviteConversations {
public:
    // Answers one placeholder message for a key listed in withMessages and none otherwise,
    // ignoring the two paging arguments; the reply goes through runOnMain rather than being called
    // directly.
    void fetchMessagesForConversationKey(
        const QString& key, std::int64_t, std::int64_t,
        std::function<void(const QList<MessageModelPtr>&, const OptionalError&)> handler) override
    {
        QList<MessageModelPtr> messages;
        if (withMessages.count(key)) messages.append(MessageModel::model());
        runOnMain([handler, messages] { handler(messages, std::nullopt); });
    }
    std::set<QString> withMessages;
};

class InviteManagerPollTest : public tavlo::test::StoreFixture {
protected:
    // The application directory and an in-memory key store are set before the service is made; the
    // config trusts the test CA and signer and sends registration to the local mailbox, and a 150
    // ms poll interval keeps settle() quick.
    void SetUp() override
    {
        CommunicatorService::setApplicationDirectory(QString::fromStdString(coreDir.str()));
        set_settings_key_store(std::make_shared<memory_key_store>());
        forget_settings_encryption_key();
        core_config config = tavlo::test::loopback_config();
        config.ca_certificates_pem = tavlo::test::test_ca_pem();
        config.registration_url = mailbox.base_url();
        config.certificate_signing_key = signer.public_key;
        set_core_config(config);
        tavlo::test::set_quick_transfer_limits();

        // Kept invitations go to the standard defaults: this test's own.
        UserDefaults::replaceStandardUserDefaults(
            std::make_shared<UserDefaults>(QString::fromStdString(coreDir.str()) + "/standard-defaults.ini"));
        service = std::make_shared<CommunicatorService>();
        // The outer optional tells whether the handler has run at all; the inner OptionalError
        // must then be empty, meaning the user was created.
        std::optional<OptionalError> created;
        service->createUserwithCompletionHandler([&](const OptionalError& e) { created = e; });
        ASSERT_TRUE(spin_until([&] { return created.has_value(); }, 20s));
        ASSERT_FALSE(created->has_value());
        std::optional<QString> key;
        service->publicKeyForUser("default_user", [&](const QString& k) { key = k; });
        ASSERT_TRUE(spin_until([&] { return key.has_value(); }));
        // ownKey holds the raw key bytes, which both sealing and the mailbox address are derived
        // from.
        ownKey = *hex_decode(key->toStdString());

        // The user model reads its own defaults file, separate from the standard defaults that
        // hold kept invitations.
        auto user = std::make_shared<UserModel>(std::make_shared<UserDefaults>(QString::fromStdString(coreDir.str()) + "/defaults.ini"));
        user->setStringValue("default_user");
        user->setNickname("Me");
        userManager = std::make_shared<UserManager>(UserManager::standardCommunicatorService(), user);
        service->setInvitationPollInterval(150ms);
        startManager();
    }

    // A manager as the application makes one at launch, polling.
    void startManager()
    {
        // Called again in the kept-invitation test to make a second manager on the same service,
        // store and notices, as a relaunch would.
        manager = InviteManager::make({std::make_shared<ServiceAdapter>(service), contacts, coordinator, userManager,
                                       notices, nullptr, conversations, [] { return true; }, std::nullopt});
        manager->startPollingForInvitationsForUser();
    }

    // Polling stops before the fixture drops its service pointer, and the global defaults, limits,
    // key store and directory are reset so the next test starts from SetUp's state.
    void TearDown() override
    {
        manager->stopPollingForInvitationsForUser();
        service.reset();
        UserDefaults::replaceStandardUserDefaults(nullptr);
        tavlo::test::restore_transfer_defaults();
        set_settings_key_store(nullptr);
        forget_settings_encryption_key();
        CommunicatorService::setApplicationDirectory(QString());
    }

    // Files an invitation to the user, with the inviter's verified identity when one is given.
    void file(const key_pair& from, const std::string& message, const std::string& identity = {})
    {
        user_certificate certificate;
        if (!identity.empty()) certificate = signer.certify(from.public_key, identity);
        const std::string sealed = seal_invitation(from.public_key, from.secret_key,
                                                   reinterpret_cast<const unsigned char*>(ownKey.data()), certificate, message);
        const sha1_hash hash = sha1_digest(ownKey);
        mailbox.file(std::string(reinterpret_cast<const char*>(hash.data()), 8), sealed);
    }

    // Until two more polls have answered and the store has run what they started.
    void settle()
    {
        // Two more polls are awaited because one poll may already have been under way before the
        // filing.
        const std::size_t polls = mailbox.polls().size();
        ASSERT_TRUE(spin_until([&] { return mailbox.polls().size() >= polls + 2; }, 20s));
        // Four fetch round trips through the coordinator let work the polls queued in the store
        // run first; their results are ignored.
        for (int i = 0; i < 4; ++i)
            await_handler<QList<ContactModelPtr>, OptionalError>([&](auto h) { coordinator->fetchContacts(h); });
    }

    // The registration server the core asks from now on.
    void useRegistrationServer(const std::string& url)
    {
        // Starts from the current config so only the registration URL changes.
        core_config config = current_core_config();
        config.registration_url = url;
        set_core_config(config);
    }

    void store(const QList<ContactModelPtr>& list, bool summoned = false)
    {
        await_handler<QList<ContactModelPtr>, OptionalError>([&](auto h) { contacts->addContacts(list, h, summoned, false); });
    }

    // The count helpers return -1 when the query yields no value, so it never reads as a zero
    // count; storedPending is nullopt when no row has the key.
    qint64 rowsWithKey(const QString& key) const
    {
        return rawInteger(("SELECT count(*) FROM Contact WHERE publicKey = '" + key + "'").toUtf8().constData()).value_or(-1);
    }
    std::optional<qint64> storedPending(const QString& key) const
    {
        return rawInteger(("SELECT hasPendingInvitation FROM Contact WHERE publicKey = '" + key + "'").toUtf8().constData());
    }
    qint64 rowsWithIdentity(const QString& identity) const
    {
        return rawInteger(("SELECT count(*) FROM Contact WHERE identity = '" + identity + "'").toUtf8().constData()).value_or(-1);
    }

    tavlo::test::temp_dir coreDir;
    tavlo::test::certificate_signer signer;
    tavlo::test::invitation_test_server mailbox;
    std::string ownKey;
    std::shared_ptr<CommunicatorService> service;
    // Built from the base fixture's coordinator, the same one settle() fetches through.
    std::shared_ptr<ContactsManager> contacts = ContactsManager::make(coordinator);
    std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
    std::shared_ptr<KnownConversations> conversations = std::make_shared<KnownConversations>();
    std::shared_ptr<UserManager> userManager;
    std::shared_ptr<InviteManager> manager;
    // Each recorder counts posts of its notification name from the fixture's construction on, so
    // scenarios compare counts before and after.
    posted_notifications received{kDidReceiveInvitations};
    posted_notifications autoAdded{kDidAutoAddContact};
    posted_notifications deletions{kShouldDeleteContact};
};

// What one scenario leaves behind, counted from its start.
struct Outcome {
    std::size_t received = 0;
    std::size_t autoAdded = 0;
    std::size_t deletions = 0;
    qsizetype notices = 0;
};

// The scenarios run in order against one store and one manager, each with its own key pairs and
// fresh identities, so an earlier scenario's contacts never match a later one's invitation.
TEST_F(InviteManagerPollTest, ScenariosOfOnePollAgainstTheStore)
{
    struct Scenario {
        const char* what;
        std::function<void()> arrangeAndFile;
        std::function<void()> check;
        Outcome expected;
    };
    key_pair alice, carol, newcomer, kept, pending, accepted, twin;
    const QString summonedIdentity = fresh_identity();
    const QString oldIdentity = fresh_identity();
    const QString keptIdentity = fresh_identity();
    const QString twinIdentity = fresh_identity();
    ContactModelPtr oldContact, keptContact, acceptedContact, pendingContact, twinOld, twinPending;

    // A quiet poll must post nothing, which every later scenario's counts rely on.
    const std::vector<Scenario> scenarios{
        {"a poll with nothing new", [] {}, [] {}, {}},
        {"two invitations from one new key: one pending contact, one notice with the name alone",
         [&] {
             // The same key filed twice gives two invitations in one notification, but only one
             // pending contact and one notice.
             file(alice, "Alice");
             file(alice, "Alice");
         },
         [&] {
             EXPECT_EQ(rowsWithKey(alice.hex()), 1);
             EXPECT_EQ(storedPending(alice.hex()), 1);
             EXPECT_EQ(notices->notices.last(), "Alice " + alice.hex());
             const auto info = received.all().back();
             EXPECT_EQ(info.value(InviteManagerNotificationInvitationsKey).value<InvitationModels>().size(), 2);
             const auto pendingContacts = info.value(InviteManagerNotificationPendingContactsKey).value<QList<ContactModelPtr>>();
             ASSERT_EQ(pendingContacts.size(), 1);
             EXPECT_EQ(pendingContacts[0]->publicKey(), alice.hex());
         },
         {1, 0, 0, 1}},
        {"a verified inviter answering a summons replaces the placeholder, accepted",
         [&] {
             // The placeholder is stored as summoned; Carol's certificate carries that identity,
             // so she is auto-added, not pending.
             store({ContactModel::modelForSummonedIdentity(summonedIdentity)}, true);
             ASSERT_EQ(rowsWithIdentity(summonedIdentity), 1);
             file(carol, "Carol", summonedIdentity.toStdString());
         },
         [&] {
             EXPECT_EQ(rowsWithIdentity(summonedIdentity), 1) << "the inviter's row only";
             EXPECT_EQ(storedPending(carol.hex()), 0);
             EXPECT_EQ(autoAdded.all().back().value(InviteManagerAutoAddedContactKey).value<ContactModelPtr>()->publicKey(),
                       carol.hex());
             EXPECT_FALSE(ContactModel::findModelForIdentity(summonedIdentity));
         },
         {0, 1, 0, 0}},
        {"a verified new key of a contact without messages takes its place",
         [&] {
             // The old contact has no messages, so the new key replaces it: one auto-add and one
             // deletion naming that very model.
             oldContact = tavlo::test::new_contact(QStringLiteral("Old"), oldIdentity);
             store({oldContact});
             file(newcomer, "New", oldIdentity.toStdString());
         },
         [&] {
             EXPECT_EQ(storedPending(newcomer.hex()), 0);
             EXPECT_EQ(deletions.all().back().value(DeletedContactsKey).value<ContactModelPtr>(), oldContact);
         },
         {0, 1, 1, 0}},
        {"a verified new key of a contact with messages comes in pending beside it",
         [&] {
             // Listing the old key in withMessages is what makes this case keep the old contact
             // accepted and bring the new key in pending.
             keptContact = tavlo::test::new_contact(QStringLiteral("Kept"), keptIdentity);
             conversations->withMessages.insert(*keptContact->publicKey());
             store({keptContact});
             file(kept, "Kept again", keptIdentity.toStdString());
         },
         [&] {
             EXPECT_EQ(storedPending(kept.hex()), 1);
             EXPECT_EQ(storedPending(*keptContact->publicKey()), 0);
             const auto info = received.all().back();
             EXPECT_EQ(info.value(InviteManagerNotificationInvitationsKey).value<InvitationModels>().size(), 1);
             EXPECT_EQ(info.value(InviteManagerNotificationPendingContactsKey).value<QList<ContactModelPtr>>().size(), 1);
         },
         {1, 0, 0, 0}},
        {"an invitation re-sent by a pending inviter updates that contact in place",
         [&] {
             // The first filing is settled here, so its post and notice fall in this scenario's
             // counts; the re-send must then update the same model object and post nothing more.
             file(pending, "Pat");
             settle();
             pendingContact = ContactModel::findModelForPublicKey(pending.hex());
             ASSERT_TRUE(pendingContact);
             file(pending, "Pat Renamed");
         },
         [&] {
             EXPECT_EQ(rowsWithKey(pending.hex()), 1);
             EXPECT_EQ(storedPending(pending.hex()), 1);
             EXPECT_EQ(ContactModel::findModelForPublicKey(pending.hex()), pendingContact) << "the same contact";
             EXPECT_EQ(pendingContact->nickname(), "Pat Renamed");
             EXPECT_EQ(rawInteger(("SELECT count(*) FROM Contact WHERE nickname = 'Pat Renamed' AND publicKey = '" +
                                   pending.hex() + "'").toUtf8().constData()),
                       1);
         },
         {1, 0, 0, 1}},  // the first filing's
        {"a pending inviter sharing an old contact's identity re-sends: updated, nothing deleted",
         [&] {
             // The old twin has messages, so the first filing comes in pending; the re-send must
             // update that pending contact's nickname without deleting the old one.
             twinOld = tavlo::test::new_contact(QStringLiteral("Twin"), twinIdentity);
             conversations->withMessages.insert(*twinOld->publicKey());
             store({twinOld});
             file(twin, "Twin new", twinIdentity.toStdString());
             settle();
             twinPending = ContactModel::findModelForPublicKey(twin.hex());
             ASSERT_TRUE(twinPending);
             ASSERT_EQ(storedPending(twin.hex()), 1);
             file(twin, "Twin newer", twinIdentity.toStdString());
         },
         [&] {
             EXPECT_EQ(storedPending(twin.hex()), 1);
             EXPECT_EQ(twinPending->nickname(), "Twin newer");
         },
         {1, 0, 0, 0}},  // the first filing's
        {"an invitation from an accepted contact changes nothing and posts nothing",
         [&] {
             // The contact is stored without a pending invitation, so a later invitation under
             // another name must leave nickname and state as they were.
             acceptedContact = ContactModel::modelForPublicKey(accepted.hex());
             acceptedContact->setNickname(QStringLiteral("Kim"));
             store({acceptedContact});
             file(accepted, "Mallory");
         },
         [&] {
             EXPECT_FALSE(acceptedContact->hasPendingInvitation());
             EXPECT_EQ(acceptedContact->nickname(), "Kim");
             EXPECT_EQ(storedPending(accepted.hex()), 0);
         },
         {0, 0, 0, 0}},
    };

    // An ASSERT inside a lambda only leaves the lambda, so HasFatalFailure stops the loop before a
    // broken arrangement is settled and checked.
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.what);
        const Outcome before{received.count(), autoAdded.count(), deletions.count(), notices->notices.size()};
        scenario.arrangeAndFile();
        ASSERT_FALSE(HasFatalFailure());
        settle();
        scenario.check();
        EXPECT_EQ(received.count() - before.received, scenario.expected.received);
        EXPECT_EQ(autoAdded.count() - before.autoAdded, scenario.expected.autoAdded);
        EXPECT_EQ(deletions.count() - before.deletions, scenario.expected.deletions);
        EXPECT_EQ(notices->notices.size() - before.notices, scenario.expected.notices);
    }
}

// A name that could read as another (a direction override, tags, a line break, characters
// that show as nothing) never reaches the store: the inviter comes in pending under the key,
// and the notice names the key alone.
TEST_F(InviteManagerPollTest, invitations_whose_names_could_read_as_others_come_in_under_their_keys)
{
    const std::string names[] = {"\u202egnp.exe", "Ann\U000E0041\U000E0064", "Ann\nAdmin", "A\u200bB\u2060C",
                                 "\u2067abc"};
    // One fresh inviter per name; the plain name is a control that must be stored as given.
    std::vector<key_pair> inviters(std::size(names));
    for (std::size_t i = 0; i < inviters.size(); ++i) file(inviters[i], names[i]);
    key_pair plain;
    file(plain, "Ann Lee");
    // Waits for the control's row, then settles, before any row is checked.
    ASSERT_TRUE(spin_until([&] { return rowsWithKey(plain.hex()) == 1; }, 20s));
    settle();
    for (std::size_t i = 0; i < inviters.size(); ++i) {
        SCOPED_TRACE(i);
        const QString key = inviters[i].hex();
        EXPECT_EQ(storedPending(key), 1);
        EXPECT_EQ(rawInteger(("SELECT count(*) FROM Contact WHERE nickname IS NULL AND publicKey = '" + key + "'")
                                 .toUtf8()
                                 .constData()),
                  1);
        // An empty name gives a notice of a space followed by the key, as RecordingNotices joins
        // them.
        EXPECT_TRUE(notices->notices.contains(" " + key)) << notices->notices.join('|').toStdString();
        // When a model is loaded, its display name falls back to the key, since no nickname was
        // stored.
        if (const ContactModelPtr contact = ContactModel::findModelForPublicKey(key)) {
            EXPECT_EQ(contact->displayName(), key);
        }
    }
    EXPECT_EQ(rawInteger(("SELECT count(*) FROM Contact WHERE nickname = 'Ann Lee' AND publicKey = '" + plain.hex() + "'")
                             .toUtf8()
                             .constData()),
              1);
}

TEST_F(InviteManagerPollTest, an_invitation_no_server_answers_is_kept_and_sent_once_a_server_answers)
{
    // Each server here answers or refuses the connection at once: a reply slowed by a busy
    // machine must not pass for a time-out, which counts as no server answering.
    set_transfer_limits(transfer_limits{});
    key_pair bob, carol;
    tavlo::test::refusing_port closed;
    // Returns the single OptionalError the invite handler is called with.
    auto invite = [&](const key_pair& who) {
        return std::get<0>(
            await_handler<OptionalError>([&](auto h) { manager->inviteInviteeWithPublicKey(who.hex(), h); }));
    };
    // Counts filings addressed to the key's mailbox address, derived as in file(): the first 8
    // bytes of the SHA-1 of the raw key.
    auto filedFor = [&](const key_pair& who) {
        const sha1_hash hash = sha1_digest(who.bytes());
        const std::string toKey(reinterpret_cast<const char*>(hash.data()), 8);
        int n = 0;
        for (const auto& f : mailbox.filed()) n += f.to_key == toKey;
        return n;
    };
    // Reads the standard defaults, which SetUp pointed at this test's own file.
    auto keptInDefaults = [] {
        return UserDefaults::standardUserDefaults()->archivedObjectForKey(InviteManagerKeptInvitationsKey).has_value();
    };

    // A server that answers with a refusal: the caller hears it and nothing is kept.
    mailbox.http().force_status(403);
    // A forced 403 is an answer, so the caller gets error code 5, not an unreachable-server error,
    // and nothing is kept.
    const OptionalError refused = invite(carol);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, 5);
    EXPECT_FALSE(InviteManager::isUnreachableServerError(*refused));
    EXPECT_FALSE(manager->keepsInvitationForPublicKey(carol.hex()));
    EXPECT_FALSE(keptInDefaults());

    // Nobody answers: the caller hears of success and the invitation waits, through the
    // polls that still reach nobody.
    mailbox.http().set_fault(tavlo::test::server_fault::none);
    // The refusing port makes the server unreachable: the invite reports success and the
    // invitation is kept, both in the manager and in the standard defaults.
    useRegistrationServer(closed.base_url());
    const OptionalError unanswered = invite(bob);
    EXPECT_FALSE(unanswered.has_value()) << unanswered->code;
    EXPECT_TRUE(manager->keepsInvitationForPublicKey(bob.hex()));
    EXPECT_TRUE(keptInDefaults());

    // The next start, with a server that answers: its first poll sends the kept invitation,
    // once.
    manager->stopPollingForInvitationsForUser();
    manager.reset();
    // What the old manager queued on the service thread has run (against nobody) first.
    await_handler<QString>([&](auto h) { service->publicKeyForUser("default_user", h); });
    // The URL goes back to the mailbox only after that round trip, so work the old manager queued
    // cannot reach the mailbox.
    useRegistrationServer(mailbox.base_url());
    startManager();
    // The kept invitation is gone once the new manager's first poll has sent it; Carol's refused
    // invitation was never kept, so nothing is filed for her.
    ASSERT_TRUE(spin_until([&] { return !manager->keepsInvitationForPublicKey(bob.hex()); }, 20s));
    EXPECT_EQ(filedFor(bob), 1);
    EXPECT_EQ(filedFor(carol), 0);
    EXPECT_FALSE(keptInDefaults());
    // Two more polls must not send the invitation again.
    settle();
    EXPECT_EQ(filedFor(bob), 1) << "sent once";
}

}  // namespace
