/*
 * Builds and parses the packets of a handshake-and-data protocol, each as a fixed header followed
 * by a sealed payload whose first plaintext byte repeats the packet kind. Writers fill a fixed
 * plaintext layout, seal it and then write the header in front; readers take an already parsed
 * header plus payload, open it and reject a kind byte that does not match. REQUEST, CHALLENGE,
 * RESPONSE and RESET use public-key boxes whose nonce is derived from the header's 16-bit wire
 * nonce. DATA and ENDPOINT SWITCH go through send_ratchet and receive_window, which pick the wire
 * nonce on send and take header.nonce_value() on receive. Routes travel as a 4-byte IPv4 address,
 * a big-endian port and a fixed-size relay token, and errors are reported by throwing.
 */
#include "core/transport/halite_packets.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "core/transport/random_source.h"

using namespace halite;

namespace {

// Plaintext offsets, one table per packet kind.
namespace request_layout {
constexpr std::size_t kind = 0;
constexpr std::size_t purpose = 1;
// The two endpoint records sit 28 bytes apart, which must hold record_layout's 6 address and port
// bytes plus the token.
constexpr std::size_t client_relay = 2;
constexpr std::size_t route_to_server = 30;
}  // namespace request_layout

namespace challenge_layout {
constexpr std::size_t kind = 0;
constexpr std::size_t server_ephemeral = 1;
// The server ephemeral key fills bytes 1 to 32 and the cookie runs from 33 up to the optional
// record at 187.
constexpr std::size_t cookie = 33;
constexpr std::size_t record = 187;
}  // namespace challenge_layout

namespace response_layout {
constexpr std::size_t kind = 0;
constexpr std::size_t client_public = 1;
// The vouch occupies bytes 33 to 80, and the optional relay token follows at 81.
constexpr std::size_t vouch = 33;
constexpr std::size_t relay_token = 81;
}  // namespace response_layout

namespace switch_layout {
constexpr std::size_t kind = 0;
constexpr std::size_t address = 1;
// Byte 5, between address and port, is never written and stays zero from the sender's initializer.
constexpr std::size_t port = 6;
constexpr std::size_t token = 8;
}  // namespace switch_layout

namespace record_layout {
constexpr std::size_t address = 0;
constexpr std::size_t port = 4;
constexpr std::size_t token = 6;
}  // namespace record_layout

// Zeroed on construction so fields a writer skips, such as absent endpoint records, go out as zero
// bytes. Wiped with sodium_memzero on destruction so plaintext does not linger on the stack.
// Copying is deleted so no second copy escapes the wipe.
template <std::size_t N>
class scratch_buffer {
public:
    scratch_buffer() { std::memset(bytes, 0, N); }
    ~scratch_buffer() { sodium_memzero(bytes, N); }
    scratch_buffer(const scratch_buffer&) = delete;
    scratch_buffer& operator=(const scratch_buffer&) = delete;

    unsigned char bytes[N];
};

void need_room(std::size_t size, std::size_t needed)
{
    // Reports a too-small destination as std::length_error before any byte is written past the
    // end.
    if (size < needed) throw std::length_error("destination buffer too short");
}

bool all_zero(const unsigned char* bytes, std::size_t n)
{
    // Readers use this to treat an all-zero token field as carrying no relay token; with n of 0 it
    // returns true.
    return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

halite_nonce header_nonce(const halite_header& header)
{
    // Writer and reader both derive the box nonce from the header's two wire_nonce bytes, so the
    // receiver rebuilds the same nonce from the header it parsed.
    return handshake_nonce(header.wire_nonce);
}

void put_u16(unsigned char* out, std::uint16_t value)
{
    // Big-endian: 0x1234 is stored as out[0] = 0x12, out[1] = 0x34.
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}

std::uint16_t get_u16(const unsigned char* in)
{
    return static_cast<std::uint16_t>(in[0] << 8 | in[1]);
}

// The best route of the routes as address, port and token; relay tokens beyond the field stay cut.
void write_route(unsigned char* address, unsigned char* port, unsigned char* token, const chat_endpoint& routes)
{
    // best_endpoint fills route_token only for relay routes; otherwise it stays empty and the
    // token field ends up all zero.
    std::string route_token;
    const auto route = routes.best_endpoint(&route_token);
    // Only IPv4 fits the 4-byte address field; any other address family throws std::bad_cast.
    if (!route.address().is_v4()) throw std::bad_cast();
    const auto bytes = route.address().to_v4().to_bytes();
    std::memcpy(address, bytes.data(), 4);
    put_u16(port, route.port());
    // Zero-filling first pads a short token out to relay_token_size, so a reader gets back the
    // token followed by zero bytes.
    std::memset(token, 0, relay_token_size);
    std::memcpy(token, route_token.data(), std::min(route_token.size(), relay_token_size));
}

boost::asio::ip::address_v4 read_address(const unsigned char* in)
{
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), in, 4);
    return boost::asio::ip::address_v4(bytes);
}

