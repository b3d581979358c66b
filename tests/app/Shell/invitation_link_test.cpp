/*
 * Checks how an invitation link becomes a contact. offerOf runs the two parsing steps, recognising
 * the link with invitationLinkQuery and then validating its pairs with invitationLinkOffer and the
 * certificate verifier. The table pins down which nicknames, keys and certificates pass and how
 * they are normalised. HandlerFixture drives InvitationLinkHandler with hand-run contact fetches
 * and a recording summons: a link that arrives before the main window exists is stored and added
 * only after the contacts load, and a refused link is consumed, sometimes with an alert. The store
 * test runs the same path through a real ContactsManager and InviteManager.
 */
#include "Shell/invitation_link.h"

#include "Foundation/notification_center.h"
#include "Core/alert_manager.h"
#include "Foundation/notification_names.h"
#include "Core/contacts_manager.h"
#include "Core/invite_manager.h"
#include "app/support/store_fixture.h"

#include "qstring_printer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// Sixty-four lower-case hexadecimal digits, the shape an accepted key has; the refused key cases
// are made from it by cutting it to 63 characters or appending to it.
const QString kKey = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
// The case using this expects kKey back, so the key is lower-cased on its way into the offer.
const QString kKeyUpper = kKey.toUpper();
// Differs from kKey, so a case can tell whether the offer's key came from the certificate or from
// the k pair.
const QString kCertificateKey = QStringLiteral("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
const QString kGoodCertificate = QStringLiteral("c0ffee");

// Accepts only kGoodCertificate but writes kCertificateKey into keyOut in every case, so a refusal
// for a bad certificate comes from the returned false and not from the key.
bool fakeVerifier(const QString& certificate, QString& keyOut)
{
    keyOut = kCertificateKey;
    return certificate == kGoodCertificate;
}

// Returns nullopt when the text is not an invitation link at all, and otherwise whatever the offer
// step decides, so both kinds of refusal look alike in the table.
std::optional<InvitationLinkOffer> offerOf(const QString& link)
{
    const auto query = invitationLinkQuery(link);
    if (!query) return std::nullopt;
    return invitationLinkOffer(*query, fakeVerifier);
}

// what names the case in failure output; an empty offer means the link must be refused.
struct LinkCase {
    const char* what;
    QString link;
    std::optional<InvitationLinkOffer> offer;
};

TEST(InvitationLinkTest, ChecksEveryLinkBeforeItBecomesAnOffer)
{
    // 128 and 129 one-byte characters straddle the nickname cap: exactly 128 bytes is accepted and
    // one more is refused.
    const QString a128(128, QLatin1Char('a'));
    const QString a129(129, QLatin1Char('a'));
    // 65 two-byte characters: 65 characters but 130 bytes.
    const QString umlauts129 = QString(64, QChar(0xfc)) + QLatin1Char('a');
    // 65 characters of two UTF-8 bytes each make 130 bytes, sent unescaped.
    const QString umlauts130(65, QChar(0xfc));
    // The same 65 characters as escapes: the link carries 390 characters, but the cap applies to
    // the 130 decoded bytes.
    QString escapedUmlauts130;
    for (int i = 0; i < 65; ++i) escapedUmlauts130 += QStringLiteral("%C3%BC");

    // The refused cases show that a key must be exactly 64 hex digits with nothing trailing, that
    // a broken or non-UTF-8 escape drops the nickname and so the link, and that control, invisible
    // and direction-changing characters are refused while a joiner inside an emoji sequence and
    // right-to-left letters are kept.
    const std::vector<LinkCase> cases = {
        {"plain", "tavlo:invite?u=Alice&k=" + kKey, InvitationLinkOffer{"Alice", kKey}},
        {"key lower-cased", "tavlo:invite?u=Alice&k=" + kKeyUpper, InvitationLinkOffer{"Alice", kKey}},
        {"upper-case prefix and keys, nickname keeps its case", "TAVLO://INVITE?U=BoB&K=" + kKey,
         InvitationLinkOffer{"BoB", kKey}},
        {"percent-encoded UTF-8", "tavlo:invite?u=J%C3%BCrgen%20M&k=" + kKey,
         InvitationLinkOffer{QString::fromUtf8("J\xc3\xbcrgen M"), kKey}},
        {"plus stays plus", "tavlo:invite?u=a+b&k=" + kKey, InvitationLinkOffer{"a+b", kKey}},
        {"encoded key name", "tavlo:invite?%75=Eve&k=" + kKey, InvitationLinkOffer{"Eve", kKey}},
        {"bad pairs skipped", "tavlo:invite?u=Al&x==y&junk&=&k=" + kKey, InvitationLinkOffer{"Al", kKey}},
        {"later pair wins", "tavlo:invite?u=First&u=Second&k=" + kKey, InvitationLinkOffer{"Second", kKey}},
        {"128 bytes", "tavlo:invite?u=" + a128 + "&k=" + kKey, InvitationLinkOffer{a128, kKey}},
        {"certificate decides the key", "tavlo:invite?u=Al&c=" + kGoodCertificate + "&k=" + kKey,
         InvitationLinkOffer{"Al", kCertificateKey}},
        {"certificate alone", "tavlo:invite?u=Al&c=" + kGoodCertificate, InvitationLinkOffer{"Al", kCertificateKey}},

        {"key too short", "tavlo:invite?u=Al&k=" + kKey.left(63), std::nullopt},
        {"key too long", "tavlo:invite?u=Al&k=" + kKey + "0", std::nullopt},
        {"key not hexadecimal", "tavlo:invite?u=Al&k=" + kKey.left(63) + "g", std::nullopt},
        {"key with encoded blank", "tavlo:invite?u=Al&k=" + kKey.left(63) + "%20", std::nullopt},
        {"key with an encoded line break", "tavlo:invite?u=Al&k=" + kKey + "%0D%0AVia:x", std::nullopt},
        {"key with a trailing line break", "tavlo:invite?u=Al&k=" + kKey + "%0A", std::nullopt},
        {"129 bytes", "tavlo:invite?u=" + a129 + "&k=" + kKey, std::nullopt},
        {"129 bytes in 65 characters", "tavlo:invite?u=" + umlauts129 + "&k=" + kKey, std::nullopt},
        {"130 bytes percent-encoded", "tavlo:invite?u=" + escapedUmlauts130 + "&k=" + kKey, std::nullopt},
        {"130 bytes raw", "tavlo:invite?u=" + umlauts130 + "&k=" + kKey, std::nullopt},
        {"line feed", "tavlo:invite?u=Al%0Aice&k=" + kKey, std::nullopt},
        {"carriage return", "tavlo:invite?u=Al%0Dice&k=" + kKey, std::nullopt},
        {"NUL", "tavlo:invite?u=Al%00&k=" + kKey, std::nullopt},
        {"escape sequence", "tavlo:invite?u=%1B%5B31mAl&k=" + kKey, std::nullopt},
        {"inner tab", "tavlo:invite?u=A%09l&k=" + kKey, std::nullopt},
        {"DEL", "tavlo:invite?u=Al%7F&k=" + kKey, std::nullopt},
        {"C1 control", "tavlo:invite?u=Al%C2%85&k=" + kKey, std::nullopt},
        {"right-to-left override", "tavlo:invite?u=%E2%80%AEgnp.exe&k=" + kKey, std::nullopt},
        {"left-to-right embedding", "tavlo:invite?u=Al%E2%80%AA&k=" + kKey, std::nullopt},
        {"pop directional isolate", "tavlo:invite?u=Al%E2%81%A9x&k=" + kKey, std::nullopt},
        {"right-to-left mark", "tavlo:invite?u=Al%E2%80%8F&k=" + kKey, std::nullopt},
        {"zero width space", "tavlo:invite?u=Al%E2%80%8Bice&k=" + kKey, std::nullopt},
        {"tag letters above U+FFFF", "tavlo:invite?u=Al%F3%A0%81%81ice&k=" + kKey, std::nullopt},
        {"line separator", "tavlo:invite?u=Al%E2%80%A8ice&k=" + kKey, std::nullopt},
        {"Hangul filler", "tavlo:invite?u=Al%E3%85%A4ice&k=" + kKey, std::nullopt},
        {"joiner of an emoji sequence", "tavlo:invite?u=%F0%9F%91%A9%E2%80%8D%F0%9F%94%AC&k=" + kKey,
         InvitationLinkOffer{QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x94\xAC"), kKey}},
        {"right-to-left letters", "tavlo:invite?u=%D7%A9%D7%9C%D7%95%D7%9D&k=" + kKey,
         InvitationLinkOffer{QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"), kKey}},
        {"leading blank", "tavlo:invite?u=%20Al&k=" + kKey, std::nullopt},
        {"empty nickname", "tavlo:invite?u=&k=" + kKey, std::nullopt},
        {"escape that is not UTF-8 drops the nickname", "tavlo:invite?u=Al%E2%82&k=" + kKey, std::nullopt},
        {"broken escape drops the nickname", "tavlo:invite?u=Al%zz&k=" + kKey, std::nullopt},
        {"cut escape drops the nickname", "tavlo:invite?u=Al%4&k=" + kKey, std::nullopt},
        {"no nickname", "tavlo:invite?k=" + kKey, std::nullopt},
        {"no key", "tavlo:invite?u=Al", std::nullopt},
        {"failing certificate beats a good key", "tavlo:invite?u=Al&c=bad&k=" + kKey, std::nullopt},
        {"not an invitation", "tavlo:invitex?u=Al&k=" + kKey, std::nullopt},
        {"other scheme", "https://invite?u=Al&k=" + kKey, std::nullopt},
        {"scheme not at the start", "xtavlo:invite?u=Al&k=" + kKey, std::nullopt},
    };
    // Presence is compared first and the fields only when both sides hold an offer, so a wrong
    // verdict is reported without reading an empty optional.
    for (const LinkCase& c : cases) {
        const auto offer = offerOf(c.link);
        EXPECT_EQ(offer.has_value(), c.offer.has_value()) << c.what;
        if (offer && c.offer) {
            EXPECT_EQ(offer->nickname, c.offer->nickname) << c.what;
            EXPECT_EQ(offer->publicKey, c.offer->publicKey) << c.what;
        }
    }
}

// The prefix must stand at the very start, in the colon or the double-slash form and in any letter
// case, and must end in a question mark; an empty query still counts.
TEST(InvitationLinkTest, OnlyTheSchemeAndItsInviteFormsAreLinks)
{
    EXPECT_TRUE(invitationLinkQuery("tavlo:invite?"));
    EXPECT_TRUE(invitationLinkQuery("Tavlo://Invite?a=b"));
    EXPECT_FALSE(invitationLinkQuery("tavlo:invite"));
    EXPECT_FALSE(invitationLinkQuery("tavlo:/invite?u=a"));
    EXPECT_FALSE(invitationLinkQuery(" tavlo:invite?u=a"));
}

// Records what the handler hands on.
class RecordingSummons final : public IInvitationLinkSummons {
public:
    // The flag is stored at the same index as its contacts, so request i goes with
    // onboardingFlags[i].
    void receiveSummonsRequest(const QList<ContactModelPtr>& contacts, bool onboarding) override
    {
        requests.push_back(contacts);
        onboardingFlags.push_back(onboarding);
    }
    std::vector<QList<ContactModelPtr>> requests;
    std::vector<bool> onboardingFlags;
};

// The roles are lambdas that read this fixture's fields on each call, so a test can set mainWindow
// or userKey after construction; fetches are only queued, and running one stands for the contacts
// finishing loading.
struct HandlerFixture {
    HandlerFixture()
    {
        // Alerts are recorded and answered with 0 instead of being shown; the responder lives on
        // AlertManager, so the destructor clears it before this fixture is gone.
        AlertManager::setResponder([this](const AlertManager::Alert& alert) {
            alerts.push_back(alert);
            return 0;
        });
    }
    ~HandlerFixture() { AlertManager::setResponder({}); }

    bool mainWindow = false;
    QString userKey;
    std::vector<std::function<void()>> fetches;
    std::vector<AlertManager::Alert> alerts;
    // Members are initialised in declaration order, so summons exists before the roles below copy
    // it.
    std::shared_ptr<RecordingSummons> summons = std::make_shared<RecordingSummons>();
    InvitationLinkHandler handler{InvitationLinkHandler::Roles{
        [this] { return mainWindow; },
        [this](std::function<void()> then) { fetches.push_back(std::move(then)); },
        summons,
        fakeVerifier,
        [this] { return userKey; },
    }};
};

// Pads n to 64 hexadecimal digits, e.g. 0xa11 gives 61 zeros followed by a11, giving each case its
// own well-formed key to look up afterwards.
QString keyNumbered(int n)
{
    return QStringLiteral("%1").arg(n, 64, 16, QLatin1Char('0'));
}

// Without a main window each link only replaces the stored launch URI; handleLaunchUriWhenStarted
// takes it and asks for one fetch, and the contact is handed on only when that fetch's
// continuation runs.
TEST(InvitationLinkTest, ALinkDuringTheStartWaitsAndIsAddedAfterTheContactsLoad)
{
    HandlerFixture f;
    const QString key = keyNumbered(0xa11);
    f.handler.handleGetURLEvent("tavlo:invite?u=Early&k=" + keyNumbered(0xa10));
    f.handler.handleGetURLEvent("tavlo:invite?u=Later&k=" + key);
    EXPECT_TRUE(f.summons->requests.empty());
    EXPECT_FALSE(f.handler.tavloLaunchUri().isNull());

    f.handler.handleLaunchUriWhenStarted();
    EXPECT_TRUE(f.handler.tavloLaunchUri().isNull());
    ASSERT_EQ(f.fetches.size(), 1u);
    EXPECT_TRUE(f.summons->requests.empty()) << "added before the contacts were loaded";
    f.fetches[0]();

    ASSERT_EQ(f.summons->requests.size(), 1u);
    ASSERT_EQ(f.summons->requests[0].size(), 1);
    const ContactModelPtr contact = f.summons->requests[0][0];
    EXPECT_EQ(contact->publicKey(), key);
    EXPECT_EQ(contact->nickname(), QStringLiteral("Later"));
    // Handed on as a pending contact with didSummonMe set, outside onboarding.
    EXPECT_TRUE(contact->hasPendingInvitation());
    EXPECT_TRUE(contact->didSummonMe());
    EXPECT_FALSE(f.summons->onboardingFlags[0]);
    // Only the later link was kept, so the earlier key never became a contact.
    EXPECT_FALSE(ContactModel::findModelForPublicKey(keyNumbered(0xa10))) << "the replaced link made a contact";
    // Removed so a later test's lookup by key cannot find it.
    contact->forget();
}

// With the main window present the link is handled inside handleGetURLEvent, and no fetch is
// queued.
TEST(InvitationLinkTest, ALinkWhileTheMainWindowExistsIsAddedAtOnce)
{
    HandlerFixture f;
    f.mainWindow = true;
    const QString key = keyNumbered(0xb22);
    f.handler.handleGetURLEvent("tavlo:invite?u=Now&k=" + key);
    EXPECT_TRUE(f.fetches.empty());
    ASSERT_EQ(f.summons->requests.size(), 1u);
    EXPECT_EQ(f.summons->requests[0][0]->publicKey(), key);
    f.summons->requests[0][0]->forget();
}

// A URI of another scheme stays stored, but a tavlo link is consumed even when refused: the stored
// URI is cleared and no contact is made.
TEST(InvitationLinkTest, AMismatchStaysStoredAndARefusedLinkIsConsumedWithoutAContact)
{
    HandlerFixture f;
    f.mainWindow = true;
    f.handler.handleGetURLEvent("mailto:someone");
    EXPECT_EQ(f.handler.tavloLaunchUri(), QStringLiteral("mailto:someone"));

    const QString key = keyNumbered(0xc33);
    f.handler.handleGetURLEvent("tavlo:invite?u=Bad%0Aname&k=" + key);
    EXPECT_TRUE(f.handler.tavloLaunchUri().isNull());
    EXPECT_TRUE(f.summons->requests.empty());
    EXPECT_FALSE(ContactModel::findModelForPublicKey(key)) << "a refused link reached the contacts";
}

// The key case sends the upper-case key against a lower-case user key, so the comparison comes
// after lower-casing; the certificate case has no k pair and takes its key from fakeVerifier.
TEST(InvitationLinkTest, ALinkWithTheUsersOwnKeyIsRefusedWithAnAlert)
{
    const AlertManager::Alert expected =
        AlertManager::alertForKey(QStringLiteral("E_UNABLE_TO_ADD_CONTACT_OWN_KEY"), QStringLiteral("ERROR"));
    struct Case {
        const char* what;
        QString link;
    } cases[] = {
        {"the key", "tavlo:invite?u=Me&k=" + kKeyUpper},
        {"a certificate for the key", "tavlo:invite?u=Me&c=" + kGoodCertificate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandlerFixture f;
        f.mainWindow = true;
        // The user key is whatever the link resolves to: kKey from the k pair, kCertificateKey
        // from the certificate.
        f.userKey = c.link.contains(QLatin1String("&k=")) ? kKey : kCertificateKey;
        f.handler.handleGetURLEvent(c.link);
        EXPECT_TRUE(f.handler.tavloLaunchUri().isNull());
        EXPECT_TRUE(f.summons->requests.empty());
        EXPECT_FALSE(ContactModel::findModelForPublicKey(f.userKey)) << "the user became a contact";
        ASSERT_EQ(f.alerts.size(), 1u);
        EXPECT_EQ(f.alerts[0].title, expected.title);
        EXPECT_EQ(f.alerts[0].text, expected.text);
        EXPECT_FALSE(expected.text.isEmpty());
    }
}

// A link refused for its name says why; one refused for anything else says nothing.
TEST(InvitationLinkTest, ALinkRefusedForItsNameSaysWhy)
{
    const AlertManager::Alert expected =
        AlertManager::alertForKey(QStringLiteral("E_UNABLE_TO_ADD_CONTACT_NAME"), QStringLiteral("ERROR"));
    ASSERT_FALSE(expected.text.isEmpty());
    // In the last case the nickname text appends a second k pair; the later pair wins, so the key
    // becomes xyz and the link is refused for its key, without an alert.
    const struct {
        const char* what;
        QString nickname;  // percent-encoded
        bool told;
    } cases[] = {
        {"right-to-left override", "%E2%80%AEgnp.exe", true},
        {"tags above U+FFFF", "Ann%F3%A0%81%81", true},
        {"line break", "Ann%0AAdmin", true},
        {"zero width characters", "A%E2%80%8BB%E2%81%A0C", true},
        {"isolate left open", "%E2%81%A7abc", true},
        {"empty", "", true},
        {"a good name with a bad key", "Ann&k=xyz", false},
    };
    // Pre-incremented, so the cases use keys 0xe01 to 0xe07.
    int n = 0xe00;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandlerFixture f;
        f.mainWindow = true;
        const QString key = keyNumbered(++n);
        // The nickname goes last so a case's text can add pairs after it.
        f.handler.handleGetURLEvent("tavlo:invite?k=" + key + "&u=" + c.nickname);
        EXPECT_TRUE(f.summons->requests.empty());
        EXPECT_FALSE(ContactModel::findModelForPublicKey(key)) << "a refused link reached the contacts";
        if (!c.told) {
            EXPECT_TRUE(f.alerts.empty());
            continue;
        }
        ASSERT_EQ(f.alerts.size(), 1u);
        EXPECT_EQ(f.alerts[0].title, expected.title);
        EXPECT_EQ(f.alerts[0].text, expected.text);
    }
}

}  // namespace

namespace {

// The whole way of a link at start-up: the contacts load from the store, the invitation
// manager adds the link's person as a pending contact and announces it.
class InvitationLinkStoreTest : public tavlo::test::StoreFixture {};

// The first link has a line feed after a good key and must leave the store empty; the second, with
// an upper-case key and an escaped blank, must be stored and announced.
TEST_F(InvitationLinkStoreTest, ALinkAtStartBecomesAStoredPendingContactAndAMalformedOneNothing)
{
    openStore();
    auto contacts = ContactsManager::make(coordinator);
    InviteManager::Roles inviteRoles;
    inviteRoles.contacts = contacts;
    inviteRoles.coordinator = coordinator;
    inviteRoles.hasMainWindow = [] { return false; };
    auto invites = InviteManager::make(inviteRoles);

    QList<ContactModelPtr> announced;
    ScopedNotificationObserver observer(NotificationCenter::defaultCenter(), NotificationCenter::defaultCenter().addObserver(
        kDidReceiveInvitations, QVariant(), NotificationDelivery::PostingThread,
        [&](const Notification& notification) {
            // The test waits on this list to know the invite manager has finished.
            announced = notification.userInfo.value(InviteManagerNotificationPendingContactsKey)
                            .value<QList<ContactModelPtr>>();
        }));

    InvitationLinkHandler::Roles roles;
    roles.hasMainWindow = [] { return false; };
    // Adapts the manager's fetch, which reports contacts and an error, to the handler's plain
    // continuation; it runs whatever the outcome.
    roles.fetchAllContacts = [contacts](std::function<void()> then) {
        contacts->fetchAllContacts([then](const QList<ContactModelPtr>&, const OptionalError&) { then(); });
    };
    roles.summons = std::make_shared<InviteManagerLinkSummons>(invites);
    InvitationLinkHandler handler(roles);

    handler.handleGetURLEvent("tavlo:invite?u=Ann&k=" + keyNumbered(0xd44) + "%0A");
    handler.handleLaunchUriWhenStarted();
    // A fixed wait, since a refused link announces nothing.
    tavlo::test::spin_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rowCount(), 0) << "a malformed key reached the store";

    const QString key = keyNumbered(0xd45);
    handler.handleGetURLEvent("tavlo:invite?u=Ann%20Lee&k=" + key.toUpper());
    handler.handleLaunchUriWhenStarted();
    ASSERT_TRUE(tavlo::test::spin_until([&] { return !announced.isEmpty(); }));
    // The upper-case key in the link is stored lower-cased.
    EXPECT_EQ(announced[0]->publicKey(), key);
    EXPECT_EQ(rowCount(), 1);
    const QList<ContactModelPtr> listed = contacts->contacts();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0]->nickname(), QStringLiteral("Ann Lee"));
    EXPECT_TRUE(listed[0]->hasPendingInvitation());
    listed[0]->forget();
}

}  // namespace
