/*
 * Loads, holds and writes back the core's sealed settings file under an exclusive lock in the
 * configuration directory. Every accessor calls load lazily: it takes the lock, requires the
 * settings key, seeds defaults, then tries settings.dat, then settings.dat.bak, then falls back to
 * generated defaults, keeping any damaged file aside first. Values live in data_ as fixed-size
 * string and integer arrays plus a map of users, and setters only mark changed_. save rebuilds a
 * bencoded dictionary, refreshes the backup from the known-good main file and seals the new file
 * in place; the destructor and commit call it only when there is something to write.
 */
#include "core/settings/settings_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/foundation/log.h"
#include "core/settings/current_user.h"
#include "core/settings/masked_identity.h"
#include "core/settings/sealed_file.h"
#include "core/settings/settings_directory.h"
#include "core/settings/settings_key.h"

namespace {

constexpr const char* settings_name = "settings.dat";
constexpr const char* backup_name = "settings.dat.bak";
constexpr const char* lock_name = "settings.lock";
// Dictionary keys of the two settings lists, which sit beside the user entries in the same
// top-level dictionary.
constexpr const char* strings_key = "settings_str";
constexpr const char* ints_key = "settings_int";
// Seeded before a file is read; a file that stores its own value overwrites it, and
// initialise_defaults fills only a port or period that is still zero.
constexpr std::int32_t default_relay_port = 12000;
constexpr std::int32_t default_turn_port = 3478;
constexpr std::int32_t default_relay_ping_period = 60;

// Wraps a raw errno in the same exception type that refresh_backup already catches from
// locked_file, so one catch covers short reads and rename failures too.
[[noreturn]] void throw_errno(int error)
{
    throw boost::system::system_error(error, boost::system::system_category());
}

// Each % becomes a random hex digit, giving four groups of four, the pattern
// remove_stale_temporary_files clears; directory must already end in a separator because names are
// appended directly.
std::string temporary_path(const std::string& directory)
{
    return directory + boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%").string();
}

std::string new_device_uuid()
{
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// Copies the key bytes from the core configuration into a std::string; add_certificate and
// import_user later require this string to be exactly crypto_sign_PUBLICKEYBYTES long.
std::string built_in_signing_key()
{
    const auto key = current_core_config().certificate_signing_key;
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Bencoded users carry their secret keys in ordinary heap strings: wipe them before the
// tree is freed.
void wipe_private_keys(BencodedDict& dict)
{
    // get_dict yields null for entries that are not dictionaries, such as the two settings lists,
    // so only user entries are wiped.
    if (dict.type != BencEntity::kDict) return;
    for (const auto& [key, value] : dict) {
        BencodedDict* entry = dict.get_dict(key.data(), key.size());
        if (!entry) continue;
        size_t length = 0;
        // The secret is zeroed in place through the pointer get_string returns, bounded by the
        // length it reports.
        if (const char* secret = entry->get_string("private", &length)) sodium_memzero(const_cast<char*>(secret), length);
    }
}

}  // namespace

settings_file::settings_file() = default;

settings_file::~settings_file()
{
    // A store read from the backup is written back even when nothing was set, so settings.dat is
    // rebuilt. Errors are logged rather than thrown because a destructor must not throw.
    if (loaded_ && (changed_ || loaded_from_backup_)) {
        try {
            save();
        } catch (const boost::system::system_error& e) {
            log_error("~settings: Failed to save settings file. (%d) %s\n", e.code().value(), e.what());
        } catch (const std::exception& e) {
            log_error("~settings: Failed to save settings file. %s\n", e.what());
        }
    }
    // Released only after the write-back, so whoever takes the lock next reads the saved file.
    lock_.close();
}

void settings_file::load()
{
    // After a success this returns at once; after a failure the catch below leaves loaded_ false,
    // so the next accessor tries again.
    if (loaded_) return;
    directory_ = get_configuration_directory();
    lock_.open(directory_ + lock_name, locked_file::write_bit | locked_file::create_bit | locked_file::lock_bit);
    try {
        // Without the key nothing can be read or written: fail here, before anything
        // is replaced or a user is made.
        settings_encryption_key();

        // Seeding first matters because load_from copies these arrays into its result: a file
        // whose settings_int list has two entries overwrites both ports but keeps the install_time
        // seeded here.
        data_ = contents{};
        data_.strings[static_cast<int>(string_setting::relay_server_host)] = current_core_config().relay_host;
        data_.ints[static_cast<int>(int_setting::relay_server_port)] = default_relay_port;
        // Our TURN server until the file names another; an empty host means none.
        data_.strings[static_cast<int>(string_setting::turn_server_host)] = current_core_config().turn_host;
        data_.ints[static_cast<int>(int_setting::turn_server_port)] = default_turn_port;
        data_.ints[static_cast<int>(int_setting::install_time)] = static_cast<std::int32_t>(std::time(nullptr));
        loaded_from_main_ = false;
        loaded_from_backup_ = false;

        const std::string main_path = directory_ + settings_name;
        const std::string backup_path = directory_ + backup_name;
        std::string error;
        // A missing file falls through quietly; a damaged one is preserved before the next
        // attempt, and preserve_bad_settings_file throws when it cannot keep the copy, which
        // aborts the load before anything can overwrite it.
        load_result result = load_from(main_path, error);
        if (result == load_result::loaded) {
            loaded_from_main_ = true;
            after_load();
        } else {
            log_info("loading %s failed: %s", main_path.c_str(), error.c_str());
            if (result == load_result::damaged) preserve_bad_settings_file(main_path);
            result = load_from(backup_path, error);
            if (result == load_result::loaded) {
                loaded_from_backup_ = true;
                after_load();
            } else {
                if (result == load_result::damaged) preserve_bad_settings_file(backup_path);
                log_info("loading %s failed: %s. initializing default settings", backup_path.c_str(), error.c_str());
                // Both files missing or damaged: data_ still holds only the seeded values, and
                // with neither loaded flag set save will not refresh the backup from this state.
                initialise_defaults();
            }
        }
    } catch (...) {
        // Drops the partial state and the lock so that a later call starts from scratch.
        data_ = contents{};
        loaded_from_main_ = false;
        loaded_from_backup_ = false;
        lock_.close();
        throw;
    }
    loaded_ = true;
}

settings_file::load_result settings_file::load_from(const std::string& path, std::string& error_text)
{
    locked_file file;
    try {
        // Opened without the create bit, so an absent file surfaces as ENOENT below.
        file.open(path, 0);
    } catch (const boost::system::system_error& e) {
        // Only a missing file means there is nothing to load; any other failure to
        // reach it must not make us replace it.
        if (e.code().value() != ENOENT) throw;
        error_text = e.code().message();
        return load_result::missing;
    }
    try {
        BencodedDict dict;
        // Wipes the private keys of the parsed tree on every exit, including the throws below.
        struct wipe_on_exit {
            BencodedDict& dict;
            ~wipe_on_exit() { wipe_private_keys(dict); }
        } wipe{dict};
        // Only file_damaged_error becomes a damaged result; any other exception from reading or
        // parsing propagates out of load.
        read_sealed_file(dict, file);
        if (dict.type != BencEntity::kDict) {
            log_error("load_settings_file_from_dict: bencoded object not a dictionary");
            throw file_damaged_error("settings file not a dictionary");
        }
        // Parsed into a copy and moved into data_ only on success, so a file rejected partway
        // leaves data_ untouched for the backup attempt; users start empty rather than copied.
        contents loaded;
        loaded.strings = data_.strings;
        loaded.ints = data_.ints;
        load_settings_file_from_dict(dict, loaded);
        data_ = std::move(loaded);
    } catch (const file_damaged_error& e) {
        error_text = e.what();
        return load_result::damaged;
    }
    return load_result::loaded;
}

// Each dictionary-valued entry is a user keyed by name; the public key is recomputed from the
// secret key, and "ids" is a flat list of id and certificate pairs.
void settings_file::load_settings_file_from_dict(const BencodedDict& dict, contents& into)
{
    bool bad_key = false;
    for (const auto& [key, value] : dict) {
        const BencodedDict* entry = dict.get_dict(key.data(), key.size());
        if (!entry) continue;
        size_t key_length = 0;
        const char* secret = entry->get_string("private", &key_length);
        // A user whose private key is absent, the wrong length or all zero is skipped; the file
        // counts as damaged only when that leaves no user at all, e.g. of two entries one with a
        // 31-byte key, the other loads and the file is accepted.
        if (!secret || key_length != secret_key_t::size() ||
            sodium_is_zero(reinterpret_cast<const unsigned char*>(secret), key_length)) {
            bad_key = true;
            continue;
        }
        settings_user user;
        user.secret_key = secret_key_t::from_bytes(secret);
        crypto_scalarmult_base(user.public_key.data(), user.secret_key.data());
        if (const BencodedList* ids = entry->get_list("ids")) {
            // Steps by two, id at i and certificate at i+1; an id without a parsable certificate
            // is dropped alone and later pairs still load.
            for (size_t i = 0; i < ids->size(); i += 2) {
                user_identity identity;
                identity.id = ids->get_std_string(i);
                size_t certificate_length = 0;
                const char* certificate = i + 1 < ids->size() ? ids->get_string(i + 1, &certificate_length) : nullptr;
                if (!certificate || !identity.certificate.parse(reinterpret_cast<const std::uint8_t*>(certificate),
                                                                 certificate_length)) {
                    log_error("The id %s was not loaded successfully because there is no valid certificate",
                              masked_identity(identity.id).c_str());
                    continue;
                }
                user.identities.push_back(std::move(identity));
            }
        }
        // c_str() stops at the first zero byte, so a stored name is cut there.
        into.users.emplace(std::string(key.c_str()), std::move(user));
    }
    if (bad_key && into.users.empty()) throw file_damaged_error("invalid private key");

    if (const BencodedList* strings = dict.get_any_list(strings_key)) {
        // Longer lists are cut to the known count and shorter ones leave later indexes at their
        // seeded values; an integer entry falls back to the 0 passed to get_int.
        const size_t count = std::min(strings->size(), string_setting_count);
        for (size_t i = 0; i < count; ++i) into.strings[i] = strings->get_std_string(i);
    }
    if (const BencodedList* ints = dict.get_any_list(ints_key)) {
        const size_t count = std::min(ints->size(), int_setting_count);
        for (size_t i = 0; i < count; ++i) into.ints[i] = ints->get_int(i, 0);
    }
}

// Does not set changed_: a uuid made here is written only if something else triggers a save. The
// signing key is always replaced by the built-in one, so a stored value never takes effect.
void settings_file::after_load()
{
    std::string& uuid = data_.strings[static_cast<int>(string_setting::device_uuid)];
    if (uuid.empty()) uuid = new_device_uuid();
    remember_cached_device_uuid(uuid);
    remember_cached_app_version(data_.strings[static_cast<int>(string_setting::app_version)]);
    data_.strings[static_cast<int>(string_setting::certificate_signing_key)] = built_in_signing_key();
}

// Used only when no file loaded; unlike after_load it also defaults a zero relay_ping_period.
void settings_file::initialise_defaults()
{
    data_.strings[static_cast<int>(string_setting::certificate_signing_key)] = built_in_signing_key();
    auto& ints = data_.ints;
    if (ints[static_cast<int>(int_setting::relay_server_port)] == 0)
        ints[static_cast<int>(int_setting::relay_server_port)] = default_relay_port;
    if (ints[static_cast<int>(int_setting::relay_ping_period)] == 0)
        ints[static_cast<int>(int_setting::relay_ping_period)] = default_relay_ping_period;
    std::string& uuid = data_.strings[static_cast<int>(string_setting::device_uuid)];
    if (uuid.empty()) uuid = new_device_uuid();
    if (ints[static_cast<int>(int_setting::install_time)] == 0)
        ints[static_cast<int>(int_setting::install_time)] = static_cast<std::int32_t>(std::time(nullptr));
    remember_cached_device_uuid(uuid);
    remember_cached_app_version(data_.strings[static_cast<int>(string_setting::app_version)]);
}

const std::string& settings_file::get_string(string_setting index)
{
    load();
    // .at throws std::out_of_range for an index outside the enum, e.g. a value cast from 9.
    return data_.strings.at(static_cast<std::size_t>(index));
}

void settings_file::set_string(string_setting index, const std::string& value)
{
    load();
    data_.strings.at(static_cast<std::size_t>(index)) = value;
    // Marks the store dirty even when the value is unchanged.
    changed_ = true;
}

std::int32_t settings_file::get_int(int_setting index)
{
    load();
    return data_.ints.at(static_cast<std::size_t>(index));
}

void settings_file::set_int(int_setting index, std::int32_t value)
{
    load();
    data_.ints.at(static_cast<std::size_t>(index)) = value;
    changed_ = true;
}

bool settings_file::loaded_from_backup()
{
    load();
    return loaded_from_backup_;
}

// Writes the layout load_settings_file_from_dict reads: a dictionary per user with "private" and a
// flat "ids" list, then the string and integer lists in index order.
void settings_file::build_dictionary(BencodedDict& dict) const
{
    std::uint8_t certificate[user_certificate::max_size + 1];
    for (const auto& [name, user] : data_.users) {
        BencodedDict* entry = dict.insert_dict(name.data(), name.size());
        BencEntityMem secret;
        secret.set(user.secret_key.data(), user.secret_key.size());
        entry->insert("private", size_t(-1), secret);
        BencodedList* ids = entry->insert_list("ids");
        for (const auto& identity : user.identities) {
            const int size = identity.certificate.serialize(certificate, sizeof certificate);
            if (size < 0) {
                // Without its certificate the id would shift every pair after it.
                log_error("failed to save certificate %s", masked_identity(identity.id).c_str());
                continue;
            }
            ids->append_string(identity.id.data(), identity.id.size());
            ids->append_string(reinterpret_cast<const char*>(certificate), static_cast<size_t>(size));
        }
    }
    // The buffer held serialized certificates, so it is zeroed once the loop is done.
    sodium_memzero(certificate, sizeof certificate);
    BencodedList* strings = dict.insert_list(strings_key);
    for (const auto& text : data_.strings) {
        // Written up to its first zero byte, as the format has always stored them.
        const std::string stored(text.c_str());
        strings->append_string(stored.data(), stored.size());
    }
    BencodedList* ints = dict.insert_list(ints_key);
    for (const auto value : data_.ints) ints->append_int(value);
}

void settings_file::refresh_backup(const std::string& directory)
{
    const std::string main_path = directory + settings_name;
    const std::string backup_path = directory + backup_name;
    const std::string temporary = temporary_path(directory);
    try {
        locked_file source(main_path, 0);
        secure_bytes bytes(static_cast<std::size_t>(source.size()));
        // A short read is reported as EIO so the shared catch below handles it.
        if (source.read(bytes.data(), bytes.size()) != bytes.size()) throw_errno(EIO);
        locked_file copy(temporary, locked_file::write_bit | locked_file::create_bit);
        copy.write(bytes.data(), bytes.size());
        // Cuts off anything beyond the copied bytes, in case the temporary name already held a
        // longer file.
        copy.truncate(static_cast<std::int64_t>(bytes.size()));
        copy.sync();
        copy.close();
        if (::rename(temporary.c_str(), backup_path.c_str()) != 0) throw_errno(errno);
    } catch (const boost::system::system_error& e) {
        // The older backup stays; saving goes on.
        ::unlink(temporary.c_str());
        // The temporary file is unlinked on every failure path, whether or not it was created.
        log_error("failed to copy: \"%s\" -> \"%s\" (%d): %s", main_path.c_str(), backup_path.c_str(),
                  e.code().value(), e.code().message().c_str());
    }
}

void settings_file::save()
{
    if (!loaded_) return;
    BencodedDict dict;
    struct wipe_on_exit {
        BencodedDict& dict;
        ~wipe_on_exit() { wipe_private_keys(dict); }
    } wipe{dict};
    build_dictionary(dict);

    // Only a settings.dat that this object read itself is known to be good enough to
    // become the backup.
    if (loaded_from_main_ && !loaded_from_backup_) refresh_backup(directory_);
    // A backup taken from a store without the new user would bring back that store, and
    // with it a new identity, should settings.dat be damaged. A first start keeps none.
    const bool backup_wanted = users_made_ && (loaded_from_main_ || loaded_from_backup_);

    // Flags are cleared only after the sealed write succeeds; a throw leaves them set for the
    // destructor or commit.
    try {
        replace_sealed_file(directory_ + settings_name, dict);
    } catch (...) {
        // The current user may be one that was never stored.
        forget_current_user();
        throw;
    }
    // A second refresh copies the just-written file, so a newly made or imported user survives
    // damage to settings.dat; e.g. loaded from main with a new user, the backup is first the old
    // file, then the new one.
    if (backup_wanted) refresh_backup(directory_);
    changed_ = false;
    loaded_from_backup_ = false;
    users_made_ = false;
}

void settings_file::commit()
{
    // Same condition as the destructor, so commit writes exactly when destruction would.
    if (!loaded_ || (!changed_ && !loaded_from_backup_)) return;
    try {
        save();
    } catch (...) {
        // Clearing the flags keeps the destructor from retrying the write that just failed.
        changed_ = false;
        loaded_from_backup_ = false;
        users_made_ = false;
        throw;
    }
}

void settings_file::remove_stale_temporary_files()
{
    // Called for its side effects: directory_ is set and the settings lock is held while the
    // folder is cleaned.
    load();
    ::remove_stale_temporary_files(directory_);
}
