#pragma once

#include "core/platform/key_store.h"

// The key in the desktop's Secret Service (through libsecret, synchronous calls): an item
// labelled "Tavlo", described "Encryption Key", holding the 64 lower-case hexadecimal
// digits of the key.
class secret_service_key_store : public key_store {
public:
    std::optional<secret_key_t> load() override;
    bool add(const secret_key_t& key) override;
    std::string describe() const override { return "the Secret Service"; }
};

// True when the session bus is reachable and has, or can start, a Secret Service.
// Never starts a bus of its own.
bool secret_service_available();
