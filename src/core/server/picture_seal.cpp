/*
 * Seals pictures with libsodium's secretbox under a fresh random key for each picture and opens
 * them again given the key as hex text. Every key lives in a key_scope, which zeroes it however
 * the function is left.
 */
#include "core/server/picture_seal.h"

#include "core/foundation/hex.h"

#include <sodium.h>

#include <array>
#include <optional>
#include <stdexcept>

// Example: a 1000-byte picture seals to 1016 bytes, the picture and its tag; the nonce is not
// stored.
static_assert(crypto_secretbox_MACBYTES == sealed_picture_overhead);

namespace {

using picture_key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key however the scope is left.
struct key_scope {
    picture_key bytes{};
    ~key_scope() { sodium_memzero(bytes.data(), bytes.size()); }
};

void start_sodium()
{
    // sodium_init returns 1 when already started, so repeated calls are harmless; only a negative
    // result fails.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
}

bool decode_key(const std::string& key_text, picture_key& key)
{
    std::optional<std::string> bytes = hex_decode(key_text);
    if (!bytes) return false;
    const bool fits = bytes->size() == key.size();
    if (fits) std::copy(bytes->begin(), bytes->end(), key.begin());
    sodium_memzero(bytes->data(), bytes->size());
    return fits;
}

}  // namespace

std::string seal_image(const void* data, std::size_t length, std::string& key_text)
{
    start_sodium();
    key_scope key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    // The nonce is fixed at zeros and never sent; each call draws a new key instead.
    const std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};

    std::string sealed(length + sealed_picture_overhead, '\0');
    // An empty picture still needs a non-null source pointer, so the nonce's storage stands in for
    // it.
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                          length ? static_cast<const unsigned char*>(data) : nonce.data(), length, nonce.data(),
                          key.bytes.data());
    key_text = hex_encode(key.bytes.data(), key.bytes.size());
    return sealed;
}

bool is_picture_key_text(const std::string& key_text)
{
    key_scope key;
    return decode_key(key_text, key.bytes);
}

int open_image(const std::string& key_text, const void* sealed, std::size_t sealed_length, void* buffer,
               std::size_t buffer_length)
{
    key_scope key;
    if (!decode_key(key_text, key.bytes)) return 6;
    // Checked before decrypting: sealed must be exactly the buffer length plus the tag, so the
    // open never writes past the buffer.
    if (sealed_length < sealed_picture_overhead || sealed_length - sealed_picture_overhead != buffer_length) return 6;
    start_sodium();
    const std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
    // libsodium wants somewhere to write even when the picture is empty.
    unsigned char empty = 0;
    unsigned char* out = buffer_length ? static_cast<unsigned char*>(buffer) : &empty;
    if (crypto_secretbox_open_easy(out, static_cast<const unsigned char*>(sealed), sealed_length, nonce.data(),
                                   key.bytes.data()) != 0) {
        return -1;
    }
    return 0;
}
