#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace tavlo::test {

// A small tmpfs mounted over a test's (still empty) directory, so that writing there can be
// made to fail the way a full disk does. Mounting needs root: available() says whether the
// mount was made, and a test without it skips.
class full_disk {
public:
    explicit full_disk(std::string directory, std::size_t bytes = 8u << 20) : directory_(std::move(directory))
    {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::geteuid() == 0 &&
                   ::mount("tmpfs", directory_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~full_disk()
    {
        if (!mounted_) return;
        free();
        ::umount2(directory_.c_str(), MNT_DETACH);
    }
    full_disk(const full_disk&) = delete;
    full_disk& operator=(const full_disk&) = delete;

    bool available() const { return mounted_; }

    // Takes every free byte but `leave` (rounded to the disk's pages); writing a file's data
    // fails with ENOSPC from there on.
    void fill(std::size_t leave = 0)
    {
        const std::string reserve = directory_ + "/reserve";
        if (leave > 0) write_file(reserve, leave);
        fillers_.push_back(directory_ + "/filler-" + std::to_string(fillers_.size()));
        write_file(fillers_.back(), static_cast<std::size_t>(-1));
        ::unlink(reserve.c_str());
    }

    void free()
    {
        for (const auto& path : fillers_) ::unlink(path.c_str());
        fillers_.clear();
    }

private:
    // Writes up to `bytes` bytes, fewer when the disk fills first.
    void write_file(const std::string& path, std::size_t bytes)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::vector<char> chunk(64 * 1024, 'x');
        std::size_t size = chunk.size();
        while (size > 0 && bytes > 0) {
            const ssize_t written = ::write(fd, chunk.data(), std::min(size, bytes));
            if (written >= 0) {
                bytes -= static_cast<std::size_t>(written);
            } else {
                if (errno != ENOSPC) break;
                size /= 2;
            }
        }
        ::close(fd);
    }

    std::string directory_;
    bool mounted_ = false;
    std::vector<std::string> fillers_;
};

}  // namespace tavlo::test
