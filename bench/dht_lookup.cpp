// find_node lookups in the simulated network at 1,000 and 10,000 nodes: the simulator's CPU
// time per lookup (the benchmark time), and as counters the lookup's own duration on virtual
// time, the queries it sent and whether it found exactly the 8 nearest nodes.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "support/dht_sim.h"

namespace {

using namespace dht_sim;

// Networks are built once per size and kept for the repetitions.
SimNetwork& network_of(size_t size)
{
    static std::map<size_t, std::unique_ptr<SimNetwork>> networks;
    auto& net = networks[size];
    if (!net) {
        SimOptions options;
        options.seed = 11;
        options.refresh_interval = 1;
        net = std::make_unique<SimNetwork>(options);
        grow(*net, size, 500, 200000);
    }
    return *net;
}

void BM_FindNode(benchmark::State& state)
{
    SimNetwork& net = network_of(size_t(state.range(0)));
    double queries = 0, virtual_ms = 0, exact = 0, lookups = 0;
    for (auto _ : state) {
        const std::vector<SimNetwork::Lookup> done = net.find_nodes(1);
        const SimNetwork::Lookup& l = done[0];
        const std::vector<DhtId> truth = net.closest_online(l.target, 8, l.from);
        bool same = l.result.nodes.size() >= truth.size();
        for (size_t k = 0; same && k < truth.size(); ++k) same = l.result.nodes[k].id == truth[k];
        queries += l.result.queries;
        virtual_ms += double(l.ended_ms - l.started_ms);
        exact += same;
        ++lookups;
    }
    state.counters["queries"] = benchmark::Counter(queries / lookups);
    state.counters["lookup_ms"] = benchmark::Counter(virtual_ms / lookups);
    state.counters["exact"] = benchmark::Counter(exact / lookups);
}
BENCHMARK(BM_FindNode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
