#pragma once

// A network of DHT nodes in one process: one virtual clock, and datagrams that travel with
// a random latency (and, if asked, random loss) from one node's socket to the other node's
// real packet handler. Nodes may leave and join while it runs. Nothing touches a real socket.

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/dht/dht_clock.h"
#include "core/dht/dht_impl.h"
#include "core/dht/dht_process.h"
#include "core/dht/net_address.h"
#include "core/dht/udp_socket_interface.h"
#include "core/foundation/sha1.h"

namespace dht_sim {

struct SimOptions {
    uint64_t seed = 1;
    double loss = 0.0;  // share of datagrams dropped
    int min_latency_ms = 5;
    int max_latency_ms = 60;
    // Seconds between bucket refreshes; shorter than a real node's, so that tables fill in
    // minutes of virtual time rather than hours.
    int refresh_interval = 6;
};

class SimNetwork;

class SimSocket : public UDPSocketInterface {
public:
    SimSocket(SimNetwork& network, const NetAddress& self) : network_(network), self_(self) {}
    void send_to(const NetAddress& to, const unsigned char* bytes, size_t length, uint32_t) override;
    NetAddress local_address() override { return self_; }

private:
    SimNetwork& network_;
    NetAddress self_;
};

struct SimNode {
    SimNode() = default;
    SimNode(const SimNode&) = delete;
    SimNode& operator=(const SimNode&) = delete;
    ~SimNode()
    {
        if (dht != nullptr) dht->release();
    }

    size_t index = 0;
    NetAddress address;
    std::unique_ptr<SimSocket> socket;
    DhtImpl* dht = nullptr;
    bool online = true;
};

inline void sim_sha1(unsigned char out[20], const unsigned char* bytes, size_t length)
{
    const sha1_hash h = sha1_digest(bytes, length);
    std::memcpy(out, h.data(), 20);
}

class SimNetwork {
public:
    explicit SimNetwork(const SimOptions& options = {}) : options_(options), random_(options.seed) {}
    SimNetwork(const SimNetwork&) = delete;
    SimNetwork& operator=(const SimNetwork&) = delete;

    // Node 0 is the router every later node bootstraps from.
    SimNode& add_node()
    {
        auto node = std::make_unique<SimNode>();
        node->index = nodes.size();
        const uint32_t i = uint32_t(nodes.size()) + 1;
        node->address = NetAddress(0x7f000000u | ((i >> 16) + 1) << 16 | (i & 0xffff), 6881);
        node->socket = std::make_unique<SimSocket>(*this, node->address);
        DhtEnvironment env;
        env.clock = &clock;
        env.seeded = true;
        env.seed = options_.seed * 1000003u + i;
        node->dht = new DhtImpl(node->socket.get(), node->socket.get(), nullptr, nullptr, nullptr, env);
        node->dht->add_ref();
        node->dht->set_sha1_callback(sim_sha1);
        node->dht->set_ed25519_verify_callback(
            [](const unsigned char* sig, const unsigned char* msg, size_t n, const unsigned char* pk) {
                return crypto_sign_verify_detached(sig, msg, n, pk) == 0;
            });
        node->dht->set_ed25519_sign_callback(
            [](unsigned char* sig, const unsigned char* msg, size_t n, const unsigned char* sk) {
                crypto_sign_detached(sig, nullptr, msg, n, sk);
            });
        node->dht->set_version("ct", 0, 1);
        // A fresh network: nodes must be handed out before they are two minutes old.
        node->dht->set_skip_recently_seen(false);
        node->dht->set_refresh_interval(options_.refresh_interval);
        if (!nodes.empty()) node->dht->add_bootstrap_node(nodes[0]->address);
        node->dht->enable(true, 0);
        by_address_[key(node->address)] = node.get();
        SimNode& added = *node;
        nodes.push_back(std::move(node));
        // Ticks are spread over the second so nodes do not all act at once.
        push_tick(added.index, now() + 1 + random_() % 1000);
        return added;
    }

    void take_offline(SimNode& node) { node.online = false; }

    uint64_t now() { return clock.milliseconds(); }

    // Delivers datagrams and ticks in time order until `done` holds or `max_ms` passed;
    // true when `done` held.
    bool run_until(const std::function<bool()>& done, uint64_t max_ms)
    {
        const uint64_t end = now() + max_ms;
        while (!done()) {
            if (events_.empty() || events_.top().at > end) {
                if (end > now()) clock.advance_ms(end - now());
                return done();
            }
            Event e = std::move(const_cast<Event&>(events_.top()));
            events_.pop();
            if (e.at > now()) clock.advance_ms(e.at - now());
            if (e.tick) {
                SimNode& n = *nodes[e.node];
                if (!n.online) continue;
                n.dht->tick();
                push_tick(e.node, e.at + 1000);
                continue;
            }
            auto it = by_address_.find(key(e.to));
            if (it == by_address_.end() || !it->second->online) continue;
            ++delivered;
            it->second->dht->handle_packet(nullptr, reinterpret_cast<const unsigned char*>(e.bytes.data()),
                                           e.bytes.size(), e.from);
        }
        return true;
    }

