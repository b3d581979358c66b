/*
 * Stores sealed pictures as files in one folder and deletes the least recently used ones to keep
 * the folder under a byte limit. get reads a file whole and bumps its modification time; put
 * writes under a temporary name, renames it into place, then trims. All folder work runs under one
 * process-wide mutex, and the POSIX failures it raises as std::system_error are caught and logged
 * by get and put.
 */
#include "core/server/picture_cache.h"

#include "core/foundation/configuration_directory.h"
#include "core/foundation/log.h"
#include "core/server/picture_identifier.h"
#include "core/server/picture_seal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <queue>
#include <system_error>
#include <vector>

namespace {

// Guards the cache folder for the whole process, whichever object reaches it.
std::mutex cache_mutex;

// The largest size a cached picture can have: a maximal picture plus its sealing overhead; larger
// files are refused on both read and write.
constexpr std::size_t largest_cached_file = picture_max_bytes + sealed_picture_overhead;

// errno is read while the exception is built, so this must follow the failing call directly.
[[noreturn]] void raise(const char* what, const std::string& path)
{
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path);
}

class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close is seen.
    int close()
    {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

class directory {
public:
    explicit directory(const std::string& path) : dir_(::opendir(path.c_str()))
    {
        if (!dir_) raise("cannot open", path);
    }
    ~directory() { ::closedir(dir_); }
    directory(const directory&) = delete;
    directory& operator=(const directory&) = delete;
    DIR* get() const { return dir_; }
    int fd() const { return ::dirfd(dir_); }

private:
    DIR* dir_;
};

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Creates the folder and its missing parents, each owner-only.
void make_folder(const std::string& folder)
{
    // Calls mkdir on each prefix that ends before a slash or at the end, skipping empty
    // components: "Cache/Images/" creates "Cache", then "Cache/Images"; an existing folder is not
    // an error.
    for (std::size_t end = 1; end <= folder.size(); ++end) {
        if (end != folder.size() && folder[end] != '/') continue;
        if (folder[end - 1] == '/') continue;
        const std::string prefix = folder.substr(0, end);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) raise("cannot create", prefix);
    }
}

void write_all(int fd, const char* data, std::size_t length, const std::string& path)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise("cannot write", path);
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

std::size_t read_all(int fd, char* data, std::size_t length, const std::string& path)
{
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, data + got, length - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise("cannot read", path);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

struct cached_file {
    std::int64_t age;  // seconds since its last use
    std::string name;
    std::uint64_t size;
    // The heap's top is the oldest file; among equal ages the greatest name.
    bool operator<(const cached_file& other) const
    {
        // std::priority_queue keeps the greatest element on top, so the greater age, the older
        // file, comes out first.
        if (age != other.age) return age < other.age;
        return name < other.name;
    }
};

}  // namespace

image_cache::image_cache() : image_cache(get_configuration_directory() + "Cache/Images/", image_cache_limit) {}

image_cache::image_cache(std::string folder, std::uint64_t limit) : folder_(std::move(folder)), limit_(limit)
{
    if (folder_.empty() || folder_.back() != '/') folder_ += '/';
}

std::string image_cache::get(const std::string& identifier) const
{
    if (!is_valid_picture_identifier(identifier)) {
        log_error("refusing to read a picture with a malformed identifier from the cache");
        return {};
    }
    const std::string path = folder_ + identifier;
    // This check without the lock spares the lock on a miss; a file deleted after it shows up as
    // ENOENT below.
    if (!exists(path)) return {};
    try {
        std::lock_guard<std::mutex> lock(cache_mutex);
        // With O_NOFOLLOW, a symlink standing where a picture should be fails to open and is
        // logged instead of being followed.
        descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (file.get() < 0) {
            // Trimmed away since the check: simply not cached.
            if (errno == ENOENT) return {};
            raise("cannot open", path);
        }
        struct stat st;
        if (::fstat(file.get(), &st) != 0) raise("cannot stat", path);
        if (!S_ISREG(st.st_mode)) return {};
        if (static_cast<std::uint64_t>(st.st_size) > largest_cached_file) {
            log_error("Exception while fetching image from cache: %s is larger than any picture", identifier.c_str());
            return {};
        }
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        // A file that shrank between fstat and read gives fewer bytes and is not returned.
        if (read_all(file.get(), bytes.data(), bytes.size(), path) != bytes.size()) {
            log_error("Exception while fetching image from cache: %s was cut short", identifier.c_str());
            return {};
        }
        // Setting both times to now marks the file as just used, which puts it last in line at the
        // next trim.
        if (::futimens(file.get(), nullptr) != 0) raise("cannot touch", path);
        return bytes;
    } catch (const std::exception& e) {
        log_error("Exception while fetching image from cache: %s", e.what());
    }
    return {};
}

void image_cache::put(const std::string& identifier, const void* data, std::size_t length) const
{
    if (!is_valid_picture_identifier(identifier)) {
        log_error("refusing to cache a picture with a malformed identifier");
        return;
    }
    if (length > largest_cached_file) {
        log_error("refusing to cache %zu bytes: larger than any picture", length);
        return;
    }
    const std::string path = folder_ + identifier;
    // A cached picture is never replaced; this check without the lock skips the folder work in the
    // common case.
    if (exists(path)) return;
    try {
        std::lock_guard<std::mutex> lock(cache_mutex);
        make_folder(folder_);
        // Another fetch of the same picture may have stored it while we downloaded.
        if (exists(path)) return;

        // Written aside, then renamed, so that a reader never sees part of a picture.
        std::string incoming = folder_ + ".incoming-XXXXXX";
        // mkostemp replaces the X's with a unique suffix and creates the file; the leading dot
        // keeps the name apart from every valid identifier.
        descriptor file(::mkostemp(incoming.data(), O_CLOEXEC));
        if (file.get() < 0) raise("cannot create", incoming);
        try {
            write_all(file.get(), static_cast<const char*>(data), length, incoming);
            // Closing before the rename turns a failed close into a write error, so the work file
            // is unlinked rather than published.
            if (file.close() != 0) raise("cannot write", incoming);
            if (::rename(incoming.c_str(), path.c_str()) != 0) raise("cannot rename to", path);
        } catch (...) {
            ::unlink(incoming.c_str());
            throw;
        }
        // Runs with the lock still held; a trim failure is logged like a store failure, although
        // the picture is already in place.
        trim();
    } catch (const std::exception& e) {
        log_error("Exception while caching image: %s", e.what());
    }
}

void image_cache::trim() const
{
    directory dir(folder_);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::priority_queue<cached_file> oldest_first;
    std::uint64_t total = 0;
    while (true) {
        // readdir returns null both at the end and on error; only errno, cleared before each call,
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) raise("cannot list", folder_);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            raise("cannot stat", folder_ + name);
        }
        // Every regular file counts toward the total and may be deleted, leftover work files
        // included; folders and links are left alone.
        if (!S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        total += size;
        oldest_first.push({now - static_cast<std::int64_t>(st.st_mtime), name, size});
    }
    // Example: limit 100, file a (age 50 s, 60 bytes) and file b (age 10 s, 60 bytes) total 120,
    // so a is deleted and 60 remain.
    while (total > limit_ && !oldest_first.empty()) {
        const cached_file& victim = oldest_first.top();
        if (::unlinkat(dir.fd(), victim.name.c_str(), 0) != 0 && errno != ENOENT) {
            raise("cannot delete", folder_ + victim.name);
        }
        total -= victim.size;
        oldest_first.pop();
    }
}
