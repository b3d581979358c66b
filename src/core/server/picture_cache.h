#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The disk cache of sealed pictures: one file per picture, named by its identifier, in
// the folder "Cache/Images/" of the configuration directory. A file's modification time
// is its last use; after every store the least recently used files go until the folder
// holds at most the limit. One process-wide lock covers every read, write and trim.
inline constexpr std::uint64_t image_cache_limit = 209715200;

class image_cache {
public:
    // The folder in the configuration directory, at the standard limit.
    image_cache();
    // Another folder (a path ending in "/") or limit.
    image_cache(std::string folder, std::uint64_t limit);

    // The cached bytes, or "" when the picture is absent or unreadable, when the file is
    // larger than any sealed picture, or when the identifier is refused. A read counts as
    // a use.
    std::string get(const std::string& identifier) const;

    // Caches the bytes unless the identifier is cached already (a cached picture is never
    // replaced), then trims. The file appears whole or not at all. Failures are logged.
    void put(const std::string& identifier, const void* data, std::size_t length) const;

    const std::string& folder() const { return folder_; }
    std::uint64_t limit() const { return limit_; }

private:
    void trim() const;

    std::string folder_;
    std::uint64_t limit_;
};
