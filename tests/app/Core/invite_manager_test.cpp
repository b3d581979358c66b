// Summons posted to a loopback HTTPS server, and the invitation rules that need no mailbox.
#include "Core/invite_manager.h"

#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "Core/contacts_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "app/support/store_fixture.h"
#include "core_services_fixture.h"
#include "support/https/https_test_server.h"
#include "support/https/tls_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavlo::test::await_handler;
using tavlo::test::fresh_identity;
using tavlo::test::fresh_public_key;
using tavlo::test::spin_until;

// The fake's public-key lookup returns this as the user's own key, so the key field of the summon
// body can be compared letter for letter; it is 64 characters long.
const QString kOwnKey = QString(64, QLatin1Char('c'));

// Stands in for the invite service. Each invitation is recorded as one string, and each answer
// comes later through runOnMain with no error. Polling does nothing, so invitations reach the
// manager only through processInvitations or receiveSummoners.
class FakeCommunicator final : public IInviteCommunicatorService {
public:
    void inviteForUser(const QString& user, const QString& userIdentity, const QString& key, const QString& identity,
                       const QString& message, CommunicatorServiceHandlerWithError handler) override
    {
        // The five arguments are joined by '|' so that one comparison checks them all; an empty
        // argument shows as two bars side by side, as the empty identity does in the invitation
        // test.
        invitations.append(QStringList{user, userIdentity, key, identity, message}.join('|'));
        // The handler is queued rather than called inside inviteForUser, so the manager gets its
        // answer later, as it would from a network service.
        runOnMain([handler] { handler(std::nullopt); });
    }
    void startPollingForInvitationsForUser(const QString&, std::function<void(const InvitationModels&)>) override {}
    void stopPollingForInvitationsForUser() override {}
    void publicKeyForUser(const QString&, CommunicatorServiceHandlerWithPublicKey handler) override
    {
        // Every user gets kOwnKey with no error; the key field of the summon body comes from here.
        runOnMain([handler] { handler(kOwnKey); });
    }
    QStringList invitations;
};

// Each call appends a short line. The count and the bool print as numbers, so
// trackSummonsByMail(2, true) records "mail 2 1".
class RecordingAnalytics final : public IInviteAnalytics {
public:
    void trackInvitedContact() override { calls.append("invited"); }
    void trackSummonsByMail(std::uint64_t n, bool onboarding) override
    {
        calls.append(QStringLiteral("mail %1 %2").arg(n).arg(onboarding));
    }
    void trackSummonsByPhone(std::uint64_t n, bool onboarding) override
    {
        calls.append(QStringLiteral("phone %1 %2").arg(n).arg(onboarding));
    }
    void setUserType(std::int32_t type) override { calls.append(QStringLiteral("type %1").arg(type)); }
    QStringList calls;
};

class RecordingNotices final : public IInviteNotices {
public:
    // Records the name and key joined by a space. When the manager builds the name, it already
    // carries the identity in brackets, as the last invitation test shows.
    void postInviteReceivedNotificationWithContactDisplayName(const QString& name, const QString& key) override
    {
        notices.append(name + " " + key);
    }
    QStringList notices;
};

class NoMessages final : public IInviteConversations {
public:
    // Every page of every conversation is empty, answered on the main thread with no error.
    void fetchMessagesForConversationKey(
        const QString&, std::int64_t, std::int64_t,
        std::function<void(const QList<MessageModelPtr>&, const OptionalError&)> handler) override
    {
        runOnMain([handler] { handler({}, std::nullopt); });
    }
};

// An address-book entry and a row of the invite list, as the invite panes hand them over.
struct Field {
    QString value;
};
// usableIdentifier is "c1" for every entry and photoLinkETag is empty, so entries differ only in
// their addresses, numbers and name.
struct Entry {
    std::vector<Field> emailAddresses;
    std::vector<Field> phoneNumbers;
    QString name;
    QString photoLinkETag() const { return {}; }
    QString usableIdentifier() const { return QStringLiteral("c1"); }
    QString displayName() const { return name; }
};
struct Row {
    // Only rows with selection set are summoned; the row test keeps one unselected entry to show
    // that it is skipped.
    bool selection = false;
    std::shared_ptr<Entry> contact;
};

