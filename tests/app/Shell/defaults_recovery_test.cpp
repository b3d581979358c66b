/*
 * Tests DefaultsRecovery, which decides at start-up whether to rebuild the user defaults for a
 * user the core still holds, or to make a new identity when the core has lost its user. Roles
 * bundles the defaults with callbacks. coreHoldsUser, publicKey, verifiedIdentities and tellUser
 * serve recoverIfDamaged, while coreHoldsUser, makeUser and tellIdentityLost serve
 * recoverLostIdentity. Each test starts from the bytes of a sound ini file, then empties, cuts,
 * replaces or trims them, opens UserDefaults and runs recovery. It then reopens the file as the
 * next start would, checking the copy kept aside, the rebuilt keys, and that a second run tells
 * the user nothing.
 */
#include "Shell/defaults_recovery.h"

#include "Foundation/user_defaults.h"
#include "Core/analytics_provider.h"
#include "Core/key_chain_manager.h"
#include "Models/identity_model.h"
#include "Models/user_model.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include "qstring_printer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

// The core's key differs from the 'b' key written into the sound file, so the tests can see which
// one wins.
const QString kPublicKey(64, QLatin1Char('a'));

// Writes a finished first run through QSettings, reads back its exact bytes and deletes the file.
// Each test then starts with no file but holds bytes it can damage at will.
QByteArray soundFile(const QString& path)
{
    {
        // QSettings writes the file when it is destroyed at the end of this block, so the file is
        // read only after that.
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QLatin1String(UserModelUserKey), QStringLiteral("default_user"));
        settings.setValue(QLatin1String(UserModelNicknameKey), QStringLiteral("Ann"));
        settings.setValue(QLatin1String(AnalyticsProviderMainScreenSeenKey), true);
        settings.setValue(QLatin1String(AnalyticsProviderOnboardingKey), 2);
        settings.setValue(QLatin1String(UserModelPublicKeyKey), QString(64, QLatin1Char('b')));
        settings.setValue(QLatin1String(KeyChainManagerHasRunKey), true);
    }
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QFile::remove(path);
    return bytes;
}

// Replaces the whole file; empty bytes leave an empty file.
void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Lists the files named like the defaults file plus a suffix, which is where a damaged copy is
// kept. The defaults file itself does not match the pattern.
QStringList keptAside(const QString& path)
{
    const QFileInfo info(path);
    return QDir(info.path()).entryList({info.fileName() + QStringLiteral(".*")}, QDir::Files);
}

// Counts tellUser calls and records which alert each one gave, so a test can check both.
struct Recovery {
    int told = 0;
    // The key of each alert's text.
    QStringList alerts;
    // The tellUser callback captures this, so the Recovery must outlive any DefaultsRecovery built
    // from these roles.
    DefaultsRecovery::Roles roles(std::shared_ptr<UserDefaults> defaults, bool coreHoldsUser)
    {
        DefaultsRecovery::Roles r;
        r.defaults = std::move(defaults);
        r.coreHoldsUser = [coreHoldsUser] { return coreHoldsUser; };
        r.publicKey = [] { return kPublicKey; };
        r.verifiedIdentities = [] { return QStringList{QStringLiteral("email:ann@example.org")}; };
        r.tellUser = [this](const QString& alertKey) {
            ++told;
            alerts << alertKey;
        };
        return r;
    }
};

