// The external socket entry: DHT traffic, peer packets and what the DHT sends back out.
#include "core/communicator/communicator.h"
#include "core/communicator/agent_socket.h"

#include <cstring>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "core/bencoding/benc_entity.h"
#include "core/communicator/rtp_tunnel_manager.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/sip_texts.h"
#include "core/dht/dht.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/transport/connection_manager.h"
#include "core/transport/relay_server.h"
#include "core/transport/turn_allocation.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/udp_socket.h"

namespace {

// The rate limit of warnings counts per sending address and port.
std::string endpoint_key(const boost::asio::ip::udp::endpoint& sender)
{
    return sender.address().to_string() + ":" + std::to_string(sender.port());
}

// The value must match byte for byte and in length, so "get" does not match "get_peers". A missing
// key gives false.
bool key_is(const BencodedDict& dict, const char* key, const char* value)
{
    size_t length = 0;
    const char* text = dict.get_string(key, &length);
    return text && length == std::strlen(value) && std::memcmp(text, value, length) == 0;
}

// A negative counter means the kind was not recognised and nothing is counted. The received
// counter is taken as the one right after the sent counter, so DhtPutTx + 1 must be the
// received-put counter.
void count_dht_kind(int sent_counter, size_t length, bool received)
{
    if (sent_counter >= 0)
        tracking_add(static_cast<tracking_counter>(sent_counter + (received ? 1 : 0)), tracking_datagram_bytes(length));
}

// For what the DHT did not read itself (a refused sender, a disabled node).
void parse_and_count_dht_kind(const unsigned char* data, size_t length)
{
    // A datagram that is not one whole bencoded value is left uncounted.
    BencEntity parsed;
    if (!BencEntity::parse_whole(data, length, parsed)) return;
    count_dht_kind(classify_dht_message(parsed), length, true);
}

// Any kind not listed gives -1, so count_dht_kind skips it.
int sent_counter_of(uint32_t kind)
{
    switch (kind) {
    case kDhtDatagramPut: return DhtPutTx;
    case kDhtDatagramImmutablePut: return DhtIPutTx;
    case kDhtDatagramGet: return DhtGetTx;
    case kDhtDatagramGetPeers: return DhtGetPTx;
    case kDhtDatagramFindNode: return DhtFindTx;
    case kDhtDatagramPing: return DhtPingTx;
    case kDhtDatagramReply: return DhtRspTx;
    default: return -1;
    }
}

}  // namespace

// Returns the sent counter for the message kind, or -1. Only a dictionary whose "y" is one
// character counts. "r" is a reply, "q" is a query named by "q", and anything else (such as an
// error) is -1. A put whose "a" arguments carry "sig" counts as a mutable put, one without counts
// as immutable, and a put with no "a" dictionary is -1.
int classify_dht_message(const BencEntity& entity)
{
    if (entity.type != BencEntity::kDict) return -1;
    const auto& dict = static_cast<const BencodedDict&>(entity);
    size_t y_length = 0;
    const char* y = dict.get_string("y", &y_length);
    if (!y || y_length != 1) return -1;
    if (y[0] == 'r') return DhtRspTx;
    if (y[0] != 'q') return -1;
    if (key_is(dict, "q", "put")) {
        const BencodedDict* arguments = dict.get_dict("a");
        if (!arguments) return -1;
        return arguments->get("sig") ? DhtPutTx : DhtIPutTx;
    }
    if (key_is(dict, "q", "get")) return DhtGetTx;
    if (key_is(dict, "q", "get_peers")) return DhtGetPTx;
    if (key_is(dict, "q", "find_node")) return DhtFindTx;
    if (key_is(dict, "q", "ping")) return DhtPingTx;
    return -1;
}

// A response qualifies by starting "SIP/2.0" and being longer than 8 bytes. Otherwise the first
// line must be printable ASCII with exactly two spaces, like "INVITE sip:a SIP/2.0". A control
// byte or a third space rejects it. With no CR or LF the whole buffer is scanned as one line.
bool looks_like_sip(const char* data, int length)
{
    if (!data || length <= 0) return false;
    if (length > 8 && std::memcmp(data, "SIP/2.0", 7) == 0) return true;
    int spaces = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\r' || c == '\n') break;
        if (c < 0x20 || c > 0x7E) return false;
        if (c == ' ') ++spaces;
    }
    return spaces == 2;
}

