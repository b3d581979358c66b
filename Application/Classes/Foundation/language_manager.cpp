/*
 * Keeps one process-wide string table behind a mutex and turns interface keys into the texts
 * shown. The first lookup loads the table from the built-in JSON resource, unless setStringTable
 * has put one in place. Each lookup takes a shared pointer to the current table under the lock and
 * reads it outside the lock, so a replacement does not disturb a lookup that already holds the old
 * table. A failed load is logged and leaves an empty table, so every key shows as itself until a
 * table is set.
 */
#include "Foundation/language_manager.h"

#include "Foundation/app_log.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <memory>
#include <mutex>

namespace {

struct TableSlot {
    std::mutex mutex;
    std::shared_ptr<const LanguageManager::StringTable> table;
};

// A function-local static, so it is made on first use, also when that use comes from any thread.
TableSlot& slot()
{
    static TableSlot instance;
    return instance;
}

std::shared_ptr<const LanguageManager::StringTable> currentTable()
{
    TableSlot& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null table means either no load yet or a reset by setStringTable(nullopt). The load runs
    // under the lock, so lookups that race on start load the file only once.
    if (!s.table) {
        QString error;
        auto loaded = LanguageManager::loadStringTable(LanguageManager::stringTablePath(), &error);
        if (!loaded) {
            // Without a table every text shows its key: still usable, so the start goes on.
            appLog(QStringLiteral("ERROR: string table not loaded: %1").arg(error));
            loaded = LanguageManager::StringTable{};
        }
        s.table = std::make_shared<const LanguageManager::StringTable>(std::move(*loaded));
    }
    return s.table;
}

}  // namespace

QString LanguageManager::stringForString(const QString& key)
{
    const auto table = currentTable();
    const auto it = table->constFind(key);
    // With the table {"Cancel": "Abbrechen"}, "Cancel" gives "Abbrechen" and "OK" gives "OK".
    return it == table->constEnd() ? key : it.value();
}

QString LanguageManager::stringForKey(const QString& key)
{
    return stringForString(key);
}

std::optional<LanguageManager::StringTable> LanguageManager::loadStringTable(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        if (error) {
            *error = parseError.error != QJsonParseError::NoError
                         ? QStringLiteral("%1: %2").arg(path, parseError.errorString())
                         : QStringLiteral("%1: not a JSON object").arg(path);
        }
        return std::nullopt;
    }
    StringTable table;
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // With {"a": "x", "b": 1}, the table gets only a -> x.
        if (it.value().isString()) table.insert(it.key(), it.value().toString());
    }
    return table;
}

QString LanguageManager::stringTablePath()
{
    return QStringLiteral(":/Tavlo/Texts/Localizable.json");
}

void LanguageManager::setStringTable(std::optional<StringTable> table)
{
    TableSlot& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    // After a reset, the next lookup loads the program's table again from stringTablePath().
    if (table) s.table = std::make_shared<const StringTable>(std::move(*table));
    else s.table.reset();
}
