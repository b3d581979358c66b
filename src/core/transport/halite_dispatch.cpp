// The receiving side of the connection manager: the server side of the handshake, the
// client's answer to a CHALLENGE, DATA, ENDPOINT SWITCH and RESET.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/transport/connection_manager.h"
#include "core/transport/random_source.h"

namespace {

// One second in the nanosecond units of now(); gap_is_genuine uses it as its rate limit, and
// reset_grace is built from it.
constexpr std::int64_t seconds = 1'000'000'000;
// A RESET that arrives within this long of a record's creation does not end the connection; see
// handle_reset.
constexpr std::int64_t reset_grace = 2 * seconds;

// Copies exactly 32 raw bytes, zeros included, so the key can serve as a replay_cache_ index
// without being converted to hex.
std::string key_text(const unsigned char* key)
{
    return std::string(reinterpret_cast<const char*>(key), 32);
}

std::int64_t received_bytes(std::size_t payload_length)
{
    return tracking_datagram_bytes(payload_length);
}

// Handed to end_connection so the owner sees the connection end as reset by the peer rather than
// as idle (eof).
boost::system::error_code connection_reset()
{
    return boost::system::error_code(ECONNRESET, boost::system::system_category());
}

// Adds a direct address to the sources a connection accepts, keeping the ones it had: a
// packet still in flight on the old route must not draw a RESET.
void accept_direct(chat_endpoint& accepted, const boost::asio::ip::udp::endpoint& where)
{
    // Checks for the address first so a repeated switch to the same place does not use up a second
    // slot.
    for (const auto& slot : accepted.fixed)
        if (slot == where) return;
    // Otherwise the first empty slot takes the new address and every earlier address stays
    // accepted.
    for (auto& slot : accepted.fixed) {
        if (chat_endpoint::is_empty(slot)) {
            slot = where;
            return;
        }
    }
    // With every slot taken, the entry at index 3 is overwritten and the others are kept.
    accepted.fixed[3] = where;
}

// The stranger's record that makes way first: one that never carried traffic, the oldest.
halite_connection* first_to_go(halite_connection* a, halite_connection* b)
{
    // An empty a means b is the first candidate, so callers fold over records starting from
    // nullptr. Example: if a carried traffic and b did not, b goes. When both match, the earlier
    // created goes, and a tie keeps a.
    if (!a) return b;
    if (a->carried_traffic != b->carried_traffic) return a->carried_traffic ? b : a;
    return b->created < a->created ? b : a;
}

}  // namespace

// Anything that is not halite returns false so the caller can treat it otherwise. Any exception
// from parsing, authentication or sending is swallowed here: a bad packet is dropped and reported
// as unhandled.
bool connection_manager::process_packet(const void* data, std::size_t length, const chat_endpoint& source)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (!is_halite(bytes, length)) return false;
    try {
        return dispatch(bytes, length, source);
    } catch (const std::exception&) {
        return false;
    }
}

// Linear scan comparing the 32-byte wire key; the first match wins, and nullptr means no record in
// this map uses the key.
halite_connection* connection_manager::find_by_wire_key(connection_map& map, const unsigned char* key)
{
    for (auto& [id, record] : map)
        if (std::memcmp(record.wire_key.data(), key, 32) == 0) return &record;
    return nullptr;
}

