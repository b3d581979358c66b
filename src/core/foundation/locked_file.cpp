/*
 * Opens files with POSIX calls and, when asked, holds an exclusive whole-file lock on them.
 * Exclusion works at two levels. A process-wide registry keyed by device and inode makes handles
 * in this process wait for each other. An open-file-description record lock covers other processes
 * and is retried for a few seconds. A handle owns its descriptor and registry entry and passes
 * both on when moved; close gives up both and is called by the destructor and by each successful
 * open. Errors become boost::system::system_error, and interrupted calls are retried.
 */
#include "core/foundation/locked_file.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "core/foundation/log.h"

namespace {

// A second handle in this process waits at most this long for the first to close. A lock held
// elsewhere gets up to 5 retries one second apart after the first try.
constexpr auto registry_wait_limit = std::chrono::seconds(4);
constexpr int lock_retries = 5;
constexpr auto lock_retry_interval = std::chrono::seconds(1);

// Files held locked by some locked_file of this process, by (device, inode): the record
// lock cannot keep two handles of one process apart on its own, and an inode number alone
// is not unique across file systems.
class inode_registry {
public:
    // Waits until no other handle holds the file, then registers it. False on time-out.
    bool acquire(std::uint64_t device, std::uint64_t inode)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto key = std::make_pair(device, inode);
        const bool free = released_.wait_for(lock, registry_wait_limit, [&] { return held_.count(key) == 0; });
        if (!free) return false;
        held_.insert(key);
        return true;
    }

    void release(std::uint64_t device, std::uint64_t inode)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_.erase(std::make_pair(device, inode));
        }
        // Notifying after the mutex is dropped lets a woken waiter take it at once. All waiters
        // are woken because they may be waiting for different files.
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> held_;
};

inode_registry& registry()
{
    // Never destroyed: handles in static objects may close after it would have gone.
    static inode_registry* instance = new inode_registry;
    return *instance;
}

[[noreturn]] void throw_system(int error)
{
    throw boost::system::system_error(error, boost::system::system_category());
}

[[noreturn]] void throw_generic(int error)
{
    throw boost::system::system_error(error, boost::system::generic_category());
}

int open_retrying(const char* path, int flags)
{
    int fd;
    do {
        // The mode 0600 applies only when the file is created.
        fd = ::open(path, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whole-file write lock owned by the open file description, so closing another
// descriptor of the same file in this process does not drop it.
int try_record_lock(int fd)
{
    struct flock lock;
    // Zeroing also leaves l_pid at 0, which open-file-description locks require. l_len 0 extends
    // the lock to the end of the file, however far it grows.
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int result;
    do {
        result = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (result < 0 && errno == EINTR);
    // Returns 0 on success or the errno of the failure, which the caller uses to decide whether to
    // retry.
    return result < 0 ? errno : 0;
}

}  // namespace

locked_file::locked_file(const char* path, int flags)
{
    open(path, flags);
}

locked_file::~locked_file()
{
    close();
}

locked_file::locked_file(locked_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      registered_(std::exchange(other.registered_, false)),
      device_(std::exchange(other.device_, 0)),
      inode_(std::exchange(other.inode_, 0))
{
}

locked_file& locked_file::operator=(locked_file&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        registered_ = std::exchange(other.registered_, false);
        device_ = std::exchange(other.device_, 0);
        inode_ = std::exchange(other.inode_, 0);
    }
    return *this;
}

int locked_file::open(const char* path, int flags)
{
    const bool want_lock = (flags & lock_bit) != 0;
    // A write lock needs a descriptor open for writing, so lock_bit alone opens the file
    // read-write.
    int access = (flags & (write_bit | lock_bit)) ? O_RDWR : O_RDONLY;
    if (flags & append_bit) access |= O_APPEND;
    int create = 0;
    if (flags & create_bit) {
        create = O_CREAT;
        if (want_lock) create |= O_EXCL;
    }

    int fd = open_retrying(path, access | create | O_CLOEXEC);
    // With create and lock together, the first open only creates a new file. If that fails, as
    // when the file already exists, the file is opened without O_CREAT, and a failure there is
    // what gets thrown.
    if (fd < 0 && want_lock && create != 0) fd = open_retrying(path, access | O_CLOEXEC);
    if (fd < 0) throw_system(errno);

    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (want_lock) {
        struct stat status;
        if (::fstat(fd, &status) != 0) {
            const int error = errno;
            log_error("failed to stat file \"%s\" [%d]: (%d) %s\n", path, fd, error, std::strerror(error));
            ::close(fd);
            throw_system(error);
        }
        device = static_cast<std::uint64_t>(status.st_dev);
        inode = static_cast<std::uint64_t>(status.st_ino);

        // The registry entry is taken before the record lock and released on every failure path
        // below, so a failed open leaves no entry behind.
        if (!registry().acquire(device, inode)) {
            ::close(fd);
            throw_system(EBADF);
        }

        int error = try_record_lock(fd);
        // Only a lock held elsewhere is worth waiting for.
        for (int retry = 0; (error == EAGAIN || error == EACCES) && retry < lock_retries; ++retry) {
            std::this_thread::sleep_for(lock_retry_interval);
            error = try_record_lock(fd);
        }
        if (error != 0) {
            log_error("failed to lock file \"%s\" [%d]: (%d) %s\n", path, fd, error, std::strerror(error));
            ::close(fd);
            registry().release(device, inode);
            throw_system(error);
        }
    }

    // The previous file is closed only once the new one is open and locked, so an open that throws
    // leaves this handle as it was.
    close();
    fd_ = fd;
    registered_ = want_lock;
    device_ = device;
    inode_ = inode;
    // Returns the result of fchmod, 0 or -1, rather than throwing; the file is held either way.
    return ::fchmod(fd_, 0600);
}

std::size_t locked_file::read(void* buffer, std::size_t n)
{
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd_, out + done, n - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_system(errno);
        }
        // End of file stops the loop early, so the count returned may be less than n.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::size_t locked_file::write(const void* data, std::size_t n)
{
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(fd_, in + done, n - done);
        if (put < 0 && errno == EINTR) continue;
        // A write that makes no progress is reported as EIO so the loop cannot spin forever.
        if (put <= 0) throw_system(put < 0 ? errno : EIO);
        done += static_cast<std::size_t>(put);
    }
    return done;
}

void locked_file::seek(std::int64_t offset)
{
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw_system(errno);
}

std::uint64_t locked_file::size() const
{
    struct stat status;
    if (::fstat(fd_, &status) != 0) throw_system(errno);
    return static_cast<std::uint64_t>(status.st_size);
}

void locked_file::truncate(std::int64_t length)
{
    int result;
    do {
        result = ::ftruncate(fd_, static_cast<off_t>(length));
    } while (result < 0 && errno == EINTR);
    if (result < 0) throw_generic(errno);
}

void locked_file::sync()
{
    if (::fsync(fd_) != 0) throw_system(errno);
}

void locked_file::close() noexcept
{
    // Closing drops the record lock; only then may a waiting handle of ours try for it.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (registered_) {
        registry().release(device_, inode_);
        registered_ = false;
        device_ = 0;
        inode_ = 0;
    }
}
