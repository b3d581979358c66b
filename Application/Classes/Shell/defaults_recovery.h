#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class UserDefaults;

// The alert's text when the damaged file was kept aside, and when there was no file.
inline constexpr const char DefaultsRecoveryDamagedAlertKey[] = "E_SETTINGS_COULD_NOT_BE_READ";
inline constexpr const char DefaultsRecoveryMissingAlertKey[] = "E_SETTINGS_NOT_FOUND";

// The start-up's answer to user defaults found damaged (and kept aside by UserDefaults), or
// missing what a finished first run writes while the core holds the user (kept aside here).
// When the core holds the user, new defaults are made from the whole lines of the damaged
// file and from what the core knows (the user, its key, its verified identities), so the
// user goes on where they were: no first run, no wipe of the keychain. The user is told
// once. Without a user in the core there is nothing to keep and the first run is right.
// Runs before anything reads the defaults (the keychain's has-run flag included).
class DefaultsRecovery {
public:
    struct Roles {
        std::shared_ptr<UserDefaults> defaults;
        std::function<bool()> coreHoldsUser;
        // The user's public key, 64 hexadecimal digits.
        std::function<QString()> publicKey;
        // The identities the core holds verified certificates for ("phone:...", "email:...").
        std::function<QStringList()> verifiedIdentities;
        // Says once that the settings were rebuilt: the key of the alert's text, which says
        // whether a damaged file was kept aside or there was none.
        std::function<void(const QString& alertKey)> tellUser;
    };

    // The standard user defaults and the core's settings file.
    static Roles defaultRoles();

    explicit DefaultsRecovery(Roles roles);

    // True when damaged or missing defaults were rebuilt for the core's user.
    bool recoverIfDamaged();

private:
    Roles roles_;
};
