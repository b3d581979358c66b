#pragma once

#include <QHash>
#include <QString>

#include <optional>

// Every text the interface shows is looked up by key in the string table, a JSON object of
// key -> text built into the program (":/Tavlo/Texts/Localizable.json"). A key without an
// entry is shown as the key itself.
class LanguageManager {
public:
    using StringTable = QHash<QString, QString>;

    // The text for the key; the key itself when the table has no entry for it.
    static QString stringForString(const QString& key);
    static QString stringForKey(const QString& key);

    // Reads a table: a JSON object whose values are strings. Null with `error` set when the
    // file cannot be read or is not such an object (entries that are not strings are skipped).
    static std::optional<StringTable> loadStringTable(const QString& path, QString* error = nullptr);
    // Where the program's own table lives.
    static QString stringTablePath();

    // For tests: puts a table in place of the program's (an empty one shows every key as
    // itself); nullopt goes back to the program's table.
    static void setStringTable(std::optional<StringTable> table);
};
