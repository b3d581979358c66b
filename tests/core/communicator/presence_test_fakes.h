#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/communicator/offline_messages.h"
#include "core/communicator/periodic_work.h"
#include "core/communicator/presence_record.h"
#include "core/dht/dht.h"
#include "core/foundation/sha1.h"
#include "subscriptions_test_fixture.h"

namespace presence_test {

using namespace subs_test;

// What a DHT swarm holds: mutable items by signing key, immutable items by target. Shared by
// the fake nodes of several cores, so that what one puts the other finds.
struct swarm {
    struct mutable_item {
        std::vector<char> value;
        std::int64_t seq = 0;
    };
    std::map<std::string, mutable_item> records;
    std::map<std::string, std::vector<char>> items;
};

// A DHT node that does nothing on its own: every request waits until the test runs it, the
// way the real node runs lookups while the core goes on.
class fake_dht final : public IDht {
public:
    struct put_request {
        std::string public_key;
        DhtPutCallback put_callback;
        DhtDoneCallback done_callback;
        DhtDataCallback data_callback;
        void* context;
        int flags;
        std::int64_t hint;
    };
    struct item_put {
        std::string bytes;
        DhtDoneCallback done;
        void* context;
    };
    struct get_request {
        DhtValueCallback callback;
        void* context;
        DhtTarget target;
    };

    explicit fake_dht(swarm& shared) : swarm_(shared) {}

    // What node_count and bootstrap_state say: by default a bootstrap lookup under way.
    int nodes = 100;
    int bootstrap = 0;

    void put(const unsigned char public_key[32], const unsigned char*, DhtPutCallback put_callback,
             DhtDoneCallback done_callback, DhtDataCallback data_callback, void* context, int flags,
             int64_t hint) override
    {
        if (end_puts_at_once) {
            done_callback(context, 0);
            return;
        }
        puts.push_back({std::string(reinterpret_cast<const char*>(public_key), 32), put_callback, done_callback,
                        data_callback, context, flags, hint});
    }
    DhtTarget immutable_put(const unsigned char* bytes, size_t length, DhtDoneCallback done, void* context) override
    {
        item_put request{std::string(reinterpret_cast<const char*>(bytes), length), done, context};
        const std::string encoded = std::to_string(length) + ":" + request.bytes;
        const sha1_hash digest = sha1_digest(encoded);
        DhtTarget target;
        std::copy(digest.begin(), digest.end(), target.begin());
        item_puts.push_back(std::move(request));
        // As a node that knows no other: the put ends inside the call, nothing stored.
        if (item_puts_reach_nobody) done(context, 0);
        return target;
    }
    void get(DhtValueCallback callback, void* context, DhtTarget target) override
    {
        gets.push_back({callback, context, target});
    }

    // Runs the oldest waiting put as the real node would: every version found goes to the
    // data callback, the newest to the put callback, the new value is stored, the end is
    // reported (unless the data callback ended the lookup).
    void run_put()
    {
        ASSERT_FALSE(puts.empty());
        put_request request = puts.front();
        puts.pop_front();
        const NetAddress source(0x7f000002u, 6881);
        swarm::mutable_item& item = swarm_.records[request.public_key];
        const bool found = item.seq != 0;
        if (found && request.data_callback(request.context, item.value, item.seq, source) != 0) return;
        std::vector<char> value = found ? item.value : std::vector<char>();
        if (request.put_callback(request.context, value, item.seq + 1, source) == 0) {
            item.value = value;
            item.seq += 1;
        }
        request.done_callback(request.context, 8);
    }
    void run_puts()
    {
        while (!puts.empty()) run_put();
    }
    // Stores the waiting items and reports each put done.
    void run_item_puts()
    {
        while (!item_puts.empty()) {
            item_put request = item_puts.front();
            item_puts.pop_front();
            const std::string encoded = std::to_string(request.bytes.size()) + ":" + request.bytes;
            const sha1_hash digest = sha1_digest(encoded);
            swarm_.items[std::string(digest.begin(), digest.end())] = {encoded.begin(), encoded.end()};
            request.done(request.context, 8);
        }
    }
    // Answers the waiting gets (and those they start) from the swarm.
    int run_gets()
    {
        int ran = 0;
        for (; !gets.empty(); ++ran) run_get(gets.begin());
        return ran;
    }
    // Answers one waiting get from the swarm.
    void run_get(std::deque<get_request>::iterator waiting)
    {
        const get_request request = *waiting;
        gets.erase(waiting);
        auto found = swarm_.items.find(std::string(request.target.begin(), request.target.end()));
        request.callback(request.context, found == swarm_.items.end() ? std::vector<char>() : found->second);
    }

