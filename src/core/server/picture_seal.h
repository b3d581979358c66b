#pragma once

#include <cstddef>
#include <string>

// A picture travels sealed with a key made for it alone: libsodium's secret-key box in
// its combined form (16-byte authenticator, then the ciphertext) under a nonce of 24
// zero bytes, safe because no key ever seals a second picture. The key goes to the
// receiver inside the message, as 64 lower-case hexadecimal digits.

inline constexpr std::size_t sealed_picture_overhead = 16;
// Largest picture the core seals, fetches or caches; anything larger is refused before
// memory is set aside for it.
inline constexpr std::size_t picture_max_bytes = std::size_t{32} << 20;

// The sealed bytes (length + 16); key_text receives the fresh key.
std::string seal_image(const void* data, std::size_t length, std::string& key_text);

// True when the text is a picture key (64 lower-case hexadecimal digits).
bool is_picture_key_text(const std::string& key_text);

// Opens the sealed bytes into the buffer: 0 opened; 6 a key that is not 64 lower-case
// hexadecimal digits, or a buffer whose length is not the sealed length less 16 (nothing
// is decrypted); -1 the bytes were not sealed with this key.
int open_image(const std::string& key_text, const void* sealed, std::size_t sealed_length, void* buffer,
               std::size_t buffer_length);
