/*
 * Wraps libsodium boxes and secretboxes in size checks that throw, and builds the per-packet key
 * chains used for DATA. A chain starts from an HMAC of the shared key over the start counter's
 * nonce, and each later key is the SHA-256 of the one before it. send_ratchet seals with its
 * current key and then steps it. receive_window keeps keys in slots indexed by counter & 7, so
 * packets that come late or skip ahead still open, and it wipes each key once used. Wire nonces
 * carry only the low 16 bits of a counter, and extend_nonce rebuilds the full counter from the
 * last one accepted; cookies, vouches and sealed blobs are single boxes with no chain.
 */
#include "core/transport/halite_crypto.h"

// The key chain hashes once per packet; OpenSSL's SHA-256 uses the CPU's SHA instructions,
// which libsodium's portable one does not. The low-level calls avoid a per-call lookup.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/foundation/hex.h"
#include "core/transport/random_source.h"
#include "core/transport/steady_clock_source.h"

namespace {

// Wipes a scratch object when the function that made it returns or unwinds.
template <typename T>
class wipe_on_exit {
public:
    explicit wipe_on_exit(T& object) : object_(object) {}
    // sizeof the referenced object, so an array is wiped whole. Declared after its object, the
    // guard is destroyed first, while the object is still alive.
    ~wipe_on_exit() { sodium_memzero(&object_, sizeof(object_)); }
    wipe_on_exit(const wipe_on_exit&) = delete;
    wipe_on_exit& operator=(const wipe_on_exit&) = delete;

private:
    T& object_;
};

// Requires the plaintext plus 32 bytes of room and throws length_error before anything is written,
// so a caller's buffer is never overrun.
void check_seal_sizes(std::size_t destination_size, std::size_t length)
{
    if (length > halite_max_plaintext) throw std::length_error("packet too big");
    if (destination_size < length + 32) throw std::length_error("destination buffer too short");
}

// The sealed input must hold at least a tag, and the destination must have 16 bytes beyond the
// sealed length.
void check_open_sizes(std::size_t destination_size, std::size_t length)
{
    if (length > halite_max_sealed) throw std::length_error("packet too big");
    if (length < halite_tag_size) throw std::length_error("encrypted packet too small");
    if (destination_size < length + 16) throw std::length_error("destination buffer too short");
}

// One step of a key chain, hashing exactly halite_key_size bytes. `out` may equal `in`, as the
// ratchets call it in place: the input is fully read before Final writes. The context is wiped
// because it held key material.
void sha256_step(unsigned char* out, const unsigned char* in)
{
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, in, halite_key_size);
    SHA256_Final(out, &context);
    sodium_memzero(&context, sizeof(context));
}

// Cookie plaintext layout: client ephemeral public key at 0, server ephemeral public key at 32,
// server ephemeral secret at 64, then 18 address bytes. These are 16 for the address and 2 for the
// port in big-endian order; IPv4 uses the first 6 and leaves the rest zero.
constexpr std::size_t cookie_address_offset = 96;
constexpr std::size_t cookie_address_size = 18;

// Built into every client; public by design (see the header).
constexpr unsigned char fixed_reset_public[32] = {
    0x7f, 0x80, 0x70, 0x70, 0x8a, 0xac, 0x68, 0x20, 0x69, 0xb6, 0x80, 0x03, 0x78, 0x9f, 0x18, 0xc9,
    0x8c, 0x99, 0x5d, 0x82, 0xcc, 0xca, 0xf3, 0xf8, 0x47, 0xf4, 0x5c, 0xbe, 0xa0, 0x32, 0x7d, 0x6b,
};
constexpr unsigned char fixed_reset_secret[32] = {
    0x9e, 0xdc, 0x2f, 0xef, 0x3e, 0xf1, 0x6a, 0x43, 0xcd, 0x21, 0x83, 0x69, 0xd0, 0xad, 0xc3, 0xe8,
    0x64, 0xe5, 0xdf, 0x5e, 0x22, 0x69, 0xdc, 0x73, 0x4d, 0xef, 0x61, 0xd1, 0xdd, 0x7e, 0x0c, 0x2c,
};

}  // namespace

