#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The core's handle for its own data files. Files are created readable and writable by
// the user alone (0600, also enforced on files that existed with wider modes). With the
// lock bit, one locked_file of the process and one process at a time hold the file: an
// in-process registry of (device, inode) pairs keeps handles of this process apart, an
// open-file-description write lock on the whole file keeps other processes out.
//
// Every failure throws boost::system::system_error with the platform error number.
class locked_file {
public:
    // Open flag bits; the combinations in use are 0, 1, 2, 3, 4 and 7.
    static constexpr int write_bit = 1;   // read-write access
    static constexpr int create_bit = 2;  // create the file when missing
    static constexpr int lock_bit = 4;    // read-write, then held against other handles and processes
    static constexpr int append_bit = 8;  // writes go to the end

    locked_file() = default;
    locked_file(const char* path, int flags);
    locked_file(const std::string& path, int flags) : locked_file(path.c_str(), flags) {}
    ~locked_file();

    locked_file(locked_file&& other) noexcept;
    locked_file& operator=(locked_file&& other) noexcept;
    locked_file(const locked_file&) = delete;
    locked_file& operator=(const locked_file&) = delete;

    // A file held before is closed only once the new one is open (and locked): a failed
    // open leaves this handle as it was. Returns the result of setting the mode (0).
    //
    // A lock held by another handle of this process is waited for up to 4 s, then the
    // open fails with error 9; a lock held by another process is retried for 5 s, 1 s
    // apart, then the open fails with the lock's error.
    int open(const char* path, int flags);
    int open(const std::string& path, int flags) { return open(path.c_str(), flags); }

    // Reads until n bytes are in or the file ends; returns the count.
    std::size_t read(void* buffer, std::size_t n);
    // Writes all n bytes; returns n.
    std::size_t write(const void* data, std::size_t n);
    // Moves to an absolute offset.
    void seek(std::int64_t offset);
    std::uint64_t size() const;
    // Cuts or extends the file; errors in the generic category.
    void truncate(std::int64_t length);
    // Flushes the file's data and metadata to the disk.
    void sync();
    // Releases the lock and closes the file; does nothing on a closed handle.
    void close() noexcept;

    bool is_open() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
    bool registered_ = false;  // holds (device_, inode_) in the registry
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};