    void run_for(uint64_t ms)
    {
        run_until([] { return false; }, ms);
    }

    void send(const NetAddress& from, const NetAddress& to, const unsigned char* bytes, size_t length)
    {
        ++sent;
        auto it = by_address_.find(key(from));
        if (it != by_address_.end() && !it->second->online) return;
        if (options_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < options_.loss) return;
        const int span = std::max(1, options_.max_latency_ms - options_.min_latency_ms + 1);
        Event e;
        e.at = now() + uint64_t(options_.min_latency_ms) + random_() % uint64_t(span);
        e.order = next_order_++;
        e.from = from;
        e.to = to;
        e.bytes.assign(reinterpret_cast<const char*>(bytes), length);
        events_.push(std::move(e));
    }

    // The `count` ids nearest to the target among online nodes, the router and `except` left out.
    std::vector<DhtId> closest_online(const DhtId& target, size_t count, const SimNode* except) const
    {
        std::vector<DhtId> ids;
        for (size_t i = 1; i < nodes.size(); ++i) {
            if (nodes[i]->online && nodes[i].get() != except) ids.push_back(nodes[i]->dht->own_id());
        }
        const size_t n = std::min(count, ids.size());
        std::partial_sort(ids.begin(), ids.begin() + std::ptrdiff_t(n), ids.end(),
                          [&](const DhtId& a, const DhtId& b) { return compare_distance(a, b, target) < 0; });
        ids.resize(n);
        return ids;
    }

    struct Lookup {
        SimNode* from = nullptr;
        DhtId target;
        bool finished = false;
        uint64_t started_ms = 0;
        uint64_t ended_ms = 0;
        DhtLookupResult result;
    };

    // find_node lookups from random nodes to random targets, all run at once to their ends.
    std::vector<Lookup> find_nodes(size_t count, uint64_t max_ms = 120000)
    {
        std::vector<Lookup> lookups(count);
        for (Lookup& l : lookups) {
            l.from = &random_ready_node();
            l.target = random_id();
            l.started_ms = now();
            Lookup* self = &l;
            l.from->dht->find_node(l.target, nullptr, 0, [this, self](const DhtLookupResult& r) {
                self->result = r;
                self->finished = true;
                self->ended_ms = now();
            });
        }
        run_until(
            [&] {
                return std::all_of(lookups.begin(), lookups.end(), [](const Lookup& l) { return l.finished; });
            },
            max_ms);
        return lookups;
    }

    DhtId random_id()
    {
        DhtId id;
        for (uint32_t& w : id.w) w = uint32_t(random_());
        return id;
    }
    // A random online node other than the router.
    SimNode& random_online_node()
    {
        for (;;) {
            SimNode& n = *nodes[1 + random_() % (nodes.size() - 1)];
            if (n.online) return n;
        }
    }
    // A random online node that has finished bootstrapping: one a user could work with.
    SimNode& random_ready_node()
    {
        for (;;) {
            SimNode& n = random_online_node();
            if (n.dht->bootstrap_state() == -2) return n;
        }
    }
    std::mt19937_64& random() { return random_; }

    ManualDhtClock clock;
    std::vector<std::unique_ptr<SimNode>> nodes;
    uint64_t sent = 0;
    uint64_t delivered = 0;

private:
    struct Event {
        uint64_t at = 0;
        uint64_t order = 0;
        bool tick = false;
        size_t node = 0;
        NetAddress from;
        NetAddress to;
        std::string bytes;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const
        {
            return a.at != b.at ? a.at > b.at : a.order > b.order;
        }
    };

    static uint64_t key(const NetAddress& a) { return uint64_t(a.ipv4()) << 16 | a.port; }

    void push_tick(size_t node, uint64_t at)
    {
        Event e;
        e.at = at;
        e.order = next_order_++;
        e.tick = true;
        e.node = node;
        events_.push(std::move(e));
    }

    SimOptions options_;
    std::mt19937_64 random_;
    std::priority_queue<Event, std::vector<Event>, Later> events_;
    uint64_t next_order_ = 0;
    std::unordered_map<uint64_t, SimNode*> by_address_;
};

inline void SimSocket::send_to(const NetAddress& to, const unsigned char* bytes, size_t length, uint32_t)
{
    network_.send(self_, to, bytes, length);
}

// Builds a network of `count` nodes besides the router, joining `per_second` nodes a second,
// then lets it settle for `settle_ms`.
inline void grow(SimNetwork& net, size_t count, size_t per_second, uint64_t settle_ms)
{
    if (net.nodes.empty()) net.add_node();
    size_t added = 0;
    while (added < count) {
        for (size_t i = 0; i < per_second && added < count; ++i, ++added) net.add_node();
        net.run_for(1000);
    }
    net.run_for(settle_ms);
}

}  // namespace dht_sim
