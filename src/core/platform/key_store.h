#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/foundation/key_handle.h"

// The store could not answer: unreachable, locked, refused, or holding something that is
// not a key. Never a reason to make a new key: the files sealed under the stored one would
// be lost.
class key_store_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the 32-byte key that seals the settings lives, outside the files it protects.
class key_store {
public:
    virtual ~key_store() = default;

    // The stored key, or nullopt when the store answers that it holds none.
    // Throws key_store_error for every other outcome.
    virtual std::optional<secret_key_t> load() = 0;

    // Keeps the key when the store holds none yet. Returns false, keeping nothing, when a
    // key is already there (another process may have made one first). Throws
    // key_store_error when the key could not be kept.
    virtual bool add(const secret_key_t& key) = 0;

    // Names the store in log lines and errors.
    virtual std::string describe() const = 0;
};

// The environment setting that picks the backend: "secret-service", "file" or "memory".
inline constexpr const char* key_store_environment_variable = "TAVLO_KEY_STORE";

// The process's store, chosen on first use and kept: the environment setting when given,
// else the file "settings.key" in the configuration directory when it exists, else the
// Secret Service when the session bus offers one, else that file (with one warning).
// Throws key_store_error for an unknown environment value.
std::shared_ptr<key_store> settings_key_store();

// Replaces the process's store; null makes the next call choose again. For tests.
void set_settings_key_store(std::shared_ptr<key_store> store);
