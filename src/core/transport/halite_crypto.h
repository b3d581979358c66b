#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/key_handle.h"

class random_source;
class steady_clock_source;

// Sizes shared by the halite sealing helpers and the packet formats.
inline constexpr std::size_t halite_key_size = 32;
inline constexpr std::size_t halite_nonce_size = 24;
inline constexpr std::size_t halite_tag_size = 16;
inline constexpr std::size_t halite_max_plaintext = 1968;
inline constexpr std::size_t halite_max_sealed = 1984;
inline constexpr std::size_t halite_cookie_size = 154;
inline constexpr std::size_t halite_cookie_plaintext_size = 114;
inline constexpr std::size_t halite_vouch_size = 48;
inline constexpr std::size_t sealed_blob_overhead = halite_nonce_size + halite_tag_size;

using halite_key = std::array<unsigned char, halite_key_size>;
using halite_nonce = std::array<unsigned char, halite_nonce_size>;

// The sealed form is a 16-byte tag followed by a ciphertext as long as the plaintext.
// Every function throws with a fixed text on bad sizes or failed authentication.
std::size_t box_seal(unsigned char* destination, std::size_t destination_size, const unsigned char* plaintext,
                     std::size_t length, const unsigned char* nonce, const unsigned char* recipient_public,
                     const unsigned char* sender_secret);
std::size_t box_open(unsigned char* destination, std::size_t destination_size, const unsigned char* sealed,
                     std::size_t length, const unsigned char* nonce, const unsigned char* sender_public,
                     const unsigned char* recipient_secret);
std::size_t secretbox_seal(unsigned char* destination, std::size_t destination_size, const unsigned char* plaintext,
                           std::size_t length, const unsigned char* nonce, const unsigned char* key);
std::size_t secretbox_open(unsigned char* destination, std::size_t destination_size, const unsigned char* sealed,
                           std::size_t length, const unsigned char* nonce, const unsigned char* key);

// 16 zero bytes and the counter big-endian: the nonce of DATA and ENDPOINT SWITCH packets.
halite_nonce data_nonce(std::uint64_t counter);

// 22 zero bytes and the two wire-nonce bytes as they stand in the header.
halite_nonce handshake_nonce(const unsigned char* wire_nonce_bytes);

// The 64-bit counter whose low 16 bits are the wire nonce and that lies nearest to the
// reference, forward winning ties.
std::uint64_t extend_nonce(std::uint64_t reference, std::uint16_t wire_nonce);

void hmac_sha256(unsigned char* out, const unsigned char* key, std::size_t key_length, const unsigned char* message,
                 std::size_t message_length);

// First packet key of a direction: HMAC-SHA256(shared key, data_nonce(counter)).
halite_key nonce_key(const unsigned char* shared_key, std::uint64_t counter);

// The sending half of a connection's key schedule: each packet key is the SHA-256 of the one
// before, so both sides agree without exchanging keys.
struct send_ratchet {
    std::uint64_t counter = 0;
    halite_key key{};

    send_ratchet() = default;
    send_ratchet(const send_ratchet&) = default;
    send_ratchet& operator=(const send_ratchet&) = default;
    ~send_ratchet();

    void init(const unsigned char* shared_key, std::uint16_t start);
    // Seals the plaintext under the current key; wire_nonce receives the counter's low 16 bits
    // big-endian. A failure leaves the ratchet unchanged.
    std::size_t seal(unsigned char* destination, std::size_t destination_size, const unsigned char* plaintext,
                     std::size_t length, unsigned char* wire_nonce);
};

// The receiving half: opens packets in order, ahead by up to 63, or late while their key is
// still held, each packet key at most once. A failed open changes nothing.
class receive_window {
public:
    static constexpr std::size_t slot_count = 8;
    static constexpr std::uint64_t max_skip = 64;

    explicit receive_window(random_source& random);
    receive_window();
    receive_window(const receive_window& other);
    receive_window& operator=(const receive_window& other);
    ~receive_window();

    void init(const unsigned char* shared_key, std::uint16_t start);
    std::size_t open(unsigned char* destination, std::size_t destination_size, const unsigned char* sealed,
                     std::size_t length, std::uint16_t wire_nonce);

    std::uint64_t next_expected() const { return next_expected_; }
    std::uint64_t reference() const { return reference_; }
    const std::array<halite_key, slot_count>& key_slots() const { return key_slots_; }

private:
    void wipe_slot(std::size_t index);

    std::uint64_t next_expected_ = 0;
    std::uint64_t reference_ = 0;
    std::array<halite_key, slot_count> key_slots_{};
    random_source* random_;
};

// The two secrets that stateless cookies are sealed with; rotated lazily once a minute.
class cookie_secrets {
public:
    static constexpr std::int64_t rotation_ns = 60'000'000'000;

    cookie_secrets(steady_clock_source& clock, random_source& random);
    cookie_secrets();
    cookie_secrets(const cookie_secrets&) = delete;
    cookie_secrets& operator=(const cookie_secrets&) = delete;
    ~cookie_secrets();

    const halite_key& current();
    const halite_key& previous();
    void rotate();

    std::int64_t stamp() const { return stamp_; }

private:
    halite_key current_secret_{};
    halite_key previous_secret_{};
    std::int64_t stamp_ = 0;
    steady_clock_source* clock_;
    random_source* random_;
};

struct opened_cookie {
    public_key_t client_ephemeral_public;
    public_key_t server_ephemeral_public;
    secret_key_t server_ephemeral_secret;
    boost::asio::ip::udp::endpoint client;
};

std::size_t seal_cookie(unsigned char* destination, std::size_t destination_size,
                        const unsigned char* client_ephemeral_public, const unsigned char* server_ephemeral_public,
                        const unsigned char* server_ephemeral_secret, const boost::asio::ip::udp::endpoint& client,
                        const halite_key& secret, random_source& random);
opened_cookie open_cookie(const unsigned char* cookie, std::size_t size, const halite_key& secret);

// The vouch binds the client's ephemeral key to its long-term key: a box of the ephemeral
// public key from the long-term secret key to the server's ephemeral public key.
void make_vouch(unsigned char* out48, const unsigned char* client_ephemeral_public,
                const unsigned char* server_ephemeral_public, const unsigned char* client_long_term_secret,
                const halite_nonce& nonce);
bool vouch_check(const unsigned char* client_long_term_public, const unsigned char* server_ephemeral_secret,
                 const unsigned char* client_ephemeral_public, const halite_nonce& nonce, const unsigned char* vouch);

// A sealed blob: 24-byte nonce, tag, box ciphertext from the sender to the recipient.
std::string seal_blob(const std::string& plaintext, const unsigned char* recipient_public,
                      const unsigned char* sender_secret, const std::optional<halite_nonce>& nonce = std::nullopt);
// Empty when the blob is too short to hold anything or does not authenticate.
std::string open_blob(const std::string& blob, const unsigned char* sender_public, const unsigned char* recipient_secret);

public_key_t public_key_from_hex(const std::string& text);

// The RESET key pair is the same in every client and deliberately public: it only lets any
// client open a RESET box sealed from the sender's long-term key.
const unsigned char* reset_public_key();
const unsigned char* reset_secret_key();
