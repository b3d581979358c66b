#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/dht/dht.h"
#include "core/dht/dht_clock.h"
#include "core/dht/dht_id.h"
#include "core/dht/dht_request.h"
#include "core/dht/dht_routing_table.h"
#include "core/dht/dht_source_budget.h"
#include "core/dht/dht_storage.h"
#include "core/dht/krpc_message.h"
#include "core/dht/net_address.h"

struct OutputBuffer;
class DhtProcessManager;
struct DhtLookupResult;

// Why a datagram was counted; pairs of (bytes, count) per reason.
enum DhtStatistic : int {
    kDhtStatReceived,
    kDhtStatRequests,
    kDhtStatReplies,
    kDhtStatNoQuota,
    kDhtStatSent,
    kDhtStatRepliesSent,
    kDhtStatIPv6,
    kDhtStatFastPing,
    kDhtStatFastQuery,
    kDhtStatParseFailed,
    kDhtStatBadTransaction,
    kDhtStatUnknownKind,
    kDhtStatInvalidArguments,
    kDhtStatUnmatchedReply,
    kDhtStatWrongAddress,
    kDhtStatNoReplyId,
    kDhtStatErrors,
    kDhtStatNoSenderId,
    kDhtStatMissingTarget,
    kDhtStatBadToken,
    kDhtStatMissingPort,
    kDhtStatNotIPv4,
    kDhtStatStorageRefused,
    kDhtStatRestrictedSender,
    kDhtStatSourceQuota,  // refused because its source had spent its share (also counted as no quota)
    kDhtStatCount
};

struct DhtStatPair {
    uint64_t bytes = 0;
    uint64_t count = 0;
};

// The DHT node: routing table, KRPC, query serving, storage, periodic work and state file.
class DhtImpl : public IDht, public IDhtProcessCallbackListener {
public:
    DhtImpl(UDPSocketInterface* ipv4_socket, UDPSocketInterface* ipv6_socket, DhtSaveCallback save_state,
            DhtLoadCallback load_state, ExternalAddressVoter* voter, const DhtEnvironment& environment = {});
    ~DhtImpl() override;

