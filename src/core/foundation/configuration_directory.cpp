/*
 * Resolves the folder for the core's files. A path set through set_configuration_directory wins;
 * it is read under one mutex. Otherwise a fixed folder under the platform's application support
 * directory is used. Each lookup trims trailing slashes, creates the folder and its missing
 * parents, and returns the path with one "/" appended.
 */
#include "core/foundation/configuration_directory.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/stat.h>
#include <sys/types.h>

#include "core/foundation/log.h"
#include "core/foundation/system_info.h"

namespace {

std::mutex override_mutex;
std::string override_path;  // guarded by override_mutex
std::once_flag announced;

// Creates the directory and any missing parent, each with mode 0700.
void create_directories(const std::string& path)
{
    for (std::size_t end = 1; end <= path.size(); ++end) {
        if (end != path.size() && path[end] != '/') continue;
        // Skips the root and runs of slashes, so "a//b" makes "a" and then "a//b", never an empty
        // or repeated prefix.
        if (path[end - 1] == '/') continue;
        const std::string prefix = path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            log_error("failed to create directory \"%s\": (%d) %s", prefix.c_str(), error, std::strerror(error));
            return;
        }
    }
}

}  // namespace

std::string get_configuration_directory()
{
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(override_mutex);
        directory = override_path;
    }
    if (directory.empty()) directory = application_support_directory() + "/Tavlo";
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();

    create_directories(directory);
    // Only the first call logs, even if the override changes afterwards.
    std::call_once(announced, [&] { log_info("get_configuration_directory returns: %s", directory.c_str()); });
    return directory + "/";
}

void set_configuration_directory(const std::string& path)
{
    std::lock_guard<std::mutex> lock(override_mutex);
    override_path = path;
}