// Seals at sealed_offset, leaving room for the header and anything the caller already placed after
// it (RESPONSE puts its cookie there). need_room covers only the offset; box_seal is given the
// remaining space. The header goes in last and the return value is the total packet length.
std::size_t finish_box(unsigned char* out, std::size_t size, const halite_header& header, const unsigned char* plaintext,
                       std::size_t length, const unsigned char* recipient, const unsigned char* sender,
                       std::size_t sealed_offset)
{
    need_room(size, sealed_offset);
    const halite_nonce nonce = header_nonce(header);
    const std::size_t sealed =
        box_seal(out + sealed_offset, size - sealed_offset, plaintext, length, nonce.data(), recipient, sender);
    unsigned char* cursor = out;
    write_header(&cursor, header);
    return sealed_offset + sealed;
}

}  // namespace

// ---- header

void write_header(unsigned char** cursor, const halite_header& header)
{
    // Copies the struct's in-memory bytes, so halite_header's layout is the wire layout; the
    // caller's cursor advances by header_size.
    std::memcpy(*cursor, &header, header_size);
    *cursor += header_size;
}

halite_header read_header(const unsigned char** cursor)
{
    // The caller must guarantee header_size readable bytes, for example by checking is_halite
    // first.
    halite_header header;
    std::memcpy(&header, *cursor, header_size);
    *cursor += header_size;
    return header;
}

halite_header make_header(unsigned char kind, std::uint16_t wire_nonce, const unsigned char* wire_key)
{
    halite_header header;
    std::memcpy(header.magic, magic, sizeof(magic));
    header.version = version;
    header.kind = kind;
    // Stored big-endian, so header_nonce and get_u16 recover the same value on the other side.
    put_u16(header.wire_nonce, wire_nonce);
    std::memcpy(header.wire_key, wire_key, sizeof(header.wire_key));
    return header;
}

bool is_halite(const unsigned char* data, std::size_t length)
{
    // Accepts only buffers long enough for a header, starting with the magic bytes and carrying
    // the current version at byte 4.
    return length >= header_size && std::memcmp(data, magic, sizeof(magic)) == 0 && data[4] == version;
}

// ---- nonces

handshake_nonces::handshake_nonces(random_source& random) : random_(&random) {}

handshake_nonces::handshake_nonces() : handshake_nonces(default_random_source()) {}

std::uint16_t handshake_nonces::next()
{
    // Throws when 65536 values are recorded, because every 16-bit value has then been handed out
    // and the loop below could never end.
    if (used_.size() > 0xFFFF) throw std::runtime_error("handshake nonces used up");
    // Redraws until it finds a value this instance has not issued, so no wire nonce repeats within
    // one handshake_nonces; each search is linear in the number already used.
    for (;;) {
        const std::uint16_t candidate = random_wire_nonce(*random_);
        if (std::find(used_.begin(), used_.end(), candidate) != used_.end()) continue;
        used_.push_back(candidate);
        return candidate;
    }
}

std::uint16_t random_wire_nonce(random_source& random)
{
    unsigned char bytes[2];
    // Two random bytes read big-endian give a uniformly drawn value in 0 to 65535.
    random.fill(bytes, sizeof(bytes));
    return get_u16(bytes);
}

// ---- endpoint_record

