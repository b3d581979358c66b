/*
 * Holds one remembered user, with the directory and name it was read for, in a function-local
 * static guarded by its mutex. Remembering overwrites whatever was held before; a lookup returns a
 * copy only on an exact match of both directory and name, and forgetting clears all three fields.
 */
#include "core/settings/current_user.h"

#include <sodium.h>

#include <mutex>

namespace {

struct current_user_record {
    current_user_record()
    {
        // The pools must outlive the record's keys.
        secret_key_t::pool();
        public_key_t::pool();
    }
    std::mutex mutex;
    std::string directory;
    std::string name;
    std::optional<settings_user> user;
};

current_user_record& record()
{
    static current_user_record instance;
    return instance;
}

}  // namespace

void remember_current_user(const std::string& directory, const std::string& name, const settings_user& user)
{
    auto& current = record();
    std::lock_guard<std::mutex> guard(current.mutex);
    current.directory = directory;
    current.name = name;
    current.user = user;
}

std::optional<settings_user> current_user_copy(const std::string& directory, const std::string& name)
{
    auto& current = record();
    std::lock_guard<std::mutex> guard(current.mutex);
    if (!current.user || current.name != name || current.directory != directory) return std::nullopt;
    // A remembered user whose secret key bytes are all zero is not returned; the caller gets
    // nullopt just as on a mismatch.
    if (sodium_is_zero(current.user->secret_key.data(), current.user->secret_key.size())) return std::nullopt;
    return current.user;
}

void forget_current_user()
{
    auto& current = record();
    std::lock_guard<std::mutex> guard(current.mutex);
    current.user.reset();
    current.name.clear();
    current.directory.clear();
}
