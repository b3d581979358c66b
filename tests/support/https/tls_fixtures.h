#pragma once

#include <string>

namespace tavlo::test {

// Certificates made at build time for the loopback HTTPS servers.
enum class tls_identity {
    good,        // leaf for localhost and 127.0.0.1, signed by the test CA
    rogue,       // the same names, signed by a CA the client does not trust
    wrong_host,  // signed by the test CA, for a host name nobody dials
};

// Path of a fixture file ("ca.pem", "leaf.pem", ...).
std::string tls_fixture_path(const std::string& name);
std::string read_fixture(const std::string& name);

// PEM text of the CA the clients in tests trust.
std::string test_ca_pem();

}  // namespace tavlo::test
