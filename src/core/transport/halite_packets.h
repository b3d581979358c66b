#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/foundation/key_handle.h"
#include "core/transport/chat_endpoint.h"
#include "core/transport/halite_crypto.h"

class random_source;
class cookie_secrets;
struct send_ratchet;
class receive_window;

// Every halite datagram starts with this header, never encrypted; the sealed part follows.
struct halite_header {
    unsigned char magic[4];
    unsigned char version;
    unsigned char kind;
    unsigned char wire_nonce[2];
    unsigned char wire_key[32];

    std::uint16_t nonce_value() const { return static_cast<std::uint16_t>(wire_nonce[0] << 8 | wire_nonce[1]); }
};
static_assert(sizeof(halite_header) == 40);

namespace halite {

inline constexpr std::size_t header_size = 40;
inline constexpr unsigned char magic[4] = {'V', 'M', 'C', 'H'};
inline constexpr unsigned char version = 0;

inline constexpr unsigned char kind_request = 'Q';
inline constexpr unsigned char kind_challenge = 'K';
inline constexpr unsigned char kind_response = 'R';
inline constexpr unsigned char kind_data = 'D';
inline constexpr unsigned char kind_switch_request = 'S';
inline constexpr unsigned char kind_switch_confirm = 'C';
inline constexpr unsigned char kind_reset = 'X';

inline constexpr std::size_t endpoint_record_size = 28;

inline constexpr std::size_t request_plaintext_size = 188;
inline constexpr std::size_t request_min_sealed = 187;
inline constexpr std::size_t challenge_plaintext_size = 187;
inline constexpr std::size_t challenge_plaintext_with_record = 215;
inline constexpr std::size_t response_plaintext_size = 81;
inline constexpr std::size_t response_plaintext_with_token = 103;
inline constexpr std::size_t response_min_payload = 233;
inline constexpr std::size_t switch_plaintext_size = 30;
inline constexpr std::size_t reset_plaintext_size = 33;

inline constexpr std::size_t request_datagram_size = header_size + request_plaintext_size + halite_tag_size;
inline constexpr std::size_t data_overhead = header_size + 1 + halite_tag_size;
inline constexpr std::size_t max_data_payload = halite_max_plaintext - 1;

// Big enough for any datagram a writer makes.
inline constexpr std::size_t datagram_buffer_size = 2048;

}  // namespace halite

// The cursor helpers that writers and readers lay the header with.
void write_header(unsigned char** cursor, const halite_header& header);
halite_header read_header(const unsigned char** cursor);
halite_header make_header(unsigned char kind, std::uint16_t wire_nonce, const unsigned char* wire_key);

// At least a header's length, the magic and version 0; anything else belongs to another protocol.
bool is_halite(const unsigned char* data, std::size_t length);

// Wire nonces of one connection's handshake boxes (REQUEST and RESPONSE): random, and never
// the same twice, so a retried REQUEST is never sealed under a nonce used before.
class handshake_nonces {
public:
    explicit handshake_nonces(random_source& random);
    handshake_nonces();
    std::uint16_t next();

private:
    std::vector<std::uint16_t> used_;
    random_source* random_;
};

// A fresh random wire nonce for a packet that belongs to no client record (CHALLENGE, RESET).
std::uint16_t random_wire_nonce(random_source& random);

// 28 bytes: IPv4 address, port, 22-byte relay token (zero for a direct route). The writer
// describes the best route and throws std::bad_cast for one that is not IPv4.
void write_endpoint_record(unsigned char* out, const chat_endpoint& routes);
chat_endpoint read_endpoint_record(const unsigned char* in);

// ---- REQUEST 'Q': client -> server, box(client ephemeral -> server long-term).

struct request_packet {
    unsigned char purpose = 0;
    chat_endpoint client_relay;     // how the server can reach the client through a relay
    chat_endpoint route_to_server;  // the route the client uses to reach the server
};

std::size_t write_request(unsigned char* out, std::size_t size, const unsigned char* client_ephemeral_public,
                          const unsigned char* client_ephemeral_secret, const unsigned char* server_public,
                          unsigned char purpose, const chat_endpoint& own_relay, const chat_endpoint& route_to_server,
                          std::uint16_t wire_nonce);
request_packet read_request(const halite_header& header, const unsigned char* payload, std::size_t length,
                            const unsigned char* own_secret);

// ---- CHALLENGE 'K': server -> client, box(server long-term -> client ephemeral).

struct challenge_packet {
    public_key_t server_ephemeral_public;
    std::array<unsigned char, halite_cookie_size> cookie{};
    bool has_record = false;
    chat_endpoint echoed_route;
};

// The echo record is written when echo_routes has an enabled route.
std::size_t write_challenge(unsigned char* out, std::size_t size, const unsigned char* client_ephemeral_public,
                            const unsigned char* server_secret, const unsigned char* server_ephemeral_public,
                            const unsigned char* cookie, const chat_endpoint& echo_routes, std::uint16_t wire_nonce);
challenge_packet read_challenge(const halite_header& header, const unsigned char* payload, std::size_t length,
                                const unsigned char* own_ephemeral_public, const unsigned char* own_ephemeral_secret,
                                const unsigned char* server_public);

// ---- RESPONSE 'R': client -> server, the cookie and box(client ephemeral -> server ephemeral).

struct response_packet {
    opened_cookie cookie;
    public_key_t client_public;
    bool has_token = false;
    std::string relay_token;
};

// relay_token is empty for none; otherwise it must be relay_token_size bytes.
std::size_t write_response(unsigned char* out, std::size_t size, const unsigned char* client_ephemeral_public,
                           const unsigned char* client_ephemeral_secret, const unsigned char* client_public,
                           const unsigned char* client_secret, const unsigned char* server_ephemeral_public,
                           const unsigned char* cookie, const std::string& relay_token, std::uint16_t wire_nonce);
// Opens the cookie with the current secret, then the previous one.
response_packet read_response(const halite_header& header, const unsigned char* payload, std::size_t length,
                              cookie_secrets& secrets);

// ---- DATA 'D': either direction, sealed with the next key of the send ratchet.

struct data_payload {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
};

std::size_t write_data(unsigned char* out, std::size_t size, const unsigned char* wire_key, send_ratchet& sender,
                       const void* payload, long length);
// The payload points into `work`, which should be datagram_buffer_size bytes.
data_payload read_data(const halite_header& header, const unsigned char* payload, std::size_t length,
                       receive_window& receiver, unsigned char* work, std::size_t work_size);

// ---- ENDPOINT SWITCH 'S' / 'C': either direction, on the same key chain as DATA.

struct endpoint_switch_packet {
    unsigned char kind = 0;
    boost::asio::ip::address_v4 address;
    std::uint16_t port = 0;
    bool has_token = false;
    std::string token;  // relay_token_size bytes when has_token
};

std::size_t write_endpoint_switch(unsigned char* out, std::size_t size, unsigned char kind,
                                  const unsigned char* wire_key, send_ratchet& sender, const chat_endpoint& routes);
endpoint_switch_packet read_endpoint_switch(const halite_header& header, const unsigned char* payload,
                                            std::size_t length, receive_window& receiver);

// ---- RESET 'X': either direction, box(sender long-term -> the fixed RESET key).

std::size_t write_reset(unsigned char* out, std::size_t size, const unsigned char* key, const unsigned char* sender_secret,
                        std::uint16_t wire_nonce);
// Throws unless the RESET names the connection and was sealed with the peer's long-term key.
void check_reset(const halite_header& header, const unsigned char* payload, std::size_t length,
                 const unsigned char* connection_wire_key, const unsigned char* peer_public);
