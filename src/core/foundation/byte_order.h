#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Big-endian fields in packet and certificate buffers.
//
// The free functions take a cursor, a pointer to a byte pointer, use the bytes at it and
// advance it past them. They carry no end: use them only on buffers whose size the caller
// has already checked. Input from outside goes through byte_reader, which is bounded.

inline std::uint8_t read_u8(const std::uint8_t** cursor)
{
    return *(*cursor)++;
}

inline std::uint16_t read_u16_be(const std::uint8_t** cursor)
{
    const std::uint8_t* p = *cursor;
    *cursor += 2;
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t read_u32_be(const std::uint8_t** cursor)
{
    const std::uint8_t* p = *cursor;
    *cursor += 4;
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

inline std::uint64_t read_u64_be(const std::uint8_t** cursor)
{
    const std::uint64_t high = read_u32_be(cursor);
    return (high << 32) | read_u32_be(cursor);
}

// Writable buffers are read through the same cursor.
inline std::uint8_t read_u8(std::uint8_t** cursor) { return read_u8(const_cast<const std::uint8_t**>(cursor)); }
inline std::uint16_t read_u16_be(std::uint8_t** cursor) { return read_u16_be(const_cast<const std::uint8_t**>(cursor)); }
inline std::uint32_t read_u32_be(std::uint8_t** cursor) { return read_u32_be(const_cast<const std::uint8_t**>(cursor)); }
inline std::uint64_t read_u64_be(std::uint8_t** cursor) { return read_u64_be(const_cast<const std::uint8_t**>(cursor)); }

inline void write_u8(std::uint8_t** cursor, std::uint8_t value)
{
    *(*cursor)++ = value;
}

inline void write_u16_be(std::uint8_t** cursor, std::uint16_t value)
{
    std::uint8_t* p = *cursor;
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
    *cursor += 2;
}

inline void write_u32_be(std::uint8_t** cursor, std::uint32_t value)
{
    std::uint8_t* p = *cursor;
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
    *cursor += 4;
}

inline void write_u64_be(std::uint8_t** cursor, std::uint64_t value)
{
    write_u32_be(cursor, static_cast<std::uint32_t>(value >> 32));
    write_u32_be(cursor, static_cast<std::uint32_t>(value));
}

inline void append_bytes(std::uint8_t** cursor, const void* data, std::size_t n)
{
    if (n != 0) std::memcpy(*cursor, data, n);
    *cursor += n;
}

// A cursor over bytes from outside: every read checks the bytes left and throws
// std::out_of_range("short input") instead of reading past the end.
class byte_reader {
public:
    byte_reader(const void* data, std::size_t size)
        : pos_(static_cast<const std::uint8_t*>(data)), end_(pos_ + size) {}
    explicit byte_reader(std::string_view bytes) : byte_reader(bytes.data(), bytes.size()) {}

    std::uint8_t read_u8();
    std::uint16_t read_u16_be();
    std::uint32_t read_u32_be();
    std::uint64_t read_u64_be();
    // Copies n bytes out.
    void read_bytes(void* out, std::size_t n);
    // The next n bytes, left in place.
    std::string_view take(std::size_t n);
    void skip(std::size_t n);

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
    const std::uint8_t* position() const { return pos_; }

private:
    const std::uint8_t* need(std::size_t n);

    const std::uint8_t* pos_;
    const std::uint8_t* end_;
};

// The writing side of byte_reader: throws std::length_error("buffer full") instead of
// writing past the end.
class byte_writer {
public:
    byte_writer(void* data, std::size_t size)
        : begin_(static_cast<std::uint8_t*>(data)), pos_(begin_), end_(begin_ + size) {}

    void write_u8(std::uint8_t value);
    void write_u16_be(std::uint16_t value);
    void write_u32_be(std::uint32_t value);
    void write_u64_be(std::uint64_t value);
    void write_bytes(const void* data, std::size_t n);

    std::size_t written() const { return static_cast<std::size_t>(pos_ - begin_); }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

private:
    std::uint8_t* need(std::size_t n);

    std::uint8_t* begin_;
    std::uint8_t* pos_;
    std::uint8_t* end_;
};