void write_endpoint_record(unsigned char* out, const chat_endpoint& routes)
{
    // Writes the best route at the record offsets within out, which must have room for the token
    // field at offset 6.
    write_route(out + record_layout::address, out + record_layout::port, out + record_layout::token, routes);
}

chat_endpoint read_endpoint_record(const unsigned char* in)
{
    chat_endpoint routes;
    const auto address = read_address(in + record_layout::address);
    if (address.to_uint() == 0) return routes;
    const boost::asio::ip::udp::endpoint where(address, get_u16(in + record_layout::port));
    const unsigned char* token = in + record_layout::token;
    // An all-zero token means a direct route, stored in fixed slot 2; otherwise the route becomes
    // a relay entry.
    if (all_zero(token, relay_token_size)) {
        routes.fixed[2] = where;
        routes.enable(chat_endpoint::fixed_bit(2));
    } else {
        // The token string is always relay_token_size bytes long, including any zero padding the
        // writer added.
        routes.enable(chat_endpoint::add_relay_entry(routes.relays, where,
                                                     std::string(reinterpret_cast<const char*>(token), relay_token_size)));
    }
    return routes;
}

// ---- REQUEST

std::size_t write_request(unsigned char* out, std::size_t size, const unsigned char* client_ephemeral_public,
                          const unsigned char* client_ephemeral_secret, const unsigned char* server_public,
                          unsigned char purpose, const chat_endpoint& own_relay, const chat_endpoint& route_to_server,
                          std::uint16_t wire_nonce)
{
    scratch_buffer<request_plaintext_size> plaintext;
    plaintext.bytes[request_layout::kind] = kind_request;
    plaintext.bytes[request_layout::purpose] = purpose;
    // Without an enabled own relay both records stay zero, even if route_to_server is set, and the
    // reader gets empty routes for both.
    if (own_relay.has_enabled_ep()) {
        write_endpoint_record(plaintext.bytes + request_layout::client_relay, own_relay);
        write_endpoint_record(plaintext.bytes + request_layout::route_to_server, route_to_server);
    }
    // The header carries the client's ephemeral public key so the server can open a box sealed
    // with the matching ephemeral secret to server_public.
    const halite_header header = make_header(kind_request, wire_nonce, client_ephemeral_public);
    // The full request_plaintext_size is sealed whether or not the records were filled.
    return finish_box(out, size, header, plaintext.bytes, request_plaintext_size, server_public,
                      client_ephemeral_secret, header_size);
}

request_packet read_request(const halite_header& header, const unsigned char* payload, std::size_t length,
                            const unsigned char* own_secret)
{
    // Payloads shorter than request_min_sealed are rejected before any decryption is tried.
    if (length < request_min_sealed) throw std::invalid_argument("REQUEST: padding too short");
    unsigned char plaintext[2048];
    // Opens with the client ephemeral key taken from the header and the server's own secret.
    box_open(plaintext, sizeof(plaintext), payload, length, header_nonce(header).data(), header.wire_key, own_secret);
    if (plaintext[request_layout::kind] != kind_request)
        throw std::invalid_argument("REQUEST: invalid type in encrypted payload");
    request_packet request;
    request.purpose = plaintext[request_layout::purpose];
    request.client_relay = read_endpoint_record(plaintext + request_layout::client_relay);
    request.route_to_server = read_endpoint_record(plaintext + request_layout::route_to_server);
    return request;
}

// ---- CHALLENGE

std::size_t write_challenge(unsigned char* out, std::size_t size, const unsigned char* client_ephemeral_public,
                            const unsigned char* server_secret, const unsigned char* server_ephemeral_public,
                            const unsigned char* cookie, const chat_endpoint& echo_routes, std::uint16_t wire_nonce)
{
    scratch_buffer<challenge_plaintext_with_record> plaintext;
    plaintext.bytes[challenge_layout::kind] = kind_challenge;
    std::memcpy(plaintext.bytes + challenge_layout::server_ephemeral, server_ephemeral_public, halite_key_size);
    std::memcpy(plaintext.bytes + challenge_layout::cookie, cookie, halite_cookie_size);
    std::size_t length = challenge_plaintext_size;
    // The record is appended only when echo routes exist; the reader detects it purely from the
    // opened length.
    if (echo_routes.has_enabled_ep()) {
        write_endpoint_record(plaintext.bytes + challenge_layout::record, echo_routes);
        length = challenge_plaintext_with_record;
    }
    // The header echoes the client's ephemeral key, so the client can match the challenge to its
    // own handshake.
    const halite_header header = make_header(kind_challenge, wire_nonce, client_ephemeral_public);
    return finish_box(out, size, header, plaintext.bytes, length, client_ephemeral_public, server_secret, header_size);
}