bool connection_manager::dispatch(const unsigned char* data, std::size_t length, const chat_endpoint& source)
{
    const unsigned char* cursor = data;
    // read_header moves cursor past the header, so payload begins right after it and
    // payload_length excludes it.
    const halite_header header = read_header(&cursor);
    const unsigned char* payload = cursor;
    const std::size_t payload_length = length - halite::header_size;

    // REQUEST and RESPONSE report true even when their handler refuses them quietly; only a thrown
    // error makes process_packet return false.
    switch (header.kind) {
    case halite::kind_request:
        handle_request(header, payload, payload_length, source);
        return true;
    case halite::kind_response:
        handle_response(header, payload, payload_length, source);
        return true;
    case halite::kind_challenge:
        return handle_challenge(header, payload, payload_length, source);
    case halite::kind_data: {
        // DATA is looked up only among established connections; pending or closing records never
        // take DATA.
        halite_connection* record = find_by_wire_key(established_, header.wire_key);
        if (!record) {
            // The bytes are counted even for an unknown key, before the RESET goes out.
            tracking_add(HltPldRx, received_bytes(payload_length));
            send_reset(header.wire_key, source);
            return false;
        }
        // A packet whose key matches but that comes from an address the connection has not
        // accepted draws a RESET instead of being opened.
        if (!source_accepted(record->accepted_sources, source)) {
            if (stranger_warnings_.allow(endpoint_text(source)))
                log_error("incoming packet has incorrect source IP: %s. expected: %s", endpoint_text(source).c_str(),
                          endpoint_text(record->peer).c_str());
            send_reset(header.wire_key, source);
            return false;
        }
        return handle_data(*record, header, payload, payload_length);
    }
    case halite::kind_switch_request:
    case halite::kind_switch_confirm:
    case halite::kind_reset: {
        const bool reset = header.kind == halite::kind_reset;
        if (reset) tracking_add(HltRstRx, received_bytes(payload_length));
        // Switches and RESETs are searched for in established, then pending, then closing, so a
        // record can still be reset or switched while it is being set up or torn down.
        halite_connection* record = find_by_wire_key(established_, header.wire_key);
        if (!record) record = find_by_wire_key(pending_, header.wire_key);
        if (!record) record = find_by_wire_key(closing_, header.wire_key);
        if (!record) {
            // Never answer a RESET with a RESET: two peers that reject each other would
            // otherwise keep each other busy for ever.
            if (!reset) send_reset(header.wire_key, source);
            return false;
        }
        if (!source_accepted(record->accepted_sources, source)) {
            if (stranger_warnings_.allow(endpoint_text(source)))
                log_error("incoming packet has incorrect source IP: %s. expected: %s", endpoint_text(source).c_str(),
                          endpoint_text(record->peer).c_str());
            if (!reset) send_reset(header.wire_key, source);
            return false;
        }
        if (reset) return handle_reset(*record, header, payload, payload_length);
        // read_endpoint_switch throws when the packet does not open; process_packet catches that
        // and drops the packet.
        record->read_endpoint_switch(header, payload, payload_length);
        return true;
    }
    default:
        return false;
    }
}

// ---- server side of the handshake

void connection_manager::handle_request(const halite_header& header, const unsigned char* payload,
                                        std::size_t length, const chat_endpoint& source)
{
    // The size check comes before any counting, so an undersized REQUEST leaves no trace in the
    // counters.
    if (length < halite::request_min_sealed) throw std::invalid_argument("REQUEST: padding too short");
    tracking_add(HltRqRx, received_bytes(length));
    // allow_request is asked before read_request, so a refused source costs no decryption.
    if (!allow_request(source)) return;
    // The REQUEST is opened with the long-term secret key.
    const request_packet request = read_request(header, payload, length, own_secret_.data());
    // The filter is optional; without one every purpose is accepted.
    if (filter && !filter(source, request.purpose)) return;
    // The client's own route is only ever a relay route; a bare address there would let
    // anyone point our CHALLENGE at a third party.
    const bool via_relay = request.client_relay.has_enabled_ep() && request.client_relay.uses_relay();
    // route_to_server is echoed back in the CHALLENGE so the client learns the route it reached us
    // by.
    send_challenge(header.wire_key, via_relay ? request.client_relay : source, request.route_to_server);
}

