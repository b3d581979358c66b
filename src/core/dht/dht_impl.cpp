/*
 * Builds, starts and tears down a DHT node, and holds its simplest entry points. Logging goes
 * through a swappable callback. A node is created through create_dht, and the constructor sets up
 * clock, random source and stores before initialize builds buckets, the id, the token secrets and
 * the loaded state. Incoming datagrams pass a cheap shape check under a DhtEntryGuard before
 * parsing. Queries of ours that come back as queries are matched against the outstanding request
 * list. A short, time-bounded list of silent nodes is kept.
 */
#include "core/dht/dht_impl.h"

#include <sodium.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/dht/bep42.h"
#include "core/dht/dht_process.h"
#include "core/dht/external_address_voter.h"
#include "core/dht/udp_socket_interface.h"
#include "core/foundation/sha1.h"

namespace {

void dht_default_log(const char* text)
{
    std::fprintf(stderr, "DHT: %s\n", text);
}

// An atomic function pointer, so another thread can swap the callback while dht_printf reads it.
std::atomic<DhtLogCallback> g_log_callback{&dht_default_log};

}  // namespace

void set_dht_log_callback(DhtLogCallback callback)
{
    // Null restores the default, so dht_printf never calls through a null pointer.
    g_log_callback.store(callback ? callback : &dht_default_log);
}

void dht_printf(const char* format, ...)
{
    // vsnprintf cuts longer text to 1000 characters and always ends it with a terminator.
    char text[1001];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_log_callback.load()(text);
}

void create_dht(IDht** out, UDPSocketInterface* ipv4_socket, UDPSocketInterface* ipv6_socket,
                DhtSaveCallback save_state, DhtLoadCallback load_state, ExternalAddressVoter* voter,
                const DhtEnvironment& environment)
{
    auto* node = new DhtImpl(ipv4_socket, ipv6_socket, std::move(save_state), std::move(load_state), voter, environment);
    // The node starts with one reference, which the caller receives through out.
    node->add_ref();
    *out = node;
}

// The initialisers read clock_, which works only because clock_ is declared before the stores and
// the random source in the class; reordering the members would let them read an unset pointer.
DhtImpl::DhtImpl(UDPSocketInterface* ipv4_socket, UDPSocketInterface* ipv6_socket, DhtSaveCallback save_state,
                 DhtLoadCallback load_state, ExternalAddressVoter* voter, const DhtEnvironment& environment)
    : save_state_(std::move(save_state)),
      load_state_(std::move(load_state)),
      voter_(voter),
      clock_(environment.clock ? environment.clock : &SystemDhtClock::instance()),
      random_(environment.seeded ? environment.seed : random_dht_seed()),
      immutable_store_(clock_->monotonic_seconds()),
      mutable_store_(clock_->monotonic_seconds()),
      source_budget_(random_dht_seed())
{
    // Token secrets are drawn with libsodium inside initialize, so it must be up before that call.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    last_bootstrap_ = clock_->monotonic_seconds();
    initialize(ipv4_socket, ipv6_socket);
    immutable_store_.roll(clock_->monotonic_seconds());
    mutable_store_.roll(clock_->monotonic_seconds());
    for (DhtStatPair& s : stats_) s = DhtStatPair();
}

DhtImpl::~DhtImpl()
{
    // Processes are told nothing: their owners are going away with the node.
    chains_.clear();
    finished_chains_.clear();
    while (requests_head_ != nullptr) {
        DhtRequest* r = requests_head_;
        requests_head_ = r->next;
        delete r;
    }
    for (DhtBucket* b : buckets_) {
        for (DhtNodeList* list : {&b->main, &b->replacements}) {
            for (DhtNode* n = list->head; n != nullptr;) {
                DhtNode* next = n->next;
                node_pool_.release(n);
                n = next;
            }
        }
        bucket_pool_.release(b);
    }
}

// The order matters: generate_node_id ends in set_id, which rebuilds the routing table, so the
// buckets are created first. Stale requests are dropped because initialize may run again on a live
// node.
void DhtImpl::initialize(UDPSocketInterface* ipv4_socket, UDPSocketInterface* ipv6_socket)
{
    ipv4_socket_ = ipv4_socket;
    ipv6_socket_ = ipv6_socket;
    create_initial_buckets();
    while (requests_head_ != nullptr) {
        DhtRequest* r = requests_head_;
        requests_head_ = r->next;
        delete r;
    }
    // Tail reset with the emptied list, since newest_transaction reads it.
    requests_tail_ = nullptr;
    generate_node_id();
    draw_token_secrets();
    load_state();
    if (voter_ != nullptr) {
        NetAddress external;
        if (voter_->external_address(&external)) last_external_ = external;
    }
    // A disabled node starts with its outgoing queries suspended.
    queries_suspended_ = !enabled_;
}

