// Identities come from the user and from peers' invitations: normalisation must accept
// or refuse any bytes without crashing, and what it accepts must be canonical.
#include "core/server/identity_normalisation.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool canonical(const std::string& id)
{
    if (id.rfind("phone:+", 0) == 0) {
        return id.size() > 7 && id.find_first_not_of("0123456789", 7) == std::string::npos;
    }
    if (id.rfind("email:", 0) == 0) {
        const std::string address = id.substr(6);
        return !address.empty() && address.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ: ") == std::string::npos &&
               std::count(address.begin(), address.end(), '@') == 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string identity(reinterpret_cast<const char*>(data), size);
    const std::string before = identity;
    if (normalize_identity(identity)) {
        if (!canonical(identity)) __builtin_trap();
    } else if (identity != before) {
        __builtin_trap();
    }
    return 0;
}