void connection_manager::send_challenge(const unsigned char* client_ephemeral_public,
                                        const chat_endpoint& reply_routes, const chat_endpoint& echo_routes)
{
    // best_endpoint fills token when the chosen route goes through a relay; an empty token means a
    // direct send.
    std::string token;
    const auto route = reply_routes.best_endpoint(&token);
    public_key_t server_public;
    secret_key_t server_secret;
    // A fresh ephemeral pair for each CHALLENGE. The server keeps no state for it: the secret
    // travels to the client sealed inside the cookie and comes back with the RESPONSE.
    crypto_box_keypair(server_public.data(), server_secret.data());

    unsigned char cookie[halite_cookie_size];
    seal_cookie(cookie, sizeof(cookie), client_ephemeral_public, server_public.data(), server_secret.data(), route,
                cookie_keys_.current(), *random_);
    // The secret is wiped as soon as the cookie holds it; only the cookie copy survives.
    server_secret.reset();
    unsigned char datagram[halite::datagram_buffer_size];
    const std::size_t length = write_challenge(datagram, sizeof(datagram), client_ephemeral_public, own_secret_.data(),
                                               server_public.data(), cookie, echo_routes,
                                               random_wire_nonce(*random_));
    sodium_memzero(cookie, sizeof(cookie));
    boost::system::error_code error;
    // A send error is thrown, and process_packet turns it into a dropped packet.
    route_packet(datagram, length, route, token.empty() ? nullptr : &token, error);
    if (error) throw boost::system::system_error(error);
    count_sent(length, HltChlTx);
}

void connection_manager::handle_response(const halite_header& header, const unsigned char* payload,
                                         std::size_t length, const chat_endpoint& source)
{
    if (length < halite::response_min_payload) throw std::length_error("RESPONSE: packet too small");
    tracking_add(HltRspRx, received_bytes(length));
    // The cookie secrets are passed in, so the server ephemeral keys and the client endpoint come
    // back out of the cookie rather than from any stored state.
    response_packet response = read_response(header, payload, length, cookie_keys_);

    // One connection per client ephemeral key: a copy of a RESPONSE, replayed or resent,
    // changes nothing.
    const std::string client_key = key_text(response.cookie.client_ephemeral_public.data());
    // The wire key of a server-side connection is the client ephemeral key, so this finds a
    // connection already made from this same RESPONSE.
    if (halite_connection* existing = find_by_wire_key(established_, response.cookie.client_ephemeral_public.data())) {
        // A resent RESPONSE means the client has not heard from us yet, and it gives up on
        // the connection if it never does: when we have nothing to say, an empty DATA
        // confirms the keys.
        const std::int64_t t = now();
        // The confirmation goes only from a server-side record, only to an accepted source, and at
        // most once per confirmation_interval_ns.
        if (existing->server_side && source_accepted(existing->accepted_sources, source) &&
            t - existing->last_confirmation >= confirmation_interval_ns) {
            existing->last_confirmation = t;
            existing->send_data(nullptr, 0);
        }
        return;
    }
    // An entry stays after its connection closes, so a replay of an old RESPONSE is refused until
    // pruning drops the entry.
    if (replay_cache_.count(client_key)) return;
    // Pruning runs only when the cache is full and removes entries at least replay_window_ns old.
    if (replay_cache_.size() >= max_replay_entries) {
        const std::int64_t t = now();
        std::erase_if(replay_cache_, [&](const auto& entry) { return t - entry.second.seen >= replay_window_ns; });
    }
    const bool contact = is_contact_key(response.client_public);
    const std::string origin = origin_of(source);
    // Refused when the cache is still full and the sender is a stranger, or no stranger entry
    // could be dropped; when a stranger's source is at its share; or when the table is full and
    // nothing may go. Short-circuiting means contacts never go through the per-source check, and
    // each helper may evict as it runs.
    if ((replay_cache_.size() >= max_replay_entries && !(contact && forget_stranger_replay())) ||
        (!contact && !make_room_at_source(origin)) || (connection_count() >= max_connections && !make_room(contact))) {
        if (stranger_warnings_.allow(endpoint_text(source)))
            log_error("too many connections; handshake from %s refused", endpoint_text(source).c_str());
        return;
    }
    // Keeps one client key from holding more than max_connections_per_peer server-side records.
    make_room_for(response.client_public);

    const unsigned id = new_connection_id();
    // An id of 0 means no id could be allocated.
    if (id == 0) {
        log_error("Failed to create new connection.");
        return;
    }
    halite_connection record(*this);
    record.own_ephemeral_key = response.cookie.server_ephemeral_public;
    record.peer_ephemeral_key = response.cookie.client_ephemeral_public;
    // DATA, switch and RESET packets from the client carry its ephemeral public key as their wire
    // key.
    record.wire_key = response.cookie.client_ephemeral_public;
    record.peer_key = response.client_public;
    record.own_key = own_key_;
    record.own_secret = own_secret_;
    record.id = id;
    record.server_side = true;
    record.origin = origin;
    record.on_response_accepted();
    record.peer = source;
    // With a relay token, replies go through the relay to the client endpoint from the cookie.
    // This happens only when add_relay_entry reports a nonzero result; otherwise the packet's
    // source address is used.
    if (response.has_token) {
        chat_endpoint relayed;
        if (chat_endpoint::add_relay_entry(relayed.relays, response.cookie.client, response.relay_token) != 0)
            record.peer = relayed;
    }
    // Only the RESPONSE's source is accepted at first; later switches add routes through
    // accept_direct or relay entries.
    record.accepted_sources = source;

    // The client derives the same shared key from its ephemeral secret and the server ephemeral
    // public key, so both ratchets agree.
    unsigned char shared[crypto_box_BEFORENMBYTES];
    if (crypto_box_beforenm(shared, response.cookie.client_ephemeral_public.data(),
                            response.cookie.server_ephemeral_secret.data()) != 0) {
        sodium_memzero(shared, sizeof(shared));
        throw std::invalid_argument("failed to derive the shared key");
    }
    // The two directions start one apart so they never use the same nonce. Example: with a
    // RESPONSE nonce of 0xFFFF, the receiver starts at 0xFFFF and the sender wraps to 0.
    const std::uint16_t start = header.nonce_value();
    record.sender.init(shared, static_cast<std::uint16_t>(start + 1));
    record.receiver.init(shared, start);
    sodium_memzero(shared, sizeof(shared));
    response.cookie.server_ephemeral_secret.reset();

    established_.emplace(id, std::move(record));
    // The replay entry is written only after the connection is stored, stamped with the current
    // time and with whether the sender is a contact.
    replay_cache_[client_key] = replay_entry{now(), contact};
}

