// Feeds hostile bytes to every halite reader. The first input byte picks the reader and
// whether the rest is a whole datagram or a plaintext that is first sealed properly, so the
// checks behind the authentication are reached too. Every reader must either return a
// value or throw; nothing else is allowed.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "core/transport/chat_endpoint.h"
#include "core/transport/halite_crypto.h"
#include "core/transport/halite_packets.h"
#include "core/transport/random_source.h"
#include "core/transport/steady_clock_source.h"
#include "seeded_key_pair.h"

namespace {

using tavlo::fuzz::key_pair;

class fixed_clock final : public steady_clock_source {
public:
    // Always answering zero gives every cookie_secrets built from this clock the same time, so a
    // crashing input replays the same way.
    std::int64_t now_ns() override { return 0; }
};

// Fills from a counter rather than from entropy: a first fill of three bytes gives 1, 2, 3, the
// next fill goes on from 4, and the cast wraps each byte modulo 256.
class counting_random final : public random_source {
public:
    void fill(unsigned char* out, std::size_t length) override
    {
        for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(next_++);
    }

private:
    // The counter belongs to the instance, and every reader call builds its own counting_random,
    // so each input starts the sequence again at 1.
    unsigned next_ = 1;
};

struct world {
    // Each reader below opens with the same key pair that read_sealed_plaintext seals with, so
    // well-formed plaintexts get past authentication.
    key_pair client_long{1}, client_ephemeral{2}, server_long{3}, server_ephemeral{4};
    halite_key shared{};

