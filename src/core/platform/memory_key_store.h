#pragma once

#include <mutex>
#include <optional>

#include "core/platform/key_store.h"

// A key store that lives as long as the object; for tests, which can also make it fail.
class memory_key_store : public key_store {
public:
    std::optional<secret_key_t> load() override;
    bool add(const secret_key_t& key) override;
    std::string describe() const override { return "memory"; }

    // While set, every call throws key_store_error as an unreachable store would.
    void set_unavailable(bool unavailable);
    // How many keys were kept so far.
    int add_count() const;

private:
    mutable std::mutex mutex_;
    std::optional<secret_key_t> key_;
    bool unavailable_ = false;
    int adds_ = 0;
};
