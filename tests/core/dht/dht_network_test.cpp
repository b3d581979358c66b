// Lookups and items on a simulated network of thousands of nodes, checked against the truth
// that only the simulation knows.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "support/dht_sim.h"

namespace {

using namespace dht_sim;

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kNetworkSize = 1000;  // the sanitizer build runs a smaller network
#else
constexpr size_t kNetworkSize = 2000;
#endif

struct Scenario {
    const char* name;
    double loss;
    double churn;  // share of nodes replaced between storing and reading
};

struct Accuracy {
    double exact = 0;       // the nearest nodes that answered are exactly the 8 nearest online
    double discovered = 0;  // the 8 nearest online nodes are all among the nodes learnt of
    double queries = 0;
    double milliseconds = 0;
};

Accuracy find_node_accuracy(SimNetwork& net, size_t lookups)
{
    Accuracy a;
    for (const SimNetwork::Lookup& l : net.find_nodes(lookups)) {
        EXPECT_TRUE(l.finished);
        const std::vector<DhtId> truth = net.closest_online(l.target, 8, l.from);
        bool exact = l.result.nodes.size() >= truth.size();
        bool discovered = true;
        for (size_t k = 0; k < truth.size(); ++k) {
            exact = exact && l.result.nodes[k].id == truth[k];
            discovered = discovered && std::any_of(l.result.candidates.begin(), l.result.candidates.end(),
                                                   [&](const DhtNodeAddress& n) { return n.id == truth[k]; });
        }
        a.exact += exact;
        a.discovered += discovered;
        a.queries += l.result.queries;
        a.milliseconds += double(l.ended_ms - l.started_ms);
    }
    a.exact /= double(lookups);
    a.discovered /= double(lookups);
    a.queries /= double(lookups);
    a.milliseconds /= double(lookups);
    return a;
}

struct ItemContext {
    bool done = false;
    int stored = -2;
    std::vector<char> value;
    int64_t sequence = -1;
    std::string text;  // what a mutable put stores
};

void on_done(void* context, int stored)
{
    auto* c = static_cast<ItemContext*>(context);
    c->done = true;
    c->stored = stored;
}

void on_value(void* context, const std::vector<char>& value)
{
    auto* c = static_cast<ItemContext*>(context);
    c->done = true;
    c->value = value;
}

int put_text(void* context, std::vector<char>& value, int64_t, const NetAddress&)
{
    const std::string& text = static_cast<ItemContext*>(context)->text;
    value.assign(text.begin(), text.end());
    return 0;
}

// Takes the first verified value and ends the lookup.
int take_first(void* context, const std::vector<char>& value, int64_t sequence, const NetAddress&)
{
    auto* c = static_cast<ItemContext*>(context);
    c->value = value;
    c->sequence = sequence;
    c->done = true;
    return 1;
}

std::string as_string(const std::vector<char>& v)
{
    return std::string(v.begin(), v.end());
}

void replace_share(SimNetwork& net, double share)
{
    const size_t count = size_t(double(net.nodes.size() - 1) * share);
    for (size_t i = 0; i < count; ++i) net.take_offline(net.random_online_node());
    for (size_t i = 0; i < count; ++i) net.add_node();
}

class DhtNetwork : public ::testing::TestWithParam<Scenario> {};

TEST_P(DhtNetwork, LookupsFindTheNearestNodesAndGetsFindWhatWasPut)
{
    const Scenario s = GetParam();
    SimOptions options;
    options.seed = 7;
    options.loss = s.loss;
    options.refresh_interval = 1;
    SimNetwork net(options);
    grow(net, kNetworkSize, 100, 200000);

    const size_t kItems = 50;
    std::vector<DhtTarget> immutable_targets;
    std::vector<std::array<unsigned char, 32>> public_keys(kItems);
    std::vector<ItemContext> puts(2 * kItems);
    for (size_t i = 0; i < kItems; ++i) {
        const std::string text = "immutable " + std::to_string(i);
        immutable_targets.push_back(net.random_ready_node().dht->immutable_put(
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), on_done, &puts[i]));
        // Keys from the simulation's seed keep the whole run reproducible.
        unsigned char seed[32], secret[64];
        for (unsigned char& b : seed) b = static_cast<unsigned char>(net.random()());
        crypto_sign_seed_keypair(public_keys[i].data(), secret, seed);
        ItemContext& m = puts[kItems + i];
        m.text = "7:mutable";
        m.text.back() = char('a' + i % 26);
        net.random_ready_node().dht->put(public_keys[i].data(), secret, put_text, on_done, nullptr, &m,
                                          kDhtFlagCompareAndSwap, 0);
    }
    ASSERT_TRUE(net.run_until(
        [&] { return std::all_of(puts.begin(), puts.end(), [](const ItemContext& c) { return c.done; }); }, 120000));
    // Lost acknowledgements leave fewer nodes known to have stored an item.
    for (size_t i = 0; i < puts.size(); ++i) EXPECT_GE(puts[i].stored, s.loss > 0 ? 4 : 8) << s.name << " put " << i;

    if (s.churn > 0) {
        replace_share(net, s.churn);
        net.run_for(60000);
    }

    const Accuracy a = find_node_accuracy(net, 200);
    if (s.loss == 0) {
        EXPECT_GE(a.exact, 0.95) << s.name;
    } else {
        // A lost reply cannot be told from a dead node, so with loss the lookup is judged by
        // what it learnt of rather than by who answered.
        EXPECT_GE(a.discovered, 0.95) << s.name;
    }

    std::vector<ItemContext> gets(2 * kItems);
    for (size_t i = 0; i < kItems; ++i) {
        net.random_ready_node().dht->get(on_value, &gets[i], immutable_targets[i]);
        // A mutable item is read by a put that only looks.
        const unsigned char no_secret[64] = {};
        net.random_ready_node().dht->put(public_keys[i].data(), no_secret, nullptr, nullptr, take_first,
                                          &gets[kItems + i], kDhtFlagLookupOnly, 0);
    }
    net.run_for(60000);
    int found = 0;
    for (size_t i = 0; i < kItems; ++i) {
        const std::string text = "immutable " + std::to_string(i);
        found += as_string(gets[i].value) == std::to_string(text.size()) + ":" + text;
        const ItemContext& m = gets[kItems + i];
        found += as_string(m.value) == puts[kItems + i].text && m.sequence == 1;
    }
    EXPECT_GE(found, int(0.99 * double(2 * kItems))) << s.name;
    std::printf("[ %s ] %zu nodes: find_node exact %.1f%%, discovered %.1f%%, %.1f queries, %.0f ms; items %d/%zu\n",
                s.name, kNetworkSize, a.exact * 100, a.discovered * 100, a.queries, a.milliseconds, found,
                2 * kItems);
}

INSTANTIATE_TEST_SUITE_P(Conditions, DhtNetwork,
                         ::testing::Values(Scenario{"clean", 0.0, 0.0}, Scenario{"loss_and_churn", 0.1, 0.1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
