#pragma once

#include <QJsonValue>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QSettings;

// The user's small settings, kept in an INI file under the system's key texts as they
// stand ("com.velmora.tavlo.defaults.nickname", ...). Values written here come back as the
// typed getters read them; an archived value (a model's fields) is kept as JSON text under
// its key. Safe to use from any thread.
//
// A file found damaged when the defaults are opened (empty, unreadable, or cut short) is
// renamed aside as "<name>.<time>.<n>" and a fresh file takes its place: the file as it was
// stays for whoever can rebuild from it, and the new one can be written (the settings
// refuse to rewrite a file they could not read).
class UserDefaults {
public:
    // The application's defaults, at userDefaultsPath(); replaceable by tests.
    static std::shared_ptr<UserDefaults> standardUserDefaults();
    static void replaceStandardUserDefaults(std::shared_ptr<UserDefaults> defaults);

    explicit UserDefaults(const QString& path);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    QString path() const;
    // Where a damaged file found at opening was kept; empty when the file was sound or
    // missing (or could not be moved, which is logged).
    QString damagedFileKeptAs() const;
    // Renames the file aside as a damaged one would be (its content reads but cannot be
    // trusted) and starts empty defaults; the name it is kept as, empty when there was no
    // file or it could not be moved.
    QString keepFileAsideAsDamaged();
    // The keys whose lines were whole in the damaged file, with their values: what can be
    // trusted of it. Empty without a damaged file.
    std::vector<std::pair<QString, QVariant>> readableKeysOfDamagedFile() const;

    // The stored value as text (INI keeps no types), or an invalid QVariant when missing.
    QVariant objectForKey(const QString& key) const;
    // Stores a text, number or boolean; an invalid QVariant removes the key.
    void setObject(const QVariant& value, const QString& key);
    void removeObjectForKey(const QString& key);

    // Missing keys read as nullopt, 0, false and 0.0. A stored text that is no number
    // reads as 0; booleans read "true"/"yes" (any case) and non-zero numbers as true.
    std::optional<QString> stringForKey(const QString& key) const;
    std::int64_t integerForKey(const QString& key) const;
    bool boolForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;

    void setString(const QString& value, const QString& key);
    void setInteger(std::int64_t value, const QString& key);
    void setBool(bool value, const QString& key);
    void setDouble(double value, const QString& key);

    // An archived value: JSON text under the key. Nullopt when missing or not valid JSON
    // (the latter logged).
    std::optional<QJsonValue> archivedObjectForKey(const QString& key) const;
    void setArchivedObject(const QJsonValue& value, const QString& key);

    // Removes every key (the first-run reset of the application).
    void removePersistentDomain();

    // Writes pending changes to the file and reads changes other processes made. False
    // when the file could not be written or read.
    bool synchronize();

private:
    mutable std::mutex mutex_;
    QString damagedFileKeptAs_;
    std::unique_ptr<QSettings> settings_;
};
