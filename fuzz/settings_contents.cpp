// settings.dat (and its backup) as they may lie on disk. The first byte picks whether the
// rest is the file itself or a plaintext sealed properly under the settings key first, so
// that the reader of the contents behind the authentication sees hostile dictionaries, and
// whether the same bytes stand as the backup beside a damaged main file. Every accessor must
// work on what was read, and what the store writes back must read again as the same users.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/settings/sealed_file.h"
#include "core/settings/settings_file.h"
#include "fuzz_support.h"
#include "settings_harness.h"

namespace {

using tavlo::fuzz::settings;

void require(bool condition)
{
    if (!condition) std::abort();
}

struct user_summary {
    std::string public_key;
    std::size_t identities = 0;
    bool operator==(const user_summary&) const = default;
};

// Reads everything a caller can ask of the store; a change makes the destructor write.
std::map<std::string, user_summary> read_all(settings_file& store, bool change)
{
    for (std::size_t i = 0; i < string_setting_count; ++i) (void)store.get_string(static_cast<string_setting>(i));
    for (std::size_t i = 0; i < int_setting_count; ++i) (void)store.get_int(static_cast<int_setting>(i));
    for (std::string name : store.user_names()) {
        for (const user_identity& identity : store.identities_for_user(name))
            (void)store.identity_for_user(name, identity.id);
        (void)store.export_user(name);
    }
    std::string name = settings_file::default_user_name;
    (void)store.keys_for_user(name, true);
    if (change) store.set_int(int_setting::launch_count, store.get_int(int_setting::launch_count) + 1);

    std::map<std::string, user_summary> users;
    for (std::string name : store.user_names()) {
        const auto keys = store.keys_for_user(name, true);
        require(keys.has_value());
        users[name] = {std::string(reinterpret_cast<const char*>(keys->public_key.data()), 32),
                       store.identities_for_user(name).size()};
    }
    return users;
}

void write_seeds()
{
    settings().clear();
    {
        settings_file store;
        std::string name = settings_file::default_user_name;
        const auto keys = store.keys_for_user(name, false);
        require(keys.has_value());
        require(store.add_certificate(name, "email:alice@example.com",
                                      settings().certify(keys->public_key, "email:alice@example.com")));
        store.set_string(string_setting::turn_server_host, "127.0.0.1");
        store.set_int(int_setting::turn_server_port, 3478);
    }
    // The store's own file, and its plaintext as the sealed mode takes it.
    std::ifstream in(settings().directory + "settings.dat", std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tavlo::fuzz::write_seed("file", std::string(1, '\0') + file);
    BencodedDict plain;
    open_sealed_bencoding(plain, reinterpret_cast<const std::uint8_t*>(file.data()), file.size(),
                          settings_encryption_key());
    tavlo::fuzz::write_seed("plaintext", std::string(1, '\1') + tavlo::fuzz::bencode(plain));
    tavlo::fuzz::write_seed("plaintext_as_backup", std::string(1, '\3') + tavlo::fuzz::bencode(plain));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    settings();
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string file = (data[0] & 1) ? settings().seal(rest) : std::string(rest);
    settings().clear();
    if (data[0] & 2) {
        tavlo::fuzz::put_file(settings().directory + "settings.dat", "damaged");
        tavlo::fuzz::put_file(settings().directory + "settings.dat.bak", file);
    } else {
        tavlo::fuzz::put_file(settings().directory + "settings.dat", file);
    }

    std::map<std::string, user_summary> before;
    {
        settings_file store;
        before = read_all(store, true);
    }
    settings_file again;
    require(read_all(again, false) == before);
    return 0;
}
