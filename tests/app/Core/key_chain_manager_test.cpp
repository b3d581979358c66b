/*
 * Checks that KeyChainManager reads an item from the keychain only while a flag of the same name
 * is set in the user defaults, that storing a null string or removing an item clears both, and
 * that resetKeychain empties the items but keeps the flags. checkFirstRunWipe drives the first-run
 * wipe through three launches over one keychain, with the hasRun state kept in the defaults file.
 * It runs once on a file-backed keychain and once on a real Secret Service keyring, inside a child
 * process with its own keyring session. MemoryKeyChain's read count shows whether the keychain was
 * asked at all.
 */
#include "Core/key_chain_manager.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "Foundation/key_chain.h"
#include "Foundation/user_defaults.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"

namespace {

using tavlo::test::temp_dir;

const QString googleItem = QLatin1String(GDataServiceKeychainGoogleAuthenticationKey);
const QString userItem = QLatin1String(UserModelKeyChainUserKey);

class KeyChainManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<UserDefaults> openDefaults() const
    {
        return std::make_shared<UserDefaults>(QString::fromStdString(dir_.str() + "/defaults.ini"));
    }
    // The factory returns the same keychain on every call, so the test inspects exactly what the
    // manager wrote.
    KeyChainManager managerOver(std::shared_ptr<IKeyChain> keychain, std::shared_ptr<UserDefaults> defaults) const
    {
        return KeyChainManager([keychain] { return keychain; }, std::move(defaults));
    }

    // Each test gets its own temporary folder, which holds defaults.ini.
    temp_dir dir_;
};

TEST_F(KeyChainManagerTest, AnItemIsReadOnlyWhileItsFlagIsSet)
{
    const auto keychain = std::make_shared<MemoryKeyChain>();
    const auto defaults = openDefaults();
    auto manager = managerOver(keychain, defaults);

    // With nothing stored and no flag, the read gives a null string.
    EXPECT_TRUE(manager.stringForKey(googleItem).isNull());
    manager.setString(QStringLiteral("token"), googleItem);
    EXPECT_TRUE(defaults->boolForKey(googleItem));
    EXPECT_EQ(manager.stringForKey(googleItem).toStdString(), "token");

    // Clearing the persistent domain removes every flag, while the keychain keeps its item.
    defaults->removePersistentDomain();
    const int readsBefore = keychain->readCount();
    EXPECT_TRUE(manager.stringForKey(googleItem).isNull()) << "the user defaults were cleared";
    EXPECT_EQ(keychain->readCount(), readsBefore) << "the keychain is not asked without the flag";
    EXPECT_TRUE(keychain->stringForKey(googleItem).has_value()) << "the item itself stays";
}

TEST_F(KeyChainManagerTest, StoringNothingRemovesTheItemAndItsFlag)
{
    const auto keychain = std::make_shared<MemoryKeyChain>();
    const auto defaults = openDefaults();
    auto manager = managerOver(keychain, defaults);
    manager.setString(QStringLiteral("token"), googleItem);
    // A null string, not an empty one, means delete: both the item and its flag go.
    manager.setString(QString(), googleItem);
    EXPECT_FALSE(keychain->stringForKey(googleItem).has_value());
    EXPECT_FALSE(defaults->objectForKey(googleItem).isValid());
    EXPECT_TRUE(manager.stringForKey(googleItem).isNull());

    manager.setString(QStringLiteral("token"), googleItem);
    manager.removeItemForKey(googleItem);
    EXPECT_FALSE(keychain->stringForKey(googleItem).has_value());
    EXPECT_FALSE(defaults->objectForKey(googleItem).isValid());
}

TEST_F(KeyChainManagerTest, AResetKeepsTheFlagsSoReadsAskTheKeychain)
{
    const auto keychain = std::make_shared<MemoryKeyChain>();
    const auto defaults = openDefaults();
    auto manager = managerOver(keychain, defaults);
    manager.setString(QStringLiteral("token"), googleItem);
    // resetKeychain empties the keychain but leaves the flag set, so the next read costs exactly
    // one keychain read and returns null.
    manager.resetKeychain();
    EXPECT_TRUE(defaults->boolForKey(googleItem));
    const int readsBefore = keychain->readCount();
    EXPECT_TRUE(manager.stringForKey(googleItem).isNull());
    EXPECT_EQ(keychain->readCount(), readsBefore + 1);
    // With the flag still set, a new store followed by a read works as usual.
    manager.setString(QStringLiteral("again"), googleItem);
    EXPECT_EQ(manager.stringForKey(googleItem).toStdString(), "again");
}

