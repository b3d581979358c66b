// A multi-find of 1,000 identities against the loopback registration server: wall time
// per lookup and the TLS handshakes each round of prefixes costs.
#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/server/curl_download_pipelined.h"
#include "core/server/regserver_client.h"
#include "support/https/registration_test_server.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void multi_find_1000(benchmark::State& state)
{
    // The argument (13 or 16 from the registrations below) becomes the minimum prefix length in
    // bits the server accepts.
    const std::size_t min_bits = static_cast<std::size_t>(state.range(0));
    tavlo::test::temp_dir dir;
    // The configuration directory and core configuration are set before any client call, so the
    // multi-find uses the test server's URL and CA.
    set_configuration_directory(dir.str());
    tavlo::test::registration_test_server server;
    core_config config = core_config_defaults();
    config.registration_url = server.base_url();
    config.ca_certificates_pem = tavlo::test::test_ca_pem();
    set_core_config(config);
    server.set_find_min_bits(min_bits);

    std::vector<std::string> identities;
    for (int i = 0; i < 1000; ++i) {
        char key[65];
        // The key is i in 64 hex digits: i = 5 gives 63 zeros followed by "5".
        std::snprintf(key, sizeof key, "%064x", i);
        identities.push_back("email:user" + std::to_string(i) + "@example.com");
        // Only even i are added to the server, so 500 of the 1,000 identities can be found.
        if (i % 2 == 0) server.add_user(identities.back(), key);
    }
    // Prefixes start at 13 bits; each round sends one request per identity.
    const std::size_t rounds = min_bits > 13 ? min_bits - 12 : 1;

    std::size_t handshakes = 0;
    std::size_t requests = 0;
    for (auto _ : state) {
        // Records are cleared each iteration, so the handshake and request counts cover one
        // multi-find.
        server.http().clear_records();
        curl_download_pipelined batch;
        std::vector<std::string> found;
        // A failure marks the benchmark as errored, but the counts still accumulate.
        if (regserver_multi_find(batch, identities, found) != 0) state.SkipWithError("multi-find failed");
        handshakes += server.http().handshakes();
        requests += server.http().request_count();
    }
    const double runs = static_cast<double>(state.iterations());
    // Rounds follow from min_bits: 13 gives 1 round, 16 gives 4 (13, 14, 15 and 16 bits).
    state.counters["rounds"] = static_cast<double>(rounds);
    state.counters["requests"] = static_cast<double>(requests) / runs;
    // Handshakes are averaged over iterations and then over rounds.
    state.counters["handshakes_per_round"] = static_cast<double>(handshakes) / runs / static_cast<double>(rounds);
    // The directory setting is cleared before `dir` is destroyed on return.
    set_configuration_directory("");
}

}  // namespace

// Real time, since the lookup spends its time waiting on the network rather than in CPU.
BENCHMARK(multi_find_1000)->Arg(13)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    // The client's progress lines would drown the figures.
    std::freopen("/dev/null", "w", stderr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
