/*
 * Tests hex encoding and decoding. hex_encode writes two lower-case digits per byte, high nibble
 * first. hex_decode accepts only an even count of lower-case digits and returns nullopt for
 * anything else. bytes_to_bit_string writes the bits most significant first and stops at the end
 * of the bytes given.
 */
#include <gtest/gtest.h>

#include "core/foundation/hex.h"

namespace {

TEST(HexEncode, TwoLowerCaseDigitsPerByteHighNibbleFirst)
{
    EXPECT_EQ(hex_encode(std::string("\x0f\xa0", 2)), "0fa0");
    EXPECT_EQ(hex_encode(std::string()), "");
    const unsigned char all[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
    EXPECT_EQ(hex_encode(all, sizeof all), "00017f80feff");
}

TEST(HexDecode, AcceptsOnlyPairsOfLowerCaseDigits)
{
    struct test_case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // '/' and ':' sit just before '0' and just after '9' in ASCII, so they test the edges of the
    // digit range. Upper case, odd length, spaces, signs and a "0x" prefix are refused too.
    const test_case cases[] = {
        {"0fa0", std::string("\x0f\xa0", 2)},
        {"", std::string()},
        {"00017f80feff", std::string("\x00\x01\x7f\x80\xfe\xff", 6)},
        {"0FA0", std::nullopt},
        {"0fA0", std::nullopt},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"0 ", std::nullopt},
        {"0x", std::nullopt},
        {"-1", std::nullopt},
        {"0f/0", std::nullopt},
        {"0f:0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.bytes) << "text \"" << c.text << "\"";
    // The literal is split so "\0" stays a single zero byte instead of absorbing the next digit;
    // the explicit length 4 keeps it in the view.
    EXPECT_EQ(hex_decode(std::string_view("00\0" "0", 4)), std::nullopt) << "an embedded zero byte";
}

TEST(HexDecode, RoundTripsEveryByteValue)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

TEST(BytesToBitString, TakesBitsMostSignificantFirst)
{
    // Only the first 4 bits of 0xa0 are taken: 1010.
    EXPECT_EQ(bytes_to_bit_string("\xa0", 4), "1010");
    EXPECT_EQ(bytes_to_bit_string("\xa0", 0), "");
    EXPECT_EQ(bytes_to_bit_string("\x80\x01", 16), "1000000000000001");
    EXPECT_EQ(bytes_to_bit_string(std::string_view("\xff\x00", 2), 10), "1111111100");
    // Never reads past the bytes given.
    EXPECT_EQ(bytes_to_bit_string("\x01", 12), "00000001");
}

}  // namespace
