#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/key_handle.h"
#include "core/foundation/locked_file.h"
#include "core/settings/secure_bytes.h"
#include "core/settings/settings_user.h"
#include "core/settings/user_certificate.h"

class BencodedDict;

// The string settings, by index in "settings_str".
enum class string_setting : int {
    turn_server_host = 0,
    relay_server_host = 1,
    certificate_signing_key = 2,
    app_version = 3,
    device_uuid = 4,
    relay_server_host_2 = 5,
    relay_server_host_3 = 6,
    relay_server_host_4 = 7,
    relay_server_host_5 = 8,
};
inline constexpr std::size_t string_setting_count = 9;

// The integer settings, by index in "settings_int".
enum class int_setting : int {
    turn_server_port = 0,
    relay_server_port = 1,
    relay_ping_period = 2,
    onboarding_state = 3,
    last_stats_time = 4,
    install_time = 5,
    launch_count = 6,
    user_type = 7,
    relay_server_port_2 = 8,
    relay_server_port_3 = 9,
    relay_server_port_4 = 10,
    relay_server_port_5 = 11,
};
inline constexpr std::size_t int_setting_count = 12;

// What the layers above need to find a user's keys without knowing the store.
class settings_file_interface {
public:
    virtual ~settings_file_interface() = default;
    // The user's key pair; never makes a user.
    virtual std::optional<user_key_pair> lookup_keys(const std::string& name) = 0;
};

// The sealed settings file of the core, "settings.dat" in the configuration directory,
// with its backup "settings.dat.bak".
//
// Make one on the stack for one piece of work and let it go. The first accessor loads
// the file under an exclusive lock on "settings.lock" (held until destruction, across
// threads and processes); destruction writes the file back when something changed or the
// data came from the backup. Accessors throw boost::system::system_error when the lock or
// a file cannot be reached and key_store_error when the settings key cannot be had; a
// damaged file is kept aside and the backup, else the defaults, is used instead.
class settings_file : public settings_file_interface {
public:
    static constexpr const char* default_user_name = "default_user";

    settings_file();
    ~settings_file() override;
    settings_file(const settings_file&) = delete;
    settings_file& operator=(const settings_file&) = delete;

    const std::string& get_string(string_setting index);
    void set_string(string_setting index, const std::string& value);
    std::int32_t get_int(int_setting index);
    void set_int(int_setting index, std::int32_t value);

    std::vector<std::string> user_names();

    // The user stored under exactly this name. Asked for "default_user" while the store
    // holds one user under another name, that user is renamed "default_user". A user
    // found becomes the process's current user.
    const settings_user* find_user(std::string& name);

    // The user's key pair. Unless no_create is set, a store without the user gains a
    // "default_user" with a fresh key pair and name is set to it; an unknown name in a
    // store that already has a "default_user" finds nothing.
    std::optional<user_key_pair> keys_for_user(std::string& name, bool no_create);
    std::optional<user_key_pair> lookup_keys(const std::string& name) override;

    std::vector<user_identity> identities_for_user(std::string& name);
    // The identity whose id text is exactly id; an empty record when there is none.
    user_identity identity_for_user(std::string& name, const std::string& id);
    std::vector<std::string> identity_names_for_user(std::string& name);
    bool remove_user(std::string& name);

    // Stores a certificate for one of the user's identities: it must verify under the
    // certificate-signing key and name the user's public key and this id.
    bool add_certificate(std::string& name, const std::string& id, const user_certificate& certificate);

    // The user's secret key and identities in the export encoding; empty when the user is
    // unknown.
    secure_bytes export_user(const std::string& name);
    // Replaces (or makes) a user from the export encoding. All or nothing: false, with
    // the store unchanged, for input that is cut short, holds a zero key or a certificate
    // that does not verify.
    bool import_user(const std::uint8_t* bytes, std::size_t length, std::string& name);

    bool loaded_from_backup();

    // Writes the file now (the destructor calls it when needed). Throws on failure,
    // leaving "settings.dat" as it was.
    void save();

    // For callers that tell someone the change is stored: writes the file now when the
    // destructor would, so that a failure reaches the caller. On failure the changes of this
    // object are dropped (the destructor does not write them later) and the error is thrown.
    void commit();

    // Removes what interrupted atomic writes left in the configuration directory, under the
    // settings lock. Only at start, before anything of this process writes there.
    void remove_stale_temporary_files();

private:
    struct contents {
        std::array<std::string, string_setting_count> strings;
        std::array<std::int32_t, int_setting_count> ints{};
        std::map<std::string, settings_user> users;
    };

    enum class load_result { loaded, missing, damaged };

    void load();
    load_result load_from(const std::string& path, std::string& error_text);
    static void load_settings_file_from_dict(const BencodedDict& dict, contents& into);
    void initialise_defaults();
    void after_load();
    void build_dictionary(BencodedDict& dict) const;
    void refresh_backup(const std::string& directory);
    settings_user* find_user_entry(std::string& name);

    locked_file lock_;
    bool changed_ = false;
    bool loaded_from_backup_ = false;
    bool loaded_ = false;
    // settings.dat itself was read by this object, so it may become the backup.
    bool loaded_from_main_ = false;
    // A user was made or replaced: the backup must hold it too, or a damaged settings.dat
    // would bring back the store without it.
    bool users_made_ = false;
    contents data_;
    std::string directory_;
};
