/*
 * Gives byte_reader and byte_writer their bounds checks. Every read or write first calls need(),
 * which throws before any byte moves, then passes the position to the unchecked cursor functions
 * from the header. The reader's need advances pos_ itself; the writer's does not, because the
 * cursor write advances pos_ instead.
 */
#include "core/foundation/byte_order.h"

#include <stdexcept>

const std::uint8_t* byte_reader::need(std::size_t n)
{
    // Comparing with remaining() avoids computing pos_ + n, which a huge n could carry past the
    // buffer.
    if (n > remaining()) throw std::out_of_range("short input");
    const std::uint8_t* p = pos_;
    pos_ += n;
    return p;
}

std::uint8_t byte_reader::read_u8()
{
    return *need(1);
}

std::uint16_t byte_reader::read_u16_be()
{
    const std::uint8_t* p = need(2);
    return ::read_u16_be(&p);
}

std::uint32_t byte_reader::read_u32_be()
{
    const std::uint8_t* p = need(4);
    return ::read_u32_be(&p);
}

std::uint64_t byte_reader::read_u64_be()
{
    const std::uint8_t* p = need(8);
    return ::read_u64_be(&p);
}

void byte_reader::read_bytes(void* out, std::size_t n)
{
    const std::uint8_t* p = need(n);
    // No copy when n is 0, so out may then be null.
    if (n != 0) std::memcpy(out, p, n);
}

std::string_view byte_reader::take(std::size_t n)
{
    const std::uint8_t* p = need(n);
    return std::string_view(reinterpret_cast<const char*>(p), n);
}

void byte_reader::skip(std::size_t n)
{
    // Goes through need so that skipping past the end throws as reads do.
    need(n);
}

std::uint8_t* byte_writer::need(std::size_t n)
{
    if (n > remaining()) throw std::length_error("buffer full");
    return pos_;
}

void byte_writer::write_u8(std::uint8_t value)
{
    need(1);
    ::write_u8(&pos_, value);
}

void byte_writer::write_u16_be(std::uint16_t value)
{
    need(2);
    ::write_u16_be(&pos_, value);
}

void byte_writer::write_u32_be(std::uint32_t value)
{
    need(4);
    ::write_u32_be(&pos_, value);
}

void byte_writer::write_u64_be(std::uint64_t value)
{
    need(8);
    ::write_u64_be(&pos_, value);
}

void byte_writer::write_bytes(const void* data, std::size_t n)
{
    need(n);
    append_bytes(&pos_, data, n);
}
