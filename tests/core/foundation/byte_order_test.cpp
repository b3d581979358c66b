/*
 * Tests the big-endian byte helpers in two forms. The free read/write functions take a pointer to
 * a cursor and advance it by the field size. byte_reader and byte_writer are bounds-checked: they
 * throw std::out_of_range or std::length_error when input is short or the buffer is full, and
 * leave their position where it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "core/foundation/byte_order.h"

namespace {

TEST(ByteCursor, ReadsAndWritesMostSignificantByteFirst)
{
    // 1 + 2 + 4 + 8 bytes exactly fill 15, which the final cursor position confirms.
    std::uint8_t buffer[15] = {};
    std::uint8_t* w = buffer;
    write_u8(&w, 0xab);
    write_u16_be(&w, 0x1234);
    write_u32_be(&w, 0x01020304);
    write_u64_be(&w, 0x8877665544332211ull);
    EXPECT_EQ(w, buffer + 15);
    const std::uint8_t expected[15] = {0xab, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04,
                                       0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof buffer));

    const std::uint8_t* r = buffer;
    EXPECT_EQ(read_u8(&r), 0xab);
    EXPECT_EQ(read_u16_be(&r), 0x1234);
    EXPECT_EQ(read_u32_be(&r), 0x01020304u);
    EXPECT_EQ(read_u64_be(&r), 0x8877665544332211ull);
    EXPECT_EQ(r, buffer + 15);

    std::uint8_t* a = buffer;
    append_bytes(&a, "xyz", 3);
    EXPECT_EQ(a, buffer + 3);
    EXPECT_EQ(0, std::memcmp(buffer, "xyz", 3));
}

TEST(ByteReader, ThrowsOnShortInputWithoutMoving)
{
    const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    byte_reader reader(bytes, sizeof bytes);
    // After 4 of 5 bytes only one remains, so every larger read below must throw.
    EXPECT_EQ(reader.read_u32_be(), 0x01020304u);
    EXPECT_THROW(reader.read_u16_be(), std::out_of_range);
    EXPECT_THROW(reader.read_u32_be(), std::out_of_range);
    EXPECT_THROW(reader.read_u64_be(), std::out_of_range);
    EXPECT_THROW(reader.take(2), std::out_of_range);
    // A length of SIZE_MAX would wrap around if added to the position; it must throw instead.
    EXPECT_THROW(reader.skip(static_cast<std::size_t>(-1)), std::out_of_range) << "no wrap-around of a huge length";
    // The failed reads have not moved the position: one byte is left, and it is still 0x05.
    EXPECT_EQ(reader.remaining(), 1u);
    EXPECT_EQ(reader.read_u8(), 0x05);
    EXPECT_THROW(reader.read_u8(), std::out_of_range);
    // Taking zero bytes at the end succeeds with an empty result.
    EXPECT_EQ(reader.take(0), "");

    byte_reader empty(nullptr, 0);
    EXPECT_THROW(empty.read_u8(), std::out_of_range);
}

TEST(ByteWriter, ThrowsWhenFullWithoutWritingPastTheEnd)
{
    std::uint8_t buffer[8] = {};
    // The writer is given only 6 of the 8 bytes, so the last two staying zero proves nothing is
    // written past its limit.
    byte_writer writer(buffer, 6);
    writer.write_u32_be(0xdeadbeef);
    // Only 2 bytes are left, so writes of 4, 8 and 3 bytes throw and the 2-byte write still fits.
    EXPECT_THROW(writer.write_u32_be(1), std::length_error);
    EXPECT_THROW(writer.write_u64_be(1), std::length_error);
    EXPECT_THROW(writer.write_bytes("abc", 3), std::length_error);
    writer.write_u16_be(0xcafe);
    EXPECT_EQ(writer.written(), 6u);
    EXPECT_THROW(writer.write_u8(1), std::length_error);
    const std::uint8_t expected[8] = {0xde, 0xad, 0xbe, 0xef, 0xca, 0xfe, 0, 0};
    EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof buffer));
}

}  // namespace
