/*
 * Runs encrypted UDP connections to peers: connect creates a pending record and sends a REQUEST,
 * and tick retransmits it over the peer's routes, resends the RESPONSE until the server answers,
 * and closes records that fail or go idle. Records live in one of three maps keyed by connection
 * id, established_, pending_ and closing_; failure paths move them into closing_, and
 * report_and_destroy_closing hands each one to the event handlers before dropping it. Datagrams go
 * out directly or, when a route carries a relay token, through relay_sender. RESETs and incoming
 * REQUESTs are rate limited with token buckets.
 */
#include "core/transport/connection_manager.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/transport/random_source.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/steady_clock_source.h"

namespace {

// The clock counts nanoseconds: ms and seconds convert to it, so idle_limit is 300e9.
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t seconds = 1'000 * ms;
constexpr std::int64_t idle_sweep_interval = 600 * seconds;
constexpr std::int64_t idle_limit = 300 * seconds;
// Four fixed-slot bits plus five relay bits, as in chat_endpoint: 0x0F | 0x1F0.
constexpr std::uint32_t all_route_bits = 0x1FF;

// REQUESTs per source: a burst, then a steady pace well above what a client's retries need.
constexpr double request_burst = 16;
// A new source starts with 16 tokens and regains 8 per second, so 16 REQUESTs at once pass and
// after that one every 125 ms.
constexpr double requests_per_second = 8;
// Above this many tracked sources, idle buckets are pruned, and a new source is refused if none
// can go.
constexpr std::size_t max_request_sources = 4096;
// RESETs: one per connection key per second, and a few per second in all.
constexpr std::int64_t reset_key_interval = 1 * seconds;
// A shared budget for all RESETs, 10 at once and then 10 per second, on top of the per-key
// interval.
constexpr double reset_burst = 10;
constexpr double resets_per_second = 10;

std::uint32_t process_connection_id()
{
    // One generator for the process; tests run several managers on threads of their own.
    static std::mutex mutex;
    // The lock serialises draws from the shared generator, because one mt19937 cannot be used from
    // two threads at once.
    std::lock_guard<std::mutex> lock(mutex);
    static std::mt19937 generator = [] {
        std::random_device device("/dev/urandom");
        return std::mt19937(device());
    }();
    // Draws start at 1: 0 is never a valid connection id.
    static std::uniform_int_distribution<std::uint32_t> distribution(1, 0xFFFFFFFFu);
    return distribution(generator);
}

// Token bucket: refills per_second tokens for each elapsed second, capped at burst. Example: with
// 0 tokens and 250 ms since last at 8 per second, there are 2 tokens; one is taken and 1 is left.
// A clock reading not after last adds nothing.
bool take_token(double& tokens, std::int64_t& last, std::int64_t now, double burst, double per_second)
{
    if (now > last) {
        tokens = std::min(burst, tokens + static_cast<double>(now - last) / seconds * per_second);
        last = now;
    }
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

std::string key_text(const unsigned char* key)
{
    // The 32 raw key bytes become a map key without hex encoding.
    return std::string(reinterpret_cast<const char*>(key), 32);
}

bool same_endpoint(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b)
{
    // Compares address and port only.
    return a.address() == b.address() && a.port() == b.port();
}

}  // namespace

// ---- helpers

bool is_local_address(const boost::asio::ip::address& address)
{
    if (address.is_v4()) {
        const auto v = address.to_v4().to_uint();
        return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (169u << 8 | 254) ||
               (v >> 16) == (192u << 8 | 168) || (v >> 24) == 127;
    }
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    if (v6.is_loopback()) return true;
    // fe80::/10 link-local: first byte 0xFE and the top two bits of the second byte 10.
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;
    // Multicast (0xFF) with scope nibble 2, link-local; the flag nibble is ignored.
    return bytes[0] == 0xFF && (bytes[1] & 0x0F) == 2;
}

// Text for the route best_endpoint picks, used by should_replace to tell whether two records reach
// the peer the same way; a direct route shows empty braces.
std::string endpoint_text(const chat_endpoint& routes)
{
    std::string token;
    const auto best = routes.best_endpoint(&token);
    std::string text = best.address().to_string() + ":" + std::to_string(best.port()) + " {" + hex_encode(token) + "}";
    if (text.size() > 99) text.resize(99);
    return text;
}

std::string origin_of(const chat_endpoint& source)
{
    std::string token;
    const auto best = source.best_endpoint(&token);
    // The port is left out, so REQUESTs from one address and token share a bucket whatever their
    // source port.
    return best.address().to_string() + "|" + token;
}

bool source_accepted(const chat_endpoint& accepted, const chat_endpoint& source)
{
    // Only the source's current best route is checked; it must match a non-empty fixed slot of
    // accepted or one of its relay endpoints, and an empty best route is never accepted.
    const auto best = source.best_endpoint();
    if (chat_endpoint::is_empty(best)) return false;
    for (const auto& slot : accepted.fixed)
        if (!chat_endpoint::is_empty(slot) && same_endpoint(slot, best)) return true;
    return chat_endpoint::contains(accepted.relays, best);
}

// ---- halite_connection

halite_connection::halite_connection(connection_manager& owner)
    : receiver(owner.random()), manager(&owner), nonces(owner.random())
{
    // Both start at construction, so a record that never sends is measured for idling from its
    // creation.
    created = last_send = owner.now();
}

halite_connection::~halite_connection()
{
    // The kept RESPONSE is wiped before its memory is released.
    if (!response.empty()) sodium_memzero(response.data(), response.size());
}

// ---- handshake state

void halite_connection::on_challenge_accepted()
{
    // A CHALLENGE counts only while the REQUEST is still out; later ones leave the state alone.
    if (handshake == handshake_state::requesting) handshake = handshake_state::confirming;
}

void halite_connection::on_response_accepted()
{
    handshake = handshake_state::open;
}

void halite_connection::on_packet_opened()
{
    // Any opened packet proves the peer holds the connection, so confirming ends and a held RESET
    // is cancelled before mature_resets acts on it.
    switch (handshake) {
    case handshake_state::confirming:
    case handshake_state::reset_held:
        handshake = handshake_state::open;
        break;
    case handshake_state::requesting:
    case handshake_state::open:
        break;
    }
    // The server has the connection: the RESPONSE is never sent again.
    if (!response.empty()) {
        sodium_memzero(response.data(), response.size());
        response.clear();
    }
}

// True only while confirming with a kept RESPONSE that has resends left. An open record holds the
// RESET instead: mature_resets ends it once the record is two seconds old, unless a packet opens
// first.
bool halite_connection::on_young_reset()
{
    switch (handshake) {
    case handshake_state::confirming:
        return !response.empty() && response_resends < connection_manager::max_response_resends;
    case handshake_state::open:
        handshake = handshake_state::reset_held;
        return false;
    case handshake_state::requesting:
    case handshake_state::reset_held:
        return false;
    }
    return false;
}

void halite_connection::send_sealed(const unsigned char* datagram, std::size_t length, int counter)
{
    std::string token;
    // Each send uses whatever route is best now; a relay route comes with its token and goes
    // through relay_sender.
    const auto route = peer.best_endpoint(&token);
    boost::system::error_code error;
    manager->route_packet(datagram, length, route, token.empty() ? nullptr : &token, error);
    // A routing error is thrown so send_request_walking_routes can disable the route and try the
    // next; the counters and last_send change only on success.
    if (error) throw boost::system::system_error(error);
    manager->count_sent(length, counter);
    last_send = manager->now();
}

void halite_connection::send_request()
{
    unsigned char datagram[halite::datagram_buffer_size];
    // Each REQUEST takes a fresh nonce and carries our relay routes and the peer's routes.
    const std::size_t length =
        write_request(datagram, sizeof(datagram), own_ephemeral_key.data(), own_ephemeral_secret.data(),
                      peer_key.data(), purpose, own_relay, peer, nonces.next());
    send_sealed(datagram, length, HltRqTx);
}

void halite_connection::send_response(const unsigned char* cookie, const std::string& relay_token)
{
    unsigned char datagram[halite::datagram_buffer_size];
    const std::uint16_t start = nonces.next();
    const std::size_t length =
        write_response(datagram, sizeof(datagram), own_ephemeral_key.data(), own_ephemeral_secret.data(),
                       own_key.data(), own_secret.data(), peer_ephemeral_key.data(), cookie, relay_token, start);
    unsigned char shared[crypto_box_BEFORENMBYTES];
    // On failure the partial key is wiped before throwing, and the ephemeral secret is kept.
    if (crypto_box_beforenm(shared, peer_ephemeral_key.data(), own_ephemeral_secret.data()) != 0) {
        sodium_memzero(shared, sizeof(shared));
        throw std::invalid_argument("failed to derive the shared key");
    }
    // Both directions come from one shared key but start at different nonces: sender at start,
    // receiver at start + 1.
    sender.init(shared, start);
    receiver.init(shared, static_cast<std::uint16_t>(start + 1));
    sodium_memzero(shared, sizeof(shared));
    // Once the keys exist the ephemeral secret is no longer needed and is wiped.
    sodium_memzero(own_ephemeral_secret.data(), own_ephemeral_secret.size());
    // Kept byte for byte: resent until the server shows it has the connection.
    response.assign(datagram, datagram + length);
    sodium_memzero(datagram, sizeof(datagram));
    response_resends = 0;
    send_sealed(response.data(), response.size(), HltRspTx);
    response_sent = manager->now();
    // Payloads queued by send before the keys existed are flushed now, in order; this must come
    // after sender is initialised.
    while (!queued.empty()) {
        send_data(queued.front().data(), queued.front().size());
        queued.pop_front();
    }
}

void halite_connection::resend_response()
{
    // The count rises before sending, so it grows even when send_sealed throws.
    ++response_resends;
    send_sealed(response.data(), response.size(), HltRspTx);
    response_sent = manager->now();
}

void halite_connection::send_data(const void* data, std::size_t length)
{
    unsigned char datagram[halite::datagram_buffer_size];
    // A length that does not fit a long is passed as -1.
    const long signed_length = length > static_cast<std::size_t>(std::numeric_limits<long>::max())
                                   ? -1
                                   : static_cast<long>(length);
    const std::size_t size = write_data(datagram, sizeof(datagram), wire_key.data(), sender, data, signed_length);
    send_sealed(datagram, size, HltPldTx);
    // Only a non-empty payload marks the connection as having carried traffic.
    if (length > 0) carried_traffic = true;
}

void halite_connection::send_endpoint_switch(const chat_endpoint& routes, unsigned char kind)
{
    unsigned char datagram[halite::datagram_buffer_size];
    const std::size_t size = write_endpoint_switch(datagram, sizeof(datagram), kind, wire_key.data(), sender, routes);
    send_sealed(datagram, size, HltPldTx);
}

// ---- construction

connection_manager::connection_manager(socket_interface* socket, const std::uint8_t* own_public,
                                       const std::uint8_t* own_secret, relay_sender* relays)
    : connection_manager(socket, own_public, own_secret, relays, default_steady_clock(), default_random_source())
{
}

// Clock and random source are injected; the shorter constructor uses the process defaults.
connection_manager::connection_manager(socket_interface* socket, const std::uint8_t* own_public,
                                       const std::uint8_t* own_secret, relay_sender* relays,
                                       steady_clock_source& clock, random_source& random)
    : relays_(relays),
      clock_(&clock),
      random_(&random),
      socket_(socket),
      own_key_(public_key_t::from_bytes(own_public)),
      own_secret_(secret_key_t::from_bytes(own_secret)),
      cookie_keys_(clock, random)
{
}

connection_manager::~connection_manager()
{
    on_no_pending_ = nullptr;
    closing_.clear();
    pending_.clear();
    established_.clear();
}

std::int64_t connection_manager::now() const
{
    return clock_->now_ns();
}

void connection_manager::count_sent(std::size_t length, int counter)
{
    // Each datagram counts twice: once in the total and once under its kind.
    tracking_add(BytesTx, tracking_datagram_bytes(length));
    tracking_add(static_cast<tracking_counter>(counter), tracking_datagram_bytes(length));
}

// ---- interface slots

const std::uint8_t* connection_manager::public_key()
{
    return own_key_.data();
}

const std::uint8_t* connection_manager::secret_key()
{
    return own_secret_.data();
}

bool connection_manager::send(unsigned id, const void* data, std::size_t length, const public_key_t& peer_key)
{
    // Id 0 is never assigned, so it names no connection.
    if (id == 0) {
        log_error("cannot send packet to connid 0");
        return false;
    }
    halite_connection* record = nullptr;
    // A pending record is accepted too; its payloads wait in queued.
    if (auto it = established_.find(id); it != established_.end())
        record = &it->second;
    else if (auto pit = pending_.find(id); pit != pending_.end())
        record = &pit->second;
    if (!record) {
        log_error("  \x1b[41mconnection %08x does not exist\x1b[0m", id);
        return false;
    }
    // A mismatch means the id refers to another peer; this throws rather than send the data there.
    if (!(record->peer_key == peer_key)) {
        log_error("trying to send packet to the wrong user. connection %04x refers to: %s but the intended target was: %s",
                  id, hex_encode(record->peer_key.data(), 32).c_str(), hex_encode(peer_key.data(), 32).c_str());
        throw std::invalid_argument("user connection cross-over");
    }
    // Until the handshake has keys, payloads are kept in order and later sent by send_response.
    if (record->established())
        record->send_data(data, length);
    else
        record->queued.emplace_back(static_cast<const char*>(data), length);
    return true;
}

unsigned connection_manager::connect(const chat_endpoint& peer_routes, const public_key_t& peer_key,
                                     unsigned char purpose, const chat_endpoint& own_relay_routes)
{
    // At the limit, make_room(true) must free a slot, or nothing is created and 0 is returned.
    if (connection_count() >= max_connections && !make_room(true)) {
        log_error("too many connections (%zu); not connecting", connection_count());
        return 0;
    }
    const unsigned id = new_connection_id();
    if (id == 0) return 0;
    // new_connection_id already skips ids in both maps, so a clash here throws.
    if (established_.count(id) || pending_.count(id)) throw std::runtime_error("INTERNAL ERROR: duplicate connection id");

    // The record sits in pending_ before the first REQUEST, so retransmit picks it up on the next
    // tick.
    auto [it, inserted] = pending_.emplace(id, halite_connection(*this));
    halite_connection& record = it->second;
    record.peer = peer_routes;
    // With relay_preferred the walk begins on relay routes; fixed slots come back when retransmit
    // re-enables every route.
    if (relay_preferred) {
        record.peer.enable(chat_endpoint::relay_bits);
        record.peer.disable(chat_endpoint::fixed_bits);
    }
    record.id = id;
    record.purpose = purpose;
    record.peer_key = peer_key;
    record.own_key = own_key_;
    record.own_secret = own_secret_;
    record.own_relay = own_relay_routes;
    crypto_box_keypair(record.own_ephemeral_key.data(), record.own_ephemeral_secret.data());
    // Until keys are agreed, the wire key is our ephemeral public key.
    record.wire_key = record.own_ephemeral_key;
    // The first REQUEST goes out at once; later ones come from tick.
    record.send_request();
    return id;
}

unsigned connection_manager::reconnect(unsigned id, const chat_endpoint& new_peer_routes)
{
    // Only established connections can be reconnected, with a new handshake and a new id but the
    // same key, purpose and own relay routes; the old record stays until closed.
    auto it = established_.find(id);
    if (it == established_.end()) return 0;
    const public_key_t peer_key = it->second.peer_key;
    const unsigned char purpose = it->second.purpose;
    const chat_endpoint own_relay = it->second.own_relay;
    return connect(new_peer_routes, peer_key, purpose, own_relay);
}

void connection_manager::close(unsigned id)
{
    // Nothing is reported to the handlers. Pending records go through erase_pending so the
    // no-pending callback can fire.
    if (established_.erase(id)) return;
    if (pending_.count(id)) {
        erase_pending(id);
        return;
    }
    closing_.erase(id);
}

halite_connection* connection_manager::find_any(unsigned id)
{
    // Looked up in established_, then pending_, then closing_.
    for (auto* map : {&established_, &pending_, &closing_})
        if (auto it = map->find(id); it != map->end()) return &it->second;
    return nullptr;
}

chat_endpoint connection_manager::endpoint(unsigned id)
{
    if (const auto* record = find_any(id)) return record->peer;
    return chat_endpoint();
}

bool connection_manager::is_established(unsigned id)
{
    return established_.count(id) != 0;
}

std::int64_t connection_manager::age(unsigned id, std::int64_t now)
{
    if (auto it = established_.find(id); it != established_.end()) return now - it->second.created;
    if (auto it = pending_.find(id); it != pending_.end()) return now - it->second.created;
    // Unknown ids read as infinitely old.
    return std::numeric_limits<std::int64_t>::max();
}

bool connection_manager::should_replace(unsigned current_id, unsigned candidate_id)
{
    halite_connection* current = nullptr;
    if (auto it = established_.find(current_id); it != established_.end())
        current = &it->second;
    else if (auto pit = pending_.find(current_id); pit != pending_.end())
        current = &pit->second;
    // No current record means the candidate replaces it; a candidate that is not established never
    // does.
    if (!current) return true;
    auto candidate = established_.find(candidate_id);
    if (candidate == established_.end()) return false;
    // A different best route or token decides at once for the candidate.
    if (endpoint_text(current->peer) != endpoint_text(candidate->second.peer)) return true;
    // Same route: the newer record wins, so both sides settle on the latest handshake.
    if (candidate->second.created != current->created) return candidate->second.created > current->created;
    // Equal creation times fall back to the larger id: between 5 and 9, 9 stays.
    return candidate_id > current_id;
}

// ---- further operations

bool connection_manager::has_pending() const
{
    if (!pending_.empty()) return true;
    for (const auto& [id, record] : established_)
        if (record.in_progress()) return true;
    return false;
}

std::list<std::string>* connection_manager::queued_payloads(unsigned id)
{
    // Any of the three maps, so a closing record's payloads are still reachable; null for unknown
    // ids.
    if (auto* record = find_any(id)) return &record->queued;
    return nullptr;
}

void connection_manager::when_no_pending(std::function<void()> callback)
{
    // With nothing pending, the callback runs at once and is not kept. Otherwise it replaces any
    // earlier one and stays set after firing, so it runs each time pending_ empties.
    if (pending_.empty()) {
        callback();
        return;
    }
    on_no_pending_ = std::move(callback);
}

void connection_manager::erase_pending(unsigned id)
{
    if (!pending_.erase(id)) return;
    if (pending_.empty() && on_no_pending_) {
        // A copy runs, so the callback may replace or clear on_no_pending_ while it runs.
        auto callback = on_no_pending_;
        callback();
    }
}

unsigned connection_manager::new_connection_id()
{
    // Ten draws at most; id_source, when set, replaces the process generator. Ids held by closing_
    // records are not checked.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::uint32_t candidate = id_source ? id_source() : process_connection_id();
        if (candidate != 0 && !established_.count(candidate) && !pending_.count(candidate)) return candidate;
    }
    log_error("Failed to generate a new connection id.  Too many existing connections are a likely culprit.");
    return 0;
}