std::size_t box_seal(unsigned char* destination, std::size_t destination_size, const unsigned char* plaintext,
                     std::size_t length, const unsigned char* nonce, const unsigned char* recipient_public,
                     const unsigned char* sender_secret)
{
    check_seal_sizes(destination_size, length);
    if (crypto_box_easy(destination, plaintext, length, nonce, recipient_public, sender_secret) != 0)
        throw std::invalid_argument("encryption failed");
    // The result is the sealed length that the caller sends.
    return length + halite_tag_size;
}

std::size_t box_open(unsigned char* destination, std::size_t destination_size, const unsigned char* sealed,
                     std::size_t length, const unsigned char* nonce, const unsigned char* sender_public,
                     const unsigned char* recipient_secret)
{
    // Authentication failure throws invalid_argument rather than returning a length, so every
    // caller must catch it.
    check_open_sizes(destination_size, length);
    if (crypto_box_open_easy(destination, sealed, length, nonce, sender_public, recipient_secret) != 0)
        throw std::invalid_argument("failed to decrypt packet");
    return length - halite_tag_size;
}

std::size_t secretbox_seal(unsigned char* destination, std::size_t destination_size, const unsigned char* plaintext,
                           std::size_t length, const unsigned char* nonce, const unsigned char* key)
{
    check_seal_sizes(destination_size, length);
    if (crypto_secretbox_easy(destination, plaintext, length, nonce, key) != 0)
        throw std::invalid_argument("encryption failed");
    return length + halite_tag_size;
}

std::size_t secretbox_open(unsigned char* destination, std::size_t destination_size, const unsigned char* sealed,
                           std::size_t length, const unsigned char* nonce, const unsigned char* key)
{
    check_open_sizes(destination_size, length);
    if (crypto_secretbox_open_easy(destination, sealed, length, nonce, key) != 0)
        throw std::invalid_argument("failed to decrypt packet");
    return length - halite_tag_size;
}

// Puts the counter big-endian in bytes 16..23 and leaves bytes 0..15 zero; for example, counter
// 0x0102 gives nonce[22] = 0x01 and nonce[23] = 0x02.
halite_nonce data_nonce(std::uint64_t counter)
{
    halite_nonce nonce{};
    for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    return nonce;
}

// Same layout as data_nonce for a counter below 65536: the two wire bytes, high first, fill the
// last two bytes.
halite_nonce handshake_nonce(const unsigned char* wire_nonce_bytes)
{
    halite_nonce nonce{};
    nonce[22] = wire_nonce_bytes[0];
    nonce[23] = wire_nonce_bytes[1];
    return nonce;
}

// Returns the 64-bit counter nearest `reference` whose low 16 bits equal `wire_nonce`, and a tie
// of 32768 goes forward. For example, reference 0x1FFF0 with wire 0x0005 gives forward 21; the low
// bits wrapped, so the result is 0x20005. Reference 0x20003 with wire 0xFFFE gives backward 5, so
// the result is 0x1FFFE.
std::uint64_t extend_nonce(std::uint64_t reference, std::uint16_t wire_nonce)
{
    const auto low = static_cast<std::uint16_t>(reference & 0xFFFF);
    const std::uint64_t candidate = (reference & ~std::uint64_t{0xFFFF}) | wire_nonce;
    const auto forward = static_cast<std::uint16_t>(wire_nonce - low);
    const auto backward = static_cast<std::uint16_t>(low - wire_nonce);
    if (forward <= backward) {
        if (wire_nonce >= low) return candidate;
        // Moving into the next 65536 block would pass the largest counter, so the call throws.
        if (candidate > std::numeric_limits<std::uint64_t>::max() - 0x10000)
            throw std::overflow_error("nonce has wrapped");
        return candidate + 0x10000;
    }
    if (wire_nonce <= low) return candidate;
    return candidate - 0x10000;
}

