#include "Shell/defaults_recovery.h"

#include "Foundation/app_log.h"
#include "Foundation/application_paths.h"
#include "Foundation/user_defaults.h"
#include "Core/analytics_provider.h"
#include "Core/communicator_wrapper.h"
#include "Core/key_chain_manager.h"
#include "Core/user_manager.h"
#include "Models/identity_model.h"
#include "Models/user_model.h"
#include "core/api/libcommunicator.h"

#include <utility>

DefaultsRecovery::Roles DefaultsRecovery::defaultRoles()
{
    Roles roles;
    roles.defaults = UserDefaults::standardUserDefaults();
    roles.coreHoldsUser = [] {
        // Asking the core makes its folder, whose absence is what tells the shell of a first
        // run: without the folder there is no user.
        return doesApplicationDirectoryExists() &&
               CommunicatorWrapper::allUsers().contains(QLatin1String(UserManagerDefaultUserName));
    };
    roles.publicKey = [] { return CommunicatorWrapper::publickKeyForUser(QLatin1String(UserManagerDefaultUserName)); };
    roles.verifiedIdentities = [] {
        QStringList identities;
        for (const std::string& identity : communicator_user_identities(UserManagerDefaultUserName))
            identities << QString::fromStdString(identity);
        return identities;
    };
    roles.makeUser = [] {
        // Without the folder the start is a first run, which the shell tells by the folder's
        // absence: nothing may make it here.
        if (!doesApplicationDirectoryExists()) return QString();
        const QString name = QLatin1String(UserManagerDefaultUserName);
        if (CommunicatorWrapper::createUser(name) != 0) return QString();
        return CommunicatorWrapper::publickKeyForUser(name);
    };
    return roles;
}

DefaultsRecovery::DefaultsRecovery(Roles roles) : roles_(std::move(roles)) {}

namespace {

bool finishedFirstRun(const UserDefaults& defaults)
{
    const std::int64_t onboarding = defaults.integerForKey(QLatin1String(AnalyticsProviderOnboardingKey));
    return onboarding == 1 || onboarding == 2;
}

// The first pane names the user as soon as the core made it, before the panes that finish
// the first run; the main window, which only a finished first run opens, marks itself seen.
// A file with the user's name that the main window never marked is a first run under way.
bool firstRunUnderWay(const UserDefaults& defaults)
{
    return !defaults.stringForKey(QLatin1String(UserModelUserKey)).value_or(QString()).isEmpty() &&
           !defaults.boolForKey(QLatin1String(AnalyticsProviderMainScreenSeenKey));
}

}  // namespace

bool DefaultsRecovery::recoverIfDamaged()
{
    UserDefaults& defaults = *roles_.defaults;
    if (defaults.damagedFileKeptAs().isEmpty()) {
        // Defaults that read well but lack what a finished first run wrote (a file of other
        // bytes, one cut at a line boundary or missing a line, none at all) are as damaged for
        // a user the core holds: a first run over it would make the user start again.
        if (finishedFirstRun(defaults) || firstRunUnderWay(defaults) || !roles_.coreHoldsUser()) return false;
        defaults.keepFileAsideAsDamaged();
    } else if (!roles_.coreHoldsUser()) {
        return false;
    }

    for (const auto& [key, value] : defaults.readableKeysOfDamagedFile())
        if (!defaults.objectForKey(key).isValid()) defaults.setObject(value, key);

    const QString userKey = QLatin1String(UserModelUserKey);
    if (defaults.stringForKey(userKey).value_or(QString()).isEmpty())
        defaults.setString(QLatin1String(UserManagerDefaultUserName), userKey);
    const QString publicKey = roles_.publicKey();
    if (!publicKey.isEmpty()) defaults.setString(publicKey, QLatin1String(UserModelPublicKeyKey));

    const QStringList verified = roles_.verifiedIdentities();
    UserModel user(roles_.defaults);
    if (user.identities().isEmpty() && !verified.isEmpty()) {
        QList<IdentityModelPtr> identities;
        for (const QString& identity : verified) {
            const IdentityType type = identity.startsWith(QLatin1String("phone:"))   ? IdentityTypePhoneNumber
                                      : identity.startsWith(QLatin1String("email:")) ? IdentityTypeEmail
                                                                                     : IdentityTypeUnknown;
            identities << std::make_shared<IdentityModel>(identity, true, type);
        }
        user.updateIdentities(identities);
    }

    // The user got past the first run's nickname: with a verified identity as one who signed
    // up, else as one who stayed unlisted.
    const QString onboardingKey = QLatin1String(AnalyticsProviderOnboardingKey);
    const std::int64_t onboarding = defaults.integerForKey(onboardingKey);
    if (onboarding != 1 && onboarding != 2) defaults.setInteger(verified.isEmpty() ? 1 : 2, onboardingKey);
    // The keychain of this installation holds the user's items: it is not wiped as a new one.
    defaults.setBool(true, QLatin1String(KeyChainManagerHasRunKey));
    defaults.synchronize();

    const QString keptAs = defaults.damagedFileKeptAs();
    appLog(QStringLiteral("ERROR: the user defaults were damaged or missing and are rebuilt for the core's user; the damaged file is %1")
               .arg(keptAs.isEmpty() ? QStringLiteral("none (there was no file)") : keptAs));
    const char* alert = keptAs.isEmpty() ? DefaultsRecoveryMissingAlertKey : DefaultsRecoveryDamagedAlertKey;
    if (roles_.tellUser) roles_.tellUser(QLatin1String(alert));
    return true;
}

bool DefaultsRecovery::recoverLostIdentity()
{
    UserDefaults& defaults = *roles_.defaults;
    const QString publicKeyKey = QLatin1String(UserModelPublicKeyKey);
    // Only a user who finished the first run with a key has an identity to lose.
    if (!finishedFirstRun(defaults) || defaults.stringForKey(publicKeyKey).value_or(QString()).isEmpty() ||
        roles_.coreHoldsUser())
        return false;
    const QString publicKey = roles_.makeUser ? roles_.makeUser() : QString();
    if (publicKey.isEmpty()) {
        appLog(QStringLiteral("ERROR: the core holds no user for the user defaults, and none is made here"));
        return false;
    }
    defaults.setString(publicKey, publicKeyKey);
    // The identities were verified for the old key; the new one has none yet.
    UserModel(roles_.defaults).clearIdentities();
    defaults.synchronize();
    appLog(QStringLiteral("ERROR: the core holds no user for the user defaults (its settings could not be read); a new "
                          "identity is made"));
    if (roles_.tellIdentityLost) roles_.tellIdentityLost();
    return true;
}