class InviteManagerTest : public tavlo::test::StoreFixture {
protected:
    // The user has two identities with the unverified address listed first, so seeing the phone
    // identity in from_id and in invitations shows that the manager skips unverified ones rather
    // than taking the first. The server configuration points at the loopback HTTPS server and
    // trusts only the test authority. executableName, shortVersion and buildNumber become the
    // user-agent prefix "tavlo/0.1.0" and the body's build value "0.1.0-7".
    void SetUp() override
    {
        auto verified = std::make_shared<IdentityModel>(QStringLiteral("phone:+4915112345678"), true, IdentityTypePhoneNumber);
        auto unverified = std::make_shared<IdentityModel>(QStringLiteral("email:me@example.org"), false, IdentityTypeEmail);
        user->setStringValue("default_user");
        user->setNickname("Me & You");
        user->updateIdentities({unverified, verified});
        userManager = std::make_shared<UserManager>(UserManager::standardCommunicatorService(), user);
        server.baseUrl = QUrl(QString::fromStdString(https.base_url()));
        server.caCertificates = QSslCertificate::fromData(QByteArray::fromStdString(tavlo::test::test_ca_pem()), QSsl::Pem);
        server.executableName = "tavlo";
        server.shortVersion = "0.1.0";
        server.buildNumber = "7";
        openStore();
    }

    // The window check is a lambda, so it is asked only when the manager needs it. The row test
    // passes false and its analytics record onboarding as 1; the other tests pass true and record
    // 0.
    std::shared_ptr<InviteManager> makeManager(bool hasMainWindow = true)
    {
        return InviteManager::make({communicator, contacts, coordinator, userManager, notices, analytics,
                                    std::make_shared<NoMessages>(), [hasMainWindow] { return hasMainWindow; }, server});
    }

    struct Result {
        bool done = false;
        std::optional<Error> error;
        QVariant value;
    };
    // start receives a success callback and a failure callback; either one marks the result done.
    // The event loop is spun until then, for up to 20 seconds; on a timeout the expectation fails
    // and the unfinished Result is returned.
    template <typename Start>
    Result await(Start start)
    {
        Result result;
        // The comma operator lets each one-line lambda set its payload and then done.
        start([&](const QVariant& v) { result.value = v, result.done = true; },
              [&](const Error& e) { result.error = e, result.done = true; });
        EXPECT_TRUE(spin_until([&] { return result.done; }, 20s));
        return result;
    }

    // Counts the Contact rows holding exactly this identity; -1 means the query gave no value. The
    // identity is pasted between single quotes, so it must contain none.
    qint64 rowsWithIdentity(const QString& identity) const
    {
        return rawInteger(("SELECT count(*) FROM Contact WHERE identity = '" + identity + "'").toUtf8().constData()).value_or(-1);
    }

    // Before the server, whose thread reads it as soon as it runs.
    std::atomic<int> status{200};
    // Every request is answered with the current status. A case changes the reply just by
    // assigning status; SetUp never touches it, so the failure loop resets it to 200 itself.
    tavlo::test::https_test_server https{[this](const tavlo::test::recorded_request&) {
        return tavlo::test::http_reply{status.load(), "ignored"};
    }};
    // Serves with the rogue TLS identity, whose certificate the test authority did not sign; only
    // its request count is read.
    tavlo::test::https_test_server rogue{[](const tavlo::test::recorded_request&) { return tavlo::test::http_reply{}; },
                                         tavlo::test::tls_identity::rogue};
    // SetUp fills this in, and a failure case changes it before makeManager is called, so each new
    // manager gets that case's configuration.
    SummonServerConfiguration server;
    std::shared_ptr<UserModel> user =
        std::make_shared<UserModel>(std::make_shared<UserDefaults>(folder() + "/defaults.ini"));
    std::shared_ptr<UserManager> userManager;
    std::shared_ptr<FakeCommunicator> communicator = std::make_shared<FakeCommunicator>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
    std::shared_ptr<ContactsManager> contacts = ContactsManager::make(coordinator);
    // The country used for numbers written without a country code: with calling code "1", "(650)
    // 253-0000" becomes "+16502530000".
    CountryModelPtr us = std::make_shared<CountryModel>("United States", "1", "US");
    // Counts kDidSummonContacts postings since the fixture was built; the failure loop expects
    // zero even after all its cases have run.
    posted_notifications summoned{kDidSummonContacts};
};