std::size_t connection_manager::connection_count() const
{
    // Closing records do not count toward max_connections.
    return established_.size() + pending_.size();
}

void connection_manager::route_packet(const unsigned char* datagram, std::size_t length, const endpoint_type& route,
                                      const std::string* token, boost::system::error_code& error)
{
    error.clear();
    // No token means the datagram goes straight out of the socket.
    if (!token) {
        socket_->send(route, datagram, static_cast<int>(length), error);
        return;
    }
    if (!relays_) {
        error = boost::asio::error::host_unreachable;
        return;
    }
    // A relay already known to relay_sender forwards at once.
    if (relays_->forward(route, datagram, length, *token)) return;
    auto known = std::find_if(foreign_relays_.begin(), foreign_relays_.end(),
                              [&](const auto& entry) { return same_endpoint(entry.first, route); });
    if (known == foreign_relays_.end()) {
        // Peers name relay addresses; only a few of them may make us keep and reach a record.
        if (foreign_relays_.size() >= max_foreign_relays) {
            log_error("too many foreign relays; not forwarding through %s:%d", route.address().to_string().c_str(),
                      route.port());
            error = boost::asio::error::host_unreachable;
            return;
        }
        // The time first seen starts the grace period after which housekeeping may remove the
        // relay.
        foreign_relays_.emplace_back(route, now());
    }
    // Reached when the first forward failed: the relay is added and the send tried once more.
    relays_->add_relay(route);
    if (!relays_->forward(route, datagram, length, *token)) error = boost::asio::error::host_unreachable;
}

