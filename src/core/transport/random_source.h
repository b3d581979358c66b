#pragma once

#include <cstddef>
#include <cstdint>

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

// A port drawn evenly from the unprivileged range (1024-65535): a loopback port another user
// cannot foresee, nor hold all of as they can the system's smaller range.
std::uint16_t draw_unprivileged_port(random_source& random);

// The bytes that fill fresh receive-key slots and overwrite used ones.
inline random_source& key_byte_source()
{
    return default_random_source();
}