TEST_F(InviteManagerTest, ASummonCarriesTheExactBodyAndHeadersAndStoresItsPlaceholdersAfterTheServerTookIt)
{
    auto manager = makeManager();
    const Result result = await([&](auto ok, auto fail) {
        // "phone:ask me" has no international form and is dropped before sending. Only two
        // identities go out, and the analytics record one number and one address, numbers first.
        manager->summonIdentities({"phone:(650) 253-0000", "email:bob@example.org", "phone:ask me"}, us, ok, fail);
    });
    ASSERT_FALSE(result.error) << result.error->code;

    const auto requests = https.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/summon");
    // Fields come sorted by name and each value is percent-encoded: "Me & You" becomes
    // Me%20%26%20You, build is shortVersion-buildNumber, and from_id is the verified identity in
    // international form. The two recipients are joined by one space, encoded as %20.
    EXPECT_EQ(request.body,
              "build=0.1.0-7&from_id=phone%3A%2B4915112345678&from_name=Me%20%26%20You&key=" + kOwnKey.toStdString() +
                  "&os=mac&to=phone%3A%2B16502530000%20email%3Abob%40example.org");
    EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded; charset=utf-8");
    // rfind with start 0 matches only at the front, so this checks that the user agent begins with
    // the executable name and short version.
    EXPECT_EQ(request.headers.at("user-agent").rfind("tavlo/0.1.0 (Mac OS X ", 0), 0u) << request.headers.at("user-agent");
    EXPECT_EQ(request.headers.count("accept-language"), 1u);

    // The number without an international form went nowhere and got no placeholder.
    EXPECT_EQ(analytics->calls, (QStringList{"phone 1 0", "mail 1 0"}));
    EXPECT_EQ(rowsWithIdentity("phone:+16502530000"), 1);
    EXPECT_EQ(rowsWithIdentity("email:bob@example.org"), 1);
    // Only the two placeholders are stored; the dropped number left no row.
    EXPECT_EQ(rowCount(), 2);
    ASSERT_EQ(summoned.count(), 1u);
    EXPECT_EQ(summoned.all()[0].value(SummonedContactsKey).value<QList<ContactModelPtr>>().size(), 2);
    auto placeholder = ContactModel::findModelForIdentity("phone:+16502530000");
    ASSERT_TRUE(placeholder);
    EXPECT_TRUE(placeholder->wasSentInvitation());
}

