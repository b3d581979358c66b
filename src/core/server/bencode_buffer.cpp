/*
 * Appends bencode pieces to a caller's fixed array, and every write goes through one
 * bounds-checked copy, put_bytes. Once a step does not fit, the position becomes null, and each
 * later call then fails at its first check.
 */
#include "core/server/bencode_buffer.h"

#include <cstdio>
#include <cstring>

bool bencode_buffer::put_bytes(const void* data, std::size_t length)
{
    if (!position_) return false;
    if (left_ < 0 || length > static_cast<std::size_t>(left_)) {
        position_ = nullptr;
        return false;
    }
    if (length) std::memcpy(position_, data, length);
    position_ += length;
    left_ -= static_cast<std::int32_t>(length);
    return true;
}

bool bencode_buffer::put_char(char c)
{
    return put_bytes(&c, 1);
}

bool bencode_buffer::put_value(const void* data, std::size_t length)
{
    char prefix[24];
    const int n = std::snprintf(prefix, sizeof prefix, "%zu:", length);
    // Length and bytes fit together or not at all.
    if (!position_ || left_ < 0 || static_cast<std::size_t>(n) + length > static_cast<std::size_t>(left_)) {
        position_ = nullptr;
        return false;
    }
    return put_bytes(prefix, static_cast<std::size_t>(n)) && put_bytes(data, length);
}

bool bencode_buffer::put_key(const char* key)
{
    return put_value(key, std::strlen(key));
}

char* bencode_buffer::put_last_value(const void* data, std::size_t length, char closing)
{
    if (!put_value(data, length) || !put_char(closing)) return nullptr;
    return position_;
}
