#pragma once

#include <cstddef>
#include <cstdint>

// Writes a bencoded request body into a fixed array owned by the caller. A step that
// does not fit sets the position to null, and every later step fails too, so a body is
// complete only when the last step returns a position.
class bencode_buffer {
public:
    bencode_buffer(char* start, std::int32_t size) : position_(start), left_(size) {}

    bool put_char(char c);
    // Length in decimal, ":" and the characters of a zero-terminated key.
    bool put_key(const char* key);
    // Length in decimal, ":" and the bytes, any bytes.
    bool put_value(const void* data, std::size_t length);
    // A value and then the closing character; the position after it, or null.
    char* put_last_value(const void* data, std::size_t length, char closing);

    char* position() const { return position_; }
    std::int32_t left() const { return left_; }

private:
    bool put_bytes(const void* data, std::size_t length);

    char* position_;
    std::int32_t left_;
};
