#pragma once

#include <array>
#include <cstdint>
#include <string>

class BencEntity;
class BencodedDict;
class public_key_t;

// In a contact's entry of the file: 1 when the user left the contact and the entry stays
// only for the messages that still wait for it. Files written before it have no such mark.
inline constexpr const char* contact_left_key = "left";

// The contact file of one user: "<public key in hex>.dat" in the configuration directory,
// sealed under the settings key like settings.dat.
std::string contact_file_path(const public_key_t& user_key);

// Writes the dictionary sealed to a temporary file beside the path, flushes it to the disk
// and renames it over the path, so that a crash at any point leaves the old file or the
// new one, never a part. Throws boost::system::system_error on failure (the old file stays).
// Returns the new file's stamp (contact_journal.h).
std::array<std::uint8_t, 24> write_contact_file(const std::string& path, const BencEntity& root);

// Fills root (an empty dictionary) from the file. Throws for a missing, unreadable or
// unauthentic file.
void read_contact_file(const std::string& path, BencodedDict& root);
