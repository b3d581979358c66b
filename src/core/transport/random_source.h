#pragma once

#include <cstddef>

// Where the transport takes its random bytes from. Production reads libsodium; tests inject
// a fixed stream so that packets and cookies come out byte for byte the same.
class random_source {
public:
    virtual ~random_source() = default;
    virtual void fill(unsigned char* out, std::size_t length) = 0;
};

// libsodium's generator (randombytes_buf); stateless, shared by the whole process.
class sodium_random_source final : public random_source {
public:
    void fill(unsigned char* out, std::size_t length) override;
};

random_source& default_random_source();

// The bytes that fill fresh receive-key slots and overwrite used ones.
inline random_source& key_byte_source()
{
    return default_random_source();
}
