/*
 * Keeps the application's secret texts in a keychain that is made lazily from a factory, pairing
 * each item with a boolean user default under the same key. Writes store the text and then set the
 * flag, reads check the flag before asking the keychain, and removals drop both. One shared
 * manager sits in a replaceable slot. On a first start, the two known items are wiped before the
 * has-run default is recorded.
 */
#include "Core/key_chain_manager.h"

#include <utility>

#include "Foundation/app_log.h"
#include "Foundation/key_chain.h"
#include "Foundation/shared_instance.h"
#include "Foundation/user_defaults.h"

namespace {

SharedInstance<KeyChainManager>& sharedSlot()
{
    static SharedInstance<KeyChainManager> slot([] { return std::make_shared<KeyChainManager>(); });
    return slot;
}

}  // namespace

std::shared_ptr<KeyChainManager> KeyChainManager::sharedManager() { return sharedSlot().get(); }

void KeyChainManager::replaceSharedManager(std::shared_ptr<KeyChainManager> manager)
{
    sharedSlot().replace(std::move(manager));
}

// An empty factory falls back to KeyChain::defaultKeychain; null defaults are resolved again on
// each use by defaults().
KeyChainManager::KeyChainManager(KeyChainFactory keychainFactory, std::shared_ptr<UserDefaults> defaults)
    : keychainFactory_(keychainFactory ? std::move(keychainFactory) : KeyChainFactory(&KeyChain::defaultKeychain)),
      defaults_(std::move(defaults))
{
}

std::shared_ptr<UserDefaults> KeyChainManager::defaults() const
{
    return defaults_ ? defaults_ : UserDefaults::standardUserDefaults();
}

std::shared_ptr<IKeyChain> KeyChainManager::keychain()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // The lock makes concurrent first calls share one keychain; it is recursive because setString
    // and removeItemForKey already hold it when they call here.
    if (!keychain_) keychain_ = keychainFactory_();
    return keychain_;
}

void KeyChainManager::setString(const QString& value, const QString& key)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (value.isNull()) {
        removeItemForKey(key);
        return;
    }
    // A failed store is only logged and the flag is still set, so later reads ask the keychain.
    if (!keychain()->setString(value, key))
        appLog(QStringLiteral("ERROR: the keychain item \"%1\" could not be stored").arg(key));
    const auto userDefaults = defaults();
    userDefaults->setBool(true, key);
    userDefaults->synchronize();
}

QString KeyChainManager::stringForKey(const QString& key)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // An item left in the keychain after the defaults were cleared reads as null here.
    if (!defaults()->boolForKey(key)) return {};
    return keychain()->stringForKey(key).value_or(QString());
}

void KeyChainManager::removeItemForKey(const QString& key)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!keychain()->removeItemForKey(key))
        appLog(QStringLiteral("ERROR: the keychain item \"%1\" could not be removed").arg(key));
    const auto userDefaults = defaults();
    userDefaults->removeObjectForKey(key);
    userDefaults->synchronize();
}

bool KeyChainManager::hasRun() { return defaults()->boolForKey(QLatin1String(KeyChainManagerHasRunKey)); }

void KeyChainManager::setHasRun()
{
    const auto userDefaults = defaults();
    userDefaults->setBool(true, QLatin1String(KeyChainManagerHasRunKey));
    userDefaults->synchronize();
}

void KeyChainManager::resetKeychainIfNecessary()
{
    if (hasRun()) return;
    // Resetting before setHasRun means an interrupted reset runs again on the next start.
    resetKeychain();
    setHasRun();
}

void KeyChainManager::resetKeychain()
{
    const auto store = keychain();
    for (const char* item : {UserModelKeyChainUserKey, GDataServiceKeychainGoogleAuthenticationKey})
        if (!store->removeItemForKey(QLatin1String(item)))
            appLog(QStringLiteral("ERROR: the keychain item \"%1\" could not be removed").arg(QLatin1String(item)));
}