    // As the real node does when it knows no other node.
    bool end_puts_at_once = false;
    // Item puts end at once having stored nothing (still listed, for their bytes).
    bool item_puts_reach_nobody = false;
    std::deque<put_request> puts;
    std::deque<item_put> item_puts;
    std::deque<get_request> gets;

    // Not used by the subscriptions.
    bool handle_packet(UDPSocketInterface*, const unsigned char*, size_t, const NetAddress&) override { return false; }
    bool handle_bencoded_packet(UDPSocketInterface*, const unsigned char*, size_t, const NetAddress&) override
    {
        return false;
    }
    void tick() override {}
    void vote(void*, const unsigned char*, int, DhtVoteCallback) override {}
    void announce(const unsigned char*, DhtPeersCallback, DhtPortCallback, void*, const char*, int) override {}
    void set_id(const unsigned char*) override {}
    bool enable(bool, int) override { return true; }
    void set_version(const char*, uint8_t, uint8_t) override {}
    void set_rate(int) override {}
    void set_external_address_voter(ExternalAddressVoter*) override {}
    void set_packet_callback(DhtPacketCallback) override {}
    void set_ping_reply_callback(DhtPingReplyCallback) override {}
    void set_sha1_callback(DhtSha1Callback) override {}
    void set_ed25519_verify_callback(DhtVerifyCallback) override {}
    void set_ed25519_sign_callback(DhtSignCallback) override {}
    void add_bootstrap_node(const NetAddress&) override {}
    void ping_node(const NetAddress&, uint64_t) override {}
    bool is_ready() override { return true; }
    void suspend_queries() override {}
    void node_gone(const NetAddress&) override {}
    uint64_t put_answers() override { return 0; }
    void shutdown() override {}
    void initialize(UDPSocketInterface*, UDPSocketInterface*) override {}
    bool is_enabled() override { return true; }
    void refresh_now() override {}
    void set_read_only(bool) override {}
    void set_refresh_interval(int) override {}
    void set_refresh_bucket_count(int) override {}
    void set_skip_recently_seen(bool) override {}
    bool process_incoming(const unsigned char*, size_t, const NetAddress&) override { return false; }
    void dump_tracked_items() override {}
    void dump_buckets() override {}
    int query_quota() override { return 100; }
    bool consume_query_quota() override { return true; }
    int node_count() override { return nodes; }
    bool has_active_lookups() override { return false; }
    int bootstrap_state() override { return bootstrap; }
    int rate_limit() override { return 0; }
    int byte_quota() override { return 0; }
    int queries_per_tick() override { return 0; }
    int peer_count() override { return 0; }
    void rebuild_routing_table() override {}
    void generate_node_id() override {}

private:
    swarm& swarm_;
};

// The running core as the DHT callbacks see it, over one test core's subscriptions.
class fake_host final : public presence_host {
public:
    explicit fake_host(core& owner) : owner_(owner), work(owner.subs) {}
    ~fake_host() override
    {
        // Deferred jobs refer to contexts that die with the host.
        jobs.clear();
    }

