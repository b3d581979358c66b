#pragma once

#include <sodium.h>

#include <cstring>

namespace tavlo::fuzz {

// A Curve25519 key pair made from a one-byte seed, so every run of a target uses the same keys.
struct key_pair {
    explicit key_pair(unsigned char seed)
    {
        unsigned char bytes[crypto_box_SEEDBYTES];
        std::memset(bytes, seed, sizeof(bytes));
        crypto_box_seed_keypair(public_key, secret_key, bytes);
    }
    unsigned char public_key[32];
    unsigned char secret_key[32];
};

}  // namespace tavlo::fuzz