TEST(DefaultsRecovery, DamagedDefaultsOfAUserInTheCoreAreKeptAsideAndRebuiltWithoutAFirstRun)
{
    tavlo::test::temp_dir dir;
    const QString path = QString::fromStdString(dir.str()) + QStringLiteral("/defaults.ini");
    const QByteArray sound = soundFile(path);
    // The file ends in a line break, so taking off its last 5 bytes breaks only its last line; the
    // nickname line before it stays whole.
    ASSERT_TRUE(sound.endsWith('\n'));

    struct Case {
        const char* what;
        QByteArray bytes;
        // The nickname survives only where its line was whole.
        QString nickname;
    };
    const Case cases[] = {
        {"empty", QByteArray(), QString()},
        {"garbage bytes", QByteArray("\x00\xff[[=\x01\n\x7f\xfe", 10), QString()},
        {"cut short", sound.left(sound.size() - 5), QStringLiteral("Ann")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copies kept by the previous case are removed, so the count of one below belongs to this
        // case.
        for (const QString& old : keptAside(path)) QFile::remove(QFileInfo(path).path() + QLatin1Char('/') + old);
        write(path, c.bytes);

        auto defaults = std::make_shared<UserDefaults>(path);
        // UserDefaults itself notices, on opening, that the file cannot be read, and reports where
        // it kept the original.
        ASSERT_FALSE(defaults->damagedFileKeptAs().isEmpty()) << "the damage went unseen";
        Recovery recovery;
        // With the core holding the user, recovery rebuilds the defaults, returns true and gives
        // exactly one alert, the damaged-file one.
        EXPECT_TRUE(DefaultsRecovery(recovery.roles(defaults, true)).recoverIfDamaged());
        EXPECT_EQ(recovery.alerts, QStringList{QLatin1String(DefaultsRecoveryDamagedAlertKey)});

        // The file as it was stays beside the new one.
        ASSERT_EQ(keptAside(path).size(), 1);
        QFile kept(defaults->damagedFileKeptAs());
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.bytes);

        // The next start finds sound defaults in which the user goes on: the main window,
        // not the first run, and the keychain is not wiped as a new installation's.
        defaults.reset();
        auto next = std::make_shared<UserDefaults>(path);
        EXPECT_TRUE(next->damagedFileKeptAs().isEmpty());
        const std::int64_t onboarding = next->integerForKey(QLatin1String(AnalyticsProviderOnboardingKey));
        // Onboarding is restored to 2 because the core reports a verified identity.
        EXPECT_EQ(onboarding, 2) << "a verified identity means the user signed up";
        EXPECT_TRUE(next->boolForKey(QLatin1String(KeyChainManagerHasRunKey)));
        UserModel user(next);
        EXPECT_EQ(user.stringValue(), QStringLiteral("default_user"));
        // The key comes from the publicKey role, not from the 'b' key in the file.
        EXPECT_EQ(user.publicKey(), kPublicKey) << "the core's key wins over the file's";
        EXPECT_EQ(user.nickname(), c.nickname);
        ASSERT_EQ(user.identities().size(), 1);
        EXPECT_EQ(user.identities().front()->stringValue(), QStringLiteral("email:ann@example.org"));
        EXPECT_TRUE(user.identities().front()->isVerified());

        Recovery again;
        // The rebuilt file is sound and complete, so a second run finds nothing to do and tells no
        // one.
        EXPECT_FALSE(DefaultsRecovery(again.roles(next, true)).recoverIfDamaged());
        EXPECT_EQ(again.told, 0) << "told twice";
        EXPECT_EQ(keptAside(path).size(), 1);
    }
}

TEST(DefaultsRecovery, WithoutAUserInTheCoreOrDamageNothingIsRebuilt)
{
    tavlo::test::temp_dir dir;
    const QString path = QString::fromStdString(dir.str()) + QStringLiteral("/defaults.ini");
    const QByteArray sound = soundFile(path);

    // No user: the first run is right; the damaged file is still kept.
    write(path, sound.left(sound.size() / 2));
    auto damaged = std::make_shared<UserDefaults>(path);
    Recovery noUser;
    EXPECT_FALSE(DefaultsRecovery(noUser.roles(damaged, false)).recoverIfDamaged());
    EXPECT_EQ(noUser.told, 0);
    EXPECT_EQ(keptAside(path).size(), 1);
    EXPECT_EQ(damaged->integerForKey(QLatin1String(AnalyticsProviderOnboardingKey)), 0);
    damaged.reset();

    // A sound file is left as it is; so is a missing one when the core holds no user.
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "sound file" : "no file");
        QFile::remove(path);
        if (present) write(path, sound);
        auto defaults = std::make_shared<UserDefaults>(path);
        EXPECT_TRUE(defaults->damagedFileKeptAs().isEmpty());
        Recovery recovery;
        EXPECT_FALSE(DefaultsRecovery(recovery.roles(defaults, present)).recoverIfDamaged());
        EXPECT_EQ(recovery.told, 0);
        EXPECT_EQ(defaults->stringForKey(QLatin1String(UserModelNicknameKey)),
                  present ? std::optional<QString>(QStringLiteral("Ann")) : std::nullopt);
        // Neither case keeps a new copy; the one copy found is from the half file above.
        EXPECT_EQ(keptAside(path).size(), 1) << "only the damaged file of before";
    }
}

