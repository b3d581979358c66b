#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// SHA-1, digest bytes in the usual order (the first word's most significant byte first).
// Throws std::runtime_error("sha1 too many bytes") only beyond the algorithm's 2^64-bit limit.
using sha1_hash = std::array<std::uint8_t, 20>;

sha1_hash sha1_digest(const void* data, std::size_t size);
sha1_hash sha1_digest(std::string_view bytes);

// For digests over several pieces, such as the undelivered messages of all contacts.
class sha1_hasher {
public:
    sha1_hasher();
    ~sha1_hasher();
    sha1_hasher(const sha1_hasher&) = delete;
    sha1_hasher& operator=(const sha1_hasher&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything fed so far; the hasher is spent afterwards.
    sha1_hash finish();

private:
    struct state;
    std::unique_ptr<state> state_;
};
