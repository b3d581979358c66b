/*
 * Builds the TURN requests and indications the client sends and keeps one allocation on a TURN
 * server with them. Each request that expects a reply gets a random transaction id, recorded with
 * its method in a short deque of outstanding requests; handle_response accepts only a reply whose
 * id and method match an entry, removes that entry, and moves the state between requested and
 * allocated. Once a success names the relayed address, permissions for the remembered peer
 * addresses go out in chunks. unwrap_data turns Data indications from the server back into plain
 * payloads and records their senders, so that turn_socket answers those peers with Send
 * indications and sends to everyone else directly.
 */
#include "core/transport/turn_allocation.h"

#include <algorithm>
#include <cstring>

#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"
#include "core/transport/random_source.h"
#include "core/transport/udp_socket.h"

namespace {

// IP protocol number of UDP, sent in the first byte of REQUESTED-TRANSPORT; the other three bytes
// go out as zero.
constexpr std::uint8_t transport_udp = 17;
// EVEN-PORT with the R bit: also reserve the next port.
constexpr unsigned char even_port_reserve = 0x80;
// Keeps one CreatePermission well inside a datagram however many peers we talk to.
constexpr std::size_t peers_per_permission_request = 32;
// Requests whose replies we still accept; older ones are forgotten.
constexpr std::size_t max_outstanding = 8;

// Every datagram is counted twice: once in the general byte counter and once in the relay counter,
// each by its tracking_datagram_bytes size.
void count(tracking_counter bytes, tracking_counter relay, std::size_t length)
{
    tracking_add(bytes, tracking_datagram_bytes(length));
    tracking_add(relay, tracking_datagram_bytes(length));
}

// Only for log lines; any method but these three logs as "request".
const char* method_name(std::uint16_t method)
{
    switch (method) {
    case stun_allocate: return "allocate";
    case stun_refresh: return "refresh";
    case stun_create_permission: return "permission";
    default: return "request";
    }
}

}  // namespace

// Attribute order is REQUESTED-TRANSPORT, LIFETIME of allocate_lifetime seconds, DONT-FRAGMENT
// with no value, and one-byte EVEN-PORT; FINGERPRINT comes last because it covers every byte
// written before it.
std::string turn_allocate_request(const stun_transaction_id& id)
{
    stun_message_writer w(stun_message_type(stun_allocate, stun_request), id);
    const unsigned char transport[4] = {transport_udp, 0, 0, 0};
    w.add(stun_attr_requested_transport, transport, sizeof(transport));
    w.add_u32(stun_attr_lifetime, turn_allocation::allocate_lifetime);
    w.add_empty(stun_attr_dont_fragment);
    w.add(stun_attr_even_port, &even_port_reserve, 1);
    w.add_fingerprint();
    return w.bytes();
}

std::string turn_refresh_request(const stun_transaction_id& id, std::uint32_t lifetime)
{
    stun_message_writer w(stun_message_type(stun_refresh, stun_request), id);
    w.add_u32(stun_attr_lifetime, lifetime);
    w.add_fingerprint();
    return w.bytes();
}

// One XOR-PEER-ADDRESS per peer, so the request grows with the list; send_permissions keeps each
// list to at most peers_per_permission_request addresses.
std::string turn_create_permission_request(const stun_transaction_id& id,
                                           const std::vector<boost::asio::ip::address>& peers)
{
    stun_message_writer w(stun_message_type(stun_create_permission, stun_request), id);
    // Permissions are per address; the port is not looked at.
    for (const auto& peer : peers) w.add_xor_address(stun_attr_xor_peer_address, {peer, 0});
    w.add_fingerprint();
    return w.bytes();
}

// Indications get no reply, so send_indication does not record this id as outstanding.
std::string turn_send_indication(const stun_transaction_id& id, const boost::asio::ip::udp::endpoint& peer,
                                 const void* data, std::size_t length)
{
    stun_message_writer w(stun_message_type(stun_send, stun_indication), id);
    w.add_xor_address(stun_attr_xor_peer_address, peer);
    w.add(stun_attr_data, data, length);
    w.add_fingerprint();
    return w.bytes();
}

// A null random source falls back to the default one; a null socket makes every send return false.
turn_allocation::turn_allocation(udp_socket* socket, const endpoint& server, random_source* random)
    : socket_(socket), server_(server), random_(random ? random : &default_random_source())
{
}

bool turn_allocation::allocate()
{
    stun_transaction_id id;
    // The id is reused only while it is still outstanding: after eight newer requests push it out
    // of the deque, a reply to it would be ignored anyway, so a fresh id is taken.
    if (allocate_id_ && find_outstanding(*allocate_id_)) {
        id = *allocate_id_;
    } else {
        id = new_transaction_id(stun_allocate);
        allocate_id_ = id;
    }
    const std::string request = turn_allocate_request(id);
    log_info("Turn server allocation request sent");
    count(BytesTx, RelTx, request.size());
    return send(request);
}