void connection_manager::send_reset(const unsigned char* key, const chat_endpoint& routes)
{
    // Rate-limited RESETs are dropped silently; a route error throws.
    if (!allow_reset(key)) return;
    unsigned char datagram[halite::datagram_buffer_size];
    const std::size_t length =
        write_reset(datagram, sizeof(datagram), key, own_secret_.data(), random_wire_nonce(*random_));
    std::string token;
    const auto route = routes.best_endpoint(&token);
    boost::system::error_code error;
    route_packet(datagram, length, route, token.empty() ? nullptr : &token, error);
    if (error) throw boost::system::system_error(error);
    count_sent(length, HltRstTx);
}

bool connection_manager::allow_reset(const unsigned char* key)
{
    const std::int64_t t = now();
    // Pruning runs only past 256 keys and drops keys whose interval has passed.
    if (recent_resets_.size() > 256) {
        for (auto it = recent_resets_.begin(); it != recent_resets_.end();)
            it = t - it->second >= reset_key_interval ? recent_resets_.erase(it) : std::next(it);
    }
    const std::string name = key_text(key);
    if (auto it = recent_resets_.find(name); it != recent_resets_.end() && t - it->second < reset_key_interval)
        return false;
    // The shared budget is checked only after the per-key interval, and the key is recorded only
    // when a token was taken, so a refused RESET does not restart its interval.
    if (!take_token(reset_budget_.tokens, reset_budget_.last, t, reset_burst, resets_per_second)) return false;
    recent_resets_[name] = t;
    return true;
}

