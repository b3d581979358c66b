#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/bencoding/ref_base.h"
#include "core/dht/net_address.h"

class BencEntity;
class DhtClock;
class ExternalAddressVoter;
class UDPSocketInterface;

using DhtTarget = std::array<unsigned char, 20>;

// What the node needs from its owner. The node has no hashing or signing code of its own.
using DhtSha1Callback = std::function<void(unsigned char digest[20], const unsigned char* bytes, size_t length)>;
using DhtVerifyCallback = std::function<bool(const unsigned char signature[64], const unsigned char* message,
                                             size_t length, const unsigned char public_key[32])>;
using DhtSignCallback = std::function<void(unsigned char signature[64], const unsigned char* message, size_t length,
                                           const unsigned char secret_key[64])>;
using DhtSaveCallback = std::function<void(const unsigned char* bytes, size_t length)>;
// Fills the value with the stored state, or leaves it untouched when there is none.
using DhtLoadCallback = std::function<void(BencEntity& state)>;
// Every datagram sent (direction 0) and received (direction 1).
using DhtPacketCallback = std::function<void(const unsigned char* bytes, size_t length, int direction)>;
// The answer to ping_node: the stored user value, whether a reply came, and the node.
using DhtPingReplyCallback = std::function<void(uint64_t* user_value, bool answered, const NetAddress& node)>;

// Callbacks of the lookup operations: plain functions with a context that the node never frees.
using DhtPeersCallback = void (*)(void* context, const unsigned char info_hash[20], const unsigned char* peers,
                                  unsigned count);
using DhtScrapeCallback = void (*)(void* context, const unsigned char info_hash[20], int peers, int seeds);
using DhtVoteCallback = void (*)(void* context, const unsigned char target[20], const int counts[5]);
using DhtNameCallback = void (*)(void* context, const unsigned char info_hash[20], const char* name);
using DhtPortCallback = int (*)();
// Replaces the value in place with the encoded value to store; non-zero refuses the put.
using DhtPutCallback = int (*)(void* context, std::vector<char>& value, int64_t sequence, const NetAddress& source);
// A put or immutable put finished; `stored` counts the nodes that stored it (error replies do
// not count), or is -1 when the put was refused (value over 1000 bytes, or restarted too often).
using DhtDoneCallback = void (*)(void* context, int stored);
// A verified mutable value; non-zero ends the operation.
using DhtDataCallback = int (*)(void* context, const std::vector<char>& value, int64_t sequence,
                                const NetAddress& source);
// An immutable value whose hash is the target, or an empty value when none was found.
using DhtValueCallback = void (*)(void* context, const std::vector<char>& value);

// Told when a lookup process of a chain completes.
class IDhtProcessCallbackListener {
public:
    virtual void on_process_done() = 0;
    virtual ~IDhtProcessCallbackListener() = default;
};

// The callbacks an operation hands to every process of its chain; unset ones are null.
struct DhtProcessCallbacks {
    void* context = nullptr;
    IDhtProcessCallbackListener* listener = nullptr;
    DhtPeersCallback peers_callback = nullptr;
    DhtScrapeCallback scrape_callback = nullptr;
    DhtVoteCallback vote_callback = nullptr;
    DhtNameCallback name_callback = nullptr;
    DhtPortCallback port_callback = nullptr;
    DhtPutCallback put_callback = nullptr;
    DhtDoneCallback done_callback = nullptr;
    DhtDataCallback data_callback = nullptr;
    DhtValueCallback value_callback = nullptr;
};

// Flags of put and announce.
enum : int {
    kDhtFlagSeed = 1,          // announce: we are a seed
    kDhtFlagNarrowLookup = 2,  // lookup width 2 instead of 4
    kDhtFlagLookupOnly = 4,    // no storing phase after the lookup
    kDhtFlagCompareAndSwap = 8,
};

// The DHT node as the core sees it. Every call runs on the thread that owns the node.
class IDht : public RefBase {
public:
    ~IDht() override = default;