// Three launches over one keychain: the first wipes what an earlier installation left,
// the second leaves the items alone, and once the user defaults are cleared the next
// launch wipes again.
void checkFirstRunWipe(const std::shared_ptr<IKeyChain>& keychain, const temp_dir& dir)
{
    const QString defaultsPath = QString::fromStdString(dir.str() + "/defaults.ini");
    // Written straight to the keychain with no flags, like items left by an earlier installation.
    ASSERT_TRUE(keychain->setString(QStringLiteral("left over"), googleItem));
    ASSERT_TRUE(keychain->setString(QStringLiteral("left over"), userItem));
    {
        // Each launch lives in its own block, so one manager is gone before the next one opens the
        // same defaults file.
        KeyChainManager firstLaunch([keychain] { return keychain; }, std::make_shared<UserDefaults>(defaultsPath));
        EXPECT_FALSE(firstLaunch.hasRun());
        firstLaunch.resetKeychainIfNecessary();
        EXPECT_TRUE(firstLaunch.hasRun());
        EXPECT_FALSE(keychain->stringForKey(googleItem).has_value()) << keychain->describe().toStdString();
        EXPECT_FALSE(keychain->stringForKey(userItem).has_value()) << keychain->describe().toStdString();
        firstLaunch.setString(QStringLiteral("signed in"), googleItem);
    }
    {
        KeyChainManager secondLaunch([keychain] { return keychain; }, std::make_shared<UserDefaults>(defaultsPath));
        EXPECT_TRUE(secondLaunch.hasRun());
        secondLaunch.resetKeychainIfNecessary();
        EXPECT_EQ(secondLaunch.stringForKey(googleItem).toStdString(), "signed in") << keychain->describe().toStdString();
        // Cleared through a separate UserDefaults on the same file, as a user wiping the defaults
        // between launches.
        std::make_shared<UserDefaults>(defaultsPath)->removePersistentDomain();
    }
    {
        KeyChainManager afterReset([keychain] { return keychain; }, std::make_shared<UserDefaults>(defaultsPath));
        EXPECT_FALSE(afterReset.hasRun());
        afterReset.resetKeychainIfNecessary();
        EXPECT_FALSE(keychain->stringForKey(googleItem).has_value()) << keychain->describe().toStdString();
        EXPECT_TRUE(afterReset.hasRun());
    }
}

TEST(KeyChainManagerFirstRun, WipesTheItemsOfTheFileStoreOnce)
{
    temp_dir dir;
    // The keychain file sits in the temporary folder, so each run starts with no items.
    const auto keychain = std::make_shared<FileKeyChain>(QString::fromStdString(dir.str() + "/keychain.json"));
    checkFirstRunWipe(keychain, dir);
}

// The environment variable the outer test sets for the session. Its value is a path that the inner
// test writes to once it is past its probe.
constexpr const char innerMarkerVariable[] = "TAVLO_KEYCHAIN_MANAGER_KEYRING_MARKER";

// Runs only inside the private keyring session the test below starts.
TEST(KeyChainManagerFirstRun, DISABLED_WipesTheItemsOfARealKeyringOnceInner)
{
    // The DISABLED_ prefix keeps this test out of normal runs. Without the variable it fails at
    // once, so it can pass only when started by name inside the session.
    const char* marker = std::getenv(innerMarkerVariable);
    ASSERT_NE(marker, nullptr) << "runs inside the private keyring session of the test below";
    const auto keychain = std::make_shared<SecretServiceKeyChain>();
    // A keyring that refuses the probe makes the test skip. The probe uses userItem, which
    // checkFirstRunWipe overwrites and then wipes.
    if (!keychain->setString(QStringLiteral("probe"), userItem))
        GTEST_SKIP() << "the private keyring does not take items";
    std::ofstream(marker) << "started";
    temp_dir dir;
    checkFirstRunWipe(keychain, dir);
}

TEST(KeyChainManagerFirstRun, WipesTheItemsOfARealKeyringOnce)
{
    const auto session = tavlo::test::run_in_private_keyring(
        innerMarkerVariable, "KeyChainManagerFirstRun.DISABLED_WipesTheItemsOfARealKeyringOnceInner");
    if (!session.skip_reason.empty()) GTEST_SKIP() << session.skip_reason;
    ASSERT_TRUE(WIFEXITED(session.status)) << session.output;
    EXPECT_EQ(WEXITSTATUS(session.status), 0) << session.output;
    // A skipped inner test also exits with 0, but Google Test then reports zero passed, so this
    // check tells a real pass from a skip.
    EXPECT_NE(session.output.find("[  PASSED  ] 1 test"), std::string::npos) << session.output;
}

}  // namespace
