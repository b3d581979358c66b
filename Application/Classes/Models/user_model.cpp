/*
 * Reads and writes the local user's settings through a UserDefaults object, caching each value in
 * a member after a successful read. The text settings share storedString and storeString. The two
 * sound settings fall back to IDefaultSounds without writing the fallback back. The country and
 * the identity list are stored as archived JSON and decoded with the models' coder methods. The
 * identity helpers all go through identities() and updateIdentities(), so every change rewrites
 * and synchronizes the whole list.
 */
#include "Models/user_model.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <utility>

#include "Foundation/user_defaults.h"

// Null arguments are replaced here, so defaults_ and sounds_ are non-null for every later call.
UserModel::UserModel(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<const IDefaultSounds> sounds)
    : defaults_(defaults ? std::move(defaults) : UserDefaults::standardUserDefaults()),
      sounds_(sounds ? std::move(sounds) : std::make_shared<StandardDefaultSounds>())
{
}

QString UserModel::storedString(std::optional<QString>& held, const char* key)
{
    // A held value, an empty text included, is returned without reading the defaults again.
    if (held) return *held;
    // Only a stored string fills the cache; a missing key leaves held empty, so the next call
    // reads the defaults again.
    if (const auto stored = defaults_->stringForKey(QLatin1String(key))) held = *stored;
    return held.value_or(QString());
}

void UserModel::storeString(std::optional<QString>& held, const char* key, const QString& value, bool synchronize)
{
    // A null QString removes the key; an empty but non-null text is stored as a value.
    if (value.isNull())
        defaults_->removeObjectForKey(QLatin1String(key));
    else
        defaults_->setString(value, QLatin1String(key));
    if (synchronize) defaults_->synchronize();
    // The cache mirrors the store: a null value empties it, so the next read goes back to the
    // defaults.
    held = value.isNull() ? std::nullopt : std::optional<QString>(value);
}

QString UserModel::stringValue() { return storedString(stringValue_, UserModelUserKey); }
void UserModel::setStringValue(const QString& value) { storeString(stringValue_, UserModelUserKey, value, false); }
QString UserModel::nickname() { return storedString(nickname_, UserModelNicknameKey); }
void UserModel::setNickname(const QString& value) { storeString(nickname_, UserModelNicknameKey, value, true); }
QString UserModel::publicKey() { return storedString(publicKey_, UserModelPublicKeyKey); }
void UserModel::setPublicKey(const QString& value) { storeString(publicKey_, UserModelPublicKeyKey, value, true); }

QString UserModel::messageSound()
{
    // A missing key gives the default, held without being written.
    storedString(messageSound_, UserModelMessageSoundKey);
    // storedString was called only to fill messageSound_; if the key was missing or was removed by
    // a null set, the default sound is held instead.
    if (!messageSound_) messageSound_ = sounds_->defaultMessageSound();
    return *messageSound_;
}

void UserModel::setMessageSound(const QString& value) { storeString(messageSound_, UserModelMessageSoundKey, value, true); }

QString UserModel::ringtoneSound()
{
    // A missing key gives the default, held without being written.
    storedString(ringtoneSound_, UserModelRingtoneSoundKey);
    // Same fallback as messageSound, with the default ringtone.
    if (!ringtoneSound_) ringtoneSound_ = sounds_->defaultRingtone();
    return *ringtoneSound_;
}

void UserModel::setRingtoneSound(const QString& value) { storeString(ringtoneSound_, UserModelRingtoneSoundKey, value, true); }

bool UserModel::playMessageSounds()
{
    // The cache is a plain bool, so a false value is not told apart from one never read.
    if (!playMessageSounds_) playMessageSounds_ = defaults_->boolForKey(QLatin1String(UserModelPlayMessageSoundsKey));
    return playMessageSounds_;
}

void UserModel::setPlayMessageSounds(bool play)
{
    defaults_->setBool(play, QLatin1String(UserModelPlayMessageSoundsKey));
    defaults_->synchronize();
    // Held after a successful write, so a true value stops later reads from asking the defaults.
    playMessageSounds_ = play;
}

CountryModelPtr UserModel::country()
{
    if (country_) return country_;
    const auto archive = defaults_->archivedObjectForKey(QLatin1String(UserModelCountryKey));
    // Missing data or anything other than a JSON object leaves country_ null, and the next call
    // reads again.
    if (archive && archive->isObject()) country_ = CountryModel::initWithCoder(archive->toObject());
    return country_;
}

void UserModel::setCountry(const CountryModelPtr& country)
{
    if (country)
        defaults_->setArchivedObject(country->encodeWithCoder(), QLatin1String(UserModelCountryKey));
    else
        defaults_->removeObjectForKey(QLatin1String(UserModelCountryKey));
    defaults_->synchronize();
    country_ = country;
}

QList<IdentityModelPtr> UserModel::identities()
{
    if (identities_) return *identities_;
    const auto archive = defaults_->archivedObjectForKey(QLatin1String(UserModelIdentitiesKey));
    // Missing or non-array data gives an empty list without filling the cache, so the next call
    // reads again.
    if (!archive || !archive->isArray()) return {};
    QList<IdentityModelPtr> list;
    for (const QJsonValue& entry : archive->toArray())
        if (entry.isObject()) list.append(IdentityModel::initWithCoder(entry.toObject()));
    identities_ = list;
    return list;
}

void UserModel::updateIdentities(const QList<IdentityModelPtr>& identities)
{
    QJsonArray archive;
    for (const IdentityModelPtr& identity : identities)
        if (identity) archive.append(identity->encodeWithCoder());
    defaults_->setArchivedObject(archive, QLatin1String(UserModelIdentitiesKey));
    defaults_->synchronize();
    identities_ = identities;
}

void UserModel::clearIdentities() { updateIdentities({}); }

bool UserModel::updateIdentity(const IdentityModelPtr& identity)
{
    if (!identity) return false;
    QList<IdentityModelPtr> list = identities();
    for (IdentityModelPtr& entry : list) {
        // Matches on stringValue, not on the object, and only the first matching entry is
        // replaced.
        if (entry && entry->stringValue() == identity->stringValue()) {
            entry = identity;
            // The whole list, with the one entry swapped, is written back and synchronized.
            updateIdentities(list);
            return true;
        }
    }
    return false;
}

void UserModel::addOrUpdateIdentity(const IdentityModelPtr& identity)
{
    // A null identity is ignored; when updateIdentity already replaced an entry there is nothing
    // to append.
    if (!identity || updateIdentity(identity)) return;
    QList<IdentityModelPtr> list = identities();
    list.append(identity);
    updateIdentities(list);
}

void UserModel::removeIdentity(const IdentityModelPtr& identity)
{
    QList<IdentityModelPtr> list = identities();
    // QList::removeAll compares the shared pointers, so entries equal in content but held by other
    // objects stay.
    list.removeAll(identity);
    updateIdentities(list);
}

bool UserModel::isVerified() { return !identities().isEmpty(); }
bool UserModel::isIncognito() { return identities().isEmpty(); }

QStringList UserModel::identityStrings()
{
    QStringList strings;
    for (const IdentityModelPtr& identity : identities()) strings.append(identity->stringValue());
    return strings;
}
