/*
 * Clears the application's saved state in two situations. FirstRunCleanup runs when the
 * application directory is missing. It creates the directory, wipes the user defaults except the
 * Google import settings, keeps the keychain's has-run mark, resets the keychain and may add a
 * login item. ApplicationReset runs a fixed list of steps, from stopping polling to wiping the
 * keychain. Both take their collaborators as function objects, and defaultRoles and defaultSteps
 * wire in the shared managers.
 */
#include "Shell/application_reset.h"

#include "Foundation/app_log.h"
#include "Foundation/application_paths.h"
#include "Foundation/user_defaults.h"
#include "Core/Google/g_data_service.h"
#include "Core/Google/google_service_configuration.h"
#include "Core/communicator_service.h"
#include "Core/core_data_manager.h"
#include "Core/invite_manager.h"
#include "Core/key_chain_manager.h"
#include "Core/sip_client_service.h"
#include "Shell/login_item.h"

#include <QCoreApplication>

#include <utility>
#include <vector>

namespace {

// Removes every user default but the installation's Google import settings.
void removeUserDefaults(UserDefaults& defaults)
{
    // Values are read before the wipe and written back after it, so these keys survive; a key that
    // was absent is not recreated.
    std::vector<std::pair<QString, QVariant>> kept;
    for (const char* key : GoogleServiceConfigurationDefaultsKeys) {
        const QString name = QString::fromLatin1(key);
        const QVariant value = defaults.objectForKey(name);
        if (value.isValid()) kept.emplace_back(name, value);
    }
    defaults.removePersistentDomain();
    for (const auto& [name, value] : kept) defaults.setObject(value, name);
}

}  // namespace

FirstRunCleanup::Roles FirstRunCleanup::defaultRoles(bool addLoginItem)
{
    Roles roles;
    roles.applicationDirectoryExists = [] { return doesApplicationDirectoryExists(); };
    roles.createApplicationDirectory = [](QString* error) { return createApplicationDirectory(error); };
    roles.showError = [](const QString& error) {
        appLog(QStringLiteral("ERROR: Cannot create the application folder: %1").arg(error));
    };
    roles.defaults = UserDefaults::standardUserDefaults();
    roles.keychain = KeyChainManager::sharedManager();
    // Without addLoginItem the role stays empty and resetSettingsIfNecessary skips that step.
    if (addLoginItem)
        roles.addLoginItem = [] { LoginItem::setLaunchAtLogin(QCoreApplication::applicationFilePath()); };
    return roles;
}

FirstRunCleanup::FirstRunCleanup(Roles roles) : roles_(std::move(roles)) {}

bool FirstRunCleanup::resetSettingsIfNecessary()
{
    // An existing directory means no cleanup: nothing is touched and the call returns false.
    if (roles_.applicationDirectoryExists()) return false;
    QString error;
    // A failure to create the folder is reported when showError is set but does not stop the
    // cleanup.
    if (!roles_.createApplicationDirectory(&error) && roles_.showError) roles_.showError(error);

    // Read before the defaults are wiped and set again afterwards only when it was true, so the
    // has-run mark outlives the wipe.
    const bool hasRun = roles_.keychain->hasRun();
    removeUserDefaults(*roles_.defaults);
    if (hasRun) roles_.keychain->setHasRun();
    // Synchronized after the mark is restored, so the wipe and the mark are written together.
    roles_.defaults->synchronize();
    roles_.keychain->resetKeychain();
    if (roles_.addLoginItem) roles_.addLoginItem();
    return true;
}

ApplicationReset::Steps ApplicationReset::defaultSteps()
{
    Steps steps;
    steps.stopPollingForInvitations = [] { InviteManager::sharedManager()->stopPollingForInvitationsForUser(); };
    steps.stopPollingForUpdatedGoogleContacts = [] { GDataService::sharedService()->stopPollingForUpdatedGoogleContacts(); };
    steps.resetGoogleService = [] { GDataService::sharedService()->resetService(); };
    steps.resetStore = [] { CoreDataManager::sharedManager()->resetManager(); };
    steps.resetCommunicatorService = [] { CommunicatorService::sharedService()->resetService(); };
    steps.resetSIPClientService = [] { SIPClientService::sharedService()->resetService(); };
    // Unlike FirstRunCleanup, this path does not restore the has-run mark before the keychain
    // reset.
    steps.removeUserDefaults = [] {
        const auto defaults = UserDefaults::standardUserDefaults();
        removeUserDefaults(*defaults);
        defaults->synchronize();
    };
    steps.resetKeychain = [] { KeyChainManager::sharedManager()->resetKeychain(); };
    return steps;
}

void ApplicationReset::resetApplication(const Steps& steps)
{
    // The steps run in this fixed order, polling stopped before the services and store are reset;
    // an empty function object is skipped.
    for (const auto* step : {&steps.stopPollingForInvitations, &steps.stopPollingForUpdatedGoogleContacts,
                             &steps.resetGoogleService, &steps.resetStore, &steps.resetCommunicatorService,
                             &steps.resetSIPClientService, &steps.removeUserDefaults, &steps.resetKeychain})
        if (*step) (*step)();
}