bool connection_manager::allow_request(const chat_endpoint& source)
{
    const std::string name = origin_of(source);
    const std::int64_t t = now();
    auto it = request_buckets_.find(name);
    if (it == request_buckets_.end()) {
        if (request_buckets_.size() >= max_request_sources) {
            // Forget sources that have been quiet long enough to be full again.
            for (auto b = request_buckets_.begin(); b != request_buckets_.end();)
                b = static_cast<double>(t - b->second.last) / seconds * requests_per_second >= request_burst
                        ? request_buckets_.erase(b)
                        : std::next(b);
            // Full again means 2 s quiet at 8 per second; if no source was that quiet, the new one
            // is refused.
            if (request_buckets_.size() >= max_request_sources) return false;
        }
        // New sources start full, so their first REQUEST takes one of 16 tokens.
        it = request_buckets_.emplace(name, rate_bucket{request_burst, t}).first;
    }
    return take_token(it->second.tokens, it->second.last, t, request_burst, requests_per_second);
}

// ---- events

void connection_manager::report(const boost::system::error_code& error, const char* data, int length,
                                const halite_connection& record, const chat_endpoint& routes)
{
    // Every handler hears every event; an exception stops the remaining handlers and reaches the
    // caller.
    for (const auto& handler : handlers) handler(error, data, length, record.id, record.peer_key, routes);
}

