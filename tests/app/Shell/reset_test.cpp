/*
 * Runs the reset and the first-run wipe against a throwaway installation and checks what they
 * leave behind. SharedInstallation points every shared service at a temporary folder, a settings
 * file and an in-memory keychain, and puts the defaults back when it goes. One test checks that a
 * reset empties the data folder, the settings and the keychain. The other checks that both wipes
 * drop the user's settings but keep the Google import configuration on disk.
 */
#include "Shell/application_reset.h"

#include "Foundation/key_chain.h"
#include "Foundation/user_defaults.h"
#include "Core/Google/g_data_service.h"
#include "Core/Google/google_service_configuration.h"
#include "Core/communicator_service.h"
#include "Core/core_data_manager.h"
#include "Core/invite_manager.h"
#include "Core/key_chain_manager.h"
#include "Core/sip_client_service.h"
#include "app/support/app_wait.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <functional>
#include <memory>

#include "qstring_printer.h"

#include <gtest/gtest.h>

namespace {

// The shared services over one temporary installation, put back to the defaults after.
class SharedInstallation {
public:
    // The application directory is set before any service is replaced, and the destructor undoes
    // the replacements in reverse, so no later test reaches this temporary installation.
    SharedInstallation()
    {
        CommunicatorService::setApplicationDirectory(folder);
        QDir().mkpath(folder);
        UserDefaults::replaceStandardUserDefaults(defaults);
        KeyChainManager::replaceSharedManager(keychain);
        CoreDataManager::replaceSharedManager(store);
        CommunicatorService::replaceSharedService(std::make_shared<CommunicatorService>());
        SIPClientService::replaceSharedService(std::make_shared<SIPClientService>());
        GDataService::replaceSharedService(std::make_shared<GDataService>(
            GoogleServiceConfiguration{}, keychain, [](const QUrl&) { return false; }));
    }
    ~SharedInstallation()
    {
        InviteManager::replaceSharedManager(nullptr);
        GDataService::replaceSharedService(nullptr);
        SIPClientService::replaceSharedService(nullptr);
        CommunicatorService::replaceSharedService(nullptr);
        CoreDataManager::replaceSharedManager(nullptr);
        KeyChainManager::replaceSharedManager(nullptr);
        UserDefaults::replaceStandardUserDefaults(nullptr);
        CommunicatorService::setApplicationDirectory(QString());
    }

    // Declared first because the members below build their paths from it, and members are
    // initialised in declaration order.
    tavlo::test::temp_dir dir;
    QString folder = QString::fromStdString(dir.str()) + "/data/Tavlo";
    std::shared_ptr<UserDefaults> defaults =
        std::make_shared<UserDefaults>(QString::fromStdString(dir.str()) + "/config/Tavlo/defaults.ini");
    std::shared_ptr<MemoryKeyChain> keychainStore = std::make_shared<MemoryKeyChain>();
    // The manager reaches the in-memory keychain through this factory, while keychainStore stays
    // in the test's hands for reading items directly.
    std::shared_ptr<KeyChainManager> keychain =
        std::make_shared<KeyChainManager>([store = keychainStore] { return store; }, defaults);
    std::shared_ptr<CoreDataManager> store = std::make_shared<CoreDataManager>(folder + "/" + kStoreFileName);
};

TEST(ApplicationResetTest, TheSharedServicesLeaveAnEmptyFolderNoDefaultsAndNoKeychainItems)
{
    SharedInstallation install;
    // The empty transaction still leaves a store file, which the reset must remove.
    ASSERT_FALSE(install.store->performAndWait([](StoreTransaction&) {}).has_value());
    ASSERT_TRUE(QFile::exists(install.store->storePath()));
    // A file the store does not own, so the emptiness check below covers the whole folder.
    QFile settings(install.folder + "/settings.dat");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.close();
    install.defaults->setString("Ann", "com.velmora.tavlo.defaults.nickname");
    install.keychain->setString("the account", UserModelKeyChainUserKey);
    install.keychain->setHasRun();

    ApplicationReset::resetApplication(ApplicationReset::defaultSteps());

    EXPECT_TRUE(QDir(install.folder).exists());
    // The folder is kept but must be empty, hidden entries included; on failure the leftovers are
    // listed.
    EXPECT_TRUE(QDir(install.folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        << QDir(install.folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(", ").toStdString();
    EXPECT_FALSE(install.defaults->objectForKey("com.velmora.tavlo.defaults.nickname").isValid());
    EXPECT_FALSE(install.keychain->hasRun());
    // Read from the in-memory keychain itself, not through the manager.
    EXPECT_FALSE(install.keychainStore->stringForKey(UserModelKeyChainUserKey).has_value());
}

// The Google import's client and endpoints are set for the installation before its first
// run; the wipes of the user's settings leave them, so the import stays on.
TEST(ApplicationResetTest, TheWipesKeepTheGoogleImportSettingsAndDropTheUsers)
{
    const struct {
        const char* name;
        std::function<void(SharedInstallation&)> wipe;
    } cases[] = {
        {"first run", [](SharedInstallation& install) {
             FirstRunCleanup::Roles roles;
             // Reporting the directory as missing but creatable makes the cleanup run as on a
             // first run.
             roles.applicationDirectoryExists = [] { return false; };
             roles.createApplicationDirectory = [](QString*) { return true; };
             roles.defaults = install.defaults;
             roles.keychain = install.keychain;
             ASSERT_TRUE(FirstRunCleanup(roles).resetSettingsIfNecessary());
         }},
        {"reset", [](SharedInstallation&) { ApplicationReset::resetApplication(ApplicationReset::defaultSteps()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedInstallation install;
        install.defaults->setString("Ann", "com.velmora.tavlo.defaults.nickname");
        // Every Google configuration key gets a value derived from its own name, so each can be
        // checked separately.
        for (const char* key : GoogleServiceConfigurationDefaultsKeys) install.defaults->setString(QString::fromLatin1(key) + "-value", key);

        c.wipe(install);

        EXPECT_FALSE(install.defaults->objectForKey("com.velmora.tavlo.defaults.nickname").isValid());
        // A fresh object over the same file shows what reached the disk, not what the first object
        // holds in memory.
        const auto reread = std::make_shared<UserDefaults>(install.defaults->path());
        for (const char* key : GoogleServiceConfigurationDefaultsKeys)
            EXPECT_EQ(reread->stringForKey(key).value_or(QString()), QString::fromLatin1(key) + "-value") << key;
        EXPECT_EQ(GoogleServiceConfiguration::fromUserDefaults(*reread).clientIdentifier,
                  QString::fromLatin1(GoogleClientIdentifierDefaultsKey) + "-value");
    }
}

}  // namespace
