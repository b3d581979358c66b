#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/settings/file_damaged_error.h"

class BencEntity;
class locked_file;

// A hashed file is a bencoded value in the clear followed by a trailer: the SHA-1 of the
// value's bytes as five 32-bit words, each least significant byte first, then "hash".
// A reader checks the trailer when one follows the value and accepts a value without one
// unchecked.
inline constexpr std::size_t hashed_trailer_size = 24;

// The 20 checksum bytes of the trailer.
std::array<std::uint8_t, 20> hashed_file_checksum(const void* data, std::size_t size);

// Parses one bencoded value from the start of the bytes and checks a trailer behind it.
// Throws file_damaged_error "failed to parse bencoding" or "invalid check-sum".
void parse_hashed_bencoding(BencEntity& entity, const std::uint8_t* bytes, std::size_t length);

// Reads the whole file; an empty file is damage ("empty file"). I/O failures throw
// boost::system::system_error; the path form opens read-only first (a missing file
// throws the "no such file" error).
void read_hashed_file(BencEntity& entity, locked_file& file);
void read_hashed_file(BencEntity& entity, const std::string& path);

// Writes the value and its trailer at the file's current position (a freshly opened
// file) and truncates after them; the path form opens with write, create and lock.
void write_hashed_file(const BencEntity& entity, locked_file& file);
void write_hashed_file(const BencEntity& entity, const std::string& path);
