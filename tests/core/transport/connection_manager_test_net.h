/*
 * An in-memory UDP network for connection-manager tests that runs on a shared fake clock. Each
 * fake_peer owns a connection_manager wired to a fake_socket and a fake_relays, and it registers
 * itself in fake_network::peers. Socket sends are logged in `sent` and queued; relay forwards are
 * only logged. Nothing arrives until a test calls deliver(), which hands each queued datagram to
 * the manager whose address matches, after the optional drop and translate hooks. The handler each
 * manager gets appends to its peer's `events`, which tests inspect.
 */
#pragma once

// An in-memory network for connection managers on a fake clock: every datagram sent is
// queued, and the test decides when, whether and from where it arrives.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/key_handle.h"
#include "core/transport/connection_manager.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/transport_fakes.h"

namespace tavlo::test {

using udp_endpoint = boost::asio::ip::udp::endpoint;

inline udp_endpoint ep(const char* address, unsigned short port)
{
    // make_address throws when the text is not a valid address, so a typo in a test fails loudly.
    return udp_endpoint(boost::asio::ip::make_address(address), port);
}

// The source route the external socket entry makes for a direct datagram.
inline chat_endpoint source_route(const udp_endpoint& sender)
{
    chat_endpoint route;
    route.flags = 0;
    // A local sender goes in slot 0 with flag 1, any other sender in slot 2 with flag 4, so tests
    // can tell the two kinds of route apart.
    if (is_local_address(sender.address())) {
        route.fixed[0] = sender;
        route.flags = 1;
    } else {
        route.fixed[2] = sender;
        route.flags = 4;
    }
    return route;
}

inline chat_endpoint direct_route(const udp_endpoint& where)
{
    chat_endpoint route;
    // Only slot 2 is set and flags keep their default, unlike a route that source_route builds.
    route.fixed[2] = where;
    return route;
}

// One UDP payload as sent. `from` is the sender's own address, before any translation is applied.
struct datagram {
    udp_endpoint from;
    udp_endpoint to;
    std::string bytes;
    // Relay forwards: the relay's address and the destination token.
    std::string token;

    // Reads the byte at index 5 as the packet type; a payload of five bytes or fewer reports 0.
    unsigned char kind() const { return bytes.size() > 5 ? static_cast<unsigned char>(bytes[5]) : 0; }
};

// One call of a manager's handler: the error value, a copy of the payload, the connection id, the
// 32 peer-key bytes and the routes.
struct event {
    int error;
    std::string data;
    unsigned id;
    std::string peer_key;
    chat_endpoint routes;
};

class fake_network;

class fake_socket final : public socket_interface {
public:
    fake_socket(fake_network& net, udp_endpoint address) : net_(net), address(address) {}
    void send(const udp_endpoint& destination, const void* data, int length,
              boost::system::error_code& error) override;
    // The port comes from the fixed address, so it is known before any datagram is sent.
    std::uint16_t local_port() override { return address.port(); }

    fake_network& net_;
    udp_endpoint address;
    // Destinations the socket refuses, as a real one would with an error.
    std::function<bool(const udp_endpoint&)> refuse;
};

// A relay list that records forwards instead of sending them.
class fake_relays final : public relay_sender {
public:
    fake_relays(fake_network& net, udp_endpoint self) : net_(net), self_(self) {}
    // Logs the forward in the network's `sent` but never queues it, so a relayed packet is counted
    // and never delivered.
    bool forward(const endpoint& server, const void* data, std::size_t length, const std::string& token) override;
    // A new relay starts with an empty token; has_token and own_routes ignore it until a test
    // fills in records[i].second.
    void add_relay(const endpoint& server) override { records.push_back({server, ""}); }
    void remove_relay(const endpoint& server) override
    {
        std::erase_if(records, [&](const auto& r) { return r.first == server; });
    }
    bool has_token(const endpoint& server) const override
    {
        for (const auto& r : records)
            if (r.first == server) return !r.second.empty();
        return false;
    }
    std::vector<std::pair<endpoint, std::string>> own_routes() const override
    {
        std::vector<std::pair<endpoint, std::string>> out;
        for (const auto& r : records)
            if (!r.second.empty()) out.push_back(r);
        return out;
    }

    // Kept public so tests can set tokens or check which relays the manager added.
    std::vector<std::pair<endpoint, std::string>> records;

private:
    fake_network& net_;
    udp_endpoint self_;
};

struct fake_peer {
    // The seed chooses the key pair and also seeds the peer's random source.
    fake_peer(fake_network& net, std::uint8_t seed, udp_endpoint address, fake_clock& clock)
        : fake_peer(net, test_key_pair(seed), seed, address, clock)
    {
    }
    fake_peer(fake_network& net, const test_key_pair& pair, std::uint8_t seed, udp_endpoint address,
              fake_clock& clock);
    ~fake_peer();
    fake_peer(const fake_peer&) = delete;
    fake_peer& operator=(const fake_peer&) = delete;

    // Declared in this order because the members are built top to bottom: keys, random, socket and
    // relays must exist before the manager that uses them.
    test_key_pair keys;
    seeded_random random;
    fake_socket socket;
    fake_relays relays;
    std::unique_ptr<connection_manager> manager;
    // Everything the manager reported, in order, including errors and empty notifications.
    std::vector<event> events;