void udp_socket_adaptor::send_to(const NetAddress& destination, const unsigned char* bytes, size_t length,
                                 uint32_t kind)
{
    // When the adaptor is disabled or has no socket, the datagram is dropped silently and nothing
    // is counted.
    if (!enabled_ || !socket_) return;
    const auto endpoint = to_udp_endpoint(destination);
    // Bytes are counted before the send, so a failed send still adds to BytesTx, DhtTx and the
    // kind counter.
    tracking_add(BytesTx, tracking_datagram_bytes(length));
    tracking_add(DhtTx, tracking_datagram_bytes(length));
    count_dht_kind(sent_counter_of(kind), length, false);
    boost::system::error_code error;
    // The DHT treats a lost datagram like any other loss; the error stays here.
    socket_->send_to(bytes, length, endpoint, error);
}

// The flag tells incoming_packet that the DHT counted this datagram itself, so it is not parsed
// and counted a second time.
void udp_socket_adaptor::received(DhtDatagramKind kind, size_t length)
{
    heard_received_ = true;
    count_dht_kind(sent_counter_of(kind), length, true);
}

// Without a socket, the last address read is returned.
NetAddress udp_socket_adaptor::local_address()
{
    if (socket_) local_ = to_dht_address(socket_->local_endpoint());
    return local_;
}

// Each datagram takes the first path that claims it: a relay's framing, then TURN data, then
// replies from the TURN server, then bencoded dictionaries for the DHT, and only then the
// connection manager. Any datagram that arrives proves the network works, so an unknown state, or
// an offline state that was only guessed, becomes online.
void communicator::incoming_packet(char* data, unsigned long length, const boost::asio::ip::udp::endpoint& sender)
{
    try {
        tracking_add(BytesRx, tracking_datagram_bytes(length));
        const auto said = connectivity_.load();
        if (said == libcommunicator::UNKNOWN || (said == libcommunicator::OFFLINE && offline_guessed_))
            set_connectivity(libcommunicator::ONLINE);

        chat_endpoint source;
        source.flags = 0;
        std::size_t size = length;
        bool peer_packet = false;

        relay_server* relay = nullptr;
        // On a claimed packet, process_packet may strip the relay's framing, which lowers size. It
        // also fills source and points relay at the server that claimed it.
        const int claimed = relays_->process_packet(sender, data, size, source, &relay);
        if ((claimed & relay_server::handled) && relay) {
            // Feeds the relay's own_address() to the address voter, attributed to the sender.
            address_voter_.add_vote(to_dht_address(relay->own_address()), to_dht_address(sender), 50);
            // A payload left after the framing belongs to a peer. Zero bytes means the relay's own
            // control traffic, which ends here.
            if (size > 0) {
                peer_packet = true;
            } else {
                if (claimed & relay_server::new_token) {
                    // A new token makes sure a reannounce happens within 5 seconds. A countdown of
                    // 0 (not armed) or above 5 becomes 5, while a countdown of 3 stays 3. The
                    // force-close flag is only ever set here, never cleared.
                    if (reannounce_countdown_ == 0 || reannounce_countdown_ > 5) reannounce_countdown_ = 5;
                    force_close_on_reannounce_ |= relay_only_;
                    log_info("arming reannounce timer (%d seconds). timeout: %d seconds%s%s", 5, reannounce_countdown_,
                             force_close_on_reannounce_ ? ", force closing all connections" : "", "");
                }
                return;
            }
        } else if (turn_ && turn_->unwrap_data(sender, data, size, source)) {
            // TURN data with an empty payload carries nothing to deliver.
            if (size == 0) return;
            peer_packet = true;
        } else if (turn_ && sender == turn_->server()) {
            // A reply to one of our allocation requests, taken by the allocation.
            return;
        }

        if (!peer_packet) {
            const NetAddress from = to_dht_address(sender);
            // A direct sender is recorded as fixed slot 0 when local and slot 2 otherwise, so the
            // connection manager knows which way the peer was reached.
            if (from.is_local()) {
                source.fixed[0] = sender;
                source.flags = chat_endpoint::fixed_bit(0);
            } else {
                source.fixed[2] = sender;
                source.flags = chat_endpoint::fixed_bit(2);
            }
            // A cheap shape test for a bencoded dictionary: at least 21 bytes, starting 'd' and
            // ending 'e'. Relay and TURN payloads never reach this test.
            if (size >= 21 && data[0] == 'd' && data[size - 1] == 'e') {
                const auto* bytes = reinterpret_cast<const unsigned char*>(data);
                tracking_add(DhtRx, tracking_datagram_bytes(size));
                // A fresh adaptor per datagram starts with heard_received false. When the DHT is
                // disabled, the datagram is still counted through the parse below.
                udp_socket_adaptor adaptor(dht_socket_.get());
                if (dht_ && dht_->is_enabled()) dht_->handle_packet(&adaptor, bytes, size, from);
                if (!adaptor.heard_received()) parse_and_count_dht_kind(bytes, size);
                return;
            }
        }

        // The guard avoids formatting the address when debug logging is off.
        if (log_debug_enabled())
            log_debug("<=== [external] %s:%d", sender.address().to_string().c_str(), sender.port());
        if (!connections_) return;
        // In relay-only mode only packets unwrapped by a relay in gateway state pass. Direct and
        // TURN packets have no relay and are dropped.
        if (relay_only_ && !(relay && relay->state() == relay_server::state_gateway)) {
            if (external_warnings_.allow(endpoint_key(sender)))
                log_error("incoming packet not from one of our relays. We are in relay-only mode, packet not "
                          "processed.");
            return;
        }
        connections_->process_packet(data, size, source);
        arm_connection_tick();
    } catch (const sip::packet::parse_error& e) {
        // Each failure drops only this packet. Its warning is rate-limited per sending address and
        // port, so one noisy sender cannot flood the log.
        if (external_warnings_.allow(endpoint_key(sender)))
            log_error("parse error in sip packet from: %s:%d: %s", sender.address().to_string().c_str(),
                      sender.port(), e.describe());
    } catch (const boost::system::system_error& e) {
        if (external_warnings_.allow(endpoint_key(sender)))
            log_error("error in incoming_packet: (%d) %s", e.code().value(), e.what());
    } catch (const std::exception& e) {
        if (external_warnings_.allow(endpoint_key(sender))) log_error("error in incoming_packet: %s", e.what());
    }
}

