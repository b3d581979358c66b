/*
 * Converts between bytes and lower-case hex text, and renders the leading bits of a byte string as
 * '0' and '1' characters. Decoding refuses anything but pairs of lower-case digits.
 */
#include "core/foundation/hex.h"

namespace {

constexpr char digits[] = "0123456789abcdef";

int nibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string hex_encode(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0xa7 gives digits[10] 'a', then digits[7] '7'.
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string hex_encode(std::string_view bytes)
{
    return hex_encode(bytes.data(), bytes.size());
}

std::optional<std::string> hex_decode(std::string_view text)
{
    // An odd length, or any pair holding a character outside 0-9 and a-f, returns nullopt. Empty
    // text gives empty bytes.
    if (text.size() % 2 != 0) return std::nullopt;
    std::string bytes(text.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<char>((high << 4) | low);
    }
    return bytes;
}

std::string bytes_to_bit_string(std::string_view bytes, std::size_t n)
{
    if (n > bytes.size() * 8) n = bytes.size() * 8;
    std::string bits(n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i / 8]);
        // Bit i lies in byte i/8, counted from its most significant bit, so byte 0xa0 with n = 3
        // gives "101".
        if (byte & (0x80u >> (i % 8))) bits[i] = '1';
    }
    return bits;
}