    public_key_t public_key() const { return public_key_t::from_bytes(keys.public_key); }
    // Only successful, non-empty deliveries count, so connection and close events are left out.
    std::vector<std::string> payloads() const
    {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.error == 0 && !e.data.empty()) out.push_back(e.data);
        return out;
    }
    int count(int error) const
    {
        int n = 0;
        // Each event whose error value equals `error` adds 1; count(0) also counts successes with
        // no data.
        for (const auto& e : events) n += e.error == error;
        return n;
    }
};

class fake_network {
public:
    std::deque<datagram> queue;
    std::vector<datagram> sent;
    std::vector<fake_peer*> peers;
    fake_clock clock;
    // Decides for each datagram whether it is lost.
    std::function<bool(const datagram&)> drop;
    // Rewrites the source a datagram arrives from (address translation).
    std::function<udp_endpoint(const udp_endpoint&)> translate;

    // Delivers queued datagrams until none is left (or `limit` have gone); returns how many.
    int deliver(int limit = 10000)
    {
        // Each popped datagram counts against `limit`, even one that is dropped or has no
        // recipient. This stops two managers that keep answering each other from looping forever.
        int n = 0;
        while (!queue.empty() && n < limit) {
            datagram d = queue.front();
            queue.pop_front();
            ++n;
            // A drop hook that returns true discards the datagram silently.
            if (drop && drop(d)) continue;
            fake_peer* target = nullptr;
            udp_endpoint to = d.to;
            // A peer matches on its own address or on its translated one. If several match, the
            // last in `peers` wins.
            for (auto* p : peers)
                if (p->socket.address == to || (translate && translate(p->socket.address) == to)) target = p;
            // Datagrams to unknown addresses vanish, just as they would on a real network.
            if (!target) continue;
            const udp_endpoint from = translate ? translate(d.from) : d.from;
            // Replies sent during processing go to the back of the queue, so this loop also
            // delivers them.
            target->manager->process_packet(d.bytes.data(), d.bytes.size(), source_route(from));
        }
        return n;
    }

    int count_sent(unsigned char kind) const
    {
        int n = 0;
        for (const auto& d : sent) n += d.kind() == kind;
        return n;
    }
};

inline void fake_socket::send(const udp_endpoint& destination, const void* data, int length,
                              boost::system::error_code& error)
{
    if (refuse && refuse(destination)) {
        error = boost::asio::error::network_unreachable;
        return;
    }
    // The datagram is copied into both the log and the queue. Dropping or delivering it never
    // changes what count_sent sees.
    datagram d{address, destination, std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)), ""};
    net_.sent.push_back(d);
    net_.queue.push_back(d);
}

inline bool fake_relays::forward(const endpoint& server, const void* data, std::size_t length,
                                 const std::string& token)
{
    for (const auto& r : records) {
        // Returns false for a server that was never added or has been removed, and logs nothing.
        if (r.first != server) continue;
        datagram d{self_, server, std::string(static_cast<const char*>(data), length), token};
        net_.sent.push_back(d);
        return true;
    }
    return false;
}

inline fake_peer::fake_peer(fake_network& net, const test_key_pair& pair, std::uint8_t seed, udp_endpoint address,
                            fake_clock& clock)
    : keys(pair), random(seed), socket(net, address), relays(net, address)
{
    // The manager gets pointers to this peer's socket and relays, so the peer must stay in place;
    // copying is deleted for that reason.
    manager = std::make_unique<connection_manager>(&socket, keys.public_key, keys.secret_key, &relays, clock, random);
    manager->handlers.push_back([this](const boost::system::error_code& error, const char* data, int length,
                                       unsigned id, const public_key_t& peer, const chat_endpoint& routes) {
        // A null data pointer becomes an empty payload. Exactly 32 key bytes are copied, the size
        // of a public_key_t.
        events.push_back({error.value(), data ? std::string(data, static_cast<std::size_t>(length)) : std::string(),
                          id, std::string(reinterpret_cast<const char*>(peer.data()), 32), routes});
    });
    // Registers with the network so deliver() can find this peer. The destructor undoes it.
    net.peers.push_back(this);
}

inline fake_peer::~fake_peer()
{
    // Removes this peer before its manager is destroyed, so deliver() never reaches a peer that is
    // gone. The network must outlive every peer.
    std::erase(socket.net_.peers, this);
}

// Alice and Bob on one fake network, for tests that drive a connection between them.
class alice_and_bob : public ::testing::Test {
protected:
    // Declared first so it exists before alice and bob register with it and bind to its clock.
    fake_network net;
    fake_peer alice{net, 1, ep("10.0.0.1", 4001), net.clock};
    fake_peer bob{net, 2, ep("10.0.0.2", 4002), net.clock};

    unsigned connect_alice_to_bob()
    {
        // Returns Alice's id for the new connection. The test uses 0 to mean a refused connect.
        return alice.manager->connect(direct_route(bob.socket.address), bob.public_key(), 1, chat_endpoint());
    }

    // Connects and lets bob answer once, so that both sides have heard from each other.
    std::pair<unsigned, unsigned> established_pair()
    {
        const unsigned id = connect_alice_to_bob();
        alice.manager->send(id, "hello", 5, bob.public_key());
        net.deliver();
        // Takes Bob's id from his latest event, which is Alice's hello as long as that delivery
        // produced no later event.
        const unsigned bob_id = bob.events.back().id;
        bob.manager->send(bob_id, "hi", 2, alice.public_key());
        net.deliver();
        // The first id is Alice's for Bob and the second is Bob's for Alice. Each side numbers its
        // connections on its own.
        return {id, bob_id};
    }
};

}  // namespace tavlo::test