    // IDht
    bool handle_packet(UDPSocketInterface* socket, const unsigned char* bytes, size_t length,
                       const NetAddress& from) override;
    bool handle_bencoded_packet(UDPSocketInterface* socket, const unsigned char* bytes, size_t length,
                                const NetAddress& from) override;
    void tick() override;
    void vote(void* context, const unsigned char item_id[20], int vote, DhtVoteCallback callback) override;
    void put(const unsigned char public_key[32], const unsigned char secret_key[64], DhtPutCallback put_callback,
             DhtDoneCallback done_callback, DhtDataCallback data_callback, void* context, int flags,
             int64_t sequence_hint) override;
    DhtTarget immutable_put(const unsigned char* bytes, size_t length, DhtDoneCallback done_callback,
                            void* context) override;
    void get(DhtValueCallback callback, void* context, DhtTarget target) override;
    void announce(const unsigned char info_hash[20], DhtPeersCallback peers_callback, DhtPortCallback port_callback,
                  void* context, const char* name, int flags) override;
    void set_id(const unsigned char id[20]) override;
    bool enable(bool on, int rate) override;
    void set_version(const char code[2], uint8_t major, uint8_t minor) override;
    void set_rate(int rate) override { rate_limit_ = rate; }
    void set_external_address_voter(ExternalAddressVoter* voter) override { voter_ = voter; }
    void set_packet_callback(DhtPacketCallback callback) override { packet_callback_ = std::move(callback); }
    void set_ping_reply_callback(DhtPingReplyCallback callback) override { ping_reply_callback_ = std::move(callback); }
    void set_sha1_callback(DhtSha1Callback callback) override
    {
        sha1_ = std::move(callback);
        token_cache_valid_ = false;
        requester_cache_valid_ = false;
    }
    void set_ed25519_verify_callback(DhtVerifyCallback callback) override { verify_ = std::move(callback); }
    void set_ed25519_sign_callback(DhtSignCallback callback) override { sign_ = std::move(callback); }
    void add_bootstrap_node(const NetAddress& router) override { routers_.push_back(router); }
    void ping_node(const NetAddress& node, uint64_t user_value) override;
    bool is_ready() override;
    void suspend_queries() override { queries_suspended_ = true; }
    void node_gone(const NetAddress& address) override { mark_silent(address); }
    uint64_t put_answers() override { return put_answers_; }
    // A bootstrap router's answer says nothing of the nodes that would store the value.
    void count_put_answer(const NetAddress& from)
    {
        if (!is_router_address(from)) ++put_answers_;
    }
    void shutdown() override;
    void initialize(UDPSocketInterface* ipv4_socket, UDPSocketInterface* ipv6_socket) override;
    bool is_enabled() override { return enabled_; }
    void refresh_now() override { refresh_countdown_ = 0; }
    void set_read_only(bool read_only) override { read_only_ = read_only; }
    void set_refresh_interval(int seconds) override { refresh_interval_ = seconds; }
    void set_refresh_bucket_count(int count) override { refresh_buckets_per_round_ = count; }
    void set_skip_recently_seen(bool skip) override { skip_recently_seen_ = skip; }
    bool process_incoming(const unsigned char* bytes, size_t length, const NetAddress& from) override;
    // process_incoming that also tells whether the datagram was read and, if so, its kind.
    bool read_incoming(const unsigned char* bytes, size_t length, const NetAddress& from, DhtDatagramKind* kind,
                       bool* read);
    void dump_tracked_items() override;
    void dump_buckets() override;
    int query_quota() override { return query_quota_; }
    bool consume_query_quota() override { return query_quota_-- > 0; }
    int node_count() override { return node_count_; }
    bool has_active_lookups() override { return active_processes_ != 0; }
    int bootstrap_state() override { return bootstrap_countdown_; }
    int rate_limit() override { return rate_limit_; }
    int byte_quota() override { return int(std::clamp<int64_t>(byte_quota_, INT32_MIN, INT32_MAX)); }
    int queries_per_tick() override { return queries_per_tick_; }
    int peer_count() override { return int(peers_.total_peers()); }
    void rebuild_routing_table() override;
    void generate_node_id() override;

    // IDhtProcessCallbackListener: a bootstrap lookup ended.
    void on_process_done() override { next_bootstrap_delay(); }
    int next_bootstrap_delay();

    // KRPC
    DhtRequest* new_request(const DhtNodeAddress& node);
    DhtRequest* send_ping(const DhtNodeAddress& node);
    DhtRequest* send_find_node(const DhtNodeAddress& node);
    void append_ip_field(OutputBuffer& out, const NetAddress& address);
    void send_reply(OutputBuffer& out, const DhtBytes& transaction, size_t query_size, const NetAddress& to);
    void send_error(OutputBuffer& out, const DhtBytes& transaction, size_t query_size, const NetAddress& to, int code,
                    const char* text);
    // Writes the version and the message kind ("1:y1:re" or "1:y1:ee") that close every
    // answer, counts it and sends it.
    void finish_reply(OutputBuffer& out, const char* kind, size_t query_size, const NetAddress& to,
                      DhtDatagramKind datagram_kind);
    // The common send step; false when nothing went out (the node is disabled). The kind goes
    // to the socket, so that its owner can count the datagram without reading it.
    bool send_datagram(const unsigned char* bytes, size_t length, const NetAddress& to, DhtDatagramKind kind);
    bool handle_message(DhtMessage& message, const NetAddress& from, size_t size);
    bool handle_reply(DhtMessage& message, const NetAddress& from, size_t size);
    bool try_fast_ping(const unsigned char* bytes, size_t length, const NetAddress& from, bool* result);
    bool try_fast_query(const unsigned char* bytes, size_t length, const NetAddress& from, DhtDatagramKind* kind,
                        bool* result);
    // The canonical ping, find_node and get layouts, read without the parser; false for any
    // other datagram.
    static bool read_fast_ping(const unsigned char* bytes, size_t length, DhtMessage& message);
    static bool read_fast_query(const unsigned char* bytes, size_t length, DhtMessage& message);
    // Writes the common query tail ("e1:q<name>", "ro", "t", "v", "y").
    // A get's sequence hint above 0 goes at the top level, after the query name.
    void append_query_tail(OutputBuffer& out, const char* query_name, uint32_t transaction_id,
                           int64_t top_sequence = 0);
    // Forgets a registered query that was never sent.
    void cancel_request(DhtRequest* request);
    // True when the node entry may be used, given who told us about it.
    static bool acceptable_node_address(const NetAddress& node, const NetAddress& source);

