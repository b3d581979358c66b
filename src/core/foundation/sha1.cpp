/*
 * Wraps Boost's SHA-1 behind a pointer to hidden state and turns its five 32-bit digest words into
 * 20 bytes, most significant byte first. The one-shot sha1_digest functions feed a single piece to
 * a fresh hasher.
 */
#include "core/foundation/sha1.h"

#include <boost/uuid/detail/sha1.hpp>

struct sha1_hasher::state {
    boost::uuids::detail::sha1 sha;
};

sha1_hasher::sha1_hasher() : state_(std::make_unique<state>()) {}

sha1_hasher::~sha1_hasher() = default;

void sha1_hasher::update(const void* data, std::size_t size)
{
    // Zero-length pieces are not passed on, so data may then be null.
    if (size != 0) state_->sha.process_bytes(data, size);
}

sha1_hash sha1_hasher::finish()
{
    boost::uuids::detail::sha1::digest_type words;
    state_->sha.get_digest(words);
    sha1_hash digest;
    // Word i fills bytes 4i to 4i+3; for example, 0x01020304 becomes 01 02 03 04.
    for (int i = 0; i < 5; ++i) {
        const auto w = static_cast<std::uint32_t>(words[i]);
        digest[4 * i] = static_cast<std::uint8_t>(w >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(w >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(w >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(w);
    }
    return digest;
}

sha1_hash sha1_digest(const void* data, std::size_t size)
{
    sha1_hasher hasher;
    hasher.update(data, size);
    return hasher.finish();
}

sha1_hash sha1_digest(std::string_view bytes)
{
    return sha1_digest(bytes.data(), bytes.size());
}