void connection_manager::report_and_destroy_closing(const boost::system::error_code& error)
{
    const chat_endpoint none;
    std::vector<unsigned> ids;
    // Ids are copied first because handlers may change closing_ while they run; an id gone by its
    // turn is skipped.
    for (const auto& [id, record] : closing_) ids.push_back(id);
    for (unsigned id : ids) {
        auto it = closing_.find(id);
        if (it == closing_.end()) continue;
        try {
            report(error, nullptr, 0, it->second, none);
        } catch (const std::exception& e) {
            log_error("connection event handler failed: %s", e.what());
        }
    }
    closing_.clear();
}

// ---- tick

void connection_manager::tick()
{
    // Housekeeping runs every tick, even with no connections.
    housekeeping();
    if (established_.empty() && pending_.empty()) return;

    std::vector<unsigned> ids;
    for (const auto& [id, record] : pending_) ids.push_back(id);
    for (unsigned id : ids) {
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;
        // Retransmitting may move the record to closing_, hence the snapshot of ids and the fresh
        // lookup.
        retransmit(it->second);
    }
    confirm_responses();
    // Records whose handshake failed during this tick are reported as refused.
    report_and_destroy_closing(boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
    // mature_resets reports its closes itself through end_connection, not through closing_.
    mature_resets();

    const std::int64_t t = now();
    // The sweep runs at most every 600 s and closes records that have sent nothing for 300 s,
    // reporting eof.
    if (last_idle_check_ + idle_sweep_interval >= t) return;
    last_idle_check_ = t;
    for (auto it = established_.begin(); it != established_.end();) {
        if (t - it->second.last_send >= idle_limit) {
            // The record is moved rather than erased so the handlers still see it.
            closing_.emplace(it->first, std::move(it->second));
            it = established_.erase(it);
        } else {
            ++it;
        }
    }
    report_and_destroy_closing(boost::asio::error::eof);
}

void connection_manager::retransmit(halite_connection& record)
{
    // REQUESTs are at least 200 ms apart, and each route gets three of them before the wait for an
    // answer grows to a second.
    const std::int64_t dt = now() - record.last_send;
    if (dt < 200 * ms) return;
    if (record.request_count < 3) {
        send_request_walking_routes(record);
        return;
    }
    // Example: three REQUESTs at 200 ms steps, then after 1 s of silence the route is disabled and
    // the next one is tried.
    if (dt < 1 * seconds) return;
    // The current route has had its chance.
    record.request_count = 0;
    record.peer.disable_best_ep();
    if (!record.peer.has_enabled_ep()) {
        // Once every route has had its turn, they are all re-enabled for a second and a third
        // pass; after the third pass the handshake fails.
        if (record.pass_count >= 2) {
            handshake_failed(record.id);
            return;
        }
        ++record.pass_count;
        record.peer.enable(all_route_bits);
    }
    send_request_walking_routes(record);
}

// Sends a REQUEST; a route the socket refuses is skipped at once. False when the handshake
// has failed (the record has then moved to `closing`).
bool connection_manager::send_request_walking_routes(halite_connection& record)
{
    // Each refused route is disabled and the next one tried in the same call, so one bad route
    // costs no tick.
    for (;;) {
        try {
            record.send_request();
            ++record.request_count;
            return true;
        } catch (const boost::system::system_error&) {
            // The request count restarts so the next route gets its own three tries.
            record.request_count = 0;
            record.peer.disable_best_ep();
            if (record.peer.has_enabled_ep()) continue;
            if (record.pass_count < 2) {
                ++record.pass_count;
                record.peer.enable(all_route_bits);
                continue;
            }
            handshake_failed(record.id);
            return false;
        } catch (const std::exception& e) {
            // A REQUEST that cannot be sealed never will be: that handshake fails, the
            // others go on.
            log_error("connection %08x: the handshake cannot be sent (%s); giving up", record.id, e.what());
            handshake_failed(record.id);
            return false;
        }
    }
}

void connection_manager::handshake_failed(unsigned id)
{
    // Moved to closing_ before erasing, so the record survives to be reported as refused;
    // erase_pending may then fire the no-pending callback.
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    closing_.emplace(id, std::move(it->second));
    erase_pending(id);
}

// A client resends its RESPONSE until a packet of the server opens; silence after the last
// resend fails the connection, so its owner learns of it instead of sending into nothing.
void connection_manager::confirm_responses()
{
    // Resends come at least 200 ms apart, up to max_response_resends times; after that the record
    // closes and is reported as refused in the same tick.
    const std::int64_t t = now();
    std::vector<unsigned> failed;
    for (auto& [id, record] : established_) {
        if (record.handshake != handshake_state::confirming || record.response.empty()) continue;
        if (t - record.response_sent < 200 * ms) continue;
        if (record.response_resends >= max_response_resends) {
            failed.push_back(id);
            continue;
        }
        try {
            record.resend_response();
        } catch (const std::exception&) {
            // A resend that throws counts like one sent, so a dead route still reaches the limit.
            ++record.response_resends;
        }
    }
    // Moved after the loop because erasing from established_ inside the range-for would invalidate
    // it.
    for (unsigned id : failed) {
        auto it = established_.find(id);
        log_error("connection %08x: no answer to the handshake; giving up", id);
        closing_.emplace(id, std::move(it->second));
        established_.erase(it);
    }
}

// A valid RESET that came while the record was young is acted on once the record is old
// enough, unless the peer has shown meanwhile that it still has the connection.
void connection_manager::mature_resets()
{
    const std::int64_t t = now();
    std::vector<unsigned> ids;
    for (const auto& [id, record] : established_)
        if (record.handshake == handshake_state::reset_held && t - record.created >= 2 * seconds) ids.push_back(id);
    // Ids are collected first because end_connection erases from established_; a failing handler
    // is logged and the other records still end.
    for (unsigned id : ids) {
        try {
            end_connection(id, boost::system::error_code(ECONNRESET, boost::system::system_category()));
        } catch (const std::exception& e) {
            log_error("connection event handler failed: %s", e.what());
        }
    }
}

void connection_manager::end_connection(unsigned id, const boost::system::error_code& error)
{
    // Closing records are not ended here; the handlers get the record's own routes.
    auto* map = established_.count(id) ? &established_ : pending_.count(id) ? &pending_ : nullptr;
    if (!map) return;
    auto it = map->find(id);
    try {
        report(error, nullptr, 0, it->second, it->second.peer);
    } catch (...) {
        if (map == &pending_)
            erase_pending(id);
        else
            map->erase(id);
        throw;
    }
    if (map == &pending_)
        erase_pending(id);
    else
        map->erase(id);
}

void connection_manager::housekeeping()
{
    const std::int64_t t = now();
    // Replay entries expire after replay_window_ns.
    for (auto it = replay_cache_.begin(); it != replay_cache_.end();)
        it = t - it->second.seen >= replay_window_ns ? replay_cache_.erase(it) : std::next(it);
    for (auto it = foreign_relays_.begin(); it != foreign_relays_.end();) {
        // A foreign relay is removed only after its grace period and only when relay_sender holds
        // no token for it.
        if (t - it->second >= foreign_relay_grace_ns && relays_ && !relays_->has_token(it->first)) {
            relays_->remove_relay(it->first);
            it = foreign_relays_.erase(it);
        } else {
            ++it;
        }
    }
}
