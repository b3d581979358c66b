#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Two lower-case digits per byte, high nibble first.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const void* data, std::size_t size);

// The bytes of a text of lower-case hexadecimal digit pairs. Anything else (upper case,
// other characters, an odd number of digits) is refused with nullopt: a key that decodes
// to something else than what was written must never be used.
std::optional<std::string> hex_decode(std::string_view text);

// n characters '0' or '1': the bits of the bytes, most significant bit of the first byte
// first. Bits past the end of the bytes are not read; the text is then shorter than n.
std::string bytes_to_bit_string(std::string_view bytes, std::size_t n);