    // Routing table
    DhtNode* update_node(const DhtNodeAddress& node, bool answered, int rtt);
    void on_node_failure(const DhtNodeAddress& node, bool hard);
    void split_bucket(size_t index);
    void pick_start_nodes(const DhtId& target, std::vector<DhtNodeAddress>& out, int count, bool use_routers);
    void closest_nodes(const DhtId& target, std::vector<DhtNode*>& out, int count, int allowance, int64_t min_age);
    void write_nodes_field(OutputBuffer& out, const DhtId& target, long room);
    uint32_t refresh_bucket();
    void on_refresh_answer(uint64_t* user_value, const DhtNodeAddress& node, DhtRequest* request,
                           const DhtMessage& message, int outcome);
    void on_ping_answer(uint64_t* user_value, const DhtNodeAddress& node, DhtRequest* request,
                        const DhtMessage& message, int outcome);
    DhtId random_id_in_bucket(size_t index);
    size_t bucket_of(const DhtId& id) const;
    bool bucket_holds_own_id(size_t index) const;

    // Serving
    bool handle_query(const DhtMessage& message, const NetAddress& from, size_t size);
    bool answer_ping(const DhtMessage& message, const NetAddress& from, size_t size);
    bool answer_find_node(const DhtMessage& message, const NetAddress& from, size_t size);
    bool answer_get_peers(const DhtMessage& message, const NetAddress& from, size_t size);
    bool answer_announce_peer(const DhtMessage& message, const NetAddress& from, size_t size);
    bool answer_vote(const DhtMessage& message, const NetAddress& from, size_t size);
    bool answer_get(const DhtMessage& message, const NetAddress& from, size_t size);
    bool answer_put(const DhtMessage& message, const NetAddress& from, size_t size);
    // The checks the answers share; each counts the refusal.
    bool has_target(const DhtMessage& message, size_t size);
    bool has_valid_token(const DhtMessage& message, const NetAddress& from, size_t size);
    // Opens a reply with the asker's address and our id.
    void begin_reply(OutputBuffer& out, const NetAddress& from);
    // A get or put of a stored item: the asker counts towards its popularity.
    template <typename Value>
    void note_requester(PairContainerBase<Value>& item, const NetAddress& from, int64_t now);
    void make_token(const NetAddress& address, unsigned char out[20]);
    // SHA-1 of the requester's 16 address bytes, the key of the popularity filters.
    void requester_key(const NetAddress& address, unsigned char out[20]);
    bool check_token(const DhtBytes& token, const NetAddress& address);
    void add_peer(const DhtId& info_hash, const DhtBytes& name, const NetAddress& address, bool seed);
    void expire_peers(int64_t cutoff);

    // Lookups that no IDht operation reaches: a find_node whose end a listener hears of (and,
    // for tests and measurements, the nodes it found), a get_peers for names, a scrape.
    void find_node(const DhtId& target, IDhtProcessCallbackListener* listener, int flags,
                   std::function<void(const DhtLookupResult&)> found = {});
    void get_peers(const unsigned char info_hash[20], DhtNameCallback name_callback, void* context, int flags);
    void scrape(const unsigned char info_hash[20], DhtScrapeCallback scrape_callback, void* context);
    // A mutable put; `restarts` counts the times this put already started over. A restart
    // begins at the nodes that answered the refused put, without those that did not.
    void start_put(const unsigned char public_key[32], const unsigned char secret_key[64],
                   const DhtProcessCallbacks& callbacks, int flags, int64_t sequence_hint, int restarts,
                   const std::vector<DhtNodeAddress>* answered = nullptr,
                   const std::vector<NetAddress>* unresponsive = nullptr);
    // A new chain over up to 32 start nodes for the target; the node owns it.
    DhtProcessManager& new_chain(const DhtId& target, bool use_routers);
    // A chain ended; it is freed once the outermost entry point returns.
    void finish_chain(DhtProcessManager* chain);
    size_t chain_count() const { return chains_.size(); }

