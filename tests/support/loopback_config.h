#pragma once

#include "core/foundation/core_config.h"

namespace tavlo::test {

// A core configuration that reaches nothing outside this machine: no routers, relay or
// TURN host, no port mapping, statistics or crash reports.
inline core_config loopback_config()
{
    core_config config = core_config_defaults();
    config.port_mapping = false;
    config.dht_routers.clear();
    config.relay_host.clear();
    config.turn_host.clear();
    config.statistics = false;
    config.crash_handler = false;
    return config;
}

}  // namespace tavlo::test
