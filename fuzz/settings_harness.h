#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/foundation/core_config.h"
#include "core/platform/memory_key_store.h"
#include "core/settings/settings_key.h"
#include "core/settings/user_certificate.h"
#include "fuzz_support.h"

namespace tavlo::fuzz {

// The settings store of a fuzz process: its own folder, the settings key in memory and a
// certificate-signing key made from a fixed seed, so that seeds can carry certificates that
// verify.
struct settings_world {
    settings_world()
    {
        if (sodium_init() < 0) std::abort();
        directory = private_configuration_directory();
        // A fixed settings key, so that sealed seed files open in every run.
        auto store = std::make_shared<memory_key_store>();
        std::array<std::uint8_t, 32> key{};
        key.fill(0x6b);
        if (!store->add(secret_key_t::from_bytes(key.data()))) std::abort();
        set_settings_key_store(store);
        unsigned char seed[crypto_sign_SEEDBYTES];
        std::fill(std::begin(seed), std::end(seed), 0x5a);
        crypto_sign_seed_keypair(signer_public.data(), signer_secret.data(), seed);
        core_config config = current_core_config();
        config.certificate_signing_key = signer_public;
        set_core_config(config);
    }

    // Every file the store left (the lock, backups, damaged files kept aside) goes, so each
    // input starts from the same folder.
    void clear() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            std::filesystem::remove_all(entry.path());
    }

    // The plaintext sealed under the settings key, as the store writes its files.
    std::string seal(std::string_view plaintext) const
    {
        const secret_key_t key = settings_encryption_key();
        std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size(), '\0');
        auto* out = reinterpret_cast<unsigned char*>(sealed.data());
        // A fixed nonce keeps each input's file the same from run to run.
        std::fill(out, out + crypto_secretbox_NONCEBYTES, 0x11);
        crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), out,
                              key.data());
        return sealed;
    }

    user_certificate certify(const public_key_t& key, const std::string& identity) const
    {
        user_certificate certificate;
        certificate.public_key = key;
        certificate.number = 7;
        certificate.identity = identity;
        std::uint8_t buffer[user_certificate::max_size + 1];
        const int size = certificate.serialize(buffer, sizeof buffer);
        crypto_sign_detached(certificate.signature.data(), nullptr, buffer + 64,
                             static_cast<unsigned long long>(size) - 64, signer_secret.data());
        return certificate;
    }

    std::string directory;
    std::array<std::uint8_t, 32> signer_public{};
    std::array<std::uint8_t, 64> signer_secret{};
};

inline settings_world& settings()
{
    static settings_world world;
    return world;
}

}  // namespace tavlo::fuzz