    // Tick and state
    void bootstrap();
    void save_state();
    void load_state();

    // Read access for the owner's diagnostics and for tests.
    const DhtId& own_id() const { return id_; }
    const unsigned char* own_id_bytes() const { return id_bytes_; }
    const std::vector<DhtBucket*>& buckets() const { return buckets_; }
    const DhtStatPair& statistic(DhtStatistic which) const { return stats_[which]; }
    bool queries_suspended() const { return queries_suspended_; }
    int smallest_span_reached() const { return smallest_span_; }
    size_t outstanding_requests() const;
    // The transaction id of the query sent last, when one is outstanding.
    bool newest_transaction(uint32_t* transaction_id) const
    {
        if (requests_tail_ == nullptr) return false;
        *transaction_id = requests_tail_->transaction_id;
        return true;
    }
    ImmutableStore& immutable_store() { return immutable_store_; }
    MutableStore& mutable_store() { return mutable_store_; }
    DhtPeerStore& peer_store() { return peers_; }
    DhtClock& clock() { return *clock_; }
    DhtRandom& random() { return random_; }
    const unsigned char* version_bytes() const { return version_; }

    // Lookups need these; their processes come with the lookup machinery.
    const DhtVerifyCallback& verify() const { return verify_; }
    const DhtSignCallback& sign() const { return sign_; }
    const std::vector<NetAddress>& routers() const { return routers_; }
    bool is_router_address(const NetAddress& address) const;
    // Nodes that left or left a query unanswered, until they are heard from again: storing
    // operations ask them but do not wait for them.
    void mark_silent(const NetAddress& address);
    bool is_silent(const NetAddress& address);
    bool read_only() const { return read_only_; }
    UDPSocketInterface* ipv4_socket() const { return ipv4_socket_; }
    void add_active_process() { ++active_processes_; }
    void remove_active_process() { --active_processes_; }
    // Runs the work now, or after the work that called this returns: a lookup that finds its
    // value in the own store calls back at once, and the callback may start the next lookup
    // of a chain of items, which must not grow the stack.
    void run_unnested(std::function<void()> work);

    void count(DhtStatistic which, size_t bytes) { stats_[which].bytes += bytes; ++stats_[which].count; }
    // The owner's SHA-1, or the core's own when the owner gave none.
    void sha1_of(unsigned char out[20], const void* bytes, size_t length) const;

private:
    void store_id(const unsigned char id[20]);
    void draw_token_secrets();
    void create_initial_buckets();
    void free_node(DhtNode* node);
    void overwrite_node(DhtNode* victim, const DhtNode& fresh);
    DhtNode* insert_into_list(DhtNodeList& list, const DhtNode& fresh, int span, bool* found, bool* full);
    DhtNode* pick_victim(DhtNodeList& list, const DhtNode& fresh);
    void compute_group(DhtNode& node, int span) const;
    bool ip_taken_elsewhere(const DhtNode& fresh, const DhtBucket& bucket) const;
    void track_ip(const NetAddress& address, int delta);
    void record_version(DhtNode* node, const DhtBytes& version);
    DhtRequest* unlink_request(uint32_t transaction_id);
    void destroy_request(DhtRequest* request);
    uint32_t draw_transaction_id();
    void time_out_requests();
    void check_reflected_query(const DhtMessage& message, const NetAddress& from, bool* matched);
    void note_external_address(const DhtMessage& message, const NetAddress& from);
    void reap_chains();
    void heard_from(const NetAddress& address);
    friend class DhtEntryGuard;
    int smallest_nonempty_span() const;

