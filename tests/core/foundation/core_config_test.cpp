/*
 * Tests core_config_from_environment, which lays TAVLO_* variables over the defaults and throws
 * std::runtime_error on a malformed value. It also covers set_core_config together with
 * current_core_config, the built-in defaults, and loopback_config, the base for tests that run a
 * core. scoped_env sets one variable and puts back its previous state when the test ends.
 */
#include "core/foundation/core_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback_config.h"

namespace {

// Sets an environment variable for one test and restores the old value afterwards.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        // The old value is copied, since a later setenv may invalidate the pointer that getenv
        // returns.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        ::setenv(name, value, 1);
    }
    ~scoped_env()
    {
        // Restores a variable that existed and removes one that did not.
        if (had_) ::setenv(name_, old_.c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is stored, so the name must outlive the object. String literals and the
    // static case table do.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(core_config, environment_overrides_defaults)
{
    scoped_env url("TAVLO_REGISTRATION_URL", "https://127.0.0.1:4431");
    scoped_env routers("TAVLO_DHT_ROUTERS", "127.0.0.1:7001,localhost:7002");
    scoped_env mapping("TAVLO_PORT_MAPPING", "0");
    scoped_env key("TAVLO_SIGNING_KEY", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

    const core_config c = core_config_from_environment();
    // The URL gains a trailing slash.
    EXPECT_EQ(c.registration_url, "https://127.0.0.1:4431/");
    ASSERT_EQ(c.dht_routers.size(), 2u);
    // The router list is split at commas into host and port, with hostnames kept as text.
    EXPECT_EQ(c.dht_routers[0], (core_host_port{"127.0.0.1", 7001}));
    EXPECT_EQ(c.dht_routers[1], (core_host_port{"localhost", 7002}));
    EXPECT_FALSE(c.port_mapping);
    EXPECT_EQ(c.certificate_signing_key[31], 0x1f);
    // Variables that are not set leave their defaults in place.
    EXPECT_EQ(c.picture_store_url, core_config_defaults().picture_store_url);
}

TEST(core_config, empty_router_list_means_none)
{
    // An empty list means no routers, not a parse error.
    scoped_env routers("TAVLO_DHT_ROUTERS", "");
    EXPECT_TRUE(core_config_from_environment().dht_routers.empty());
}

TEST(core_config, malformed_values_are_refused)
{
    // Each case is refused: a missing port, port 0, a port above 65535, a port with letters, a
    // one-byte key, a key in capitals, "yes" where "0" is accepted, and a CA file that does not
    // exist.
    const struct { const char* name; const char* value; } cases[] = {
        {"TAVLO_DHT_ROUTERS", "hostwithoutport"},
        {"TAVLO_DHT_ROUTERS", "host:0"},
        {"TAVLO_DHT_ROUTERS", "host:70000"},
        {"TAVLO_DHT_ROUTERS", "host:12ab"},
        {"TAVLO_SIGNING_KEY", "00"},
        {"TAVLO_SIGNING_KEY", "D58127C43E4733BCD734CA1722C255729B1C46EC251B1DC8F60CF010D28C1927"},
        {"TAVLO_PORT_MAPPING", "yes"},
        {"TAVLO_CA_FILE", "/nonexistent/ca.pem"},
    };
    for (const auto& c : cases) {
        // Only one variable is set per round, and it is restored before the next.
        scoped_env e(c.name, c.value);
        EXPECT_THROW(core_config_from_environment(), std::runtime_error) << c.name << "=" << c.value;
    }
}

TEST(core_config, set_config_is_what_is_in_force)
{
    core_config c = core_config_defaults();
    c.relay_host = "127.0.0.1";
    // The new config stays in force after this test, which does not restore the previous one.
    set_core_config(c);
    EXPECT_EQ(current_core_config().relay_host, "127.0.0.1");
}

}  // namespace

namespace {

// The built-in routers are read as text: nothing here resolves or contacts them.
TEST(core_config, built_in_routers_join_the_public_dht)
{
    const core_config c = core_config_defaults();
    const std::vector<core_host_port> routers{{"dht.transmissionbt.com", 6881}, {"dht.aelitis.com", 6881}};
    // Vector equality checks both routers and their order, each on port 6881.
    EXPECT_EQ(c.dht_routers, routers);
    // The other servers stay the project's own.
    EXPECT_EQ(c.relay_host, "relay.tavlo.net");
    EXPECT_EQ(c.turn_host, "turn.tavlo.net");
    EXPECT_EQ(c.registration_url, "https://register.tavlo.net/");
}

}  // namespace

namespace {

// What every test that runs a core starts from: no host outside this machine.
TEST(core_config, loopback_config_names_no_outside_host)
{
    // Tests that run a core start from this config, which has no routers, relay or TURN host, port
    // mapping or statistics.
    const core_config c = tavlo::test::loopback_config();
    EXPECT_TRUE(c.dht_routers.empty());
    EXPECT_TRUE(c.relay_host.empty());
    EXPECT_TRUE(c.turn_host.empty());
    EXPECT_FALSE(c.port_mapping);
    EXPECT_FALSE(c.statistics);
}

}  // namespace
