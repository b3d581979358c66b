/*
 * Keeps the application's key-value settings in an INI file through one QSettings object, which
 * every member reaches under a single mutex. When a UserDefaults is built, a file that is empty,
 * ends mid-line or fails to parse is renamed aside before the settings open the path.
 * readableKeysOfDamagedFile later recovers the whole lines of that renamed copy through a scratch
 * file. Values are stored as given and read back as text, which the typed getters parse with their
 * own fallbacks. A replaceable process-wide instance serves the application's defaults.
 */
#include "Foundation/user_defaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Foundation/app_log.h"
#include "Foundation/application_paths.h"
#include "Foundation/shared_instance.h"

namespace {

SharedInstance<UserDefaults>& standardSlot()
{
    // Built once, on the first call, as any function-local static is; the lambda opens the
    // defaults at userDefaultsPath(), and replace() lets callers put another instance in the slot.
    static SharedInstance<UserDefaults> slot([] { return std::make_shared<UserDefaults>(userDefaultsPath()); });
    return slot;
}

std::optional<std::int64_t> parseInteger(const QString& text)
{
    bool ok = false;
    // toLongLong takes whole numbers only, so "42" and " 42 " give 42, while "3.9" and "1e3" fall
    // through to the fraction path.
    const qlonglong value = text.trimmed().toLongLong(&ok);
    if (ok) return value;
    // A stored fraction counts by its whole part, as a number read as an integer does.
    const double fraction = text.trimmed().toDouble(&ok);
    // The bounds sit just inside the int64 range (about ±9.22e18), so the cast cannot overflow.
    // The cast truncates toward zero: "3.9" gives 3, "-2.5" gives -2 and "1e3" gives 1000, while
    // "abc" gives nullopt.
    if (ok && fraction > -9.2e18 && fraction < 9.2e18) return static_cast<std::int64_t>(fraction);
    return std::nullopt;
}

// The settings write every line whole, each ending in a line break: an empty file, one that
// ends mid-line, or one the settings cannot read is damaged.
bool isDamaged(const QString& path)
{
    QFile file(path);
    // A missing file is not damaged; the settings start it fresh.
    if (!file.exists()) return false;
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty() || !bytes.endsWith('\n')) return true;
    // Used only for its status; nothing is written through it.
    const QSettings probe(path, QSettings::IniFormat);
    return probe.status() == QSettings::FormatError;
}

// Renames a damaged file aside, as its name with the time and a count added; the new name,
// or empty when it was sound or stays where it is.
QString keepFileAside(const QString& path)
{
    const QString stem = QStringLiteral("%1.%2").arg(path).arg(static_cast<qint64>(std::time(nullptr)));
    QString kept;
    // The loop runs at least once, because kept starts empty. It tries "<path>.<T>.1", then ".2"
    // and so on, until a name is free.
    for (int count = 1; kept.isEmpty() || QFile::exists(kept); ++count) kept = QStringLiteral("%1.%2").arg(stem).arg(count);
    // On failure the file stays at its path, and the caller's settings open it as it is.
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(kept).constData()) != 0) {
        appLog(QStringLiteral("ERROR: the damaged user defaults %1 cannot be kept aside: %2")
                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return {};
    }
    appLog(QStringLiteral("the damaged user defaults are kept as %1; new ones take their place").arg(kept));
    return kept;
}

QString keepDamagedFileAside(const QString& path)
{
    return isDamaged(path) ? keepFileAside(path) : QString();
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults()
{
    return standardSlot().get();
}

void UserDefaults::replaceStandardUserDefaults(std::shared_ptr<UserDefaults> defaults)
{
    standardSlot().replace(std::move(defaults));
}

// damagedFileKeptAs_ is declared before settings_, so the damaged file is already moved aside when
// QSettings opens the path and creates a fresh one.
UserDefaults::UserDefaults(const QString& path)
    : damagedFileKeptAs_(keepDamagedFileAside(path)), settings_(std::make_unique<QSettings>(path, QSettings::IniFormat))
{
}

QString UserDefaults::damagedFileKeptAs() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return damagedFileKeptAs_;
}

QString UserDefaults::keepFileAsideAsDamaged()
{
    std::lock_guard<std::mutex> guard(mutex_);
    const QString path = settings_->fileName();
    // What is pending would otherwise be written over the new file.
    settings_.reset();
    const QString kept = QFile::exists(path) ? keepFileAside(path) : QString();
    // Reopened at the same path whether or not the move worked; after a failed move this reads the
    // old file again.
    settings_ = std::make_unique<QSettings>(path, QSettings::IniFormat);
    // A failed move keeps the name recorded before.
    if (!kept.isEmpty()) damagedFileKeptAs_ = kept;
    return kept;
}

