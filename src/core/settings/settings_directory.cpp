/*
 * Manages files in the configuration directory around the settings: cached uuid and version
 * strings, kept copies or set-aside names for damaged files, a one-time migration from an old
 * directory, atomic whole-file replacement and cleanup of its leftovers. Damaged files are kept as
 * "<path>.<time>.<counter>", where a process-wide atomic counter shared by preservation and
 * setting aside separates names made within one second; after each new one, only the newest ten
 * such names remain. Replacement writes a 0600 temporary file named in the "hhhh-hhhh-hhhh-hhhh"
 * form next to the target, which remove_stale_temporary_files recognises.
 */
#include "core/settings/settings_directory.h"
#include "core/foundation/fd_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "core/foundation/configuration_directory.h"
#include "core/foundation/log.h"
#include "core/settings/secure_bytes.h"

namespace {

constexpr std::size_t kept_copies = 10;

std::mutex cached_mutex;
std::string cached_uuid;
std::string cached_version;

// Incremented before every candidate name, so two names made within the same second still differ.
std::atomic<long> preservation_counter{0};

[[noreturn]] void throw_errno(int error)
{
    throw boost::system::system_error(error, boost::system::system_category());
}

// The whole content of a file; nullopt when it does not exist.
std::optional<secure_bytes> read_whole(const std::string& path)
{
    // O_NOFOLLOW makes a symbolic link at path an error rather than a file to read; any open
    // failure other than ENOENT throws.
    fd_guard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_errno(errno);
    }
    secure_bytes bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            // A read interrupted by a signal is retried; the content grows through secure_bytes,
            // so growth leaves no unwiped copies.
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    sodium_memzero(chunk, sizeof chunk);
    return bytes;
}

bool all_digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct kept_copy {
    long long time;
    long long counter;
    std::string path;
};

// The copies made of path so far: "<name>.<time>.<counter>" beside it.
std::vector<kept_copy> kept_copies_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    std::vector<kept_copy> copies;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return copies;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The name must go on past "<name>." and the rest must split at its first dot into time
        // and counter, so "settings.dat.bak" (no second dot) and "settings.dat.5.x" are skipped.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string::npos) continue;
        std::string time_text = rest.substr(0, dot);
        const std::string counter_text = rest.substr(dot + 1);
        const bool negative = !time_text.empty() && time_text[0] == '-';
        if (negative) time_text.erase(0, 1);
        if (!all_digits(time_text) || !all_digits(counter_text)) continue;
        const long long time = std::strtoll(time_text.c_str(), nullptr, 10);
        copies.push_back({negative ? -time : time, std::strtoll(counter_text.c_str(), nullptr, 10),
                          directory + name});
    }
    ::closedir(dir);
    // Oldest first, by time then counter: "p.100.9" sorts before "p.101.1", so pruning from the
    // front removes the oldest.
    std::sort(copies.begin(), copies.end(), [](const kept_copy& a, const kept_copy& b) {
        return std::tie(a.time, a.counter) < std::tie(b.time, b.counter);
    });
    return copies;
}

bool same_bytes(const secure_bytes& a, const secure_bytes& b)
{
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        // write may take fewer bytes than asked; the loop resumes at the first unwritten byte.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Names of the form "hhhh-hhhh-hhhh-hhhh": what the atomic writes here write to before
// they rename.
bool temporary_name(const std::string& name)
{
    if (name.size() != 19) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Positions 4, 9 and 14 must be dashes and every other position a lowercase hex digit, 19
        // characters in all.
        if (i % 5 == 4) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

void sync_directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    fd_guard fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno(errno);
    // Syncing the directory makes a preceding rename durable.
    if (::fsync(fd.get()) != 0) throw_errno(errno);
}

}  // namespace

std::string dht_state_path()
{
    return get_configuration_directory() + "dht.dat";
}

std::string cached_device_uuid()
{
    std::lock_guard<std::mutex> guard(cached_mutex);
    return cached_uuid;
}

std::string cached_app_version()
{
    std::lock_guard<std::mutex> guard(cached_mutex);
    return cached_version;
}

void remember_cached_device_uuid(const std::string& uuid)
{
    std::lock_guard<std::mutex> guard(cached_mutex);
    // The first non-empty value stored wins; storing an empty string leaves the cache empty and
    // still open.
    if (cached_uuid.empty()) cached_uuid = uuid;
}

void remember_cached_app_version(const std::string& version)
{
    std::lock_guard<std::mutex> guard(cached_mutex);
    if (cached_version.empty()) cached_version = version;
}

void preserve_bad_settings_file(const std::string& path)
{
    // Nothing is kept when the file is missing; other read failures throw.
    std::optional<secure_bytes> content = read_whole(path);
    if (!content) return;

    std::vector<kept_copy> copies = kept_copies_of(path);
    for (const auto& copy : copies) {
        std::optional<secure_bytes> kept;
        try {
            kept = read_whole(copy.path);
        } catch (const boost::system::system_error&) {
            continue;
        }
        // When identical content is already kept, no new copy is made, so the same damaged content
        // is not stored twice while its copy remains.
        if (kept && same_bytes(*kept, *content)) {
            log_info("%s is already kept as %s", path.c_str(), copy.path.c_str());
            return;
        }
    }

    const long long now = static_cast<long long>(std::time(nullptr));
    std::string copy_path;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        copy_path = path + "." + std::to_string(now) + "." + std::to_string(++preservation_counter);
        // O_EXCL fails on an existing name instead of overwriting it; EEXIST moves on to the next
        // counter value, and the function gives up with that error after 1002 attempts.
        fd = ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && (errno != EEXIST || attempt > 1000)) {
            const int error = errno;
            log_error("Failed to open %s for preservation: %s", copy_path.c_str(), std::strerror(error));
            throw_errno(error);
        }
    }
    fd_guard guard(fd);
    try {
        write_all(fd, content->data(), content->size());
        if (::fsync(fd) != 0) throw_errno(errno);
    } catch (const boost::system::system_error& e) {
        log_error("Failed to preserve %s as %s: %s", path.c_str(), copy_path.c_str(), e.what());
        ::unlink(copy_path.c_str());
        throw;
    }
    log_error("kept a copy of %s as %s", path.c_str(), copy_path.c_str());

    copies = kept_copies_of(path);
    // With 12 copies sorted oldest first, i = 0 and i = 1 are unlinked and the newest ten remain.
    for (std::size_t i = 0; i + kept_copies < copies.size(); ++i) ::unlink(copies[i].path.c_str());
}

