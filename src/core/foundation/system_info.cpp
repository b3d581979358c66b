/*
 * Builds the OS version string from uname and finds the user's data directory, trying
 * XDG_DATA_HOME, then HOME, then the password database.
 */
#include "core/foundation/system_info.h"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

std::string os_version_string()
{
    struct utsname names;
    if (::uname(&names) != 0) return "Linux-";
    return std::string("Linux-") + names.release;
}

namespace {

std::string home_directory()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when no limit is known; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    // With no home found, application_support_directory returns "/.local/share".
    return {};
}

}  // namespace

std::string application_support_directory()
{
    // Relative values are invalid and ignored.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && data_home[0] == '/') return data_home;
    return home_directory() + "/.local/share";
}