TEST_F(InviteManagerTest, AFailedSummonStoresNothing)
{
    // Each case names what it breaks, the change it makes, the error code it expects, and whether
    // any request should reach a server.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::int64_t code;
        bool reachesServer;
    };
    const std::vector<Case> cases{
        {"the server answers 500", [&] { status = 500; }, InviteManagerErrorHTTPStatus, true},
        {"an address that is not https", [&] { server.baseUrl = QUrl("http://summon.example.invalid/"); },
         InviteManagerErrorRefusedRequest, false},
        {"no authority set: the system's, which do not know the test server", [&] { server.caCertificates.clear(); },
         InviteManagerErrorTransport, false},
        {"a server whose certificate no trusted authority signed",
         [&] { server.baseUrl = QUrl(QString::fromStdString(rogue.base_url())); }, InviteManagerErrorTransport, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp sets the user again, builds a new user manager and rewrites the server
        // configuration, which undoes the previous case's change. status is not part of it, so the
        // next line resets it; otherwise the 500 would carry into later cases.
        SetUp();
        status = 200;
        c.arrange();
        // Drops requests recorded by earlier cases. The rogue server needs no clearing, since only
        // the last case uses it.
        https.clear_records();
        auto manager = makeManager();
        // Each case uses a new identity, so rows stored in one case can never satisfy another
        // case's checks.
        const QString identity = fresh_identity();
        const Result result = await([&](auto ok, auto fail) { manager->summonIdentities({identity}, us, ok, fail); });
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->domain, InviteManagerErrorDomain);
        EXPECT_EQ(result.error->code, c.code);
        if (c.code == InviteManagerErrorHTTPStatus) {
            EXPECT_EQ(result.error->userInfo.value(InviteManagerHTTPStatusKey).toInt(), 500);
        }
        // Only the 500 case reaches a server. The plain http address is refused before sending,
        // and a failed certificate check leaves neither server with a recorded request.
        EXPECT_EQ(https.request_count() + rogue.request_count() > 0, c.reachesServer);
        // No failure leaves a row, a live model or a summon notification, so placeholders are
        // written only after the server has taken the request.
        EXPECT_EQ(rowsWithIdentity(identity), 0);
        EXPECT_FALSE(ContactModel::findModelForIdentity(identity));
        EXPECT_EQ(summoned.count(), 0u);
    }
}

// A summon's reply can hold the last reference to its manager, and let go of it only while
// the reply itself is being deleted.
TEST_F(InviteManagerTest, AManagerReleasedByTheDeletionOfItsLastReplyGoesQuietly)
{
    // The manager must survive being freed from inside its own callback on both the success path
    // and the HTTP-failure path.
    for (const int answer : {200, 500}) {
        SCOPED_TRACE(answer);
        status = answer;
        auto manager = makeManager();
        // Watches the manager without keeping it alive, so expiry shows that the last reference
        // went away.
        const std::weak_ptr<InviteManager> weak = manager;
        bool done = false;
        // The caller lets go as soon as it hears back, before the reply is gone.
        manager->summonIdentities(
            {fresh_identity()}, us, [&](const QVariant&) { manager.reset(), done = true; },
            [&](const Error&) { manager.reset(), done = true; });
        // done is set inside the callback, before the reply is deleted. The next wait gives that
        // deletion 5 seconds to free the manager.
        ASSERT_TRUE(spin_until([&] { return done; }, 20s));
        EXPECT_TRUE(spin_until([&] { return weak.expired(); }, 5s));
    }
}

TEST_F(InviteManagerTest, GoogleRowsAreSummonedByTheirAddressesElseTheirNumbersCountedForOnboarding)
{
    auto manager = makeManager(false);
    // An empty list is answered at once with an empty map, and nothing is sent.
    EXPECT_EQ(await([&](auto ok, auto fail) { manager->summonGoogleContactsInObjectValues(QList<Row>{}, us, ok, fail); })
                  .value.toMap(),
              QVariantMap());
    EXPECT_EQ(https.request_count(), 0u) << "nothing to summon, nothing sent";

    // Ann has two addresses and a number, Bo has only numbers and one of them is unusable, and Cy
    // is never selected. The mixed case in Ann's first address shows that addresses are lowercased
    // before sending.
    auto both = std::make_shared<Entry>(Entry{{{"Ann@Example.org"}, {"ann2@example.org"}}, {{"650 253 0001"}}, "Ann"});
    auto phones = std::make_shared<Entry>(Entry{{}, {{"+1 (650) 253-0002"}, {"x"}}, "Bo"});
    auto unselected = std::make_shared<Entry>(Entry{{{"cy@example.org"}}, {}, "Cy"});
    const QList<Row> rows{{true, both}, {false, unselected}, {true, phones}};
    const Result result = await([&](auto ok, auto fail) { manager->summonGoogleContactsInObjectValues(rows, us, ok, fail); });
    ASSERT_FALSE(result.error);
    ASSERT_EQ(https.request_count(), 1u);
    const std::string body = https.requests()[0].body;
    // Ann is summoned by her two addresses and her number is not sent. Bo is summoned by his one
    // usable number, and "x" is dropped. Cy is absent.
    EXPECT_NE(body.find("&to=email%3Aann%40example.org%20email%3Aann2%40example.org%20phone%3A%2B16502530002"),
              std::string::npos)
        << body;
    // Two addresses and one number are counted, both with onboarding 1 because this manager has no
    // main window, followed by setUserType(1).
    EXPECT_EQ(analytics->calls, (QStringList{"mail 2 1", "phone 1 1", "type 1"}));
    auto ann = ContactModel::findModelForIdentity("email:ann@example.org");
    ASSERT_TRUE(ann);
    // The placeholder takes its nickname from the entry's name.
    EXPECT_EQ(ann->nickname(), "Ann");
    // Three placeholders: Ann's two addresses and Bo's number.
    EXPECT_EQ(rowCount(), 3);
}

