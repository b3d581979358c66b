#include "core/settings/settings_key.h"

#include <sodium.h>

#include <memory>
#include <mutex>
#include <optional>

#include "core/foundation/log.h"
#include "core/platform/key_store.h"

namespace {

struct key_cache {
    // The pool must outlive the kept key, so it is made first.
    key_cache() { secret_key_t::pool(); }
    std::mutex mutex;
    std::optional<secret_key_t> key;
    // The store the key came from; a store swapped in (tests) is asked afresh.
    std::shared_ptr<key_store> store;
};

key_cache& cache()
{
    static key_cache instance;
    return instance;
}

}  // namespace

secret_key_t settings_encryption_key()
{
    key_cache& kept = cache();
    const auto store = settings_key_store();
    std::lock_guard<std::mutex> guard(kept.mutex);
    if (kept.key && kept.store == store) return *kept.key;
    kept.key.reset();

    std::optional<secret_key_t> key = store->load();
    if (!key) {
        if (sodium_init() < 0) throw key_store_error("libsodium failed to start");
        secret_key_t fresh;
        randombytes_buf(fresh.data(), fresh.size());
        const bool added = store->add(fresh);
        // Another process may have been first; either way the key in the store is the one.
        key = store->load();
        if (!key) throw key_store_error("the new settings key was not kept by " + store->describe());
        if (added) log_info("made a new settings key in %s", store->describe().c_str());
    }
    kept.key = *key;
    kept.store = store;
    return *key;
}

void forget_settings_encryption_key()
{
    key_cache& kept = cache();
    std::lock_guard<std::mutex> guard(kept.mutex);
    kept.key.reset();
    kept.store.reset();
}
