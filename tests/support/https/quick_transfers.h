#pragma once

#include "core/foundation/core_config.h"
#include "core/server/transfer_limits.h"
#include "support/https/tls_fixtures.h"

namespace tavlo::test {

// The default configuration, trusting the CA of the loopback HTTPS servers.
inline core_config test_ca_config()
{
    core_config config = core_config_defaults();
    config.ca_certificates_pem = test_ca_pem();
    return config;
}

// Limits short enough that a silent or broken loopback server fails a transfer in
// about a second.
inline void set_quick_transfer_limits()
{
    transfer_limits limits;
    limits.connect_timeout_ms = 1000;
    limits.low_speed_seconds = 1;
    limits.overall_timeout_ms = 1500;
    set_transfer_limits(limits);
}

// Puts the transfer limits and the configuration back as the next test expects them.
inline void restore_transfer_defaults()
{
    set_transfer_limits(transfer_limits{});
    set_core_config(core_config_defaults());
}

}  // namespace tavlo::test