TEST_F(InviteManagerTest, TheBodyIsOrderedWithoutRegardToCaseAndReservedCharactersAreAlwaysEncoded)
{
    // Keys are ordered ignoring case, so "A" comes before "a2" and "b". The null value of "c"
    // drops that field entirely. A space becomes %20, not '+', the accented letter becomes its two
    // UTF-8 bytes %C3%A9, and every reserved character in the value of "A" is encoded.
    EXPECT_EQ(InviteManager::summonBody({{"b", "x y"}, {"A", "+1:/?&=;!@#$()',*"}, {"c", QVariant()}, {"a2", "é"}}),
              "A=%2B1%3A%2F%3F%26%3D%3B%21%40%23%24%28%29%27%2C%2A&a2=%C3%A9&b=x%20y");
    // Each language gets a weight 0.1 lower than the one before it, from 1 down to 0.5; the
    // seventh language, which would get 0.4, is left out.
    EXPECT_EQ(InviteManager::acceptLanguage({"en-US", "de", "fr", "it", "es", "nl", "pt"}),
              "en-US;q=1, de;q=0.9, fr;q=0.8, it;q=0.7, es;q=0.6, nl;q=0.5");
}

TEST_F(InviteManagerTest, AnInvitationGoesOutWithTheNicknameAndTheFirstVerifiedIdentity)
{
    auto manager = makeManager();
    const QString key = fresh_public_key();
    std::optional<OptionalError> done;
    manager->inviteInviteeWithPublicKey(key, [&](const OptionalError& e) { done = e; });
    ASSERT_TRUE(spin_until([&] { return done.has_value(); }));
    // The user name, the verified identity, the invitee's key, an empty identity and the nickname,
    // in the fake's joined form.
    EXPECT_EQ(communicator->invitations, QStringList{"default_user|phone:+4915112345678|" + key + "||Me & You"});
    EXPECT_EQ(analytics->calls, QStringList{"invited"});
    // A second invitation for the same key, here with an empty handler, throws
    // std::invalid_argument.
    EXPECT_THROW(manager->inviteInviteeWithPublicKey(key, {}), std::invalid_argument);
}