challenge_packet read_challenge(const halite_header& header, const unsigned char* payload, std::size_t length,
                                const unsigned char* own_ephemeral_public, const unsigned char* own_ephemeral_secret,
                                const unsigned char* server_public)
{
    // Rejects a challenge addressed to a different ephemeral key before spending time on
    // decryption.
    if (std::memcmp(header.wire_key, own_ephemeral_public, halite_key_size) != 0)
        throw std::invalid_argument("CHALLENGE: invalid ephemeral public key");
    unsigned char plaintext[1024];
    // Opened with the server's long-term public key, so only the holder of server_secret could
    // have sealed it.
    const std::size_t opened = box_open(plaintext, sizeof(plaintext), payload, length, header_nonce(header).data(),
                                        server_public, own_ephemeral_secret);
    if (opened < challenge_plaintext_size) throw std::invalid_argument("CHALLENGE: invalid packet size");
    if (plaintext[challenge_layout::kind] != kind_challenge)
        throw std::invalid_argument("CHALLENGE: invalid type in encrypted payload");
    challenge_packet challenge;
    challenge.server_ephemeral_public = public_key_t::from_bytes(plaintext + challenge_layout::server_ephemeral);
    std::memcpy(challenge.cookie.data(), plaintext + challenge_layout::cookie, halite_cookie_size);
    // A plaintext of at least challenge_plaintext_with_record bytes means the server appended an
    // echoed route.
    if (opened >= challenge_plaintext_with_record) {
        challenge.has_record = true;
        challenge.echoed_route = read_endpoint_record(plaintext + challenge_layout::record);
    }
    return challenge;
}

// ---- RESPONSE

std::size_t write_response(unsigned char* out, std::size_t size, const unsigned char* client_ephemeral_public,
                           const unsigned char* client_ephemeral_secret, const unsigned char* client_public,
                           const unsigned char* client_secret, const unsigned char* server_ephemeral_public,
                           const unsigned char* cookie, const std::string& relay_token, std::uint16_t wire_nonce)
{
    // A relay token is either absent or exactly relay_token_size bytes; there is no padding here,
    // unlike write_route.
    if (!relay_token.empty() && relay_token.size() != relay_token_size)
        throw std::invalid_argument("RESPONSE: invalid relay token size");
    const halite_header header = make_header(kind_response, wire_nonce, client_ephemeral_public);
    // The header is built first because the vouch signs over the same nonce the box uses.
    const halite_nonce nonce = header_nonce(header);

    scratch_buffer<response_plaintext_with_token> plaintext;
    plaintext.bytes[response_layout::kind] = kind_response;
    std::memcpy(plaintext.bytes + response_layout::client_public, client_public, halite_key_size);
    // The vouch binds the client's long-term secret to both ephemeral keys of this handshake, and
    // read_response checks it with the client_public sent alongside.
    make_vouch(plaintext.bytes + response_layout::vouch, client_ephemeral_public, server_ephemeral_public,
               client_secret, nonce);
    std::size_t length = response_plaintext_size;
    if (!relay_token.empty()) {
        std::memcpy(plaintext.bytes + response_layout::relay_token, relay_token.data(), relay_token_size);
        length = response_plaintext_with_token;
    }
    need_room(size, header_size + halite_cookie_size);
    // The cookie sits in clear between the header and the box, and finish_box seals after it.
    std::memcpy(out + header_size, cookie, halite_cookie_size);
    return finish_box(out, size, header, plaintext.bytes, length, server_ephemeral_public, client_ephemeral_secret,
                      header_size + halite_cookie_size);
}

