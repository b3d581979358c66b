#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Models/contact.h"
#include "Models/contact_model.h"

#include "app/support/model_keys.h"

#include <gtest/gtest.h>

#include <atomic>

using tavlo::test::fresh_identity;
using tavlo::test::fresh_public_key;

TEST(ContactModel, NoKeyGivesNoContact)
{
    EXPECT_EQ(ContactModel::modelForPublicKey(std::nullopt), nullptr);
    EXPECT_EQ(ContactModel::modelForIdentity(std::nullopt), nullptr);
}

TEST(ContactModel, SummonedIdentityAlwaysMakesANewPlaceholder)
{
    const QString identity = fresh_identity();
    auto first = ContactModel::modelForSummonedIdentity(identity);
    auto second = ContactModel::modelForSummonedIdentity(identity);
    EXPECT_NE(first, second);
    EXPECT_EQ(ContactModel::findModelForIdentity(identity), second);
    EXPECT_TRUE(second->wasSentInvitation());
    EXPECT_EQ(second->publicKey(), std::nullopt);
}

TEST(ContactModel, SummonedNicknameIsTheIdentityWithoutPrefix)
{
    const QString address = fresh_identity().mid(6);
    struct Case {
        QString identity;
        std::optional<QString> nickname;
    } cases[] = {
        {QStringLiteral("phone:+16502530000"), QStringLiteral("+16502530000")},
        {QStringLiteral("email:") + address, address},
        {QStringLiteral("skype:someone"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto contact = ContactModel::modelForSummonedIdentity(c.identity);
        EXPECT_EQ(contact->nickname(), c.nickname) << c.identity.toStdString();
        contact->forget();
    }
}

TEST(ContactModel, DisplayNameTypeAndIncognitoFollowTheFields)
{
    const QString key = fresh_public_key();
    struct Case {
        std::optional<QString> nickname;
        std::optional<QString> identity;
        QString displayName;
        std::int64_t trackType;
        bool incognito;
    } cases[] = {
        {QStringLiteral("Ada"), QStringLiteral("email:ada@example.org"), QStringLiteral("Ada"), 1, false},
        {QString(), QStringLiteral("email:ada@example.org"), QStringLiteral("ada@example.org"), 1, false},
        {std::nullopt, QStringLiteral("phone:+4930123"), QStringLiteral("+4930123"), 2, false},
        {std::nullopt, QString(), key, 0, true},
        {std::nullopt, std::nullopt, key, 3, true},
        {std::nullopt, QStringLiteral("other:text"), QStringLiteral("other:text"), 0, false},
    };
    for (const auto& c : cases) {
        auto contact = ContactModel::modelForPublicKey(key);
        contact->setNickname(c.nickname);
        contact->setIdentity(c.identity);
        EXPECT_EQ(contact->displayName(), c.displayName);
        EXPECT_EQ(contact->trackType(), c.trackType);
        EXPECT_EQ(contact->isIncognito(), c.incognito);
        contact->forget();
    }
}

TEST(ContactModel, DisplayNameIsKeptOnceWorkedOut)
{
    auto contact = ContactModel::modelForPublicKey(fresh_public_key());
    contact->setNickname(QStringLiteral("First"));
    EXPECT_EQ(contact->displayName(), QStringLiteral("First"));
    contact->setNickname(QStringLiteral("Second"));
    EXPECT_EQ(contact->displayName(), QStringLiteral("First"));

    // A contact with none of the three names caches nothing.
    auto nameless = ContactModel::modelForIdentity(QString());
    ASSERT_TRUE(nameless);
    EXPECT_EQ(nameless->displayName(), std::nullopt);
    nameless->setNickname(QStringLiteral("Later"));
    EXPECT_EQ(nameless->displayName(), QStringLiteral("Later"));
    nameless->forget();
}

TEST(ContactModel, PresenceChangesArePostedOnce)
{
    auto contact = ContactModel::modelForPublicKey(fresh_public_key());
    std::atomic<int> posts{0};
    auto& center = NotificationCenter::defaultCenter();
    ScopedNotificationObserver observer(
        center, center.addObserver(QString::fromLatin1(kPresenceDidChangeForContact), QVariant::fromValue(contact),
                                   NotificationDelivery::PostingThread, [&](const Notification&) { ++posts; }));
    auto presence = [](std::int64_t status) {
        auto p = std::make_shared<PresenceModel>();
        p->setStatus(status);
        return p;
    };

    struct Step {
        std::shared_ptr<PresenceModel> presence;
        int postsAfter;
        bool online;
    } steps[] = {
        {presence(1), 1, true},   // none -> online
        {presence(1), 1, true},   // same status: nothing
        {presence(0), 2, false},  // status differs
        {nullptr, 3, false},      // presence gone
        {nullptr, 3, false},      // still none: nothing
    };
    for (const auto& step : steps) {
        contact->setPresence(step.presence);
        EXPECT_EQ(posts.load(), step.postsAfter);
        EXPECT_EQ(contact->isOnline(), step.online);
    }

    // As the presence's delegate the contact posts every status change of it.
    auto live = presence(0);
    contact->setPresence(live);
    live->setDelegate(contact);
    const int before = posts.load();
    live->setStatusWithString(QStringLiteral("open"));
    EXPECT_EQ(posts.load(), before + 1);
    EXPECT_TRUE(contact->isOnline());
    live->setStatusWithString(QStringLiteral("Open"));
    EXPECT_EQ(posts.load(), before + 2);
    EXPECT_FALSE(contact->isOnline());
}

TEST(ContactModel, ARowRefreshesTheSharedContact)
{
    const QString key = fresh_public_key();
    auto contact = ContactModel::modelForPublicKey(key);
    contact->setNickname(QStringLiteral("old"));
    auto presence = std::make_shared<PresenceModel>();
    contact->setPresence(presence);

    Contact row;
    row.publicKey = key;
    row.nickname = QStringLiteral("new");
    row.identity = QString();
    row.googlePhotoLinkETag = QStringLiteral("etag");
    row.isBlocked = true;
    row.isConnected = true;
    row.summonedIdentity = QStringLiteral("phone:+1");
    EXPECT_EQ(ContactModel::modelForEntity(row), contact);
    EXPECT_EQ(contact->nickname(), QStringLiteral("new"));
    EXPECT_EQ(contact->identity(), QString());
    EXPECT_EQ(contact->googlePhotoLinkETag(), QStringLiteral("etag"));
    EXPECT_TRUE(contact->isBlocked());
    EXPECT_TRUE(contact->isConnected());
    EXPECT_EQ(contact->summonedIdentity(), QStringLiteral("phone:+1"));
    EXPECT_EQ(contact->presence(), presence);

    Contact back;
    back.fillWithModel(contact.get());
    EXPECT_EQ(back, row);
}

TEST(ContactModel, RowsWithoutKeyGiveTheIdentitysContactOrNone)
{
    Contact nameless;
    EXPECT_EQ(ContactModel::modelForEntity(nameless), nullptr);

    const QString identity = fresh_identity();
    auto placeholder = ContactModel::modelForSummonedIdentity(identity);
    Contact row;
    row.identity = identity;
    row.wasSentInvitation = true;
    EXPECT_EQ(ContactModel::modelForEntity(row), placeholder);
}

TEST(ContactModel, ForgetUsesThePublicKeyBeforeTheIdentity)
{
    const QString key = fresh_public_key();
    const QString identity = fresh_identity();
    auto placeholder = ContactModel::modelForIdentity(identity);
    auto contact = ContactModel::modelForPublicKey(key);
    contact->setIdentity(identity);
    contact->forget();
    EXPECT_EQ(ContactModel::findModelForPublicKey(key), nullptr);
    EXPECT_EQ(ContactModel::findModelForIdentity(identity), placeholder);
}

namespace {

// The Google contact entry as the contact model reads it.
struct FakeGoogleEntry {
    QString eTag, identifier, name;
    QString photoLinkETag() const { return eTag; }
    QString usableIdentifier() const { return identifier; }
    QString displayName() const { return name; }
};

// An invitation as the contact model reads it.
struct FakeInvitation {
    bool didSummon = false;
    QString identity, publicKey, customMessage, summonedIdentity;
};

}  // namespace

TEST(ContactModel, GoogleEntriesAndInvitationsFillOnlyTheirFields)
{
    const QString key = fresh_public_key();
    auto contact = ContactModel::modelForPublicKey(key, FakeGoogleEntry{"etag-1", "c42", "Ann Lee"});
    ASSERT_NE(contact, nullptr);
    EXPECT_EQ(contact, ContactModel::findModelForPublicKey(key));
    EXPECT_EQ(contact->googlePhotoLinkETag(), QString("etag-1"));
    EXPECT_EQ(contact->googleIdentifier(), QString("c42"));
    EXPECT_EQ(contact->nickname(), QString("Ann Lee"));
    EXPECT_FALSE(contact->hasPendingInvitation());
    EXPECT_EQ(contact->identity(), std::nullopt);

    // The entry's name replaces the one taken from the identity, a missing one included.
    const QString identity = fresh_identity();
    auto placeholder = ContactModel::modelForSummonedIdentity(identity, FakeGoogleEntry{QString(), "c7", QString()});
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->nickname(), std::nullopt);
    EXPECT_EQ(placeholder->googlePhotoLinkETag(), std::nullopt);
    EXPECT_EQ(placeholder->googleIdentifier(), QString("c7"));

    const QString inviter = fresh_public_key();
    auto invited = ContactModel::modelForInvitation(
        FakeInvitation{true, "phone:+16502530000", inviter, "Bob", "email:me@example.com"});
    ASSERT_NE(invited, nullptr);
    EXPECT_EQ(invited, ContactModel::findModelForPublicKey(inviter));
    EXPECT_EQ(invited->identity(), QString("phone:+16502530000"));
    EXPECT_EQ(invited->nickname(), QString("Bob"));
    EXPECT_TRUE(invited->didSummonMe());
    EXPECT_EQ(invited->summonedIdentity(), QString("email:me@example.com"));
    EXPECT_TRUE(invited->hasPendingInvitation());
    EXPECT_EQ(ContactModel::modelForInvitation(FakeInvitation{}), nullptr) << "no key, no contact";

    contact->forget();
    placeholder->forget();
    invited->forget();
}