TEST(DefaultsRecovery, DefaultsThatReadWellButLackAFinishedFirstRunAreRebuiltForTheCoresUser)
{
    tavlo::test::temp_dir dir;
    const QString path = QString::fromStdString(dir.str()) + QStringLiteral("/defaults.ini");
    const QByteArray sound = soundFile(path);

    struct Case {
        const char* what;
        std::optional<QByteArray> bytes;
        // The alert says a damaged file was kept aside only when there was one.
        const char* alert;
    };
    QByteArray withoutOnboarding = sound;
    // Removes the whole onboarding line, from its key through its line break. What is left reads
    // well but lacks a finished first run.
    const qsizetype line = withoutOnboarding.indexOf(QByteArray(AnalyticsProviderOnboardingKey));
    ASSERT_GE(line, 0);
    withoutOnboarding.remove(line, withoutOnboarding.indexOf('\n', line) + 1 - line);
    const Case cases[] = {
        {"no file", std::nullopt, DefaultsRecoveryMissingAlertKey},
        {"other bytes ending in a line break", QByteArray("k\x8f\x02\xe1q z\n\x91\x7f!\n", 12),
         DefaultsRecoveryDamagedAlertKey},
        {"cut at a line boundary", sound.left(sound.indexOf('\n') + 1), DefaultsRecoveryDamagedAlertKey},
        {"whole but its onboarding line", withoutOnboarding, DefaultsRecoveryDamagedAlertKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path);
        for (const QString& old : keptAside(path)) QFile::remove(QFileInfo(path).path() + QLatin1Char('/') + old);
        if (c.bytes) write(path, *c.bytes);

        auto defaults = std::make_shared<UserDefaults>(path);
        // All four inputs read as an ini file or as no file, so UserDefaults keeps nothing aside;
        // only the missing onboarding value shows the damage.
        ASSERT_TRUE(defaults->damagedFileKeptAs().isEmpty()) << "the file reads well: only its content tells";
        Recovery recovery;
        EXPECT_TRUE(DefaultsRecovery(recovery.roles(defaults, true)).recoverIfDamaged());
        // A present file gives the damaged alert, and a missing file gives the missing one.
        EXPECT_EQ(recovery.alerts, QStringList{QLatin1String(c.alert)});
        if (c.bytes) {
            ASSERT_EQ(keptAside(path).size(), 1);
            // Here recovery itself kept the copy, and damagedFileKeptAs names it afterwards.
            QFile kept(defaults->damagedFileKeptAs());
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), *c.bytes);
        } else {
            EXPECT_TRUE(keptAside(path).isEmpty());
        }

        defaults.reset();
        auto next = std::make_shared<UserDefaults>(path);
        EXPECT_EQ(next->integerForKey(QLatin1String(AnalyticsProviderOnboardingKey)), 2);
        EXPECT_TRUE(next->boolForKey(QLatin1String(KeyChainManagerHasRunKey)));
        EXPECT_EQ(UserModel(next).publicKey(), kPublicKey);
        Recovery again;
        EXPECT_FALSE(DefaultsRecovery(again.roles(next, true)).recoverIfDamaged());
        EXPECT_EQ(again.told, 0) << "told twice";
    }

    // A first run left off after its first pane made the user (the main window never came)
    // goes on as a first run.
    QFile::remove(path);
    for (const QString& old : keptAside(path)) QFile::remove(QFileInfo(path).path() + QLatin1Char('/') + old);
    {
        // Only the user and keychain keys are written, with no onboarding value: a first run that
        // stopped after making the user.
        QSettings underWay(path, QSettings::IniFormat);
        underWay.setValue(QLatin1String(UserModelUserKey), QStringLiteral("default_user"));
        underWay.setValue(QLatin1String(KeyChainManagerHasRunKey), true);
    }
    auto underWay = std::make_shared<UserDefaults>(path);
    Recovery recovery;
    // This case is left alone as a first run still under way: no alert, no copy, and onboarding
    // stays 0.
    EXPECT_FALSE(DefaultsRecovery(recovery.roles(underWay, true)).recoverIfDamaged());
    EXPECT_EQ(recovery.told, 0);
    EXPECT_TRUE(keptAside(path).isEmpty());
    EXPECT_EQ(underWay->integerForKey(QLatin1String(AnalyticsProviderOnboardingKey)), 0);
}

