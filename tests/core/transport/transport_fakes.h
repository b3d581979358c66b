#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>

#include "core/transport/random_source.h"
#include "core/transport/steady_clock_source.h"

namespace tavlo::test {

// A reproducible byte stream: ChaCha20 keystream under a key made from the seed.
class seeded_random final : public random_source {
public:
    explicit seeded_random(std::uint8_t seed)
    {
        for (auto& b : key_) b = seed;
    }

    void fill(unsigned char* out, std::size_t length) override
    {
        unsigned char nonce[crypto_stream_chacha20_NONCEBYTES] = {};
        for (int i = 0; i < 8; ++i) nonce[i] = static_cast<unsigned char>(calls_ >> (8 * i));
        ++calls_;
        crypto_stream_chacha20(out, length, nonce, key_);
    }

private:
    unsigned char key_[crypto_stream_chacha20_KEYBYTES];
    std::uint64_t calls_ = 0;
};

class fake_clock final : public steady_clock_source {
public:
    std::int64_t now_ns() override { return now; }
    void advance_seconds(double seconds) { now += static_cast<std::int64_t>(seconds * 1e9); }

    std::int64_t now = 1'000'000'000'000;
};

// A Curve25519 key pair made from a one-byte seed, the same on every run.
struct test_key_pair {
    explicit test_key_pair(std::uint8_t seed) : test_key_pair(seed, 0) {}
    // One of many pairs under one seed, for tests that need more than 256 peers.
    test_key_pair(std::uint8_t seed, std::uint32_t serial)
    {
        unsigned char bytes[crypto_box_SEEDBYTES];
        for (auto& b : bytes) b = seed;
        for (int i = 0; i < 4; ++i) bytes[i] ^= static_cast<unsigned char>(serial >> (8 * i));
        crypto_box_seed_keypair(public_key, secret_key, bytes);
    }

    unsigned char public_key[32];
    unsigned char secret_key[32];
};

inline std::string to_hex(const unsigned char* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

}  // namespace tavlo::test