    // identity
    DhtId id_;
    unsigned char id_bytes_[20] = {};
    unsigned char version_[4] = {'T', 'v', 0, 0};

    // owner
    DhtSaveCallback save_state_;
    DhtLoadCallback load_state_;
    DhtPacketCallback packet_callback_;
    DhtPingReplyCallback ping_reply_callback_;
    DhtSha1Callback sha1_;
    DhtVerifyCallback verify_;
    DhtSignCallback sign_;
    ExternalAddressVoter* voter_;
    DhtClock* clock_;
    DhtRandom random_;

    UDPSocketInterface* ipv4_socket_ = nullptr;
    UDPSocketInterface* ipv6_socket_ = nullptr;

    // routing table
    std::vector<DhtBucket*> buckets_;
    DhtRecordPool<DhtBucket, 50> bucket_pool_;
    DhtRecordPool<DhtNode, 100> node_pool_;
    int node_count_ = 0;
    int smallest_span_ = 150;
    std::unordered_map<uint32_t, int> public_ips_;  // one table entry per public IPv4 address
    DhtRequest* requests_head_ = nullptr;
    DhtRequest* requests_tail_ = nullptr;

    // storage
    DhtPeerStore peers_;
    ImmutableStore immutable_store_;
    MutableStore mutable_store_;
    DhtVoteStore votes_;
    uint32_t token_secret_[2] = {};
    uint32_t previous_token_secret_[2] = {};
    uint32_t token_cache_input_[4] = {};
    unsigned char token_cache_[20] = {};
    bool token_cache_valid_ = false;
    unsigned char requester_cache_input_[16] = {};
    unsigned char requester_cache_[20] = {};
    bool requester_cache_valid_ = false;
    std::vector<DhtNode*> candidates_;  // scratch of closest_nodes
    std::vector<DhtNode*> nodes_scratch_;  // scratch of write_nodes_field

    // bootstrap
    std::vector<NetAddress> routers_;
    int bootstrap_countdown_ = 1;
    int bootstrap_attempts_ = 0;
    int rebootstrap_exponent_ = 0;
    int64_t last_bootstrap_ = 0;

    // flow
    bool enabled_ = false;
    bool read_only_ = false;
    bool queries_suspended_ = false;
    bool ready_ = false;
    int active_processes_ = 0;
    int64_t byte_quota_ = 0;  // may run far below 0 between ticks when unlimited
    int rate_limit_ = 0;
    DhtSourceBudget source_budget_;
    int query_quota_ = 0;
    int queries_per_tick_ = 5;
    int refresh_countdown_ = -1;
    int refresh_interval_ = 6;
    int refresh_buckets_per_round_ = 1;
    bool skip_recently_seen_ = true;
    // Per node, so that many nodes can share a process.
    int maintenance_ticks_ = 0;
    int save_ticks_ = 0;
    int quarter_ticks_ = 0;

    NetAddress last_external_;
    DhtStatPair stats_[kDhtStatCount];

    // Silent nodes with the second each was marked; bounded, oldest dropped first.
    std::deque<std::pair<NetAddress, int64_t>> silent_;
    uint64_t put_answers_ = 0;

    // lookups
    std::vector<std::unique_ptr<DhtProcessManager>> chains_;
    std::vector<std::unique_ptr<DhtProcessManager>> finished_chains_;
    int entry_depth_ = 0;
    std::deque<std::function<void()>> unnested_work_;
    bool running_unnested_ = false;
};

// Held by every entry point that may run processes, so that chains ended inside are freed
// only when the outermost one returns and no process is still on the stack.
class DhtEntryGuard {
public:
    explicit DhtEntryGuard(DhtImpl& node) : node_(node) { ++node_.entry_depth_; }
    ~DhtEntryGuard()
    {
        if (--node_.entry_depth_ == 0) node_.reap_chains();
    }
    DhtEntryGuard(const DhtEntryGuard&) = delete;
    DhtEntryGuard& operator=(const DhtEntryGuard&) = delete;

private:
    DhtImpl& node_;
};