void communicator::on_packet(const boost::system::error_code& error, const char* data, int length,
                             unsigned connection_id, const public_key_t& peer, const chat_endpoint& route)
{
    try {
        if (error) {
            // Errors go to the subscriptions. A cancelled operation is not logged as a failure.
            subscriptions_.on_connection_error(peer, connection_id, connections_.get(), this, error);
            if (error != std::errc::operation_canceled)
                log_info("   \x1b[41mERROR: connection failed to user: %s\x1b[0m", hex_encode(peer.data(), 32).c_str());
            return;
        }
        subscription* contact = subscriptions_.find_key(peer.data());
        if (!contact) return;
        // A contact with a nonzero logout_state has been removed, and its packets are ignored.
        if (contact->logout_state != 0) {
            log_info("attempted communique from removed %s", hex_encode(peer.data(), 32).c_str());
            return;
        }
        // Null data with length zero signals that the connection is up. If a voice invite was held
        // for a tunnel that is now connected, that invite is replayed instead, and
        // on_connection_up is not called in that case.
        if (!data && length == 0) {
            if (tunnels_ && tunnels_->tunnel_connected(connection_id) && tunnels_->has_held_packet()) {
                log_info("Forwarding the delayed voice invite packet to the UAC by calling forward_incoming() in "
                         "subscriptions.");
                const auto held = tunnels_->take_held_packet();
                sip::packet packet(held.bytes.data(), held.bytes.size(), false);
                subscriptions_.forward_incoming(packet, peer, route, *sip_sender_, held.connection_id,
                                                connections_.get(), this);
            } else {
                subscriptions_.on_connection_up(peer, connection_id);
            }
            return;
        }
        // Payloads that do not look like SIP are dropped without a log.
        if (!looks_like_sip(data, length)) return;
        sip::packet packet(data, static_cast<std::uint64_t>(length), false);
        std::string relay_address;
        // The best relay of the route is named in the header when the route has relays. Otherwise
        // fixed slot 3 is named when it is set.
        if (route.flags & chat_endpoint::relay_bits) {
            relay_address = chat_endpoint::best_relay_entry(route.relays, route.flags, nullptr).address().to_string();
            packet.add_header("X-Relay-Server", relay_address.c_str());
        } else if (route.flags & chat_endpoint::fixed_bit(3)) {
            relay_address = route.fixed[3].address().to_string();
            packet.add_header("X-Relay-Server", relay_address.c_str());
        }
        char rewritten[rtp_tunnel_manager::sip_buffer_size];
        if (tunnels_) {
            // The tunnel manager chooses among holding the packet until its tunnel connects,
            // answering busy, or delivering it.
            switch (tunnels_->incoming_sip(packet, *contact, rewritten, sizeof rewritten, connection_id, peer, route)) {
            // A held packet is replayed later by the connection-up branch above.
            case rtp_tunnel_manager::call_action::hold:
                log_info(packet.method() == "invite"
                             ? "Delaying the voice invite packet and saving the packet in the rtp_tunnel_manager"
                             : "Delaying the voice invite ACK");
                arm_connection_tick();
                return;
            case rtp_tunnel_manager::call_action::busy: {
                char busy[sip_text_buffer_size];
                // The 486 answer is built from the caller's own headers. A size of zero or less
                // sends nothing.
                const int size = make_response(packet.headers(), 486, "Busy Here", 0, busy, sizeof busy,
                                               contact->device_id);
                if (size > 0) {
                    // The whole answer carries the caller's addresses.
                    log_debug("Sending busy:\n%.*s", size, busy);
                    if (connections_) connections_->send(connection_id, busy, static_cast<std::size_t>(size), peer);
                }
                arm_connection_tick();
                return;
            }
            // Delivery also happens when there is no tunnel manager at all.
            case rtp_tunnel_manager::call_action::deliver:
                break;
            }
        }
        const bool taken =
            subscriptions_.forward_incoming(packet, peer, route, *sip_sender_, connection_id, connections_.get(), this);
        // A device that says goodbye takes its DHT node, which shares its socket, along: a put
        // made now must not wait for that node's answer.
        if (taken && dht_ && packet.method() == "offline")
            for (int slot = 0; slot < 3; ++slot)
                if ((route.flags & chat_endpoint::fixed_bit(slot)) && !chat_endpoint::is_empty(route.fixed[slot]))
                    dht_->node_gone(to_dht_address(route.fixed[slot]));
        arm_connection_tick();
    } catch (const std::exception& e) {
        // A failure drops this packet only.
        log_error("on_packet failed with exception: %s", e.what());
    }
}

