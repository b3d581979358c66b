#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <mutex>

class IKeyChain;
class UserDefaults;

// The application's keychain items.
inline constexpr const char GDataServiceKeychainGoogleAuthenticationKey[] = "com.velmora.tavlo.keychain.googleauthentication";
inline constexpr const char UserModelKeyChainUserKey[] = "com.velmora.tavlo.keychain.user";
// The user default set once the first start has wiped the items.
inline constexpr const char KeyChainManagerHasRunKey[] = "com.velmora.tavlo.hasRun";

// The application's secret texts in the user's keychain. Beside every item a boolean user
// default of the item's name records that it was written: an item is read only while that
// flag is set, so clearing the user defaults makes every item unreadable.
class KeyChainManager {
public:
    using KeyChainFactory = std::function<std::shared_ptr<IKeyChain>()>;

    // The one manager over the process's keychain and the standard user defaults;
    // replaceable by tests.
    static std::shared_ptr<KeyChainManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<KeyChainManager> manager);

    // Null arguments mean the process's default keychain and the standard user defaults.
    // The keychain is made on first use.
    explicit KeyChainManager(KeyChainFactory keychainFactory = nullptr, std::shared_ptr<UserDefaults> defaults = nullptr);

    std::shared_ptr<IKeyChain> keychain();

    // Stores the text and sets its flag; a null text removes the item like removeItemForKey.
    void setString(const QString& value, const QString& key);
    // The item's text while its flag is set; null otherwise, without asking the keychain.
    QString stringForKey(const QString& key);
    // Removes the item and its flag.
    void removeItemForKey(const QString& key);

    bool hasRun();
    void setHasRun();
    // On the first start of an installation: resetKeychain, then setHasRun.
    void resetKeychainIfNecessary();
    // Removes both items from the keychain; their flags stay as they are.
    void resetKeychain();

private:
    std::shared_ptr<UserDefaults> defaults() const;

    std::recursive_mutex mutex_;
    KeyChainFactory keychainFactory_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<IKeyChain> keychain_;
};