// HMAC-SHA256 built from libsodium's SHA-256. A key longer than the 64-byte block is hashed to 32
// bytes first; any key is zero-padded to the block. Every scratch buffer, including the hash
// state, is wiped on return or throw.
void hmac_sha256(unsigned char* out, const unsigned char* key, std::size_t key_length, const unsigned char* message,
                 std::size_t message_length)
{
    unsigned char block[64] = {};
    wipe_on_exit wipe_block(block);
    if (key_length > sizeof(block)) {
        crypto_hash_sha256(block, key, key_length);
    } else {
        std::memcpy(block, key, key_length);
    }

    unsigned char pad[64];
    wipe_on_exit wipe_pad(pad);
    crypto_hash_sha256_state state;
    wipe_on_exit wipe_state(state);

    // Inner hash: the key block XORed with 0x36, followed by the message.
    for (std::size_t i = 0; i < sizeof(pad); ++i) pad[i] = block[i] ^ 0x36;
    unsigned char inner[crypto_hash_sha256_BYTES];
    wipe_on_exit wipe_inner(inner);
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, pad, sizeof(pad));
    crypto_hash_sha256_update(&state, message, message_length);
    crypto_hash_sha256_final(&state, inner);

    // Outer hash: the key block XORed with 0x5C, followed by the inner digest, written straight to
    // `out`.
    for (std::size_t i = 0; i < sizeof(pad); ++i) pad[i] = block[i] ^ 0x5C;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, pad, sizeof(pad));
    crypto_hash_sha256_update(&state, inner, sizeof(inner));
    crypto_hash_sha256_final(&state, out);
}

// First key of a chain: an HMAC keyed by the shared key over the data nonce of `counter`. Chains
// started at different counters therefore share no keys.
halite_key nonce_key(const unsigned char* shared_key, std::uint64_t counter)
{
    const halite_nonce nonce = data_nonce(counter);
    halite_key key;
    hmac_sha256(key.data(), shared_key, halite_key_size, nonce.data(), nonce.size());
    return key;
}

// ---- send_ratchet

send_ratchet::~send_ratchet()
{
    sodium_memzero(key.data(), key.size());
}

// The receiver must be initialised with the same shared key and start, or its first slot will not
// match this key.
void send_ratchet::init(const unsigned char* shared_key, std::uint16_t start)
{
    counter = start;
    key = nonce_key(shared_key, start);
}

