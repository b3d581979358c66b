#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/foundation/key_handle.h"
#include "core/settings/file_damaged_error.h"
#include "core/settings/secure_bytes.h"

class BencEntity;
class locked_file;

// A sealed file is a bencoded value encrypted and authenticated under the settings key:
// a random 24-byte nonce, the 16-byte authenticator and the ciphertext. Every write draws
// a new nonce.
inline constexpr std::size_t sealed_nonce_size = 24;
inline constexpr std::size_t sealed_tag_size = 16;
inline constexpr std::size_t sealed_overhead = sealed_nonce_size + sealed_tag_size;

// Fills the entity (an empty dictionary made by the caller) from the whole file, under
// the settings key. Throws file_damaged_error for a file too short to be sealed, one that
// does not authenticate or whose plaintext does not parse; I/O failures throw
// boost::system::system_error and key store failures key_store_error.
void read_sealed_file(BencEntity& entity, locked_file& file);

// Writes the entity sealed at the file's current position (a freshly opened file) and
// truncates the file after it.
void write_sealed_file(const BencEntity& entity, locked_file& file);

// Replaces the file at path with the entity sealed: written to a temporary file in the same
// folder, flushed, renamed over the path, then the folder flushed, so that a crash at any
// point leaves the old file or the new one, never a part. On failure the temporary file is
// removed, the old file stays and the error is thrown. Returns the new file's nonce, its
// first bytes, which tell this version of the file from any other.
std::array<std::uint8_t, sealed_nonce_size> replace_sealed_file(const std::string& path, const BencEntity& entity);

// The same codec on memory, with the key given.
secure_bytes seal_bencoding(const BencEntity& entity, const secret_key_t& key);
void open_sealed_bencoding(BencEntity& entity, const std::uint8_t* sealed, std::size_t size, const secret_key_t& key);
