#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The process-level configuration of the core: where its servers are and which of its
// outward-reaching features are on. Product defaults are built in; the host program (and
// every test) may override them from the environment or with set_core_config before the
// core starts. The application never sees this.

struct core_host_port {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const core_host_port&) const = default;
};

struct core_config {
    // Base URLs, each ending in "/".
    std::string registration_url;
    std::string picture_store_url;
    std::string statistics_url;
    // PEM text of the CA certificates the HTTPS exchanges trust; empty means the system's.
    std::string ca_certificates_pem;
    // Ed25519 public key of the registration server, which signs user certificates.
    std::array<std::uint8_t, 32> certificate_signing_key{};
    std::vector<core_host_port> dht_routers;
    std::string relay_host;
    std::string turn_host;
    bool port_mapping = true;
    bool crash_handler = true;
    bool statistics = true;
};

// The built-in product values.
core_config core_config_defaults();

// The defaults with these environment variables applied when set:
//   TAVLO_REGISTRATION_URL, TAVLO_PICTURE_URL, TAVLO_STATS_URL  (a "/" is appended when missing)
//   TAVLO_CA_FILE            path of a PEM file whose CA certificates replace the system's
//   TAVLO_SIGNING_KEY        64 lower-case hexadecimal digits
//   TAVLO_DHT_ROUTERS        "host:port,host:port"; empty for none
//   TAVLO_RELAY_HOST, TAVLO_TURN_HOST
//   TAVLO_PORT_MAPPING, TAVLO_CRASH_HANDLER, TAVLO_STATISTICS   "0" or "1"
// Throws std::runtime_error naming the variable when a value is malformed.
core_config core_config_from_environment();

// A copy of the configuration in force: set_core_config's, else the environment's
// (read once, on first use).
core_config current_core_config();
void set_core_config(const core_config& config);