int migrate_settings_file(const std::string& name, const std::string& old_dir, const std::string& new_dir)
{
    // Returns 0 for an empty name or a failed copy, 1 when there is no source file and 2 when
    // copied; an existing destination is overwritten.
    if (name.empty()) return 0;
    namespace fs = boost::filesystem;
    const fs::path from = fs::path(old_dir) / name;
    const fs::path to = fs::path(new_dir) / name;
    boost::system::error_code ec;
    if (!fs::exists(from, ec)) return 1;
    fs::copy_file(from, to, fs::copy_option::overwrite_if_exists, ec);
    if (ec) {
        log_error("failed to copy \"%s\" to \"%s\" (%d): %s", from.string().c_str(), to.string().c_str(), ec.value(),
                  ec.message().c_str());
        return 0;
    }
    ::chmod(to.string().c_str(), 0600);
    return 2;
}

int migrate_settings(const std::string& old_dir, const std::string& new_dir)
{
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    const fs::path marker = fs::path(new_dir) / "migrated";
    // A marker from an earlier run means nothing is copied again, and 1 is returned.
    if (fs::exists(marker, ec)) return 1;
    if (!fs::is_directory(old_dir, ec)) {
        log_info("migrate_settings: could not find source directory, no migration required");
        return 1;
    }
    if (!fs::is_directory(new_dir, ec)) {
        log_error("migrate_settings: could not find destination directory");
        return 0;
    }
    const int result = migrate_settings_file("settings.dat", old_dir, new_dir);
    // settings.dat decides: without it the result is 1 and no marker is written, so a later call
    // looks again; a failed copy returns 0.
    if (result != 2) return result;
    for (const char* name : {"settings.dat.bak", "dht.dat", "invites.dat", "stats.dat", "contact_stats.dat",
                             "messages.sqlite3"}) {
        migrate_settings_file(name, old_dir, new_dir);
    }
    const int fd = ::open(marker.string().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // If the marker cannot be made, the files stay copied but 0 is returned, and the next call
    // copies them again.
    if (fd < 0) {
        log_error("migrate_settings: could not create \"%s\": %s", marker.string().c_str(), std::strerror(errno));
        return 0;
    }
    ::close(fd);
    return 2;
}

bool set_aside_bad_file(const std::string& path)
{
    const long long now = static_cast<long long>(std::time(nullptr));
    for (int attempt = 0; attempt <= 1000; ++attempt) {
        const std::string aside = path + "." + std::to_string(now) + "." + std::to_string(++preservation_counter);
        // A link never replaces another file and needs no right to read this one.
        if (::link(path.c_str(), aside.c_str()) != 0) {
            if (errno == EEXIST) continue;
            // A path that is already gone needs no setting aside and counts as success.
            if (errno == ENOENT) return true;
            log_error("Failed to set %s aside: %s", path.c_str(), std::strerror(errno));
            return false;
        }
        // The hard link keeps the content under the new name; unlinking path then removes only the
        // original name.
        if (::unlink(path.c_str()) != 0) {
            log_error("Failed to set %s aside: %s", path.c_str(), std::strerror(errno));
            ::unlink(aside.c_str());
            return false;
        }
        log_error("kept %s aside as %s", path.c_str(), aside.c_str());
        const std::vector<kept_copy> copies = kept_copies_of(path);
        for (std::size_t i = 0; i + kept_copies < copies.size(); ++i) ::unlink(copies[i].path.c_str());
        return true;
    }
    log_error("Failed to set %s aside: no free name", path.c_str());
    return false;
}

void replace_file(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    // The temporary file sits in the target's directory so that the rename replaces path in one
    // step.
    const std::string temporary = directory + boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%").string();
    try {
        // O_EXCL refuses a name that is already present; the file is created with mode 0600.
        fd_guard fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) throw_errno(errno);
        write_all(fd.get(), data, size);
        // The data is on disk before the rename publishes it.
        if (::fsync(fd.get()) != 0) throw_errno(errno);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw_errno(errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Outside the try: a failing directory sync throws with the new content already at path.
    sync_directory_of(path);
}

int remove_stale_temporary_files(const std::string& directory)
{
    int removed = 0;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return 0;
    const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!temporary_name(name)) continue;
        struct stat info {};
        const std::string path = prefix + name;
        // lstat does not follow links, so only regular files are removed; entries that vanish or
        // fail lstat are skipped.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // Any matching regular file is removed, including one that a write running at the same
        // time is using.
        if (::unlink(path.c_str()) == 0) {
            log_info("removed %s, left by an interrupted write", path.c_str());
            ++removed;
        }
    }
    ::closedir(dir);
    // Counts only successful unlinks; a directory that cannot be opened gives 0.
    return removed;
}
