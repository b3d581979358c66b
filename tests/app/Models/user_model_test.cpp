/*
 * Tests UserModel, which reads and writes the user's settings through a shared UserDefaults stored
 * as an ini file in a temporary directory. The file also holds the JSON archives of CountryModel
 * and IdentityModel, which are tested separately. Every fixture test opens defaults at one path,
 * so a second UserModel on a new UserDefaults acts like a restart. The tests cover several rules:
 * what a fresh install shows, that every value persists, how identities are replaced or removed,
 * which reads are held and which are read again, clearing by setting nothing, and reading damaged
 * archives as missing.
 */
#include "Models/user_model.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <memory>

#include "Foundation/user_defaults.h"
#include "support/temp_dir.h"

namespace {

using tavlo::test::temp_dir;

class UserModelTest : public ::testing::Test {
protected:
    // The file lives in the fixture's own temporary directory, so each test starts without one.
    QString path() const { return QString::fromStdString(dir_.str() + "/defaults.ini"); }
    // Each call opens a new UserDefaults on the same file, standing in for a new start of the app.
    std::shared_ptr<UserDefaults> openDefaults() const { return std::make_shared<UserDefaults>(path()); }

    temp_dir dir_;
};

// Defaults to an unverified email identity, which most tests use.
IdentityModelPtr identity(const char* text, bool verified = false, IdentityType type = IdentityTypeEmail)
{
    return std::make_shared<IdentityModel>(QString::fromUtf8(text), verified, type);
}

TEST_F(UserModelTest, AFreshInstallationHasNoUserAndWritesNothing)
{
    const auto defaults = openDefaults();
    UserModel user(defaults);
    EXPECT_TRUE(user.isIncognito());
    EXPECT_FALSE(user.isVerified());
    EXPECT_TRUE(user.stringValue().isNull());
    EXPECT_TRUE(user.nickname().isNull());
    EXPECT_TRUE(user.publicKey().isNull());
    EXPECT_EQ(user.country(), nullptr);
    EXPECT_TRUE(user.identities().isEmpty());
    EXPECT_TRUE(user.identityStrings().isEmpty());
    // The sound names shown here are built-in fallbacks: the loop below shows they are not written
    // to the defaults.
    EXPECT_EQ(user.messageSound().toStdString(), "Tavlo");
    EXPECT_EQ(user.ringtoneSound().toStdString(), "Simple Beeps");
    EXPECT_FALSE(user.playMessageSounds());
    // None of the reads above may write its value back; every key must still be absent.
    for (const char* key : {UserModelUserKey, UserModelNicknameKey, UserModelCountryKey, UserModelPublicKeyKey,
                            UserModelIdentitiesKey, UserModelMessageSoundKey, UserModelRingtoneSoundKey,
                            UserModelPlayMessageSoundsKey})
        EXPECT_FALSE(defaults->objectForKey(QLatin1String(key)).isValid()) << key << " was written";
}

TEST_F(UserModelTest, EveryValueSurvivesARestart)
{
    {
        // The user goes out of scope at the end of this block, so the restarted model can only see
        // what was written to the file.
        UserModel user(openDefaults());
        user.setStringValue(QStringLiteral("default_user"));
        user.setNickname(QString::fromUtf8("Zoë"));
        // The arguments are name, calling code and flag, in that order, as the reads below show.
        user.setCountry(std::make_shared<CountryModel>("United Kingdom", "44", "GB"));
        user.setPublicKey(QString(64, QLatin1Char('a')));
        user.setMessageSound(QStringLiteral("Pop"));
        user.setRingtoneSound(QStringLiteral("Bells"));
        user.setPlayMessageSounds(true);
        user.addOrUpdateIdentity(identity("email:zoe@example.com", true, IdentityTypeEmail));
        user.addOrUpdateIdentity(identity("phone:+442079460018", false, IdentityTypePhoneNumber));
    }
    UserModel restarted(openDefaults());
    EXPECT_EQ(restarted.stringValue().toStdString(), "default_user");
    EXPECT_EQ(restarted.nickname(), QString::fromUtf8("Zoë"));
    ASSERT_NE(restarted.country(), nullptr);
    EXPECT_EQ(restarted.country()->name().toStdString(), "United Kingdom");
    EXPECT_EQ(restarted.country()->code().toStdString(), "44");
    EXPECT_EQ(restarted.country()->flag().toStdString(), "GB");
    EXPECT_EQ(restarted.publicKey(), QString(64, QLatin1Char('a')));
    EXPECT_EQ(restarted.messageSound().toStdString(), "Pop");
    EXPECT_EQ(restarted.ringtoneSound().toStdString(), "Bells");
    EXPECT_TRUE(restarted.playMessageSounds());
    const auto identities = restarted.identities();
    // Identities come back in the order they were added.
    ASSERT_EQ(identities.size(), 2);
    EXPECT_EQ(identities[0]->stringValue().toStdString(), "email:zoe@example.com");
    EXPECT_TRUE(identities[0]->isVerified());
    EXPECT_EQ(identities[0]->type(), IdentityTypeEmail);
    EXPECT_EQ(identities[1]->stringValue().toStdString(), "phone:+442079460018");
    EXPECT_FALSE(identities[1]->isVerified());
    EXPECT_EQ(identities[1]->type(), IdentityTypePhoneNumber);
}

TEST_F(UserModelTest, AnUnverifiedIdentityAlreadyCountsAsVerified)
{
    UserModel user(openDefaults());
    user.addOrUpdateIdentity(identity("email:a@example.com"));
    // Any identity, verified or not, makes the user count as verified and not incognito.
    EXPECT_TRUE(user.isVerified());
    EXPECT_FALSE(user.isIncognito());
}

TEST_F(UserModelTest, AnIdentityWithTheSameTextReplacesTheEntryInPlace)
{
    UserModel user(openDefaults());
    user.addOrUpdateIdentity(identity("email:a@example.com"));
    user.addOrUpdateIdentity(identity("email:b@example.com"));
    const auto replacement = identity("email:a@example.com", true);
    // An entry with the same text is replaced where it stands, at index 0, instead of being added
    // at the end.
    user.addOrUpdateIdentity(replacement);
    const auto identities = user.identities();
    ASSERT_EQ(identities.size(), 2);
    EXPECT_EQ(identities[0], replacement);
    EXPECT_EQ(user.identityStrings(), QStringList({"email:a@example.com", "email:b@example.com"}));
    // updateIdentity only replaces an entry; with no matching text it returns false and adds
    // nothing.
    EXPECT_FALSE(user.updateIdentity(identity("email:c@example.com"))) << "no entry has that text";
}

TEST_F(UserModelTest, RemovingTakesOnlyTheVerySameObject)
{
    UserModel user(openDefaults());
    const auto stored = identity("email:a@example.com");
    user.addOrUpdateIdentity(stored);
    // Removal matches by object, not text, so this equal copy leaves the stored entry in place.
    user.removeIdentity(identity("email:a@example.com"));
    EXPECT_EQ(user.identities().size(), 1) << "an equal but different object removes nothing";
    user.removeIdentity(stored);
    EXPECT_TRUE(user.identities().isEmpty());
    EXPECT_TRUE(user.isIncognito());
    EXPECT_TRUE(UserModel(openDefaults()).identities().isEmpty()) << "the removal is stored";
}

TEST_F(UserModelTest, AnIdentityChangedInPlaceIsStoredByPassingItAgain)
{
    const auto defaults = openDefaults();
    UserModel user(defaults);
    const auto stored = identity("phone:+16502530000", false, IdentityTypePhoneNumber);
    user.addOrUpdateIdentity(stored);
    // Changing the shared object alone is not stored; passing it to updateIdentity writes it, as
    // the new UserModel below shows.
    stored->setIsVerified(true);
    EXPECT_TRUE(user.updateIdentity(stored));
    EXPECT_TRUE(UserModel(openDefaults()).identities().at(0)->isVerified());
}

TEST_F(UserModelTest, PlayingSoundsIsReadAgainWhileFalse)
{
    const auto defaults = openDefaults();
    UserModel user(defaults);
    user.setPlayMessageSounds(false);
    EXPECT_FALSE(user.playMessageSounds());
    // A value written straight to the defaults, out of the model's sight, shows what the model
    // holds. After false it reads again and sees true; after true it keeps true.
    defaults->setBool(true, QLatin1String(UserModelPlayMessageSoundsKey));
    EXPECT_TRUE(user.playMessageSounds()) << "a false value is never held";
    defaults->setBool(false, QLatin1String(UserModelPlayMessageSoundsKey));
    EXPECT_TRUE(user.playMessageSounds()) << "a true value is held";
}

TEST_F(UserModelTest, AMissingKeyIsReadAgainAndAHeldValueIsNot)
{
    const auto defaults = openDefaults();
    UserModel user(defaults);
    EXPECT_TRUE(user.nickname().isNull());
    // The earlier null read was not held, so the nickname is read again; the "Ann" read is held,
    // so "Bob" is never seen.
    defaults->setString(QStringLiteral("Ann"), QLatin1String(UserModelNicknameKey));
    EXPECT_EQ(user.nickname().toStdString(), "Ann");
    defaults->setString(QStringLiteral("Bob"), QLatin1String(UserModelNicknameKey));
    EXPECT_EQ(user.nickname().toStdString(), "Ann");
}

TEST_F(UserModelTest, SettingNothingClearsTheStoredValue)
{
    const auto defaults = openDefaults();
    UserModel user(defaults);
    user.setNickname(QStringLiteral("Ann"));
    user.setMessageSound(QStringLiteral("Pop"));
    user.setCountry(std::make_shared<CountryModel>("France", "33", "FR"));
    // An empty QString or nullptr removes the key instead of storing an empty value. The message
    // sound then falls back to its built-in name.
    user.setNickname(QString());
    user.setMessageSound(QString());
    user.setCountry(nullptr);
    EXPECT_FALSE(defaults->objectForKey(QLatin1String(UserModelNicknameKey)).isValid());
    EXPECT_FALSE(defaults->objectForKey(QLatin1String(UserModelCountryKey)).isValid());
    EXPECT_TRUE(user.nickname().isNull());
    EXPECT_EQ(user.country(), nullptr);
    EXPECT_EQ(user.messageSound().toStdString(), "Tavlo") << "back to the default";
}

TEST_F(UserModelTest, DamagedArchivesReadAsMissing)
{
    const auto defaults = openDefaults();
    // The country key holds text that is not JSON, and the identities key holds a number instead
    // of an array; both read as if absent.
    defaults->setString(QStringLiteral("not json"), QLatin1String(UserModelCountryKey));
    defaults->setArchivedObject(QJsonValue(42), QLatin1String(UserModelIdentitiesKey));
    UserModel user(defaults);
    EXPECT_EQ(user.country(), nullptr);
    EXPECT_TRUE(user.identities().isEmpty());
    EXPECT_TRUE(user.isIncognito());

    // The 7 is not an object and is skipped. The empty object still becomes an identity, with null
    // text, false verification and unknown type.
    defaults->setArchivedObject(QJsonArray{QJsonObject{{"stringValue", "email:a@example.com"}}, 7, QJsonObject{}},
                                QLatin1String(UserModelIdentitiesKey));
    const auto identities = UserModel(defaults).identities();
    ASSERT_EQ(identities.size(), 2) << "entries that are no archive are skipped";
    EXPECT_FALSE(identities[0]->isVerified());
    EXPECT_EQ(identities[0]->type(), IdentityTypeUnknown);
    EXPECT_TRUE(identities[1]->stringValue().isNull());
}

TEST(CountryModel, ArchivesNameCodeAndFlag)
{
    const CountryModel country("Côte d’Ivoire", "225", "CI");
    const QJsonObject archive = country.encodeWithCoder();
    // All three fields are stored under exactly these keys; QJsonObject lists its keys sorted.
    EXPECT_EQ(archive.keys(), QStringList({"code", "flag", "name"}));
    const auto back = CountryModel::initWithCoder(archive);
    EXPECT_EQ(back->name(), country.name());
    EXPECT_EQ(back->code(), country.code());
    EXPECT_EQ(back->flag(), country.flag());

    // A field of the wrong type reads as a null string and is not converted, so the number given
    // as name is dropped.
    const auto empty = CountryModel::initWithCoder(QJsonObject{{"name", 5}});
    EXPECT_TRUE(empty->name().isNull());
    EXPECT_TRUE(empty->code().isNull());
    EXPECT_TRUE(empty->flag().isNull());
}

TEST(IdentityModel, ArchivesTextVerificationAndType)
{
    const IdentityModel model("phone:+16502530000", true, IdentityTypePhoneNumber);
    const auto back = IdentityModel::initWithCoder(model.encodeWithCoder());
    EXPECT_EQ(back->stringValue(), model.stringValue());
    EXPECT_TRUE(back->isVerified());
    EXPECT_EQ(back->type(), IdentityTypePhoneNumber);

    // An empty archive gives null text, unverified and unknown type.
    const auto empty = IdentityModel::initWithCoder(QJsonObject{});
    EXPECT_TRUE(empty->stringValue().isNull());
    EXPECT_FALSE(empty->isVerified());
    EXPECT_EQ(empty->type(), IdentityTypeUnknown);
}

}  // namespace
