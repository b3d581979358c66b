/*
 * Reads and writes the signed binary form of a user certificate and checks its Ed25519 signature.
 * verify serialises the parsed fields again and checks the signature over every byte after the
 * 64-byte signature, so a certificate verifies only if serialize reproduces exactly the bytes that
 * were signed.
 */
#include "core/settings/user_certificate.h"

#include <sodium.h>

#include <cstring>

#include "core/foundation/byte_order.h"

bool user_certificate::parse(const std::uint8_t* bytes, std::size_t length)
{
    if (length < header_size) return false;
    // Byte 104, the last header byte, holds the identity length, so n is 0..255 and the second
    // check needs at most 360 bytes.
    const std::size_t n = bytes[header_size - 1];
    if (length < header_size + n) return false;
    std::memcpy(signature.data(), bytes, signature_size);
    // The public key sits at 64..95 and the big-endian number at 96..103, the same offsets
    // serialize writes.
    std::memcpy(public_key.data(), bytes + 64, public_key.size());
    const std::uint8_t* cursor = bytes + 96;
    number = read_u64_be(&cursor);
    identity.assign(reinterpret_cast<const char*>(bytes + header_size), n);
    return true;
}

int user_certificate::serialize(std::uint8_t* buffer, std::size_t capacity) const
{
    const std::size_t n = identity.size();
    // An identity over 255 bytes cannot fit the one-byte length; both checks come before any
    // write, so a refused call leaves the buffer untouched.
    if (n > max_identity_size || capacity < header_size + n) return -1;
    std::memcpy(buffer, signature.data(), signature_size);
    std::memcpy(buffer + 64, public_key.data(), public_key.size());
    std::uint8_t* cursor = buffer + 96;
    write_u64_be(&cursor, number);
    buffer[104] = static_cast<std::uint8_t>(n);
    std::memcpy(buffer + header_size, identity.data(), n);
    return static_cast<int>(header_size + n);
}

bool user_certificate::verify(const std::uint8_t* signing_key) const
{
    // max_size + 1 bytes is more than any serialisation needs (at most 360), so serialize fails
    // here only for an identity over 255 bytes.
    std::uint8_t buffer[max_size + 1];
    const int size = serialize(buffer, sizeof buffer);
    if (size < 0) return false;
    // The signed message starts after the signature: for an 11-byte identity, size is 116 and the
    // last 52 bytes are checked.
    return crypto_sign_verify_detached(signature.data(), buffer + signature_size,
                                       static_cast<unsigned long long>(size) - signature_size, signing_key) == 0;
}
