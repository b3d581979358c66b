/*
 * Provides a libsodium signing key pair whose public half is written into the core configuration,
 * so certificates it signs verify as if signed by the configured key. It also provides a gtest
 * fixture that points the settings code at a fresh temporary directory and an in-memory key store
 * for each test. SetUp must run before any settings call so that files land in the temporary
 * directory. TearDown undoes the same steps in reverse order.
 */
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/platform/memory_key_store.h"
#include "core/settings/settings_key.h"
#include "core/settings/user_certificate.h"
#include "support/temp_dir.h"

namespace settings_test {

// A signing key pair made for this run; its public half replaces the built-in one.
struct test_signer {
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};

    test_signer()
    {
        // sodium_init returns a negative value only on failure, and a repeated call does no harm,
        // so each signer can call it.
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }
    ~test_signer() { sodium_memzero(secret_key.data(), secret_key.size()); }

    void install() const
    {
        // Copies the whole current configuration and writes it back, so only the signing key
        // changes.
        core_config config = current_core_config();
        config.certificate_signing_key = public_key;
        set_core_config(config);
    }

    user_certificate certify(const public_key_t& key, const std::string& identity, std::uint64_t number = 7) const
    {
        user_certificate certificate;
        certificate.public_key = key;
        certificate.number = number;
        certificate.identity = identity;
        std::uint8_t buffer[user_certificate::max_size + 1];
        const int size = certificate.serialize(buffer, sizeof buffer);
        // serialize puts the 64-byte signature slot first, so the signature covers only the bytes
        // from offset 64 to the end (size minus 64 of them) and is then stored into that slot.
        crypto_sign_detached(certificate.signature.data(), nullptr, buffer + 64,
                             static_cast<unsigned long long>(size) - 64, secret_key.data());
        return certificate;
    }
};

// Every test gets its own configuration directory, an in-memory key store and a signing
// key of its own.
class settings_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_configuration_directory(dir_.str());
        store_ = std::make_shared<memory_key_store>();
        set_settings_key_store(store_);
        // Called in both SetUp and TearDown so that no test starts with an encryption key left
        // from another.
        forget_settings_encryption_key();
        signer_.install();
    }

    void TearDown() override
    {
        forget_settings_encryption_key();
        set_settings_key_store(nullptr);
        set_configuration_directory("");
    }

    // Directory and name are joined by plain concatenation, with no separator added.
    std::string path(const std::string& name) const { return get_configuration_directory() + name; }

    std::string read_file(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        // A missing file gives an empty string, because the failed stream yields an empty range.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void write_file(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
    }

    bool exists(const std::string& name) const { return std::ifstream(path(name)).good(); }

    tavlo::test::temp_dir dir_;
    std::shared_ptr<memory_key_store> store_;
    // Built together with the fixture, so each test signs with a key pair of its own.
    test_signer signer_;
};

}  // namespace settings_test
