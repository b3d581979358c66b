#pragma once

#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/platform/key_store.h"
#include "core/platform/memory_key_store.h"
#include "core/server/transfer_limits.h"
#include "core/settings/settings_key.h"
#include "support/https/registration_test_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

// A fresh configuration directory and settings key per test, and a registration server
// the core trusts.
class api_test : public testing::Test {
protected:
    void SetUp() override
    {
        set_configuration_directory(dir.str());
        set_settings_key_store(std::make_shared<memory_key_store>());
        forget_settings_encryption_key();
        point_at(server.base_url());
        transfer_limits limits;
        limits.connect_timeout_ms = 1000;
        limits.low_speed_seconds = 1;
        limits.overall_timeout_ms = 1500;
        set_transfer_limits(limits);
    }

    void TearDown() override
    {
        set_transfer_limits(transfer_limits{});
        set_core_config(core_config_defaults());
        set_settings_key_store(nullptr);
        forget_settings_encryption_key();
        set_configuration_directory("");
    }

    static void point_at(const std::string& base_url)
    {
        core_config config = core_config_defaults();
        config.registration_url = base_url;
        config.ca_certificates_pem = tavlo::test::test_ca_pem();
        config.certificate_signing_key = tavlo::test::registration_test_server::signing_public_key();
        // Nothing may reach the product's statistics hosts from a test.
        config.statistics = false;
        config.statistics_url = base_url;
        set_core_config(config);
    }

    tavlo::test::temp_dir dir;
    tavlo::test::registration_test_server server;
};
