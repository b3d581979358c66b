#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The files of the core beside settings.dat in the configuration directory.

// The DHT state file, "dht.dat".
std::string dht_state_path();

// Copies of the device uuid and the application version of the settings last loaded in
// this process, for reports that must not take the settings lock. Each is set once.
std::string cached_device_uuid();
std::string cached_app_version();
void remember_cached_device_uuid(const std::string& uuid);
void remember_cached_app_version(const std::string& version);

// Keeps a copy of a file that failed to load beside it, named
// "<path>.<unix time>.<counter>" and never replacing another file, unless an identical
// copy is already kept; only the newest ten copies of a path stay. A missing file needs
// no copy. Throws boost::system::system_error when the copy cannot be made, so that the
// damaged file is never replaced before it is kept.
void preserve_bad_settings_file(const std::string& path);

// Moves a file that could not be read out of the way under the same kind of name, without
// reading it (it may be unreadable) and without replacing another file. True when the
// path is free afterwards (also when there was no file); false, logged, when the file is
// still there and must not be overwritten.
bool set_aside_bad_file(const std::string& path);

// Replaces the file at path with the bytes: written to a temporary file beside it, flushed,
// renamed over it, then the folder flushed, so that a crash or a full disk leaves the old
// file or the new one, never a part. Throws boost::system::system_error; the old file stays.
void replace_file(const std::string& path, const std::uint8_t* data, std::size_t size);

// Removes the temporary files ("hhhh-hhhh-hhhh-hhhh") that interrupted atomic writes left
// in the folder; returns how many. Only for a moment when nothing of this process writes
// there and the settings lock is held.
int remove_stale_temporary_files(const std::string& directory);

// Copies the core's files from an old configuration directory to a new one. Returns 0
// (failed), 1 (nothing to migrate) or 2 (migrated).
int migrate_settings(const std::string& old_dir, const std::string& new_dir);
// Copies one file, replacing it. Returns 0 (copy failed or no name), 1 (no such file) or
// 2 (copied).
int migrate_settings_file(const std::string& name, const std::string& old_dir, const std::string& new_dir);