    world()
    {
        if (sodium_init() < 0) __builtin_trap();
        // The key derived here is what both the send_ratchet and the receive_window are
        // initialised with, so data and endpoint-switch packets sealed by the ratchet can open on
        // the window side.
        if (crypto_box_beforenm(shared.data(), server_ephemeral.public_key, client_ephemeral.secret_key) != 0)
            __builtin_trap();
    }
};

world& keys()
{
    // The function-local static builds the keys once, on first use, and every input shares them.
    static world w;
    return w;
}

halite_header header_for(unsigned char kind, const unsigned char* wire_key)
{
    // The fixed second argument means that, for a given kind and key, every handshake header and
    // the nonce taken from it are the same.
    return make_header(kind, 0x0101, wire_key);
}

// The handshake readers and the reset check, shared by whole datagrams and sealed plaintexts.
void read_handshake(unsigned reader, const halite_header& header, const unsigned char* payload, std::size_t length,
                    cookie_secrets& secrets)
{
    world& w = keys();
    // Readers 0 to 2 reach the request, challenge and response readers. Any other value goes to
    // the reset check; in practice that is reader 5, because 3 and 4 never reach this function.
    switch (reader) {
    case 0:
        read_request(header, payload, length, w.server_long.secret_key);
        break;
    case 1:
        read_challenge(header, payload, length, w.client_ephemeral.public_key, w.client_ephemeral.secret_key,
                       w.server_long.public_key);
        break;
    case 2:
        // These are the same cookie secrets that read_sealed_plaintext used to seal the cookie in
        // front of the response box.
        read_response(header, payload, length, secrets);
        break;
    default:
        check_reset(header, payload, length, w.client_ephemeral.public_key, w.client_long.public_key);
        break;
    }
}

void read_datagram(unsigned reader, const unsigned char* data, std::size_t size)
{
    world& w = keys();
    // The lines below compute size - halite::header_size, so only datagrams that is_halite accepts
    // go any further.
    if (!is_halite(data, size)) return;
    const unsigned char* cursor = data;
    const halite_header header = read_header(&cursor);
    // The payload is taken at a fixed offset from data, not from the cursor that read_header
    // advanced.
    const unsigned char* payload = data + halite::header_size;
    const std::size_t length = size - halite::header_size;

    fixed_clock clock;
    counting_random random;
    unsigned char work[halite::datagram_buffer_size];
    switch (reader) {
    case 3: {
        // The window gets the shared key and 0x1234, the same values the send_ratchet in
        // read_sealed_plaintext uses.
        receive_window window(random);
        window.init(w.shared.data(), 0x1234);
        read_data(header, payload, length, window, work, sizeof(work));
        break;
    }
    case 4: {
        receive_window window(random);
        window.init(w.shared.data(), 0x1234);
        read_endpoint_switch(header, payload, length, window);
        break;
    }
    default: {
        cookie_secrets secrets(clock, random);
        read_handshake(reader, header, payload, length, secrets);
        break;
    }
    }
}

// Seals the fuzzer's bytes as the plaintext of the chosen kind, the way a peer holding the
// right keys would, and reads the datagram back.
void read_sealed_plaintext(unsigned reader, const unsigned char* plaintext, std::size_t size)
{
    world& w = keys();
    // Longer inputs are cut to the largest plaintext rather than skipped.
    if (size > halite_max_plaintext) size = halite_max_plaintext;
    unsigned char datagram[halite::datagram_buffer_size + 200];
    unsigned char* out = datagram + halite::header_size;
    // This is where the box starts: right after the header, or after the cookie when the reader is
    // the response reader.
    std::size_t sealed_offset = halite::header_size;
    const unsigned char* recipient = nullptr;
    const unsigned char* sender = nullptr;
    unsigned char kind = 0;
    fixed_clock clock;
    counting_random random;
    cookie_secrets secrets(clock, random);

    switch (reader) {
    case 0:
        // Requests are sealed from the client's ephemeral secret key to the server's long-term
        // public key, the pair that read_request opens with.
        kind = 'Q', recipient = w.server_long.public_key, sender = w.client_ephemeral.secret_key;
        break;
    case 1:
        kind = 'K', recipient = w.client_ephemeral.public_key, sender = w.server_long.secret_key;
        break;
    case 2:
        kind = 'R', recipient = w.server_ephemeral.public_key, sender = w.client_ephemeral.secret_key;
        // A response carries a cookie made under secrets.current() in front of its box, and the
        // box is then written after the cookie.
        seal_cookie(out, halite_cookie_size, w.client_ephemeral.public_key, w.server_ephemeral.public_key,
                    w.server_ephemeral.secret_key, {}, secrets.current(), random);
        sealed_offset += halite_cookie_size;
        break;
    case 3:
    case 4: {
        send_ratchet ratchet;
        ratchet.init(w.shared.data(), 0x1234);
        unsigned char wire[2];
        const std::size_t n = ratchet.seal(out, sizeof(datagram) - halite::header_size, plaintext, size, wire);
        // The two wire bytes form the header value in big-endian order; for example, {0x01, 0x02}
        // gives 0x0102.
        const halite_header header = make_header(reader == 3 ? 'D' : 'S', static_cast<std::uint16_t>(wire[0] << 8 | wire[1]),
                                                 w.client_ephemeral.public_key);
        std::memcpy(datagram, &header, sizeof(header));
        receive_window window(random);
        window.init(w.shared.data(), 0x1234);
        unsigned char work[halite::datagram_buffer_size];
        if (reader == 3)
            read_data(header, out, n, window, work, sizeof(work));
        else
            read_endpoint_switch(header, out, n, window);
        // Data and switch packets have already been read here, so they must not fall through to
        // the box sealing and read_handshake below.
        return;
    }
    default:
        // Resets are sealed to reset_public_key from the client's long-term secret key, which
        // matches the client_long public key that check_reset is given.
        kind = 'X', recipient = reset_public_key(), sender = w.client_long.secret_key;
        break;
    }

    const halite_header header = header_for(kind, w.client_ephemeral.public_key);
    std::memcpy(datagram, &header, sizeof(header));
    // The nonce comes from the header in the same way a reader would derive it, so the box opens
    // when its content is valid.
    const halite_nonce nonce = handshake_nonce(header.wire_nonce);
    const std::size_t n = box_seal(datagram + sealed_offset, sizeof(datagram) - sealed_offset, plaintext, size,
                                   nonce.data(), recipient, sender);
    const unsigned char* payload = datagram + halite::header_size;
    // The payload length counts the cookie, if any, plus the sealed bytes, so a response reports
    // halite_cookie_size + n.
    const std::size_t length = sealed_offset - halite::header_size + n;
    read_handshake(reader, header, payload, length, secrets);
}

void read_small_formats(const unsigned char* data, std::size_t size)
{
    if (size >= halite::endpoint_record_size) {
        const chat_endpoint routes = read_endpoint_record(data);
        std::string token;
        routes.best_endpoint(&token);
        // A token that best_endpoint hands back must be exactly relay_token_size long.
        if (!token.empty() && token.size() != relay_token_size) __builtin_trap();
    }
    halite_key secret{};
    // open_cookie runs on every input, whatever its length.
    open_cookie(data, size, secret);
}

void read_blob(const unsigned char* data, std::size_t size)
{
    world& w = keys();
    const std::string blob(reinterpret_cast<const char*>(data), size);
    const std::string opened = open_blob(blob, w.client_long.public_key, w.server_long.secret_key);
    // A blob that opens must be exactly sealed_blob_overhead bytes longer than its plaintext.
    if (!opened.empty() && opened.size() != size - sealed_blob_overhead) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte is needed as the mode, and inputs above 4096 bytes are dropped.
    if (size < 1 || size > 4096) return 0;
    const unsigned mode = data[0];
    const unsigned char* rest = data + 1;
    const std::size_t rest_size = size - 1;
    try {
        // Modes 0 to 5 are whole datagrams, and 6 to 11 are sealed plaintexts read by reader mode
        // − 6, so mode 8 is a response. Mode 12 is the small formats, and every higher value is a
        // blob.
        if (mode < 6)
            read_datagram(mode, rest, rest_size);
        else if (mode < 12)
            read_sealed_plaintext(mode - 6, rest, rest_size);
        else if (mode == 12)
            read_small_formats(rest, rest_size);
        else
            read_blob(rest, rest_size);
    } catch (const std::exception&) {
        // Refusals are the expected outcome for most inputs.
    }
    return 0;
}