bool turn_allocation::refresh()
{
    // Without an allocation the timer run becomes an Allocate and sends no permissions.
    if (state_ != state_allocated) return allocate();

    const std::string request = turn_refresh_request(new_transaction_id(stun_refresh), refresh_lifetime);
    log_info("Turn server refresh request sent");
    count(BytesTx, RelTx, request.size());
    const bool sent = send(request);
    // The result reports only the Refresh send; permission sends may fail without changing it.
    if (!permissions_.empty()) send_permissions(permissions_);
    return sent;
}

bool turn_allocation::handle_response(const char* datagram, std::size_t length)
{
    // Counted before parsing, so refused datagrams are counted too.
    count(BytesRx, RelRx, length);
    const auto message = stun_parse(datagram, length);
    if (!message) return false;
    const auto message_class = message->message_class();
    if (message_class != stun_success && message_class != stun_error) return false;

    const outstanding* request = find_outstanding(message->transaction_id);
    // Both the id and the method must match, so a reply of another method under a known id is
    // ignored.
    if (!request || request->method != message->method()) {
        log_info("turn reply matches no request of ours, ignored");
        return false;
    }
    const std::uint16_t method = request->method;
    // Forgetting the entry first makes a duplicate of this reply match nothing.
    forget_outstanding(message->transaction_id);
    // The next allocate() then takes a new id, since this transaction is finished.
    if (method == stun_allocate) allocate_id_.reset();

    if (message_class == stun_error) {
        // A refusal without ERROR-CODE logs 0 and never counts as 437.
        const int code = message->error_code().value_or(0);
        log_info("Turn server refused the %s request: %d", method_name(method), code);
        // Asked again at the next timer run, never at once: a server that keeps refusing
        // must not make us send at its pace. Only 437 says the allocation is gone; after
        // any other refusal it lives until its lifetime ends, and the next Refresh may yet
        // keep it.
        if (method == stun_refresh && code == 437) {
            state_ = state_requested;
            relayed_ = endpoint();
            relayed_peers_.clear();
        }
        // True for refused Allocate and Refresh, so the caller treats them as answered; false for
        // refused permissions.
        return method != stun_create_permission;
    }

    // A permission success names no address and leaves the state alone.
    if (method == stun_create_permission) return false;
    const auto relayed = message->xor_address(stun_attr_xor_relayed_address);
    // A success without XOR-RELAYED-ADDRESS, as a Refresh success may be, leaves state and
    // relayed_ as they were.
    if (!relayed) {
        log_info("Relay addr refreshed .... ");
        return false;
    }
    relayed_ = *relayed;
    state_ = state_allocated;
    log_info("Port: %d allocated on relay server.", relayed_.port());
    // create_permission sends nothing while unallocated, so every stored address is sent here.
    if (!permissions_.empty()) send_permissions(permissions_);
    return true;
}

bool turn_allocation::unwrap_data(const endpoint& source, char* buffer, std::size_t& length, chat_endpoint& peer,
                                  endpoint* from_peer)
{
    // Datagrams from anyone but the server are left untouched for the caller.
    if (source != server_) return false;
    const auto message = stun_parse(buffer, length);
    if (message &&
        (message->message_class() == stun_success || message->message_class() == stun_error)) {
        // Replies are consumed here and never reach the caller as payload.
        handle_response(buffer, length);
        return false;
    }
    const stun_attribute* data = message ? message->find(stun_attr_data) : nullptr;
    // Anything that does not parse, or has no DATA attribute, is refused with the buffer
    // unchanged.
    if (!data) {
        log_info("turn relay server message invalid");
        return false;
    }
    // The server's own address cannot be answered through a standard TURN server: the peer
    // behind it can, with a Send indication.
    const auto sender = message->xor_address(stun_attr_xor_peer_address);
    if (from_peer) *from_peer = sender.value_or(endpoint());
    if (sender) remember_relayed_peer(*sender);

    const std::size_t payload_length = data->value.size();
    // memmove, not memcpy: the payload view points into the same buffer, so source and destination
    // overlap. Example: a 144-byte indication (20 header, 12 peer address, 104 DATA, 8
    // FINGERPRINT) leaves its 100 payload bytes at the start and length 100.
    std::memmove(buffer, data->value.data(), payload_length);
    length = payload_length;
    log_info("extracted data from relay packet.");

    peer.fixed[3] = sender.value_or(source);
    peer.enable(chat_endpoint::fixed_bit(3));
    return true;
}

bool turn_allocation::reaches(const endpoint& peer) const
{
    return state_ == state_allocated &&
           std::find(relayed_peers_.begin(), relayed_peers_.end(), peer) != relayed_peers_.end();
}