// A peer may hold only so many connections here; the one it has least recently opened
// makes way, reported as idle.
void connection_manager::make_room_for(const public_key_t& peer_key)
{
    // Counts only server-side records of this peer key. Example: with a cap of 3 and three such
    // records, the earliest created is evicted, leaving room for the new one.
    std::size_t count = 0;
    halite_connection* oldest = nullptr;
    for (auto& [id, record] : established_) {
        if (!record.server_side || !(record.peer_key == peer_key)) continue;
        ++count;
        if (!oldest || record.created < oldest->created) oldest = &record;
    }
    if (count < max_connections_per_peer || !oldest) return;
    evict(*oldest);
}

bool connection_manager::is_contact_key(const public_key_t& key) const
{
    // The contact check is optional; without it nobody counts as a contact.
    return is_contact && is_contact(key);
}

// Anyone who knows the user's key can make records here, so strangers' records are the
// ones that make way: an untried one for anybody, any of them for a contact or for a
// connection of our own. False when nothing may go.
bool connection_manager::make_room(bool trusted)
{
    halite_connection* victim = nullptr;
    for (auto& [id, record] : established_) {
        // Records we opened ourselves and contacts' records are never candidates; an untrusted
        // caller may also not remove records that have carried traffic.
        if (!record.server_side || (!trusted && record.carried_traffic) || is_contact_key(record.peer_key)) continue;
        victim = first_to_go(victim, &record);
    }
    if (!victim) return false;
    evict(*victim);
    return true;
}

// One source address may hold only a share of the table with strangers' records; at its
// share its own untried records make way.
bool connection_manager::make_room_at_source(const std::string& origin)
{
    std::size_t count = 0;
    halite_connection* victim = nullptr;
    for (auto& [id, record] : established_) {
        // The count includes strangers' records from this origin that carried traffic, but only
        // untried ones can be removed. So an origin at its share with all records used is refused.
        if (!record.server_side || record.origin != origin || is_contact_key(record.peer_key)) continue;
        ++count;
        if (!record.carried_traffic) victim = first_to_go(victim, &record);
    }
    if (count < max_connections_per_source) return true;
    if (!victim) return false;
    evict(*victim);
    return true;
}