response_packet read_response(const halite_header& header, const unsigned char* payload, std::size_t length,
                              cookie_secrets& secrets)
{
    if (length < response_min_payload) throw std::length_error("RESPONSE: packet too small");
    response_packet response;
    try {
        // The current cookie secret is tried first; any failure falls back to the previous secret,
        // so cookies issued before a rotation still open. A failure with the previous secret
        // propagates to the caller.
        response.cookie = open_cookie(payload, halite_cookie_size, secrets.current());
    } catch (const std::exception&) {
        response.cookie = open_cookie(payload, halite_cookie_size, secrets.previous());
    }

    const halite_nonce nonce = header_nonce(header);
    unsigned char plaintext[2048];
    // Both box keys come from the opened cookie, the client ephemeral public and the server
    // ephemeral secret, rather than from anything stored on the server side.
    const std::size_t opened = box_open(plaintext, sizeof(plaintext), payload + halite_cookie_size,
                                        length - halite_cookie_size, nonce.data(),
                                        response.cookie.client_ephemeral_public.data(),
                                        response.cookie.server_ephemeral_secret.data());
    if (opened < response_plaintext_size) throw std::length_error("RESPONSE: packet too small");
    if (plaintext[response_layout::kind] != kind_response)
        throw std::invalid_argument("RESPONSE: invalid type in the decrypted msg.");
    // The identity claimed in the plaintext must pass the vouch check against this handshake's
    // keys and nonce before it is accepted.
    if (!vouch_check(plaintext + response_layout::client_public, response.cookie.server_ephemeral_secret.data(),
                     response.cookie.client_ephemeral_public.data(), nonce, plaintext + response_layout::vouch))
        throw std::invalid_argument("RESPONSE: vouching for identity failed.");
    response.client_public = public_key_t::from_bytes(plaintext + response_layout::client_public);
    // The token is present only when the opened plaintext is long enough to hold it.
    if (opened >= response_plaintext_with_token) {
        response.has_token = true;
        response.relay_token.assign(reinterpret_cast<const char*>(plaintext + response_layout::relay_token),
                                    relay_token_size);
    }
    return response;
}

// ---- DATA

std::size_t write_data(unsigned char* out, std::size_t size, const unsigned char* wire_key, send_ratchet& sender,
                       const void* payload, long length)
{
    if (length < 0) throw std::invalid_argument("SEND_DATA: invalid input buffer size.");
    // One byte is reserved for the kind, so 2047 payload bytes fill the 2048-byte buffer exactly.
    if (length >= 2048) throw std::overflow_error("SEND_DATA: input buffer too large to be sent.");
    need_room(size, header_size);

    unsigned char plaintext[2048];
    plaintext[0] = kind_data;
    if (length > 0) std::memcpy(plaintext + 1, payload, static_cast<std::size_t>(length));
    unsigned char wire_nonce[2];
    // The ratchet seals first and reports the wire nonce it used, which is why the header can only
    // be written afterwards.
    const std::size_t sealed = sender.seal(out + header_size, size - header_size, plaintext,
                                           static_cast<std::size_t>(length) + 1, wire_nonce);
    const halite_header header = make_header(kind_data, get_u16(wire_nonce), wire_key);
    unsigned char* cursor = out;
    write_header(&cursor, header);
    return header_size + sealed;
}

data_payload read_data(const halite_header& header, const unsigned char* payload, std::size_t length,
                       receive_window& receiver, unsigned char* work, std::size_t work_size)
{
    // The caller supplies work, and the returned payload points into it, so it stays valid only
    // while work does.
    const std::size_t opened = receiver.open(work, work_size, payload, length, header.nonce_value());
    if (opened == 0) throw std::runtime_error("DATA: Decrypted message too small.");
    if (work[0] != kind_data) throw std::runtime_error("invalid data packet (encrypted type mismatch)");
    // A plaintext of just the kind byte yields an empty payload.
    return {work + 1, opened - 1};
}

// ---- ENDPOINT SWITCH