std::size_t send_ratchet::seal(unsigned char* destination, std::size_t destination_size, const unsigned char* plaintext,
                               std::size_t length, unsigned char* wire_nonce)
{
    // Checked before sealing, so nothing is written for the last counter.
    if (counter == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("nonce has wrapped");
    const halite_nonce nonce = data_nonce(counter);
    const std::size_t sealed = secretbox_seal(destination, destination_size, plaintext, length, nonce.data(), key.data());
    // Only the low 16 bits of the counter go on the wire, high byte first; the receiver restores
    // the rest with extend_nonce.
    wire_nonce[0] = static_cast<unsigned char>(counter >> 8);
    wire_nonce[1] = static_cast<unsigned char>(counter);
    // The used key is overwritten in place by its successor, so it no longer exists on this side
    // once the packet is sealed.
    sha256_step(key.data(), key.data());
    ++counter;
    return sealed;
}

// ---- receive_window

receive_window::receive_window(random_source& random) : random_(&random)
{
    // Every slot starts random; init later replaces only the slot of the start counter.
    for (std::size_t i = 0; i < slot_count; ++i) wipe_slot(i);
}

receive_window::receive_window() : receive_window(key_byte_source()) {}

receive_window::receive_window(const receive_window& other) = default;
receive_window& receive_window::operator=(const receive_window& other) = default;

receive_window::~receive_window()
{
    sodium_memzero(key_slots_.data(), sizeof(key_slots_));
}

void receive_window::wipe_slot(std::size_t index)
{
    // Random rather than zero: a zero key is one anybody could seal a late packet with.
    random_->fill(key_slots_[index].data(), halite_key_size);
}

// reference_ and next_expected_ both start at `start`, so the first packet takes the in-order
// path.
void receive_window::init(const unsigned char* shared_key, std::uint16_t start)
{
    next_expected_ = start;
    reference_ = start;
    key_slots_[start & 7] = nonce_key(shared_key, start);
}

std::size_t receive_window::open(unsigned char* destination, std::size_t destination_size, const unsigned char* sealed,
                                 std::size_t length, std::uint16_t wire_nonce)
{
    // n is the full counter nearest the last accepted one; a nonce too far from it throws inside
    // extend_nonce.
    const std::uint64_t n = extend_nonce(reference_, wire_nonce);
    const halite_nonce nonce = data_nonce(n);
    const std::uint64_t first = next_expected_;

    // A late packet opens with whatever its slot still holds. Wiping the slot afterwards makes a
    // replay of the same packet fail authentication and throw.
    if (n < first) {
        const std::size_t opened = secretbox_open(destination, destination_size, sealed, length, nonce.data(),
                                                  key_slots_[n & 7].data());
        wipe_slot(n & 7);
        return opened;
    }
    // Bounds the number of hash steps one unauthenticated packet can force before its tag is
    // checked.
    if (n - first >= max_skip) throw std::runtime_error("too many missed nonces");

    if (n == first) {
        // In order, the common case: the slot holds the key, the next one follows from it.
        const std::size_t opened = secretbox_open(destination, destination_size, sealed, length, nonce.data(),
                                                  key_slots_[n & 7].data());
        // The largest counter has no successor slot to fill.
        if (n != std::numeric_limits<std::uint64_t>::max())
            sha256_step(key_slots_[(n + 1) & 7].data(), key_slots_[n & 7].data());
        wipe_slot(n & 7);
        reference_ = n;
        next_expected_ = n + 1;
        return opened;
    }

    // Slots that no step below assigns are never copied back, so they need no random fill.
    std::array<halite_key, slot_count> scratch{};
    wipe_on_exit wipe_scratch(scratch);
    // Example: first 10, n 13. Scratch slot 2 gets the stored key, and the loop derives slots 3, 4
    // and 5 for counters 11 to 13.
    scratch[first & 7] = key_slots_[first & 7];
    for (std::uint64_t i = first; i < n; ++i) sha256_step(scratch[(i + 1) & 7].data(), scratch[i & 7].data());

    // Opening throws before anything is copied back, so a forged packet leaves key_slots_ and the
    // counters unchanged.
    const std::size_t opened =
        secretbox_open(destination, destination_size, sealed, length, nonce.data(), scratch[n & 7].data());

    const bool last_counter = n == std::numeric_limits<std::uint64_t>::max();
    if (!last_counter) sha256_step(scratch[(n + 1) & 7].data(), scratch[n & 7].data());
    // Copies back the slots of counters first through n+1, or through n at the last counter,
    // capped at eight. In the example, 13 − 10 + 2 gives five slots, indexes 2 to 6, keeping keys
    // for 10, 11, 12 and 14; slot 5 (counter 13) is then wiped. A jump longer than eight keeps
    // only the newest eight.
    const std::uint64_t copies = std::min<std::uint64_t>(n - first + (last_counter ? 1 : 2), slot_count);
    for (std::uint64_t k = 0; k < copies; ++k) {
        const std::size_t index = (first + k) & 7;
        key_slots_[index] = scratch[index];
    }
    wipe_slot(n & 7);
    reference_ = n;
    next_expected_ = n + 1;
    return opened;
}

// ---- cookie_secrets

cookie_secrets::cookie_secrets(steady_clock_source& clock, random_source& random) : clock_(&clock), random_(&random)
{
    // Both secrets are filled at construction, and the stamp marks the start of the first rotation
    // period.
    random_->fill(current_secret_.data(), current_secret_.size());
    random_->fill(previous_secret_.data(), previous_secret_.size());
    stamp_ = clock_->now_ns();
}

cookie_secrets::cookie_secrets() : cookie_secrets(default_steady_clock(), default_random_source()) {}

cookie_secrets::~cookie_secrets()
{
    sodium_memzero(current_secret_.data(), current_secret_.size());
    sodium_memzero(previous_secret_.data(), previous_secret_.size());
}

const halite_key& cookie_secrets::current()
{
    // Rotation runs before every read, so callers always get the pair for the current time.
    rotate();
    return current_secret_;
}

const halite_key& cookie_secrets::previous()
{
    rotate();
    return previous_secret_;
}

// With R the rotation_ns: inside one period nothing changes. Between one and two periods, current
// becomes previous, a fresh current is drawn, and the stamp moves by exactly R, keeping the
// cadence. After longer gaps both secrets are redrawn; for example, an elapsed time of 2R+5 moves
// the stamp to stamp+2R.
void cookie_secrets::rotate()
{
    const std::int64_t now = clock_->now_ns();
    const std::int64_t elapsed = now - stamp_;
    if (elapsed < rotation_ns) return;
    if (elapsed < 2 * rotation_ns) {
        previous_secret_ = current_secret_;
        random_->fill(current_secret_.data(), current_secret_.size());
        stamp_ += rotation_ns;
        return;
    }
    random_->fill(previous_secret_.data(), previous_secret_.size());
    random_->fill(current_secret_.data(), current_secret_.size());
    stamp_ = now - 1 - ((elapsed - rotation_ns - 1) % rotation_ns);
}

// ---- cookies

std::size_t seal_cookie(unsigned char* destination, std::size_t destination_size,
                        const unsigned char* client_ephemeral_public, const unsigned char* server_ephemeral_public,
                        const unsigned char* server_ephemeral_secret, const boost::asio::ip::udp::endpoint& client,
                        const halite_key& secret, random_source& random)
{
    unsigned char nonce[halite_nonce_size];
    // Each cookie gets a fresh random nonce, stored in front of its ciphertext.
    random.fill(nonce, sizeof(nonce));

    unsigned char plaintext[halite_cookie_plaintext_size] = {};
    wipe_on_exit wipe_plaintext(plaintext);
    std::memcpy(plaintext, client_ephemeral_public, 32);
    std::memcpy(plaintext + 32, server_ephemeral_public, 32);
    std::memcpy(plaintext + 64, server_ephemeral_secret, 32);
    unsigned char* address = plaintext + cookie_address_offset;
    const auto port = client.port();
    if (client.address().is_v4()) {
        const auto bytes = client.address().to_v4().to_bytes();
        std::memcpy(address, bytes.data(), 4);
        address[4] = static_cast<unsigned char>(port >> 8);
        address[5] = static_cast<unsigned char>(port);
    } else {
        const auto bytes = client.address().to_v6().to_bytes();
        std::memcpy(address, bytes.data(), 16);
        address[16] = static_cast<unsigned char>(port >> 8);
        address[17] = static_cast<unsigned char>(port);
    }

    // Checked after the plaintext is built but before any write to the destination.
    if (destination_size < halite_cookie_size) throw std::length_error("COOKIE: destination buffer too small");
    if (crypto_secretbox_easy(destination + halite_nonce_size, plaintext, sizeof(plaintext), nonce, secret.data()) != 0)
        throw std::runtime_error("COOKIE: failed to encrypt");
    std::memcpy(destination, nonce, sizeof(nonce));
    return halite_cookie_size;
}

opened_cookie open_cookie(const unsigned char* cookie, std::size_t size, const halite_key& secret)
{
    // Only a cookie of exactly halite_cookie_size is accepted. A wrong secret or altered bytes
    // throw invalid_argument.
    if (size != halite_cookie_size) throw std::length_error("COOKIE: invalid size");
    unsigned char plaintext[halite_cookie_plaintext_size];
    wipe_on_exit wipe_plaintext(plaintext);
    if (crypto_secretbox_open_easy(plaintext, cookie + halite_nonce_size, halite_cookie_size - halite_nonce_size, cookie,
                                   secret.data()) != 0)
        throw std::invalid_argument("COOKIE: invalid cookie");

    opened_cookie out;
    std::memcpy(out.client_ephemeral_public.data(), plaintext, 32);
    std::memcpy(out.server_ephemeral_public.data(), plaintext + 32, 32);
    std::memcpy(out.server_ephemeral_secret.data(), plaintext + 64, 32);
    const unsigned char* address = plaintext + cookie_address_offset;
    bool v4 = true;
    // An address counts as IPv4 when bytes 6 to 17 are all zero, matching how seal_cookie wrote
    // it.
    for (std::size_t i = 6; i < cookie_address_size; ++i) v4 = v4 && address[i] == 0;
    if (v4) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), address, 4);
        out.client = {boost::asio::ip::address_v4(bytes), static_cast<unsigned short>(address[4] << 8 | address[5])};
    } else {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), address, 16);
        out.client = {boost::asio::ip::address_v6(bytes), static_cast<unsigned short>(address[16] << 8 | address[17])};
    }
    return out;
}