// The oldest stranger's entry goes so that a contact's handshake finds room.
bool connection_manager::forget_stranger_replay()
{
    auto oldest = replay_cache_.end();
    for (auto it = replay_cache_.begin(); it != replay_cache_.end(); ++it)
        if (!it->second.contact && (oldest == replay_cache_.end() || it->second.seen < oldest->second.seen))
            oldest = it;
    if (oldest == replay_cache_.end()) return false;
    replay_cache_.erase(oldest);
    return true;
}

// Ends a connection to make room, reported as idle. Only this record is reported and
// destroyed: a handler may be making room while others in `closing` are being reported.
void connection_manager::evict(halite_connection& record)
{
    // The id is read before the record is moved into closing_.
    const unsigned id = record.id;
    auto [it, inserted] = closing_.emplace(id, std::move(record));
    established_.erase(id);
    // If closing_ already holds this id, nothing is reported here; the record still leaves
    // established_.
    if (!inserted) return;
    try {
        // A handler exception is logged and not passed on, so the caller still finishes making
        // room.
        report(boost::asio::error::eof, nullptr, 0, it->second, chat_endpoint());
    } catch (const std::exception& e) {
        log_error("connection event handler failed: %s", e.what());
    }
    closing_.erase(id);
}

// ---- client side of the handshake

bool connection_manager::handle_challenge(const halite_header& header, const unsigned char* payload,
                                          std::size_t length, const chat_endpoint& source)
{
    halite_connection* record = nullptr;
    for (auto& [id, candidate] : pending_)
        if (std::memcmp(candidate.own_ephemeral_key.data(), header.wire_key, 32) == 0) record = &candidate;
    if (!record) {
        // The first four key bytes are read little-endian for the log only. Example: bytes 01 02
        // 03 04 print as 4030201.
        const unsigned key = static_cast<unsigned>(header.wire_key[0]) | static_cast<unsigned>(header.wire_key[1]) << 8 |
                             static_cast<unsigned>(header.wire_key[2]) << 16 |
                             static_cast<unsigned>(header.wire_key[3]) << 24;
        if (stranger_warnings_.allow(endpoint_text(source)))
            log_info("[%x] Connection not found for the receiving halite challenge", key);
        return false;
    }
    tracking_add(HltChlRx, received_bytes(length));
    // If the CHALLENGE does not open, this throws and the record stays pending.
    record->read_challenge(header, payload, length, source);

    const unsigned id = record->id;
    // From here record is dangling; only moved refers to the connection, now in established_.
    auto& moved = established_.emplace(id, std::move(*record)).first->second;
    erase_pending(id);
    const chat_endpoint routes = moved.peer;
    // An empty error code reports that the connection is set up.
    report(boost::system::error_code(), nullptr, 0, moved, routes);
    return true;
}

void halite_connection::read_challenge(const halite_header& header, const unsigned char* payload, std::size_t length,
                                       const chat_endpoint& source)
{
    // Opened with our ephemeral pair and the server's long-term key, so only the intended server
    // can produce a CHALLENGE that passes.
    challenge_packet challenge = ::read_challenge(header, payload, length, own_ephemeral_key.data(),
                                                  own_ephemeral_secret.data(), peer_key.data());
    peer_ephemeral_key = challenge.server_ephemeral_public;
    on_challenge_accepted();
    // The route the server echoes is preferred when it is enabled; otherwise the CHALLENGE's
    // source is used.
    if (challenge.has_record && challenge.echoed_route.has_enabled_ep())
        peer = challenge.echoed_route;
    else
        peer = source;
    accepted_sources = source;
    std::string token;
    if (own_relay.has_enabled_ep()) own_relay.best_endpoint(&token);
    // A token of the wrong size is dropped, so the RESPONSE then names no relay.
    if (token.size() != relay_token_size) token.clear();
    send_response(challenge.cookie.data(), token);
}

// ---- DATA

