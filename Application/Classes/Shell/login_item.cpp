/*
 * Writes the XDG autostart entry that starts the program at login. execArgument quotes the path,
 * entryText puts it into the entry, and setLaunchAtLogin writes the entry to disk.
 */
#include "Shell/login_item.h"

#include "Foundation/application_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

QString LoginItem::autostartPath()
{
    return QDir(userConfigurationDirectory()).filePath(QStringLiteral("autostart/tavlo.desktop"));
}

QString LoginItem::execArgument(const QString& executablePath)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : executablePath) {
        // A control character gives an empty result, which entryText and setLaunchAtLogin pass on
        // as failure.
        if (c.category() == QChar::Other_Control) return QString();
        // Inside quotes these four need a backslash; "%" starts a field code.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        // A "%" is doubled so it is not read as a field code: "50%" becomes "50%%".
        if (c == QLatin1Char('%')) quoted += QLatin1Char('%');
        quoted += c;
    }
    // Worked case: "/a$b" becomes "/a\$b" here, then the doubling below makes it "/a\\$b" in the
    // file.
    quoted += QLatin1Char('"');
    // The value is itself a string of the format, in which a backslash is written twice.
    return quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

QString LoginItem::entryText(const QString& executablePath)
{
    const QString exec = execArgument(executablePath);
    if (exec.isEmpty()) return QString();
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Tavlo\n"
                          "Comment=Messages and calls without a message server\n"
                          "Exec=%1\n"
                          "Icon=tavlo\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(exec);
}

bool LoginItem::setLaunchAtLogin(const QString& executablePath, const QString& entryPath)
{
    const QString text = entryText(executablePath);
    if (text.isEmpty()) return false;
    if (!QDir().mkpath(QFileInfo(entryPath).absolutePath())) return false;
    // QSaveFile writes to a temporary file, and commit replaces the entry only when all went well.
    // A failed write therefore leaves an earlier entry whole.
    QSaveFile file(entryPath);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(text.toUtf8());
    return file.commit();
}