TEST_F(InviteManagerTest, UnverifiedInvitationsNeitherAutoAddNorReplace)
{
    auto manager = makeManager();
    posted_notifications autoAdded(kDidAutoAddContact);
    posted_notifications deletions(kShouldDeleteContact);
    posted_notifications received(kDidReceiveInvitations);
    const QString placeholderIdentity = fresh_identity();
    const QString oldIdentity = fresh_identity();
    auto old = tavlo::test::new_contact(QStringLiteral("Old"), oldIdentity);
    // Stores a contact and a summon placeholder with the identities the two invitations will
    // carry, so each invitation meets an existing contact.
    await_handler<QList<ContactModelPtr>, OptionalError>([&](auto h) { contacts->addContacts({old}, h, false, false); });
    await_handler<QList<ContactModelPtr>, OptionalError>([&](auto h) {
        contacts->addContacts({ContactModel::modelForSummonedIdentity(placeholderIdentity)}, h, true, false);
    });

    InvitationModel answer{false, false, placeholderIdentity, fresh_public_key(), "Eve", {}};
    InvitationModel other{false, false, oldIdentity, fresh_public_key(), "", {}};
    // Both invitations arrive in one call, and the batch produces one received notification.
    manager->processInvitations({answer, other});
    ASSERT_TRUE(spin_until([&] { return received.count() == 1; }));
    EXPECT_EQ(autoAdded.count(), 0u);
    EXPECT_EQ(deletions.count(), 0u);
    // Both are kept as pending by public key; neither is added as a contact nor replaces the
    // stored one.
    EXPECT_TRUE(ContactModel::findModelForPublicKey(answer.publicKey)->hasPendingInvitation());
    EXPECT_TRUE(ContactModel::findModelForPublicKey(other.publicKey)->hasPendingInvitation());
    // "Name (information)", or the information alone without a name.
    EXPECT_EQ(notices->notices, (QStringList{"Eve (" + placeholderIdentity.mid(6) + ") " + answer.publicKey,
                                             oldIdentity.mid(6) + " " + other.publicKey}));
}

TEST_F(InviteManagerTest, SummonersOfAVerificationArriveFromTheServiceThreadAsPendingContacts)
{
    auto manager = makeManager();
    posted_notifications received(kDidReceiveInvitations);
    const InvitationModel summoner{false, true, {}, fresh_public_key(), "Sam", "phone:+16502530000"};
    // The call comes from another thread and is joined at once, so the contact and the
    // notification must reach the main side on their own. The same summoner given twice yields one
    // contact.
    std::thread([&] { manager->receiveSummoners({summoner, summoner}, true); }).join();
    ASSERT_TRUE(spin_until([&] { return received.count() == 1; }));
    auto contact = ContactModel::findModelForPublicKey(summoner.publicKey);
    ASSERT_TRUE(contact);
    EXPECT_TRUE(contact->hasPendingInvitation());
    EXPECT_TRUE(contact->didSummonMe());
    EXPECT_EQ(contact->summonedIdentity(), "phone:+16502530000");
    EXPECT_EQ(received.all()[0].value(InviteManagerNotificationPendingContactsKey).value<QList<ContactModelPtr>>().size(), 1);
    EXPECT_EQ(rowCount(), 1);
}

// A summoner's name is taken as an invitation's: one that could read as another is left out.
TEST_F(InviteManagerTest, ASummonersNameThatCouldReadAsAnotherIsLeftOut)
{
    auto manager = makeManager();
    posted_notifications received(kDidReceiveInvitations);
    // spoof and tagged each carry a character that could make the name read as another; plain has
    // the same letters with none of these.
    const InvitationModel spoof{false, true, {}, fresh_public_key(), QChar(0x202e) + QStringLiteral("gnp.exe"),
                                "phone:+16502530000"};
    const InvitationModel tagged{false, true, {}, fresh_public_key(),
                                 QStringLiteral("Sam") + QString::fromUcs4(U"\U000E0041"), "phone:+16502530000"};
    const InvitationModel plain{false, true, {}, fresh_public_key(), QStringLiteral("Sam"), "phone:+16502530000"};
    manager->receiveSummoners({spoof, tagged, plain}, false);
    ASSERT_TRUE(spin_until([&] { return received.count() == 1; }));
    for (const InvitationModel& summoner : {spoof, tagged}) {
        auto contact = ContactModel::findModelForPublicKey(summoner.publicKey);
        ASSERT_TRUE(contact);
        // The name is dropped entirely rather than cleaned, so the display name falls back to the
        // public key.
        EXPECT_EQ(contact->nickname(), std::nullopt);
        EXPECT_EQ(contact->displayName(), summoner.publicKey);
    }
    EXPECT_EQ(ContactModel::findModelForPublicKey(plain.publicKey)->nickname(), QStringLiteral("Sam"));
}

}  // namespace
