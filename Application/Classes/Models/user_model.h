#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "Models/country_model.h"
#include "Models/identity_model.h"

class UserDefaults;

// The user-defaults keys of the local user.
inline constexpr const char UserModelUserKey[] = "com.velmora.tavlo.defaults.user";
inline constexpr const char UserModelNicknameKey[] = "com.velmora.tavlo.defaults.nickname";
inline constexpr const char UserModelCountryKey[] = "com.velmora.tavlo.defaults.country";
inline constexpr const char UserModelPublicKeyKey[] = "com.velmora.tavlo.defaults.publicKey";
inline constexpr const char UserModelIdentitiesKey[] = "com.velmora.tavlo.defaults.identities";
inline constexpr const char UserModelMessageSoundKey[] = "com.velmora.tavlo.defaults.messageSound";
inline constexpr const char UserModelRingtoneSoundKey[] = "com.velmora.tavlo.defaults.ringtoneSound";
inline constexpr const char UserModelPlayMessageSoundsKey[] = "com.velmora.tavlo.defaults.playMessageSounds";

// What the user model needs of the sound manager: the sounds it falls back to while the
// user has chosen none.
class IDefaultSounds {
public:
    virtual ~IDefaultSounds() = default;
    virtual QString defaultMessageSound() const = 0;
    virtual QString defaultRingtone() const = 0;
};

// The sound manager's defaults, "Tavlo" and "Simple Beeps", until the sound manager
// itself is built.
class StandardDefaultSounds : public IDefaultSounds {
public:
    QString defaultMessageSound() const override { return QStringLiteral("Tavlo"); }
    QString defaultRingtone() const override { return QStringLiteral("Simple Beeps"); }
};

// The application's record of its one local user. Every value lives in the user defaults
// under its key and survives restarts: a getter reads its key on first use and keeps what
// it found (a missing key is read again next time), a setter writes through at once.
// Missing texts and countries are null. Main thread only; no lock.
class UserModel {
public:
    // Null arguments mean the standard user defaults and the standard default sounds.
    explicit UserModel(std::shared_ptr<UserDefaults> defaults = nullptr,
                       std::shared_ptr<const IDefaultSounds> sounds = nullptr);

    // The chat core's and the SIP account's user name: "default_user" once created.
    QString stringValue();
    // Unlike the other setters, leaves the writing to the file to the next synchronize.
    void setStringValue(const QString& value);
    QString nickname();
    void setNickname(const QString& value);
    CountryModelPtr country();
    void setCountry(const CountryModelPtr& country);
    QString publicKey();
    void setPublicKey(const QString& value);
    QString messageSound();
    void setMessageSound(const QString& value);
    QString ringtoneSound();
    void setRingtoneSound(const QString& value);
    // Only a true value is kept: while false, every read asks the defaults again.
    bool playMessageSounds();
    void setPlayMessageSounds(bool play);

    // The identities in order; empty when none are stored.
    QList<IdentityModelPtr> identities();
    // Stores the list whole and keeps a copy of it.
    void updateIdentities(const QList<IdentityModelPtr>& identities);
    void clearIdentities();
    // Replaces the first entry with the same text by this object, in place; false when
    // none has it.
    bool updateIdentity(const IdentityModelPtr& identity);
    // updateIdentity, or else appends.
    void addOrUpdateIdentity(const IdentityModelPtr& identity);
    // Removes every entry that is this very object (an equal one does not count).
    void removeIdentity(const IdentityModelPtr& identity);

    // True once the list has an entry, verified or not.
    bool isVerified();
    // No identity at all.
    bool isIncognito();
    QStringList identityStrings();

private:
    QString storedString(std::optional<QString>& held, const char* key);
    void storeString(std::optional<QString>& held, const char* key, const QString& value, bool synchronize);

    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<const IDefaultSounds> sounds_;
    std::optional<QString> stringValue_;
    std::optional<QString> nickname_;
    std::optional<QString> publicKey_;
    std::optional<QString> messageSound_;
    std::optional<QString> ringtoneSound_;
    CountryModelPtr country_;
    std::optional<QList<IdentityModelPtr>> identities_;
    bool playMessageSounds_ = false;
};