void communicator::deliver_in_peer_name(const std::string& request, const public_key_t& peer)
{
    try {
        sip::packet packet(request.data(), request.size(), false);
        // Fails when there is no agent socket or when the subscriptions refuse the request. A
        // request that cannot be parsed throws and is logged below.
        if (!sip_sender_ || !subscriptions_.deliver_in_peer_name(packet, peer, *sip_sender_))
            log_error("could not hand the %s in the peer's name to the agent", packet.method().c_str());
    } catch (const std::exception& e) {
        log_error("could not hand a request in the peer's name to the agent: %s", e.what());
    }
}

bool communicator::accept_endpoint(const chat_endpoint& candidate, unsigned char purpose)
{
    // Relay-only hides our address from peers; a call's tunnels are no exception.
    (void)purpose;
    // Outside relay-only mode every candidate is accepted. Inside it, the candidate must list our
    // best active relay, either in a fixed slot or among its relays.
    if (!relay_only_) return true;
    const chat_endpoint relays = active_relays();
    const auto best = relays.best_endpoint();
    // With no relay to go through, relay-only admits nobody.
    if (chat_endpoint::is_empty(best)) return false;
    for (const auto& slot : candidate.fixed)
        if (slot == best) return true;
    return chat_endpoint::contains(candidate.relays, best);
}

// Lists every relay in gateway state with its token. The flags gather the bits that
// add_relay_entry returns for each relay.
chat_endpoint communicator::active_relays() const
{
    chat_endpoint relays;
    relays.flags = 0;
    for (const auto& relay : relays_->records())
        if (relay->state() == relay_server::state_gateway)
            relays.flags |= chat_endpoint::add_relay_entry(relays.relays, relay->server(), relay->token());
    return relays;
}
