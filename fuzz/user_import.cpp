// A user's export as the import reads it (a file the user hands over, or text pasted from
// elsewhere): secret key, identities and their certificates. An import is all or nothing;
// a user it made must export to bytes that import again to the same export.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/settings/settings_file.h"
#include "fuzz_support.h"
#include "settings_harness.h"

namespace {

using tavlo::fuzz::settings;

void require(bool condition)
{
    if (!condition) std::abort();
}

std::string as_text(const secure_bytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Imports into an empty store and returns the export of the user made, "" when refused.
std::string import_and_export(std::string_view encoded)
{
    settings().clear();
    settings_file store;
    std::string name = "imported";
    const std::vector<std::string> users_before = store.user_names();
    if (!store.import_user(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size(), name)) {
        require(store.user_names() == users_before);
        return {};
    }
    return as_text(store.export_user(name));
}

void write_seeds()
{
    settings().clear();
    settings_file store;
    std::string name = settings_file::default_user_name;
    const auto keys = store.keys_for_user(name, false);
    require(keys.has_value());
    tavlo::fuzz::write_seed("no_identities", as_text(store.export_user(name)));
    require(store.add_certificate(name, "email:alice@example.com",
                                  settings().certify(keys->public_key, "email:alice@example.com")));
    require(store.add_certificate(name, "phone:+46701234567", settings().certify(keys->public_key, "phone:+46701234567")));
    tavlo::fuzz::write_seed("two_identities", as_text(store.export_user(name)));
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
    if (size > 4096) return 0;
    const std::string exported = import_and_export(std::string_view(reinterpret_cast<const char*>(data), size));
    if (exported.empty()) return 0;
    require(import_and_export(exported) == exported);
    return 0;
}