    subscriptions* subs() override { return &owner_.subs; }
    connection_manager_interface* connections() override { return have_connections ? &owner_.connections : nullptr; }
    bool stopping() override { return is_stopping; }
    std::optional<user_key_pair> keys_for_user(const std::string& name) override
    {
        if (name != owner_.user) return std::nullopt;
        return user_key_pair{owner_.keys.secret_key, owner_.keys.public_key};
    }
    void send_presence_notification(subscription& contact, bool online) override
    {
        notifications.push_back(online);
        work.send_presence_notification(contact, online, connections(), nullptr);
    }
    void defer(std::function<void()> job) override { jobs.push_back(std::move(job)); }
    boost::asio::ip::udp::endpoint external_endpoint(boost::system::error_code& error) override
    {
        if (!external) {
            error = boost::asio::error::not_connected;
            return {};
        }
        error = {};
        return *external;
    }
    std::vector<boost::asio::ip::address> local_addresses(boost::system::error_code& error) override
    {
        error = {};
        return locals;
    }
    unsigned short external_port() override { return 41000; }
    boost::asio::ip::udp::endpoint turn_address() override { return {}; }
    chat_endpoint relay_routes() override
    {
        chat_endpoint none;
        none.clear();
        return none;
    }
    socket_interface* agent_socket() override { return &owner_.agent; }
    void offline_puts_settled() override { ++settled; }
    void record_put_ended(const public_key_t& contact) override { ended.push_back(contact); }
    int listening_port() override { return 7013; }

    void run_jobs()
    {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }

    core& owner_;
    periodic_work work;
    bool have_connections = true;
    bool is_stopping = false;
    std::optional<boost::asio::ip::udp::endpoint> external =
        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("198.51.100.1"), 41000);
    std::vector<boost::asio::ip::address> locals{boost::asio::ip::make_address_v4("192.168.1.10")};
    std::deque<std::function<void()>> jobs;
    std::vector<bool> notifications;
    int settled = 0;
    std::vector<public_key_t> ended;
};

// One user's core for these tests: subscriptions, the host the DHT callbacks reach it by and
// its own fake node over the shared swarm.
struct pair_core {
    pair_core(const std::string& directory, const std::string& name, const key_pair& keys, swarm& shared)
        : base(directory, name, keys), host(base), dht(shared)
    {
        base.subs.set_presence_put([this](IDht* node, communicator*, subscription& sub, std::function<void()> done,
                                          unsigned flags, const sign_public_key_t& record_public,
                                          const sign_secret_key_t& record_secret) {
            return start_presence_put(host, node, sub, std::move(done), flags, record_public, record_secret);
        });
    }

    // SUBSCRIBE to the contact; announces through the fake node.
    subscription& subscribe(const key_pair& contact, std::uint32_t device_id, const std::string& call_id = "sub-1")
    {
        subscription incoming;
        incoming.user_key = base.keys.public_key;
        incoming.contact_key = contact.public_key;
        incoming.call_id = call_id;
        incoming.expiry = base.clock + 3600 * second;
        incoming.agent_endpoint = {boost::asio::ip::address_v4::loopback(), 5060};
        incoming.from = "<sip:" + base.user + "@127.0.0.1>;tag=abc";
        incoming.to = "<sip:" + contact.hex() + "@127.0.0.1>";
        incoming.etag = 77;
        incoming.device_id = device_id;
        incoming.store_id = base.subs.store().subscription_id(contact.public_key);
        incoming.notify = [this](subscription& sub) { base.notifications.push_back(sub.online()); };
        return base.subs.subscribe(node, nullptr, incoming);
    }

    // Stores a MESSAGE from the local agent for the contact, as the outgoing router does.
    void store_message(subscription& sub, const key_pair& contact, const std::string& call_id, int cseq,
                       const std::string& body = "hello")
    {
        const std::string text = agent_request("message", base.keys.hex(), contact, call_id, cseq,
                                               "X-Device-Id: 1\r\n", body);
        ASSERT_EQ(base.subs.store_undelivered(sub, text.data(), static_cast<int>(text.size()), base.keys.secret_key), 1);
    }

    core base;
    fake_host host;
    fake_dht dht;
    // The node announces go through: the fake unless a test gives a real one.
    IDht* node = &dht;
};

}  // namespace presence_test
