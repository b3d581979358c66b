/*
 * Chooses the process's key store once, under a mutex, and hands the same shared instance to every
 * caller until set_settings_key_store replaces it.
 */
#include "core/platform/key_store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "core/foundation/configuration_directory.h"
#include "core/foundation/log.h"
#include "core/platform/file_key_store.h"
#include "core/platform/memory_key_store.h"
#include "core/platform/secret_service_key_store.h"

namespace {

std::mutex chosen_mutex;
std::shared_ptr<key_store> chosen_store;

std::shared_ptr<key_store> choose_store()
{
    const std::string key_path = get_configuration_directory() + "settings.key";
    // A non-empty environment value decides on its own. An empty value counts as unset, and an
    // unknown one throws before any file or bus is looked at.
    if (const char* wanted = std::getenv(key_store_environment_variable); wanted && *wanted) {
        const std::string name = wanted;
        if (name == "secret-service") return std::make_shared<secret_service_key_store>();
        if (name == "file") return std::make_shared<file_key_store>(key_path);
        if (name == "memory") return std::make_shared<memory_key_store>();
        throw key_store_error(std::string(key_store_environment_variable) + " is \"" + name +
                              "\"; it must be \"secret-service\", \"file\" or \"memory\"");
    }
    // A key file that exists is the key in use, whatever the bus offers today; lstat so
    // that a symbolic link is chosen too, and then refused by the file store.
    struct stat st {};
    // Once the key file exists it wins over the Secret Service, so a key kept in it by an earlier
    // run is still the one found.
    if (::lstat(key_path.c_str(), &st) == 0) return std::make_shared<file_key_store>(key_path);
    if (secret_service_available()) return std::make_shared<secret_service_key_store>();
    log_error("No Secret Service on the session bus; the settings key is kept in \"%s\"", key_path.c_str());
    return std::make_shared<file_key_store>(key_path);
}

}  // namespace

std::shared_ptr<key_store> settings_key_store()
{
    std::lock_guard<std::mutex> guard(chosen_mutex);
    // If choose_store() throws, chosen_store stays empty and the next call chooses again.
    if (!chosen_store) chosen_store = choose_store();
    return chosen_store;
}

void set_settings_key_store(std::shared_ptr<key_store> store)
{
    std::lock_guard<std::mutex> guard(chosen_mutex);
    chosen_store = std::move(store);
}
