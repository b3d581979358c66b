#pragma once

#include <QString>
#include <QStringList>

// The program's command line: "tavlo [--no-autostart] [--reset] [LINK]".
struct ShellArguments {
    // The link the desktop hands over (Exec=tavlo %u); null without one.
    QString link;
    // Skip adding the login item on a first run.
    bool noAutostart = false;
    // Reset the application to a clean state and exit.
    bool reset = false;
    // Why the command line was refused; null when it was accepted.
    QString error;

    // Reads the arguments after the program's name (the toolkit's own already taken out).
    static ShellArguments parse(const QStringList& arguments);
};
