#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Pictures through the core interface: calls without a handle, on the caller's thread,
// with the result codes of libcommunicator.h. Several fetches may run at once. Sizes
// over 32 MiB (a negative int turned into a size among them) are refused with 6 before
// anything is set aside for them. Identifiers are 1 to 128 of [A-Za-z0-9._-], not
// starting with a dot and without ".."; others are refused.

// Seals the picture with a fresh key (key_out, 64 lower-case hexadecimal digits) and
// uploads it. 0 uploaded (identifier_out set); 6 too large; 7 a reply without a
// well-formed identifier (identifier_out emptied); 4 a caught failure; else the libcurl
// code of the transfer (identifier_out untouched).
int communicator_upload_image(const std::uint8_t* data, std::size_t length, std::string& key_out,
                              std::string& identifier_out);

// Opens the picture named by the identifier into the buffer, whose length must be the
// picture's size, fetching it into the cache when it is not there. 0 opened; 6 bad key,
// identifier or length; -1 it does not open with the key; 4 a caught failure; else the
// libcurl code of the download.
int communicator_get_image(const std::string& key, const std::string& identifier, std::uint8_t* buffer,
                           std::size_t length);

// The cached sealed bytes of the identifier, or "" when not cached.
std::string communicator_image_cache_get(const std::string& identifier);
// Caches sealed bytes under the identifier unless it is cached already.
void communicator_image_cache_put(const std::string& identifier, const std::uint8_t* data, std::size_t length);