// Defaults of a finished first run whose user the core lost (its settings and their backup
// could not be read): a new identity is made at once, the defaults take its key and lose the
// identities verified for the old one, and the user is told once.
TEST(DefaultsRecovery, AUserTheCoreLostGetsANewIdentityAndIsToldOnce)
{
    tavlo::test::temp_dir dir;
    const QString path = QString::fromStdString(dir.str()) + QStringLiteral("/defaults.ini");
    write(path, soundFile(path));
    {
        UserModel user(std::make_shared<UserDefaults>(path));
        // A verified identity is stored so the test can see it dropped once the key changes.
        user.updateIdentities({std::make_shared<IdentityModel>(QStringLiteral("email:ann@example.org"), true, IdentityTypeEmail)});
    }
    const QString made(64, QLatin1Char('c'));
    bool coreHoldsUser = false;
    int makes = 0;
    int told = 0;
    auto roles = [&](std::shared_ptr<UserDefaults> defaults) {
        DefaultsRecovery::Roles r;
        r.defaults = std::move(defaults);
        r.coreHoldsUser = [&] { return coreHoldsUser; };
        // makeUser also sets coreHoldsUser, so any later check sees the core holding the new user.
        r.makeUser = [&] {
            ++makes;
            coreHoldsUser = true;
            return made;
        };
        r.tellIdentityLost = [&] { ++told; };
        return r;
    };

    auto defaults = std::make_shared<UserDefaults>(path);
    DefaultsRecovery recovery(roles(defaults));
    // The file is sound and complete, so it needs no rebuild; only the lost identity is handled.
    EXPECT_FALSE(recovery.recoverIfDamaged()) << "the defaults are sound";
    // The core holds no user while the defaults show a finished first run, so makeUser is called
    // once and the user is told once.
    EXPECT_TRUE(recovery.recoverLostIdentity());
    EXPECT_EQ(makes, 1);
    EXPECT_EQ(told, 1);
    defaults.reset();

    auto next = std::make_shared<UserDefaults>(path);
    UserModel user(next);
    EXPECT_EQ(user.publicKey(), made);
    EXPECT_TRUE(user.identities().isEmpty()) << "an identity verified for the old key is left";
    EXPECT_EQ(user.nickname(), QStringLiteral("Ann"));
    EXPECT_EQ(next->integerForKey(QLatin1String(AnalyticsProviderOnboardingKey)), 2) << "sent through the first run";
    // makeUser left coreHoldsUser true, so the next start loses nothing and told stays 1.
    EXPECT_FALSE(DefaultsRecovery(roles(next)).recoverLostIdentity()) << "told twice";
    EXPECT_EQ(told, 1);

    // A core that holds the user, or defaults without a finished first run, lose nothing.
    coreHoldsUser = false;
    QFile::remove(path);
    auto fresh = std::make_shared<UserDefaults>(path);
    EXPECT_FALSE(DefaultsRecovery(roles(fresh)).recoverLostIdentity()) << "a first start";
    EXPECT_EQ(makes, 1);
}

}  // namespace