void turn_allocation::remember_relayed_peer(const endpoint& peer)
{
    // relayed_peers_ is ordered oldest first; a known peer moves to the back, or stays put when it
    // already is the last.
    const auto found = std::find(relayed_peers_.begin(), relayed_peers_.end(), peer);
    if (found != relayed_peers_.end()) {
        if (found + 1 == relayed_peers_.end()) return;
        relayed_peers_.erase(found);
    }
    relayed_peers_.push_back(peer);
    // At 64 entries a new peer makes 65, and the oldest at the front is dropped.
    if (relayed_peers_.size() > max_relayed_peers) relayed_peers_.pop_front();
}

bool turn_allocation::create_permission(const boost::asio::ip::address& peer)
{
    // permissions_ is kept least recently used first; rotating a known address to the back
    // protects it from the eviction below.
    const auto found = std::find(permissions_.begin(), permissions_.end(), peer);
    if (found != permissions_.end()) {
        // Kept, and renewed at every timer run; only a new address costs a request now.
        std::rotate(found, found + 1, permissions_.end());
        return state_ == state_allocated;
    }
    permissions_.push_back(peer);
    // The 65th address evicts the front, the one used longest ago.
    if (permissions_.size() > max_permissions) permissions_.erase(permissions_.begin());
    // A new address while unallocated is only stored; the allocation success sends it.
    if (state_ != state_allocated) return false;
    return send_permissions({peer});
}

bool turn_allocation::send_indication(const endpoint& peer, const void* data, std::size_t length)
{
    if (state_ != state_allocated) return false;
    stun_transaction_id id;
    // A random id that is not recorded as outstanding, since an indication gets no reply.
    random_->fill(id.data(), id.size());
    const std::string indication = turn_send_indication(id, peer, data, length);
    count(BytesTx, RelTx, indication.size());
    return send(indication);
}

bool turn_allocation::send_permissions(const std::vector<boost::asio::ip::address>& peers)
{
    // The server refuses a whole request when one peer is of the other address family.
    std::vector<boost::asio::ip::address> usable;
    // relayed_ is set before every call here, because callers send only once allocated.
    for (const auto& peer : peers)
        if (peer.is_v4() == relayed_.address().is_v4()) usable.push_back(peer);

    bool all_sent = true;
    // Example: 70 usable addresses go out as requests of 32, 32 and 6, each with its own
    // outstanding entry.
    for (std::size_t at = 0; at < usable.size(); at += peers_per_permission_request) {
        const std::size_t end = std::min(usable.size(), at + peers_per_permission_request);
        const std::vector<boost::asio::ip::address> chunk(usable.begin() + static_cast<std::ptrdiff_t>(at),
                                                          usable.begin() + static_cast<std::ptrdiff_t>(end));
        const std::string request = turn_create_permission_request(new_transaction_id(stun_create_permission), chunk);
        count(BytesTx, RelTx, request.size());
        // send runs before the &&, so a failed chunk does not stop the rest; an empty list returns
        // true.
        all_sent = send(request) && all_sent;
    }
    return all_sent;
}

stun_transaction_id turn_allocation::new_transaction_id(std::uint16_t method)
{
    stun_transaction_id id;
    random_->fill(id.data(), id.size());
    outstanding_.push_back({id, method});
    // With more than eight outstanding, the oldest entry is dropped and a late reply to it is
    // ignored.
    if (outstanding_.size() > max_outstanding) outstanding_.pop_front();
    return id;
}

bool turn_allocation::send(const std::string& message)
{
    if (!socket_) return false;
    boost::system::error_code error;
    // True when at least one byte left; the socket error is discarded.
    return socket_->send_to(message.data(), message.size(), server_, error) > 0;
}

const turn_allocation::outstanding* turn_allocation::find_outstanding(const stun_transaction_id& id) const
{
    for (const auto& o : outstanding_)
        if (o.id == id) return &o;
    return nullptr;
}

void turn_allocation::forget_outstanding(const stun_transaction_id& id)
{
    // Removes every entry with that id, so a reused Allocate id leaves no stale entry behind.
    std::erase_if(outstanding_, [&](const outstanding& o) { return o.id == id; });
}

void turn_socket::send(const boost::asio::ip::udp::endpoint& destination, const void* data, int length,
                       boost::system::error_code& error)
{
    // A negative length never goes through the allocation; it goes to the direct socket.
    if (turn_ && length >= 0 && turn_->reaches(destination)) {
        error = {};
        if (!turn_->send_indication(destination, data, static_cast<std::size_t>(length)))
            error = boost::asio::error::network_unreachable;
        return;
    }
    direct_->send(destination, data, length, error);
    // Only after a successful direct send; a repeated address costs no new request, since
    // create_permission only reorders known ones.
    if (turn_ && !error) turn_->create_permission(destination.address());
}