bool connection_manager::handle_data(halite_connection& record, const halite_header& header,
                                     const unsigned char* payload, std::size_t length)
{
    tracking_add(HltPldRx, received_bytes(length));
    unsigned char work[halite::datagram_buffer_size];
    data_payload opened;
    try {
        // read_data advances the receive window, and the plaintext lands in work.
        opened = read_data(header, payload, length, record.receiver, work, sizeof(work));
    } catch (const std::runtime_error& e) {
        // Only this exact error text leads to a reset, and only after the gap is proven; every
        // other failure is rethrown and the packet dropped.
        if (std::strcmp(e.what(), "too many missed nonces") == 0 && gap_is_genuine(record, header, payload, length)) {
            // The window can never catch up again; the owner reconnects on the reset.
            log_error("connection %08x: 64 or more packets lost in a row, resetting", record.id);
            end_connection(record.id, connection_reset());
            return true;
        }
        throw;
    }
    record.on_packet_opened();
    // Wipes the plaintext on every exit, including one where report throws.
    struct wipe_on_exit {
        unsigned char* bytes;
        std::size_t size;
        ~wipe_on_exit() { sodium_memzero(bytes, size); }
    } wipe{work, sizeof(work)};
    // An empty DATA only confirms the keys; there is nothing to hand on.
    if (opened.length == 0) return true;
    // Once set, a stranger or another origin can no longer push this record out of the table.
    record.carried_traffic = true;
    // The int cast is within range because the plaintext is bounded by halite_max_plaintext.
    report(boost::system::error_code(), reinterpret_cast<const char*>(opened.data), static_cast<int>(opened.length),
           record, record.peer);
    return true;
}

// A packet too far ahead ends the connection only when it opens under its key: a forged
// one must not, and working out the key is paid for at most once a second.
bool connection_manager::gap_is_genuine(halite_connection& record, const halite_header& header,
                                        const unsigned char* payload, std::size_t length)
{
    const std::int64_t t = now();
    // A last_gap_check of 0 means never checked; after that, at most one check per second, and any
    // other attempt counts as not genuine.
    if (record.last_gap_check != 0 && t - record.last_gap_check < seconds) return false;
    record.last_gap_check = t;
    const std::uint64_t next = record.receiver.next_expected();
    const std::uint64_t counter = extend_nonce(record.receiver.reference(), header.nonce_value());
    // A counter behind next, or more than 0x10000 ahead of it, is rejected without hashing.
    if (counter < next || counter - next > 0x10000) return false;
    // The slot for next is next & 7 among the 8 slots. Each later key is the SHA-256 of the one
    // before. Example: next 10 and counter 80 take 70 hashes.
    halite_key key = record.receiver.key_slots()[next & 7];
    for (std::uint64_t i = next; i < counter; ++i) crypto_hash_sha256(key.data(), key.data(), key.size());
    unsigned char work[halite::datagram_buffer_size];
    bool opens = true;
    try {
        // Only whether it opens matters; the plaintext is discarded.
        secretbox_open(work, sizeof(work), payload, length, data_nonce(counter).data(), key.data());
    } catch (const std::exception&) {
        opens = false;
    }
    sodium_memzero(key.data(), key.size());
    sodium_memzero(work, sizeof(work));
    return opens;
}

// ---- RESET

bool connection_manager::handle_reset(halite_connection& record, const halite_header& header,
                                      const unsigned char* payload, std::size_t length)
{
    // check_reset throws when the RESET does not authenticate, so an unsigned RESET never gets
    // past here.
    record.check_reset(header, payload, length);
    const auto in_established = established_.find(record.id);
    // The address is compared too, because a record found in pending or closing may share its id
    // with an established one.
    const bool established = in_established != established_.end() && &in_established->second == &record;
    // Within the grace period, a young established record may resend its RESPONSE if
    // on_young_reset says so; the connection is kept either way.
    if (now() - record.created < reset_grace) {
        if (!established) return false;
        if (record.on_young_reset()) record.resend_response();
        return false;
    }
    end_connection(record.id, connection_reset());
    return true;
}

