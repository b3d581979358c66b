#pragma once

#include <QString>

#include <functional>
#include <memory>

class KeyChainManager;
class UserDefaults;

// The first-run clean-up of the start-up. When the application folder is missing (a first
// run, or the folder was deleted) it makes the folder, wipes the user defaults and the
// keychain items and adds the login item. The has-run flag survives the wipe: the keychain
// was already cleared for this installation at will-finish-launching, and clearing the flag
// would make the next launch clear the keychain again, taking the account made in between.
class FirstRunCleanup {
public:
    struct Roles {
        std::function<bool()> applicationDirectoryExists;
        // False with the reason when the folder could not be made.
        std::function<bool(QString* error)> createApplicationDirectory;
        // Shows a failure to make the folder; the start goes on.
        std::function<void(const QString& error)> showError;
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<KeyChainManager> keychain;
        // Null when the login item is not wanted (--no-autostart).
        std::function<void()> addLoginItem;
    };

    // The application's own folder, user defaults and keychain, and the login item for the
    // running program unless addLoginItem is false.
    static Roles defaultRoles(bool addLoginItem);

    explicit FirstRunCleanup(Roles roles);

    // True when it was a first run and the clean-up ran.
    bool resetSettingsIfNecessary();

private:
    Roles roles_;
};

// The reset that returns the application to a clean state, each step in this order: stop
// polling invitations, stop and reset the Google service, delete the store, empty the
// application folder, stop the user agent and the core (without waiting), wipe the user
// defaults and the keychain items. Windows and managers in memory stay as they are.
class ApplicationReset {
public:
    struct Steps {
        std::function<void()> stopPollingForInvitations;
        std::function<void()> stopPollingForUpdatedGoogleContacts;
        std::function<void()> resetGoogleService;
        std::function<void()> resetStore;
        std::function<void()> resetCommunicatorService;
        std::function<void()> resetSIPClientService;
        std::function<void()> removeUserDefaults;
        std::function<void()> resetKeychain;
    };

    // The steps over the shared services.
    static Steps defaultSteps();

    static void resetApplication(const Steps& steps);
};