    virtual bool handle_packet(UDPSocketInterface* socket, const unsigned char* bytes, size_t length,
                                    const NetAddress& from) = 0;
    virtual bool handle_bencoded_packet(UDPSocketInterface* socket, const unsigned char* bytes, size_t length,
                                        const NetAddress& from) = 0;
    virtual void tick() = 0;
    virtual void vote(void* context, const unsigned char item_id[20], int vote, DhtVoteCallback callback) = 0;
    virtual void put(const unsigned char public_key[32], const unsigned char secret_key[64], DhtPutCallback put_callback,
                     DhtDoneCallback done_callback, DhtDataCallback data_callback, void* context, int flags,
                     int64_t sequence_hint) = 0;
    virtual DhtTarget immutable_put(const unsigned char* bytes, size_t length, DhtDoneCallback done_callback,
                                    void* context) = 0;
    virtual void get(DhtValueCallback callback, void* context, DhtTarget target) = 0;
    virtual void announce(const unsigned char info_hash[20], DhtPeersCallback peers_callback,
                          DhtPortCallback port_callback, void* context, const char* name, int flags) = 0;
    virtual void set_id(const unsigned char id[20]) = 0;
    virtual bool enable(bool on, int rate) = 0;
    virtual void set_version(const char code[2], uint8_t major, uint8_t minor) = 0;
    virtual void set_rate(int rate) = 0;
    virtual void set_external_address_voter(ExternalAddressVoter* voter) = 0;
    virtual void set_packet_callback(DhtPacketCallback callback) = 0;
    virtual void set_ping_reply_callback(DhtPingReplyCallback callback) = 0;
    virtual void set_sha1_callback(DhtSha1Callback callback) = 0;
    virtual void set_ed25519_verify_callback(DhtVerifyCallback callback) = 0;
    virtual void set_ed25519_sign_callback(DhtSignCallback callback) = 0;
    virtual void add_bootstrap_node(const NetAddress& router) = 0;
    virtual void ping_node(const NetAddress& node, uint64_t user_value) = 0;
    virtual bool is_ready() = 0;
    virtual void suspend_queries() = 0;
    // The node at this address has left (its owner said goodbye): a put does not wait for its
    // answer until it is heard from again.
    virtual void node_gone(const NetAddress& address) = 0;
    // How many answers other nodes have given the queries of this node's puts, their lookups'
    // included: whether the nodes a put needs are there at all.
    virtual uint64_t put_answers() = 0;
    virtual void shutdown() = 0;
    virtual void initialize(UDPSocketInterface* ipv4_socket, UDPSocketInterface* ipv6_socket) = 0;
    virtual bool is_enabled() = 0;
    virtual void refresh_now() = 0;
    virtual void set_read_only(bool read_only) = 0;
    virtual void set_refresh_interval(int seconds) = 0;
    virtual void set_refresh_bucket_count(int count) = 0;
    virtual void set_skip_recently_seen(bool skip) = 0;
    virtual bool process_incoming(const unsigned char* bytes, size_t length, const NetAddress& from) = 0;
    virtual void dump_tracked_items() = 0;
    virtual void dump_buckets() = 0;
    virtual int query_quota() = 0;
    virtual bool consume_query_quota() = 0;
    virtual int node_count() = 0;
    virtual bool has_active_lookups() = 0;
    virtual int bootstrap_state() = 0;
    virtual int rate_limit() = 0;
    virtual int byte_quota() = 0;
    virtual int queries_per_tick() = 0;
    virtual int peer_count() = 0;
    virtual void rebuild_routing_table() = 0;
    virtual void generate_node_id() = 0;
};

// Time and randomness of one node; both optional (system clock, secure random seed).
struct DhtEnvironment {
    DhtClock* clock = nullptr;
    bool seeded = false;
    uint64_t seed = 0;
};

// Makes a node and takes one reference on it; the caller releases it with release().
void create_dht(IDht** out, UDPSocketInterface* ipv4_socket, UDPSocketInterface* ipv6_socket,
                DhtSaveCallback save_state, DhtLoadCallback load_state, ExternalAddressVoter* voter,
                const DhtEnvironment& environment = {});

// The node's log. The default hook writes "DHT: <text>" lines to standard error.
using DhtLogCallback = void (*)(const char* text);
void set_dht_log_callback(DhtLogCallback callback);
void dht_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
