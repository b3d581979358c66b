/*
 * Builds the process-wide core configuration from built-in defaults, optionally overridden by
 * environment variables. The parsers are strict and throw std::runtime_error naming the variable
 * on any malformed value. current_core_config builds the environment version on first use and
 * keeps it under a mutex. set_core_config replaces it at any time, and every read returns a copy.
 */
#include "core/foundation/core_config.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace {

// The registration server's public signing key; public by nature, kept here so that
// certificates verify without any file.
constexpr char default_signing_key_hex[] = "d58127c43e4733bcd734ca1722c255729b1c46ec251b1dc8f60cf010d28c1927";

std::mutex config_mutex;
// Empty until the first call to current_core_config or set_core_config.
std::optional<core_config> config_in_force;

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Accepts exactly 64 lower-case digits, so upper case fails. On failure, out may already hold some
// decoded bytes.
bool parse_key(const std::string& text, std::array<std::uint8_t, 32>& out)
{
    if (text.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::optional<std::string> env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

[[noreturn]] void malformed(const char* name)
{
    throw std::runtime_error(std::string("malformed configuration value in ") + name);
}

std::string with_slash(std::string url)
{
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

std::vector<core_host_port> parse_routers(const std::string& text)
{
    std::vector<core_host_port> routers;
    std::stringstream list(text);
    std::string item;
    // Empty items are skipped, so an empty value yields no routers and "a:1,,b:2" yields two.
    while (std::getline(list, item, ',')) {
        if (item.empty()) continue;
        // The last colon splits host from port, so "::1:6881" gives host "::1" and port 6881.
        const auto colon = item.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == item.size()) malformed("TAVLO_DHT_ROUTERS");
        unsigned long port = 0;
        try {
            std::size_t used = 0;
            port = std::stoul(item.substr(colon + 1), &used);
            // used must cover the whole port text. In "host:6881" the colon is at 4, and 9 - 4 - 1
            // = 4 digits are read. In "host:6881x" one character is left unread, so it is refused.
            // The runtime_error thrown by malformed is not a logic_error, so it passes through the
            // handler below.
            if (used != item.size() - colon - 1) malformed("TAVLO_DHT_ROUTERS");
        } catch (const std::logic_error&) {
            malformed("TAVLO_DHT_ROUTERS");
        }
        // Port 0 and values above 16 bits are refused before the narrowing cast.
        if (port == 0 || port > 65535) malformed("TAVLO_DHT_ROUTERS");
        routers.push_back({item.substr(0, colon), static_cast<std::uint16_t>(port)});
    }
    return routers;
}

// Only the exact texts "1" and "0" are accepted; "true" or " 1" throw.
bool parse_switch(const char* name, const std::string& value)
{
    if (value == "1") return true;
    if (value == "0") return false;
    malformed(name);
}

}  // namespace

core_config core_config_defaults()
{
    core_config c;
    c.registration_url = "https://register.tavlo.net/";
    c.picture_store_url = "https://pictures.tavlo.net/";
    c.statistics_url = "https://stats.tavlo.net/";
    parse_key(default_signing_key_hex, c.certificate_signing_key);
    // The node speaks BEP 5 and BEP 44, so a fresh install joins the public BEP 5 DHT through two
    // of its bootstrap routers; presence records and offline items are ordinary BEP 44 items there.
    c.dht_routers = {{"dht.transmissionbt.com", 6881}, {"dht.aelitis.com", 6881}};
    c.relay_host = "relay.tavlo.net";
    c.turn_host = "turn.tavlo.net";
    return c;
}

core_config core_config_from_environment()
{
    // Variables are applied over the defaults, so unset ones keep their built-in values.
    core_config c = core_config_defaults();
    if (auto v = env("TAVLO_REGISTRATION_URL")) c.registration_url = with_slash(*v);
    if (auto v = env("TAVLO_PICTURE_URL")) c.picture_store_url = with_slash(*v);
    if (auto v = env("TAVLO_STATS_URL")) c.statistics_url = with_slash(*v);
    if (auto v = env("TAVLO_CA_FILE")) {
        // The whole file is read as bytes; a file that cannot be opened counts as malformed.
        std::ifstream in(*v, std::ios::binary);
        if (!in) malformed("TAVLO_CA_FILE");
        std::ostringstream pem;
        pem << in.rdbuf();
        c.ca_certificates_pem = pem.str();
    }
    if (auto v = env("TAVLO_SIGNING_KEY")) {
        if (!parse_key(*v, c.certificate_signing_key)) malformed("TAVLO_SIGNING_KEY");
    }
    if (auto v = env("TAVLO_DHT_ROUTERS")) c.dht_routers = parse_routers(*v);
    if (auto v = env("TAVLO_RELAY_HOST")) c.relay_host = *v;
    if (auto v = env("TAVLO_TURN_HOST")) c.turn_host = *v;
    if (auto v = env("TAVLO_PORT_MAPPING")) c.port_mapping = parse_switch("TAVLO_PORT_MAPPING", *v);
    if (auto v = env("TAVLO_CRASH_HANDLER")) c.crash_handler = parse_switch("TAVLO_CRASH_HANDLER", *v);
    if (auto v = env("TAVLO_STATISTICS")) c.statistics = parse_switch("TAVLO_STATISTICS", *v);
    return c;
}

core_config current_core_config()
{
    std::lock_guard<std::mutex> lock(config_mutex);
    // If building from the environment throws, nothing is stored, so the next call reads the
    // environment again.
    if (!config_in_force) config_in_force = core_config_from_environment();
    return *config_in_force;
}

void set_core_config(const core_config& config)
{
    std::lock_guard<std::mutex> lock(config_mutex);
    config_in_force = config;
}