std::size_t write_endpoint_switch(unsigned char* out, std::size_t size, unsigned char kind,
                                  const unsigned char* wire_key, send_ratchet& sender, const chat_endpoint& routes)
{
    // The same kind goes both inside the plaintext and in the header, and only the two switch
    // kinds are allowed.
    if (kind != kind_switch_request && kind != kind_switch_confirm)
        throw std::invalid_argument("ENDPOINT SWITCH: invalid kind");
    need_room(size, header_size);
    // Zero-initialized so byte 5 and any unfilled token bytes are sent as zero.
    unsigned char plaintext[switch_plaintext_size] = {};
    plaintext[switch_layout::kind] = kind;
    write_route(plaintext + switch_layout::address, plaintext + switch_layout::port, plaintext + switch_layout::token,
                routes);
    unsigned char wire_nonce[2];
    const std::size_t sealed =
        sender.seal(out + header_size, size - header_size, plaintext, sizeof(plaintext), wire_nonce);
    const halite_header header = make_header(kind, get_u16(wire_nonce), wire_key);
    unsigned char* cursor = out;
    write_header(&cursor, header);
    return header_size + sealed;
}

endpoint_switch_packet read_endpoint_switch(const halite_header& header, const unsigned char* payload,
                                            std::size_t length, receive_window& receiver)
{
    unsigned char plaintext[2048];
    const std::size_t opened = receiver.open(plaintext, sizeof(plaintext), payload, length, header.nonce_value());
    if (opened == 0) throw std::runtime_error("ENDPOINT SWITCH: Decrypted message too small.");
    const unsigned char kind = plaintext[switch_layout::kind];
    // The kind is checked before the length, so a wrong kind is reported even for a short
    // plaintext.
    if (kind != kind_switch_request && kind != kind_switch_confirm)
        throw std::invalid_argument("ENDPOINT SWITCH: invalid packet content, wrong halite message type.");
    // A short plaintext would leave the route to bytes the peer never sent.
    if (opened < switch_plaintext_size) throw std::runtime_error("ENDPOINT SWITCH: Decrypted message too small.");

    endpoint_switch_packet packet;
    packet.kind = kind;
    packet.address = read_address(plaintext + switch_layout::address);
    packet.port = get_u16(plaintext + switch_layout::port);
    const unsigned char* token = plaintext + switch_layout::token;
    // An all-zero token field means the route is direct and carries no relay token.
    packet.has_token = !all_zero(token, relay_token_size);
    if (packet.has_token) packet.token.assign(reinterpret_cast<const char*>(token), relay_token_size);
    return packet;
}

// ---- RESET

std::size_t write_reset(unsigned char* out, std::size_t size, const unsigned char* key, const unsigned char* sender_secret,
                        std::uint16_t wire_nonce)
{
    unsigned char plaintext[reset_plaintext_size];
    plaintext[0] = kind_reset;
    // The plaintext repeats the header's wire key, so check_reset can confirm the key was not
    // altered outside the box.
    std::memcpy(plaintext + 1, key, halite_key_size);
    const halite_header header = make_header(kind_reset, wire_nonce, key);
    // Sealed to reset_public_key() from the sender's secret; the receiver opens it with
    // reset_secret_key() and the sender's public key.
    return finish_box(out, size, header, plaintext, sizeof(plaintext), reset_public_key(), sender_secret, header_size);
}

void check_reset(const halite_header& header, const unsigned char* payload, std::size_t length,
                 const unsigned char* connection_wire_key, const unsigned char* peer_public)
{
    // Only resets naming this connection's wire key are considered.
    if (std::memcmp(header.wire_key, connection_wire_key, halite_key_size) != 0)
        throw std::invalid_argument("RESET: invalid ephemeral public key");
    unsigned char plaintext[128];
    const std::size_t opened = box_open(plaintext, sizeof(plaintext), payload, length, header_nonce(header).data(),
                                        peer_public, reset_secret_key());
    // Requires exactly the kind byte plus one key; anything longer or shorter is rejected.
    if (opened != reset_plaintext_size) throw std::invalid_argument("RESET: invalid packet size");
    // The inner key must match the header's key, tying the authenticated content to the connection
    // named in clear.
    if (plaintext[0] != kind_reset || std::memcmp(plaintext + 1, header.wire_key, halite_key_size) != 0)
        throw std::invalid_argument("RESET: invalid packet content");
}