void DhtImpl::sha1_of(unsigned char out[20], const void* bytes, size_t length) const
{
    // The owner's SHA-1 wins when set; set_sha1_callback clears the token and requester caches,
    // which hold digests of the previous function.
    if (sha1_) {
        sha1_(out, static_cast<const unsigned char*>(bytes), length);
        return;
    }
    const sha1_hash h = sha1_digest(bytes, length);
    std::memcpy(out, h.data(), 20);
}

void DhtImpl::store_id(const unsigned char id[20])
{
    std::memcpy(id_bytes_, id, 20);
    // Both forms of the id are kept in step: the raw bytes for the wire, the words for distances.
    id_ = DhtId::from_bytes(id);
}

void DhtImpl::set_id(const unsigned char id[20])
{
    store_id(id);
    rebuild_routing_table();
}

void DhtImpl::generate_node_id()
{
    unsigned char id[20];
    NetAddress external;
    // With a voted external address, the id is derived from it and random_ by bep42_node_id;
    // otherwise it is five random words. Both use the seedable source, so a seeded test node gets
    // the same id each run.
    if (voter_ != nullptr && voter_->external_address(&external)) {
        bep42_node_id(external, id, random_);
    } else {
        DhtId fresh;
        for (uint32_t& w : fresh.w) w = random_.next();
        fresh.to_bytes(id);
    }
    set_id(id);
}

void DhtImpl::draw_token_secrets()
{
    randombytes_buf(previous_token_secret_, sizeof previous_token_secret_);
    randombytes_buf(token_secret_, sizeof token_secret_);
}

bool DhtImpl::enable(bool on, int rate)
{
    const bool previous = enabled_;
    // Any nonzero rate below 1024 is raised to 1024: enable(true, 500) gives 1024, and so does -1,
    // while 0 and 5000 stay as they are.
    rate_limit_ = (rate != 0 && rate < 1024) ? 1024 : rate;
    queries_per_tick_ = 5;
    if (on != enabled_) {
        enabled_ = on;
        // A node switched on answers at once; peers that asked in its first second would not ask again.
        if (on) byte_quota_ = rate_limit_;
        // Every switch on or off restarts the bootstrap countdown, so is_ready turns false until
        // bootstrap reaches -2 again.
        bootstrap_countdown_ = 1;
        queries_suspended_ = !on;
    }
    return previous;
}

void DhtImpl::set_version(const char code[2], uint8_t major, uint8_t minor)
{
    version_[0] = static_cast<unsigned char>(code[0]);
    version_[1] = static_cast<unsigned char>(code[1]);
    version_[2] = major;
    version_[3] = minor;
}

bool DhtImpl::is_ready()
{
    // Ready needs a finished bootstrap (countdown -2), the ready_ flag and at least 32 nodes in
    // the table.
    return bootstrap_countdown_ == -2 && ready_ && node_count_ >= 32;
}

void DhtImpl::shutdown()
{
    // State is saved while the node is still enabled; enable(false, 0) then drops the rate to 0
    // and suspends queries.
    save_state();
    enable(false, 0);
}

void DhtImpl::ping_node(const NetAddress& node, uint64_t user_value)
{
    if (queries_suspended_) return;
    DhtNodeAddress target{id_, node};
    // A find_node for our own id serves as the ping, so an answer also brings nodes. The listener
    // is attached only when a request was registered.
    DhtRequest* request = send_find_node(target);
    if (request != nullptr) {
        request->listener = std::make_unique<DhtRequestListener<DhtImpl>>(this, &DhtImpl::on_ping_answer, user_value);
    }
}

void DhtImpl::on_ping_answer(uint64_t* user_value, const DhtNodeAddress& node, DhtRequest* request,
                             const DhtMessage& message, int outcome)
{
    // Only these outcomes reach the owner; the flag is true only for a reply, false for an error
    // or no answer. Every outcome then goes to on_refresh_answer so the routing table learns of
    // it.
    if (outcome == kDhtAnswered || outcome == kDhtFailed || outcome == kDhtLost) {
        if (ping_reply_callback_) ping_reply_callback_(user_value, message.kind == kDhtReply, node.address);
    }
    on_refresh_answer(user_value, node, request, message, outcome);
}

bool DhtImpl::handle_packet(UDPSocketInterface* socket, const unsigned char* bytes, size_t length,
                            const NetAddress& from)
{
    DhtEntryGuard guard(*this);
    DhtDatagramKind kind = kDhtDatagramOther;
    bool read = false;
    // Only a bencoded dictionary whose first key has a one-digit length passes, such as
    // "d1:ad2:id20:...e"; anything of 10 bytes or fewer, or of another shape, is refused unparsed.
    if (length <= 10 || bytes[0] != 'd' || bytes[length - 1] != 'e' || bytes[2] != ':') return false;
    const bool result = read_incoming(bytes, length, from, &kind, &read);
    // The socket is told of the datagram only when it was read, with its kind and size.
    if (read && socket != nullptr) socket->received(kind, length);
    return result;
}