void halite_connection::check_reset(const halite_header& header, const unsigned char* payload,
                                    std::size_t length) const
{
    ::check_reset(header, payload, length, wire_key.data(), peer_key.data());
}

// ---- ENDPOINT SWITCH

void halite_connection::read_endpoint_switch(const halite_header& header, const unsigned char* payload,
                                             std::size_t length)
{
    // The switch is opened through the receive window, so it uses up a packet key just as DATA
    // does.
    const endpoint_switch_packet packet = ::read_endpoint_switch(header, payload, length, receiver);
    on_packet_opened();
    const boost::asio::ip::udp::endpoint where(packet.address, packet.port);
    // The check comes after opening, so the key is used up even when the switch is ignored.
    if (packet.address.to_uint() == 0 || packet.port == 0) {
        log_error("connection %08x: ENDPOINT SWITCH names no route, ignored", id);
        return;
    }
    // A switch to a direct route replaces peer with that single address, while earlier sources
    // stay accepted for packets still in flight.
    if (!packet.has_token) {
        chat_endpoint direct;
        direct.fixed[2] = where;
        peer = direct;
        accept_direct(accepted_sources, where);
        return;
    }

    relay_part own;
    if (manager->relays_)
        for (const auto& [server, token] : manager->relays_->own_routes())
            chat_endpoint::add_relay_entry(own, server, token);
    // From now on the other side reaches us through our relays.
    chat_endpoint::add_relay_entries(accepted_sources.relays, own);

    if (packet.kind == halite::kind_switch_confirm) {
        // The answer to our own switch: `peer` still holds our own relay routes, which must
        // not stay in front of the route the other side names.
        chat_endpoint relayed;
        // Direct routes are disabled so only the named relay is used.
        relayed.disable(chat_endpoint::fixed_bits);
        chat_endpoint::add_relay_entry(relayed.relays, where, packet.token);
        peer = relayed;
        return;
    }
    // For a request, direct routes are turned off and the relay entry's returned bits are enabled
    // alongside any relay routes peer already had.
    peer.enable(chat_endpoint::relay_bits);
    peer.disable(chat_endpoint::fixed_bits);
    peer.enable(chat_endpoint::add_relay_entry(peer.relays, where, packet.token));

    chat_endpoint mine;
    chat_endpoint::add_relay_entries(mine.relays, own);
    // Without a relay of our own no confirmation goes out, though peer has already been switched.
    if (chat_endpoint::has_no_relay_entries(mine.relays)) {
        log_error("connection %08x: no relay of our own to name in the confirmation", id);
        return;
    }
    send_endpoint_switch(mine, halite::kind_switch_confirm);
}

void connection_manager::switch_endpoint(unsigned id, chat_endpoint& own_routes)
{
    auto it = established_.find(id);
    // An unknown id is ignored.
    if (it == established_.end()) return;
    halite_connection& record = it->second;
    const bool to_relay = own_routes.uses_relay();
    // Nothing is sent when the connection already goes the requested way.
    if (to_relay == record.peer.uses_relay()) return;
    // Going back to direct needs a saved direct route.
    if (!to_relay && !record.saved_peer.has_enabled_ep()) return;
    if (!to_relay) {
        const auto address = record.saved_peer.best_endpoint().address();
        // The flags depend on whether the saved address is local.
        own_routes.flags = is_local_address(address) ? 1 : 4;
    }
    // The switch is sent before peer changes, so it travels over the current route.
    record.send_endpoint_switch(own_routes, halite::kind_switch_request);
    if (to_relay) {
        // The direct route is saved so a later switch back can restore it.
        record.saved_peer = record.peer;
        record.peer = own_routes;
        chat_endpoint::add_relay_entries(record.accepted_sources.relays, own_routes.relays);
    } else {
        record.peer = record.saved_peer;
        record.saved_peer = chat_endpoint();
        const auto direct = record.peer.best_endpoint();
        // The restored address is added to the accepted sources, keeping the relay ones.
        if (!chat_endpoint::is_empty(direct)) accept_direct(record.accepted_sources, direct);
    }
}
