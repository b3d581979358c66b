#pragma once

#include <QString>

// The login item: an XDG autostart entry that starts the program when the user logs in.
class LoginItem {
public:
    // "autostart/tavlo.desktop" in the user's configuration folder.
    static QString autostartPath();

    // The program's path as one argument of an Exec line: in double quotes, with the
    // characters the desktop entry format reserves escaped. Empty when the path holds a
    // control character, which no Exec line can carry.
    static QString execArgument(const QString& executablePath);
    // The whole entry; empty when the path cannot be written into it.
    static QString entryText(const QString& executablePath);

    // Writes the entry (folders made as needed, replacing an earlier entry whole). False
    // when it could not be written; nothing is reported.
    static bool setLaunchAtLogin(const QString& executablePath, const QString& entryPath = autostartPath());
};
