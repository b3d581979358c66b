/*
 * Works out the application's data folder, its configuration folder and the defaults file, and
 * creates the data folder with its parents. The data folder comes from the core's
 * application_support_directory(), so both halves of the program agree on it; the configuration
 * folder falls back to ~/.config under a home directory taken from $HOME or the password database.
 */
#include "Foundation/application_paths.h"

#include <QFileInfo>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/foundation/system_info.h"

namespace {

// $HOME when it is absolute, else the password database: the core's rule.
QString homeDirectory()
{
    const QByteArray home = qgetenv("HOME");
    if (home.startsWith('/')) return QString::fromLocal8Bit(home);
    // sysconf returns -1 when the size has no fixed limit; a 16384-byte buffer is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return QString::fromLocal8Bit(found->pw_dir);
    return {};
}

}  // namespace

QString applicationSupportDirectory()
{
    // The core's own rule, so both halves of the program agree on the folder.
    return QString::fromStdString(application_support_directory());
}

QString applicationDirectory()
{
    return applicationSupportDirectory() + QStringLiteral("/Tavlo");
}

bool doesApplicationDirectoryExists()
{
    const QFileInfo info(applicationDirectory());
    return info.exists() && info.isDir();
}

bool createApplicationDirectory(QString* error)
{
    const std::string path = applicationDirectory().toStdString();
    // Each prefix ending before a slash, and then the whole path, is made in turn: for "/a/b" that
    // is "/a", then "/a/b"; an empty piece from a doubled slash is skipped.
    for (std::size_t end = 1; end <= path.size(); ++end) {
        if (end != path.size() && path[end] != '/') continue;
        if (path[end - 1] == '/') continue;
        const std::string prefix = path.substr(0, end);
        // A component that already exists (EEXIST) is passed over even if it is a plain file; the
        // check after the loop catches a file at the final path.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error) *error = QStringLiteral("cannot create \"%1\": %2").arg(QString::fromStdString(prefix),
                                                                              QString::fromUtf8(std::strerror(errno)));
            return false;
        }
    }
    if (!doesApplicationDirectoryExists()) {
        if (error) *error = QStringLiteral("\"%1\" exists and is not a directory").arg(applicationDirectory());
        return false;
    }
    return true;
}

QString userConfigurationDirectory()
{
    // Relative values are invalid and ignored, as for the data folder.
    const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
    if (configHome.startsWith('/')) return QString::fromLocal8Bit(configHome);
    return homeDirectory() + QStringLiteral("/.config");
}

QString userDefaultsPath()
{
    return userConfigurationDirectory() + QStringLiteral("/Tavlo/defaults.ini");
}
