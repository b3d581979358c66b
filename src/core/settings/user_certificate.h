#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/foundation/key_handle.h"

// Proof, signed by the registration server, that an identity ("phone:..." or "email:...")
// belongs to a public key.
//
// Serialised: signature (64), public key (32), number (8, big-endian), identity length n
// (1), identity (n). The signature covers everything after it.
struct user_certificate {
    static constexpr std::size_t signature_size = 64;
    static constexpr std::size_t header_size = 105;  // everything before the identity
    static constexpr std::size_t max_identity_size = 255;
    static constexpr std::size_t max_size = header_size + max_identity_size;

    std::array<std::uint8_t, signature_size> signature{};
    public_key_t public_key;
    std::uint64_t number = 0;
    std::string identity;

    // False when the bytes are too short for the header or the identity it announces;
    // bytes after the identity are ignored.
    bool parse(const std::uint8_t* bytes, std::size_t length);
    // Returns the size written, or -1 (writing nothing) when the capacity is too small or
    // the identity too long to serialise.
    int serialize(std::uint8_t* buffer, std::size_t capacity) const;
    // True when the signature verifies under the given 32-byte Ed25519 key.
    bool verify(const std::uint8_t* signing_key) const;
};
