#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class UserDefaults;

// The alert's text when the damaged file was kept aside, and when there was no file.
inline constexpr const char DefaultsRecoveryDamagedAlertKey[] = "E_SETTINGS_COULD_NOT_BE_READ";
inline constexpr const char DefaultsRecoveryMissingAlertKey[] = "E_SETTINGS_NOT_FOUND";
// The alert's text when the core lost the user's identity; "%1" is the folder of its files.
inline constexpr const char DefaultsRecoveryIdentityLostAlertKey[] = "E_IDENTITY_COULD_NOT_BE_READ";

// The start-up's answer to user defaults found damaged (and kept aside by UserDefaults), or
// missing what a finished first run writes while the core holds the user (kept aside here).
// When the core holds the user, new defaults are made from the whole lines of the damaged
// file and from what the core knows (the user, its key, its verified identities), so the
// user goes on where they were: no first run, no wipe of the keychain. The user is told
// once. Without a user in the core there is nothing to keep and the first run is right.
//
// The other way round, defaults of a finished first run whose user the core no longer holds
// (its settings file and backup were damaged, and kept aside, or are gone) mean the user's
// identity is lost: a new one is made at once, the defaults take its key, and the user is
// told once, rather than the core making one in silence at its first registration.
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
        // Makes the user in the core; its public key, empty when none was made (nor may be,
        // as at a first run).
        std::function<QString()> makeUser;
        // Says once that the identity was lost and a new one made.
        std::function<void()> tellIdentityLost;
    };

    // The standard user defaults and the core's settings file.
    static Roles defaultRoles();

    explicit DefaultsRecovery(Roles roles);

    // True when damaged or missing defaults were rebuilt for the core's user.
    bool recoverIfDamaged();
    // True when the core had lost the defaults' user and a new identity was made.
    bool recoverLostIdentity();

private:
    Roles roles_;
};