std::vector<std::pair<QString, QVariant>> UserDefaults::readableKeysOfDamagedFile() const
{
    std::vector<std::pair<QString, QVariant>> keys;
    // Only the name is read under the lock; the file work below runs unlocked.
    const QString keptAs = damagedFileKeptAs();
    if (keptAs.isEmpty()) return keys;
    QFile damaged(keptAs);
    if (!damaged.open(QIODevice::ReadOnly)) return keys;
    QByteArray bytes = damaged.readAll();
    // A last line without its line break may have lost the end of its value.
    bytes.truncate(bytes.lastIndexOf('\n') + 1);
    // The copy lives in a temporary directory that is removed when the function returns.
    QTemporaryDir scratch;
    if (bytes.isEmpty() || !scratch.isValid()) return keys;
    const QString copy = scratch.filePath(QStringLiteral("readable.ini"));
    QFile out(copy);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) return keys;
    out.close();
    const QSettings readable(copy, QSettings::IniFormat);
    if (readable.status() != QSettings::NoError) return keys;
    for (const QString& key : readable.allKeys()) keys.emplace_back(key, readable.value(key));
    return keys;
}

UserDefaults::~UserDefaults()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Flushes pending changes under the lock.
    settings_->sync();
}

QString UserDefaults::path() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return settings_->fileName();
}

QVariant UserDefaults::objectForKey(const QString& key) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return settings_->value(key);
}

void UserDefaults::setObject(const QVariant& value, const QString& key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (value.isValid())
        settings_->setValue(key, value);
    else
        settings_->remove(key);
}

void UserDefaults::removeObjectForKey(const QString& key)
{
    setObject(QVariant(), key);
}

std::optional<QString> UserDefaults::stringForKey(const QString& key) const
{
    const QVariant value = objectForKey(key);
    // INI keeps no types, so every stored value is read back as text; a missing key gives nullopt.
    if (!value.isValid()) return std::nullopt;
    return value.toString();
}

std::int64_t UserDefaults::integerForKey(const QString& key) const
{
    const std::optional<QString> text = stringForKey(key);
    if (!text) return 0;
    if (const auto number = parseInteger(*text)) return *number;
    const QString word = text->trimmed().toLower();
    // " YES " gives 1, and "no" or "abc" give 0.
    return (word == QLatin1String("true") || word == QLatin1String("yes")) ? 1 : 0;
}

bool UserDefaults::boolForKey(const QString& key) const
{
    const std::optional<QString> text = stringForKey(key);
    if (!text) return false;
    const QString word = text->trimmed().toLower();
    if (word == QLatin1String("true") || word == QLatin1String("yes")) return true;
    // "2" reads true, "0" false, and "0.5" false, because parseInteger truncates it to 0.
    const auto number = parseInteger(word);
    return number && *number != 0;
}

double UserDefaults::doubleForKey(const QString& key) const
{
    const std::optional<QString> text = stringForKey(key);
    if (!text) return 0.0;
    bool ok = false;
    const double value = text->trimmed().toDouble(&ok);
    if (ok) return value;
    const QString word = text->trimmed().toLower();
    // A number text such as "2.5" gives 2.5; otherwise "true" or "yes" give 1.0 and anything else
    // 0.0.
    return (word == QLatin1String("true") || word == QLatin1String("yes")) ? 1.0 : 0.0;
}

void UserDefaults::setString(const QString& value, const QString& key)
{
    setObject(value, key);
}

void UserDefaults::setInteger(std::int64_t value, const QString& key)
{
    // Wrapped as qlonglong so the 64-bit value keeps its full range in the QVariant.
    setObject(QVariant::fromValue<qlonglong>(value), key);
}

void UserDefaults::setBool(bool value, const QString& key)
{
    setObject(value, key);
}

void UserDefaults::setDouble(double value, const QString& key)
{
    setObject(value, key);
}

std::optional<QJsonValue> UserDefaults::archivedObjectForKey(const QString& key) const
{
    const std::optional<QString> text = stringForKey(key);
    if (!text) return std::nullopt;
    // Wrapped in an array so that archived plain values (texts, numbers) parse too.
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray("[") + text->toUtf8() + QByteArray("]"), &error);
    // A stored "1,2" parses as two elements and is rejected, as is an empty text, which becomes
    // "[]" with no element.
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        appLog(QStringLiteral("WARNING: the user default \"%1\" is no archived value").arg(key));
        return std::nullopt;
    }
    return document.array().at(0);
}

void UserDefaults::setArchivedObject(const QJsonValue& value, const QString& key)
{
    // An undefined value has no JSON text, so it removes the key.
    if (value.isUndefined()) {
        removeObjectForKey(key);
        return;
    }
    // A text value "hi" becomes the compact array ["hi"], and the number 5 becomes [5].
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Strip the wrapping brackets again.
    setString(QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2)), key);
}

void UserDefaults::removePersistentDomain()
{
    std::lock_guard<std::mutex> guard(mutex_);
    settings_->clear();
    // Written right away, so the file on disk holds no keys when this returns.
    settings_->sync();
}

bool UserDefaults::synchronize()
{
    std::lock_guard<std::mutex> guard(mutex_);
    settings_->sync();
    // The status is read after sync, so it reflects this write and read.
    if (settings_->status() != QSettings::NoError) {
        appLog(QStringLiteral("ERROR: the user defaults \"%1\" could not be written").arg(settings_->fileName()));
        return false;
    }
    return true;
}