bool DhtImpl::handle_bencoded_packet(UDPSocketInterface*, const unsigned char* bytes, size_t length,
                                     const NetAddress& from)
{
    DhtEntryGuard guard(*this);
    if (length <= 10 || bytes[0] != 'd' || bytes[length - 1] != 'e' || bytes[2] != ':') return false;
    if (packet_callback_) packet_callback_(bytes, length, 1);
    DhtMessage message;
    message.parse(bytes, length);
    if (!message.parsed) return false;
    if (enabled_) {
        bool matched = false;
        check_reflected_query(message, from, &matched);
    }
    return true;
}

// One of our own queries came back to us as a query: the node we asked reflects traffic.
void DhtImpl::check_reflected_query(const DhtMessage& message, const NetAddress& from, bool* matched)
{
    *matched = false;
    // Only messages carrying a query name and a 4-byte transaction id can match one of our
    // requests.
    if (message.transaction.length != 4 || !message.query_name.present()) return;
    uint32_t tid;
    std::memcpy(&tid, message.transaction.data, 4);
    DhtRequest* prev = nullptr;
    for (DhtRequest* r = requests_head_; r != nullptr; prev = r, r = r->next) {
        // A match needs both the transaction id and the sender's address bytes.
        if (r->transaction_id != tid || !r->node.address.same_address_bytes(from)) continue;
        if (prev) prev->next = r->next;
        else requests_head_ = r->next;
        // The tail moves back when the last request is unlinked, keeping newest_transaction right.
        if (requests_tail_ == r) requests_tail_ = prev;
        r->next = nullptr;
        *matched = true;
        static const char* const kKnown[] = {"ping", "find_node", "get_peers", "announce_peer", "vote", "get", "put"};
        bool known = false;
        for (const char* name : kKnown) {
            known = known || (message.query_name.length == std::strlen(name) &&
                              std::memcmp(message.query_name.data, name, message.query_name.length) == 0);
        }
        // The listener hears of a failure only for a known KRPC query name; in every case the
        // request is deleted and the search stops at the first match.
        if (known && r->listener) {
            r->listener->on_outcome(r->node, r, empty_dht_message(), kDhtFailed);
        }
        delete r;
        return;
    }
}

size_t DhtImpl::outstanding_requests() const
{
    size_t n = 0;
    for (DhtRequest* r = requests_head_; r != nullptr; r = r->next) ++n;
    return n;
}

bool DhtImpl::is_router_address(const NetAddress& address) const
{
    for (const NetAddress& r : routers_) {
        if (r.same_address_bytes(address)) return true;
    }
    return false;
}

namespace {

// Enough for every node a put asks; a mark older than this no longer counts.
constexpr size_t kMaxSilentNodes = 64;
// A silent mark older than 300 seconds no longer counts.
constexpr int64_t kSilentSeconds = 300;

}  // namespace

void DhtImpl::mark_silent(const NetAddress& address)
{
    // Removing an earlier mark first keeps each address at most once, with its time renewed; the
    // 65th distinct address pushes out the oldest.
    heard_from(address);
    if (silent_.size() >= kMaxSilentNodes) silent_.pop_front();
    silent_.emplace_back(address, clock_->monotonic_seconds());
}

bool DhtImpl::is_silent(const NetAddress& address)
{
    const int64_t now = clock_->monotonic_seconds();
    while (!silent_.empty() && now - silent_.front().second >= kSilentSeconds) silent_.pop_front();
    for (const auto& [silent, since] : silent_)
        if (silent == address) return true;
    return false;
}

void DhtImpl::heard_from(const NetAddress& address)
{
    for (auto it = silent_.begin(); it != silent_.end(); ++it) {
        if (!(it->first == address)) continue;
        silent_.erase(it);
        return;
    }
}

void DhtImpl::dump_tracked_items()
{
    dht_printf("List of tracked info-hashes:");
    int index = 0;
    for (const DhtPeerStore::Entry& e : peers_.entries()) {
        // The info-hash prints as its five words in hex, most significant first, then the name and
        // peer count.
        dht_printf("%d: %.8X%.8X%.8X%.8X%.8X/%s: %d peers", index++, e.info_hash.w[0], e.info_hash.w[1],
                   e.info_hash.w[2], e.info_hash.w[3], e.info_hash.w[4], e.name, int(e.peers.size()));
    }
    dht_printf("Total peers: %d", int(peers_.total_peers()));
    dht_printf("Total info-hashes: %d", int(peers_.entries().size()));
}
