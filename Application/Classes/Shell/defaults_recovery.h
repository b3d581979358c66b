#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class UserDefaults;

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
        // Says once that the settings could not be read and were rebuilt.
        std::function<void()> tellUser;
    };

    // The standard user defaults and the core's settings file.
    static Roles defaultRoles();

    explicit DefaultsRecovery(Roles roles);

    // True when damaged or missing defaults were rebuilt for the core's user.
    bool recoverIfDamaged();

private:
    Roles roles_;
};