// ---- vouch

void make_vouch(unsigned char* out48, const unsigned char* client_ephemeral_public,
                const unsigned char* server_ephemeral_public, const unsigned char* client_long_term_secret,
                const halite_nonce& nonce)
{
    // Sized to the key plus 32 bytes because check_seal_sizes demands that much room; only the
    // first halite_vouch_size bytes are copied out.
    unsigned char sealed[halite_key_size + 32];
    box_seal(sealed, sizeof(sealed), client_ephemeral_public, halite_key_size, nonce.data(), server_ephemeral_public,
             client_long_term_secret);
    std::memcpy(out48, sealed, halite_vouch_size);
}

bool vouch_check(const unsigned char* client_long_term_public, const unsigned char* server_ephemeral_secret,
                 const unsigned char* client_ephemeral_public, const halite_nonce& nonce, const unsigned char* vouch)
{
    // The large buffer satisfies check_open_sizes. A vouch that fails to open throws from
    // box_open, so false means only that it opened to a different key.
    unsigned char opened[1024];
    const std::size_t length = box_open(opened, sizeof(opened), vouch, halite_vouch_size, nonce.data(),
                                        client_long_term_public, server_ephemeral_secret);
    // sodium_memcmp compares in constant time.
    return length == halite_key_size && sodium_memcmp(opened, client_ephemeral_public, halite_key_size) == 0;
}

