#pragma once

#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/platform/key_store.h"
#include "core/platform/memory_key_store.h"
#include "core/server/transfer_limits.h"
#include "core/settings/settings_key.h"
#include "support/https/quick_transfers.h"
#include "support/https/registration_test_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

// The settings key comes from a key store in memory, never from the host's keyring.
inline void use_memory_key_store()
{
    set_settings_key_store(std::make_shared<memory_key_store>());
    forget_settings_encryption_key();
}

// Puts back every process-wide setting a test of the core interface changes.
inline void restore_api_defaults()
{
    tavlo::test::restore_transfer_defaults();
    set_settings_key_store(nullptr);
    forget_settings_encryption_key();
    set_configuration_directory("");
}

// A fresh configuration directory and settings key per test, and a registration server
// the core trusts.
class api_test : public testing::Test {
protected:
    void SetUp() override
    {
        set_configuration_directory(dir.str());
        use_memory_key_store();
        point_at(server.base_url());
        tavlo::test::set_quick_transfer_limits();
    }

    void TearDown() override { restore_api_defaults(); }

    static void point_at(const std::string& base_url)
    {
        core_config config = tavlo::test::test_ca_config();
        config.registration_url = base_url;
        config.certificate_signing_key = tavlo::test::registration_test_server::signing_public_key();
        // Nothing may reach the product's statistics hosts from a test.
        config.statistics = false;
        config.statistics_url = base_url;
        set_core_config(config);
    }

    tavlo::test::temp_dir dir;
    tavlo::test::registration_test_server server;
};