// ---- sealed blobs

std::string seal_blob(const std::string& plaintext, const unsigned char* recipient_public,
                      const unsigned char* sender_secret, const std::optional<halite_nonce>& nonce)
{
    // Layout: the nonce, then the box. A caller-given nonce makes the blob deterministic;
    // otherwise the nonce comes from libsodium's generator, not from a random_source.
    std::string blob(plaintext.size() + sealed_blob_overhead, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    if (nonce) {
        std::memcpy(out, nonce->data(), halite_nonce_size);
    } else {
        randombytes_buf(out, halite_nonce_size);
    }
    // A key that cannot be used (a low-order point) would otherwise yield a blob of zeros
    // that looks sealed; refuse it instead.
    if (crypto_box_easy(out + halite_nonce_size, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        plaintext.size(), out, recipient_public, sender_secret) != 0)
        throw std::invalid_argument("encryption failed");
    return blob;
}

std::string open_blob(const std::string& blob, const unsigned char* sender_public, const unsigned char* recipient_secret)
{
    // A blob with no room for any plaintext is refused, so an empty result always means the blob
    // could not be opened.
    if (blob.size() <= sealed_blob_overhead) return {};
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    std::string plaintext(blob.size() - sealed_blob_overhead, '\0');
    if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plaintext.data()), in + halite_nonce_size,
                             blob.size() - halite_nonce_size, in, sender_public, recipient_secret) != 0)
        return {};
    return plaintext;
}

public_key_t public_key_from_hex(const std::string& text)
{
    const std::optional<std::string> bytes = hex_decode(text);
    // Bad hex or a decoded length other than halite_key_size yields a default public_key_t rather
    // than an error.
    if (!bytes || bytes->size() != halite_key_size) return public_key_t();
    return public_key_t::from_bytes(bytes->data());
}

// Returns a pointer to static storage, valid for the whole run.
const unsigned char* reset_public_key()
{
    return fixed_reset_public;
}

const unsigned char* reset_secret_key()
{
    return fixed_reset_secret;
}
