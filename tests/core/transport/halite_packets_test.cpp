/*
 * Checks the halite packet layer on its own: every writer and reader, the endpoint record, cookies
 * and handshake nonces. The fixture holds both ends of one connection with fixed key pairs, seeded
 * randomness and a fake clock, so every written packet is the same on every run. Its helpers call
 * the writers with fixed arguments, while boxed and sealed_on_chain build packets around chosen
 * plaintexts to reach individual reader checks. The data and endpoint-switch writers advance the
 * shared send_ratchet counter, so the bytes produced depend on the order of calls within a test.
 * Expected failures are checked on both the exception's exact type and its message.
 */
#include "core/transport/halite_packets.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "core/transport/transport_fakes.h"

using tavlo::test::fake_clock;
using tavlo::test::seeded_random;
using tavlo::test::test_key_pair;
using tavlo::test::to_hex;

namespace {

using bytes = std::vector<unsigned char>;
using endpoint = boost::asio::ip::udp::endpoint;

// make_address throws on text that is not an address, so a typo fails the test at once.
endpoint ep(const char* address, unsigned short port)
{
    return {boost::asio::ip::make_address(address), port};
}

// A relay token of relay_token_size bytes, every byte set to fill.
std::string token(char fill)
{
    return std::string(relay_token_size, fill);
}

// read_header advances a cursor; the cursor here is local, so the datagram itself is untouched.
halite_header header_of(const bytes& datagram)
{
    const unsigned char* cursor = datagram.data();
    return read_header(&cursor);
}

// The payload starts right after the fixed-size header.
const unsigned char* payload_of(const bytes& datagram)
{
    return datagram.data() + halite::header_size;
}

// Size of everything after the header.
std::size_t payload_size(const bytes& datagram)
{
    return datagram.size() - halite::header_size;
}

// Both ends of one connection with fixed keys, the server's cookie secrets on a fake clock
// and injected randomness, so every packet comes out the same on every run.
class HalitePackets : public ::testing::Test {
protected:
    // Both directions are initialised from one shared key. Client sender and server receiver start
    // at counter 0x1234, server sender and client receiver at 0x1235, so each sender matches the
    // receiver at the other end.
    HalitePackets()
    {
        const halite_key shared = shared_key();
        client_sender.init(shared.data(), 0x1234);
        server_receiver.init(shared.data(), 0x1234);
        server_sender.init(shared.data(), 0x1235);
        client_receiver.init(shared.data(), 0x1235);

        // Clearing the fixed routes leaves the relay entry as the client's only route.
        client_relay.fixed = {};
        chat_endpoint::add_relay_entry(client_relay.relays, ep("203.0.113.10", 7000), token('r'));
        route_to_server.fixed[2] = ep("198.51.100.20", 20480);
    }

    // The key from the server's ephemeral public key and the client's ephemeral secret key.
    // HandshakeRoundTrip checks that the server gets the same key from the opposite pair. Throws
    // if libsodium refuses the keys.
    halite_key shared_key() const
    {
        halite_key key;
        if (crypto_box_beforenm(key.data(), server_ephemeral.public_key, client_ephemeral.secret_key) != 0)
            throw std::runtime_error("beforenm");
        return key;
    }

    bytes request(const chat_endpoint& own_relay, std::uint16_t nonce = 0x0a0b)
    {
        // Written into a buffer of the largest datagram size, then cut to the length the writer
        // returns. The purpose is always 1 here.
        bytes out(halite::datagram_buffer_size);
        out.resize(write_request(out.data(), out.size(), client_ephemeral.public_key, client_ephemeral.secret_key,
                                 server_long.public_key, 1, own_relay, route_to_server, nonce));
        return out;
    }

    bytes cookie()
    {
        bytes out(halite_cookie_size);
        seal_cookie(out.data(), out.size(), client_ephemeral.public_key, server_ephemeral.public_key,
                    server_ephemeral.secret_key, ep("192.0.2.33", 40001), secrets.current(), random);
        return out;
    }

    bytes challenge(const bytes& cookie_bytes, const chat_endpoint& echo)
    {
        bytes out(halite::datagram_buffer_size);
        // Boxed from the server's long-term secret key to the client's ephemeral key, with nonce
        // 0x0c0d.
        out.resize(write_challenge(out.data(), out.size(), client_ephemeral.public_key, server_long.secret_key,
                                   server_ephemeral.public_key, cookie_bytes.data(), echo, 0x0c0d));
        return out;
    }

    bytes response(const bytes& cookie_bytes, const std::string& relay_token, std::uint16_t nonce = 0x1234)
    {
        bytes out(halite::datagram_buffer_size);
        // Carries the client's long-term key pair as well, so the server can check the identity
        // against the cookie.
        out.resize(write_response(out.data(), out.size(), client_ephemeral.public_key, client_ephemeral.secret_key,
                                  client_long.public_key, client_long.secret_key, server_ephemeral.public_key,
                                  cookie_bytes.data(), relay_token, nonce));
        return out;
    }

    bytes data(const std::string& payload)
    {
        bytes out(halite::datagram_buffer_size);
        // Each call uses up one counter of client_sender.
        out.resize(write_data(out.data(), out.size(), client_ephemeral.public_key, client_sender, payload.data(),
                              static_cast<long>(payload.size())));
        return out;
    }

    bytes endpoint_switch(unsigned char kind, const chat_endpoint& routes)
    {
        bytes out(halite::datagram_buffer_size);
        // Uses the same ratchet as data(), so switches and DATA share one counter.
        out.resize(
            write_endpoint_switch(out.data(), out.size(), kind, client_ephemeral.public_key, client_sender, routes));
        return out;
    }

    bytes reset(const unsigned char* key, std::uint16_t nonce = 0x0e0f)
    {
        bytes out(halite::datagram_buffer_size);
        // The key argument names the connection being reset, and the packet is sealed with the
        // client's long-term secret key.
        out.resize(write_reset(out.data(), out.size(), key, client_long.secret_key, nonce));
        return out;
    }

    // A datagram on the data key chain with a plaintext of our choosing.
    bytes sealed_on_chain(unsigned char kind, const bytes& plaintext)
    {
        bytes out(halite::datagram_buffer_size);
        unsigned char wire[2];
        // seal writes just after the header and reports the 2-byte wire nonce it used. The header
        // is built afterwards from that nonce, read big-endian from wire[0] and wire[1].
        const std::size_t n = client_sender.seal(out.data() + halite::header_size, out.size() - halite::header_size,
                                                 plaintext.data(), plaintext.size(), wire);
        const halite_header header =
            make_header(kind, static_cast<std::uint16_t>(wire[0] << 8 | wire[1]), client_ephemeral.public_key);
        unsigned char* cursor = out.data();
        write_header(&cursor, header);
        // Trimmed to the header plus what seal wrote.
        out.resize(halite::header_size + n);
        return out;
    }

    // A handshake datagram whose box holds a plaintext of our choosing.
    bytes boxed(unsigned char kind, const bytes& plaintext, const unsigned char* recipient, const unsigned char* sender,
                const bytes& before_box = {})
    {
        // Always nonce 0x0101, which is why ReaderFailures builds its vouch against a header with
        // that nonce.
        const halite_header header = make_header(kind, 0x0101, client_ephemeral.public_key);
        // Optional bytes, such as a cookie for a RESPONSE, sit between the header and the box, so
        // the box starts at `at`.
        const std::size_t at = halite::header_size + before_box.size();
        // Leaves 32 bytes beyond the plaintext for box_seal; the result is trimmed to what it
        // actually wrote.
        bytes out(at + plaintext.size() + 32);
        // Copies header_size bytes of the header struct as the wire header.
        std::memcpy(out.data(), &header, halite::header_size);
        if (!before_box.empty()) std::memcpy(out.data() + halite::header_size, before_box.data(), before_box.size());
        const std::size_t n = box_seal(out.data() + at, out.size() - at, plaintext.data(), plaintext.size(),
                                       handshake_nonce(header.wire_nonce).data(), recipient, sender);
        out.resize(at + n);
        return out;
    }

    // Each key pair comes from a fixed seed. stranger belongs to neither end and is used for
    // wrong-key cases.
    test_key_pair client_long{1}, client_ephemeral{2}, server_long{3}, server_ephemeral{4}, stranger{5};
    fake_clock clock;
    seeded_random random{7};
    // The cookie secrets rotate with the fake clock, so a test moves time to reach an older
    // secret.
    cookie_secrets secrets{clock, random};
    send_ratchet client_sender, server_sender;
    seeded_random window_random{8};
    // Both receive windows share one random source with its own seed.
    receive_window server_receiver{window_random}, client_receiver{window_random};
    chat_endpoint client_relay, route_to_server;
};

// Fails when nothing is thrown. Otherwise it compares what() and the dynamic type name, so a
// derived exception does not count as a match. Exceptions not derived from std::exception are not
// caught here.
template <typename Body>
void expect_failure(Body&& body, const std::type_info& type, const std::string& text)
{
    try {
        body();
        ADD_FAILURE() << "expected \"" << text << "\", nothing was thrown";
    } catch (const std::exception& error) {
        EXPECT_EQ(text, error.what());
        // typeid on the caught reference yields the exception's dynamic type.
        EXPECT_EQ(std::string(type.name()), typeid(error).name()) << text;
    }
}

// A call that must throw `type` with `text`; tables of them name each case.
struct failing_call {
    const char* name;
    std::function<void()> call;
    // Held by reference; typeid results have static storage, so the table may outlive the
    // expressions that made them.
    const std::type_info& type;
    const char* text;
};

// N is deduced from the array, and each case runs under its name in SCOPED_TRACE.
template <std::size_t N>
void expect_each_to_fail(const failing_call (&cases)[N])
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_failure(c.call, c.type, c.text);
    }
}

}  // namespace

TEST_F(HalitePackets, ByteVectors)
{
    const bytes cookie_bytes = cookie();
    chat_endpoint echo;
    echo.fixed[2] = ep("198.51.100.20", 20480);
    chat_endpoint direct;
    direct.fixed[0] = ep("192.168.4.4", 31337);
    unsigned char connection_key[32];
    // The connection key for the RESET is the client's ephemeral public key.
    std::memcpy(connection_key, client_ephemeral.public_key, 32);

    struct vector_case {
        const char* name;
        bytes datagram;
        const char* expected;
    };
    // The initializers run in order, and the DATA and SWITCH cases each advance client_sender.
    // Reordering or adding a chain packet therefore changes the later expected bytes.
    const vector_case cases[] = {
        {"REQUEST", request(client_relay), "564d434800510a0b60346e7c911a5f6ba154129174cafe75b294ac3bbd5549632f48cec6266f8410"  // header
         "b876f385c0ddacc3adf27937949d29650e960573f282de54df6aaf3c48cd95dea1f8c79eee241383ed3acb41b5b65895"
         "88279fb8db8b03bff3501c8af438b7480e0103ebcc11e2402e2c0c40607bc56c12274203a77a3de7017ff686bda7efaa"
         "d69966a650940204ea549c9e8d0e83131b722eef22d38fd050bfad59ad1e1aba4da61d1fb78ea98d013a3013682bf57d"
         "01786b7a34bb556d2d722ef2dce20f79ea4e8f2f66f61be3c03e2bf09913d5b666a5ee5111d59427b84c49bde94b37cb"
         "a079de31a9f31bf70ee181b5"},
        {"REQUEST without relay", request(chat_endpoint{}, 0x0a0c), "564d434800510a0c60346e7c911a5f6ba154129174cafe75b294ac3bbd5549632f48cec6266f8410"  // header
         "519f51cce2eb8b042302c71c396675e1eb298f9dcc7296c58d8b7e57e7f5a699348fe5a326ae11e8665502d8e1429ef9"
         "7876a386a82dd2f772b65a0bed88255372d7851a9dba745019c072aebb65d217fc0bbc75b14c7c34c63f84ca7ebe032d"
         "f64da9b7ef51c1499b785973f4f578fed19fd99bf6f33d90f395cfa48c435db70403f842ab1b90161e47d0d0666a84f9"
         "df256c7829a75c0263e52eded1cc7ad09d3deaacb6af8a2ae30928674ba06c064c747e6b8cdf74cf8626fdd37ae38671"
         "fb331a43f43d660f0588c78d"},
        {"CHALLENGE", challenge(cookie_bytes, echo), "564d4348004b0c0d60346e7c911a5f6ba154129174cafe75b294ac3bbd5549632f48cec6266f8410"  // header
         "787d192e256efb86c8832478edf650e1f5f9b573b6d16928c6e723cc8ab1be67afdeccd96d59dd9ed56174a9c6a19618"
         "32e4b7072fb2d9d8476163c086f94ad94c69eddbb255f113bc7a45ae28956c9fb8f3372c5d63421863bbc689cb862295"
         "79b07bfbef98e1cf5a42278e3c8504f83494df2edf65fbf21550bff780cfd1ee194e4bf5c666484fbec4e7281ae129dd"
         "0e378870884abdc70d59f530b6fc4e26023cc495f1c24ebb791f350f47a94fbea04922a73782cd0e735f01b7d9b60385"
         "d9570ffebc6b858d2739d7897b1f470051f463fcc141e608502820d90a73203816d706b5dc99a3"},
        {"RESPONSE", response(cookie_bytes, token('t')), "564d43480052123460346e7c911a5f6ba154129174cafe75b294ac3bbd5549632f48cec6266f8410"  // header
         "c51984a7e206dec9c01212fad2db110e052732845618827af9997cf38613a6563d0f762ed4792142f36973021c6ad8c0"
         "503a9da434fc0d79d07996bd823642b65f2a6393a5161db9eca67354f3ce3fb9e9eedade2fe36651e4fd3d389dabebb0"
         "40dfd1252b6b4968210dd8eca3fe2191839b10cdd455d1507f861dc9300a8dca33b2ee10d96167e59221d38b92e04338"
         "190afd563e3fa4f4bea2f9c2afad9ea4315372186250c67cbab6184f90b8b3b434b2d3d2cfc148bd22d48bf61d52e89c"
         "a8e85ab7008f908816f36fc3f0723fe9be22fa2eaf937e14d152e5e06fdc6816abcc42bec35e6520619285920317ba7b"
         "5e0194506f3ea98b6992808bc2a44dcdf5a898dccc3fece387cfbbd0dbdbab85c7"},
        {"DATA", data("hello"), "564d43480044123460346e7c911a5f6ba154129174cafe75b294ac3bbd5549632f48cec6266f8410"  // header
         "d4e3d6ea8dc0715c341ebfcc9e7232c8ae754884b58f"},
        {"DATA empty", data(""), "564d43480044123560346e7c911a5f6ba154129174cafe75b294ac3bbd5549632f48cec6266f8410"  // header
         "72ac466c8ca1c6bd45e7eb06501bd89c74"},
        {"ENDPOINT SWITCH S", endpoint_switch('S', client_relay), "564d43480053123660346e7c911a5f6ba154129174cafe75b294ac3bbd5549632f48cec6266f8410"  // header
         "212c3383fdee980fb629ee6e7801fcc75db90e4aa8e3369ea6b01ffd5d131e50ac43fda0f45947baebed1b75925f"},
        {"ENDPOINT SWITCH C", endpoint_switch('C', direct), "564d43480043123760346e7c911a5f6ba154129174cafe75b294ac3bbd5549632f48cec6266f8410"  // header
         "1a6a8c2edddea7b015893c67987a8ef5251c3cce4e58321e6cc79e7973e2b6c76b2bf7509df18f3a4abde771e460"},
        {"RESET", reset(connection_key), "564d434800580e0f60346e7c911a5f6ba154129174cafe75b294ac3bbd5549632f48cec6266f8410"  // header
         "b41b7fa60c57e5007c130ccfa80d59139ab4deb7c2fb73d7ff5580515a2dbfdacc358bcbac0e6a7d4991ce204c112fc0"
         "df"},
    };
    // The whole datagram is compared as hex, header included.
    for (const auto& c : cases) EXPECT_EQ(c.expected, to_hex(c.datagram.data(), c.datagram.size())) << c.name;
}

TEST_F(HalitePackets, SizesOfEveryKind)
{
    const bytes cookie_bytes = cookie();
    chat_endpoint echo;
    echo.fixed[2] = ep("198.51.100.20", 20480);
    struct size_case {
        const char* name;
        bytes datagram;
        std::size_t expected;
    };
    // Worked sizes: DATA of 0, 100 and 1967 bytes gives 57, 157 and 2024, so DATA adds exactly its
    // payload to a 57-byte base. The CHALLENGE record adds 28 bytes (271 − 243), and the relay
    // token adds 22 (313 − 291).
    const size_case cases[] = {
        {"REQUEST", request(client_relay), 244},
        {"CHALLENGE", challenge(cookie_bytes, chat_endpoint{}), 243},
        {"CHALLENGE with record", challenge(cookie_bytes, echo), 271},
        {"RESPONSE", response(cookie_bytes, ""), 291},
        {"RESPONSE with token", response(cookie_bytes, token('t')), 313},
        {"DATA of 0", data(""), 57},
        {"DATA of 100", data(std::string(100, 'p')), 157},
        {"DATA of 1967", data(std::string(1967, 'p')), 2024},
        {"ENDPOINT SWITCH", endpoint_switch('S', client_relay), 86},
        {"RESET", reset(client_ephemeral.public_key), 89},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.datagram.size()) << c.name;
}

TEST_F(HalitePackets, HeaderMarksHalite)
{
    const bytes datagram = reset(client_ephemeral.public_key);
    const halite_header header = header_of(datagram);
    // The magic is the four bytes "VMCH", followed by version 0.
    EXPECT_EQ(0, std::memcmp(header.magic, "VMCH", 4));
    EXPECT_EQ(0, header.version);
    EXPECT_EQ('X', header.kind);
    // nonce_value returns the nonce given to reset(), 0x0e0f.
    EXPECT_EQ(0x0e0f, header.nonce_value());

    struct halite_case {
        const char* name;
        std::function<void(bytes&)> change;
        bool expected;
    };
    // 40 bytes are a whole header and are enough to be recognised. 39 bytes, any other magic or
    // version 1 are rejected.
    const halite_case cases[] = {
        {"a whole header", [](bytes& b) { b.resize(40); }, true},
        {"39 bytes", [](bytes& b) { b.resize(39); }, false},
        {"other magic", [](bytes& b) { b[3] = 'X'; }, false},
        {"version 1", [](bytes& b) { b[4] = 1; }, false},
    };
    for (const auto& c : cases) {
        // Each case changes a fresh copy.
        bytes copy = datagram;
        c.change(copy);
        EXPECT_EQ(c.expected, is_halite(copy.data(), copy.size())) << c.name;
    }
}

TEST_F(HalitePackets, HandshakeRoundTrip)
{
    const bytes q = request(client_relay);
    // The server opens the REQUEST with its long-term secret key and recovers the purpose, the
    // client's relay with its token, and the route the client used.
    const request_packet got_request = read_request(header_of(q), payload_of(q), payload_size(q), server_long.secret_key);
    EXPECT_EQ(1, got_request.purpose);
    std::string t;
    EXPECT_EQ(ep("203.0.113.10", 7000), got_request.client_relay.best_endpoint(&t));
    EXPECT_EQ(token('r'), t);
    EXPECT_EQ(ep("198.51.100.20", 20480), got_request.route_to_server.fixed[2]);

    // The server echoes the route it was reached by back inside the CHALLENGE.
    const bytes k = challenge(cookie(), got_request.route_to_server);
    const challenge_packet got_challenge = read_challenge(header_of(k), payload_of(k), payload_size(k),
                                                         client_ephemeral.public_key, client_ephemeral.secret_key,
                                                         server_long.public_key);
    EXPECT_EQ(0, std::memcmp(got_challenge.server_ephemeral_public.data(), server_ephemeral.public_key, 32));
    ASSERT_TRUE(got_challenge.has_record);
    EXPECT_EQ(ep("198.51.100.20", 20480), got_challenge.echoed_route.best_endpoint());

    // The client returns the cookie exactly as the CHALLENGE carried it.
    const bytes cookie_bytes(got_challenge.cookie.begin(), got_challenge.cookie.end());
    clock.advance_seconds(90);  // one rotation later the cookie opens with the previous secret
    const bytes r = response(cookie_bytes, token('t'));
    // The server opens the cookie from its own secrets. That yields the client's long-term key,
    // the client's ephemeral key and the address sealed into the cookie.
    const response_packet got_response = read_response(header_of(r), payload_of(r), payload_size(r), secrets);
    EXPECT_EQ(0, std::memcmp(got_response.client_public.data(), client_long.public_key, 32));
    EXPECT_EQ(0, std::memcmp(got_response.cookie.client_ephemeral_public.data(), client_ephemeral.public_key, 32));
    EXPECT_EQ(ep("192.0.2.33", 40001), got_response.cookie.client);
    ASSERT_TRUE(got_response.has_token);
    EXPECT_EQ(token('t'), got_response.relay_token);

    // Both ends derive the same shared key from what the handshake carried.
    halite_key server_side;
    // The server's half of the key comes from the ephemeral secret kept inside the cookie.
    ASSERT_EQ(0, crypto_box_beforenm(server_side.data(), got_response.cookie.client_ephemeral_public.data(),
                                     got_response.cookie.server_ephemeral_secret.data()));
    EXPECT_EQ(shared_key(), server_side);
}

TEST_F(HalitePackets, RequestWithoutOwnRelayCarriesOnlyZeros)
{
    const bytes q = request(chat_endpoint{});
    // The REQUEST box opens to 188 bytes: the kind 'Q', the purpose, then the rest.
    unsigned char plaintext[188];
    ASSERT_EQ(0, crypto_box_open_easy(plaintext, payload_of(q), payload_size(q),
                                      handshake_nonce(header_of(q).wire_nonce).data(), client_ephemeral.public_key,
                                      server_long.secret_key));
    EXPECT_EQ('Q', plaintext[0]);
    EXPECT_EQ(1, plaintext[1]);
    // With no own relay, everything after the purpose is zero.
    for (int i = 2; i < 188; ++i) ASSERT_EQ(0, plaintext[i]) << "byte " << i;
}

TEST_F(HalitePackets, DataAndSwitchRoundTrip)
{
    unsigned char work[halite::datagram_buffer_size];
    // An empty payload makes the round trip as an empty string.
    for (const std::string payload : {"first", "", "third"}) {
        const bytes d = data(payload);
        const data_payload got =
            read_data(header_of(d), payload_of(d), payload_size(d), server_receiver, work, sizeof(work));
        EXPECT_EQ(payload, std::string(reinterpret_cast<const char*>(got.data), got.length));
    }

    const bytes s = endpoint_switch('S', client_relay);
    // Switches are read by the same receiver that just read the three DATA packets.
    const endpoint_switch_packet relayed = read_endpoint_switch(header_of(s), payload_of(s), payload_size(s), server_receiver);
    EXPECT_EQ('S', relayed.kind);
    EXPECT_EQ("203.0.113.10", relayed.address.to_string());
    EXPECT_EQ(7000, relayed.port);
    EXPECT_TRUE(relayed.has_token);
    EXPECT_EQ(token('r'), relayed.token);

    chat_endpoint direct;
    direct.fixed[2] = ep("198.51.100.1", 443);
    const bytes c = endpoint_switch('C', direct);
    const endpoint_switch_packet confirmed = read_endpoint_switch(header_of(c), payload_of(c), payload_size(c), server_receiver);
    EXPECT_EQ('C', confirmed.kind);
    EXPECT_FALSE(confirmed.has_token);
    // A direct 'C' carries its port and no token.
    EXPECT_EQ(443, confirmed.port);

    // The key chain is shared: the counter went up once per packet of either kind.
    EXPECT_EQ(0x1234u + 5, client_sender.counter);
}

TEST_F(HalitePackets, ResetOpensOnlyForTheRightConnectionAndPeer)
{
    const bytes x = reset(client_ephemeral.public_key);
    // Opens when both the connection key and the peer's long-term key match.
    EXPECT_NO_THROW(check_reset(header_of(x), payload_of(x), payload_size(x), client_ephemeral.public_key,
                                client_long.public_key));
    // The box is to the fixed public key; any client opens it with the fixed secret key.
    unsigned char plaintext[33];
    // The box is to reset_public_key(), so the fixed reset_secret_key() opens it with only the
    // sender's public key.
    ASSERT_EQ(0, crypto_box_open_easy(plaintext, payload_of(x), payload_size(x),
                                      handshake_nonce(header_of(x).wire_nonce).data(), client_long.public_key,
                                      reset_secret_key()));
    // The opened plaintext is 33 bytes long and starts with 'X'.
    EXPECT_EQ('X', plaintext[0]);
}

TEST(EndpointRecord, ReadsDirectRelayAndEmptyRoutes)
{
    struct record_case {
        const char* name;
        std::string hex_address_port;
        std::string token;
        bool empty;
        bool relayed;
    };
    // A record is 6 bytes of address and port followed by a 22-byte token. An address of 0 makes
    // the record empty even with a port and a token. A token that is all zero leaves the route
    // direct, while a single token byte of 1 makes it relayed.
    const record_case cases[] = {
        {"address 0 with port and token", "000000001f90", std::string(22, 'x'), true, false},
        {"direct", "c63364141f90", std::string(22, '\0'), false, false},
        {"one token byte", "c63364141f90", std::string(21, '\0') + "\x01", false, true},
    };
    for (const auto& c : cases) {
        unsigned char record[28];
        // Two hex digits per byte fill the six address and port bytes.
        for (int i = 0; i < 6; ++i) record[i] = static_cast<unsigned char>(std::stoi(c.hex_address_port.substr(2 * i, 2), nullptr, 16));
        // The token fills the remaining 22 of the 28 bytes.
        std::memcpy(record + 6, c.token.data(), 22);
        const chat_endpoint routes = read_endpoint_record(record);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.empty, !routes.has_enabled_ep());
        // Empty records have no route to check.
        if (c.empty) continue;
        std::string t;
        EXPECT_EQ(ep("198.51.100.20", 8080), routes.best_endpoint(&t));
        EXPECT_EQ(c.relayed, routes.uses_relay());
        EXPECT_EQ(c.relayed ? c.token : "", t);
    }

    // Written from the best route; a route that is not IPv4 cannot be written.
    chat_endpoint v6;
    v6.fixed[0] = ep("2001:db8::5", 80);
    unsigned char record[28];
    // The best route is IPv6, so writing the record throws bad_cast.
    EXPECT_THROW(write_endpoint_record(record, v6), std::bad_cast);
}

TEST_F(HalitePackets, ReaderFailures)
{
    const bytes cookie_bytes = cookie();
    const bytes good_request = request(client_relay);
    // A request plaintext of the right 188 bytes with the wrong kind, 'K'.
    bytes request_kind(188, 0);
    request_kind[0] = 'K';
    // A challenge plaintext is 187 bytes, and 186 is one short. challenge_kind is the right length
    // with kind 'Q'.
    bytes challenge_plain(187, 0);
    challenge_plain[0] = 'K';
    bytes challenge_short(186, 0);
    challenge_short[0] = 'K';
    bytes challenge_kind = challenge_plain;
    challenge_kind[0] = 'Q';
    const bytes response_good = response(cookie_bytes, "");
    bytes tampered_cookie = response_good;
    // The cookie sits right after the header in a RESPONSE, so this flips a bit inside it.
    tampered_cookie[halite::header_size + 30] ^= 1;

    bytes response_kind(81, 0);
    response_kind[0] = 'Q';
    // An 81-byte RESPONSE plaintext: the kind 'R', the client's long-term key at offset 1, then a
    // 48-byte vouch from offset 33. The vouch here is made for stranger's key instead.
    bytes response_vouch_other(81, 0);
    response_vouch_other[0] = 'R';
    std::memcpy(response_vouch_other.data() + 1, client_long.public_key, 32);
    {
        // Header nonce 0x0101 matches the header boxed() writes, so the vouch fails only on the
        // key it names.
        const halite_header h = make_header('R', 0x0101, client_ephemeral.public_key);
        make_vouch(response_vouch_other.data() + 33, stranger.public_key, server_ephemeral.public_key,
                   client_long.secret_key, handshake_nonce(h.wire_nonce));
    }
    bytes response_vouch_garbage = response_vouch_other;
    // Overwriting the vouch bytes makes it fail to open at all.
    std::memset(response_vouch_garbage.data() + 33, 0x77, 48);

    unsigned char work[halite::datagram_buffer_size];
    // The readers' results are discarded; only what they throw matters.
    const auto read_q = [&](const bytes& d) {
        read_request(header_of(d), payload_of(d), payload_size(d), server_long.secret_key);
    };
    const auto read_k = [&](const bytes& d) {
        read_challenge(header_of(d), payload_of(d), payload_size(d), client_ephemeral.public_key,
                       client_ephemeral.secret_key, server_long.public_key);
    };
    const auto read_r = [&](const bytes& d) { read_response(header_of(d), payload_of(d), payload_size(d), secrets); };
    const auto read_d = [&](const bytes& d) {
        read_data(header_of(d), payload_of(d), payload_size(d), server_receiver, work, sizeof(work));
    };
    const auto read_s = [&](const bytes& d) {
        read_endpoint_switch(header_of(d), payload_of(d), payload_size(d), server_receiver);
    };
    const auto read_x = [&](const bytes& d) {
        check_reset(header_of(d), payload_of(d), payload_size(d), client_ephemeral.public_key, client_long.public_key);
    };

    // The right length of 33 bytes, but the inner key belongs to stranger.
    bytes reset_other_inner(33, 'X');
    std::memcpy(reset_other_inner.data() + 1, stranger.public_key, 32);
    // One byte too long: 34 bytes with the right inner key.
    bytes reset_long(34, 'X');
    std::memcpy(reset_long.data() + 1, client_ephemeral.public_key, 32);

    // Worked limits: a REQUEST plaintext cut to 186 bytes, a CHALLENGE of 186 against 187, a
    // RESPONSE of 40 + 232 bytes refused before opening, an 80-byte RESPONSE plaintext against the
    // 81-byte layout, a SWITCH of 29 bytes, and a DATA of 40 + 15 bytes too short for its tag.
    const failing_call cases[] = {
        {"REQUEST short", [&] { bytes d = good_request; d.resize(40 + 186); read_q(d); }, typeid(std::invalid_argument), "REQUEST: padding too short"},
        {"REQUEST other key", [&] { read_request(header_of(good_request), payload_of(good_request), payload_size(good_request), stranger.secret_key); }, typeid(std::invalid_argument), "failed to decrypt packet"},
        {"REQUEST kind", [&] { read_q(boxed('Q', request_kind, server_long.public_key, client_ephemeral.secret_key)); }, typeid(std::invalid_argument), "REQUEST: invalid type in encrypted payload"},
        {"CHALLENGE other key", [&] { bytes d = challenge(cookie_bytes, chat_endpoint{}); d[8] ^= 1; read_k(d); }, typeid(std::invalid_argument), "CHALLENGE: invalid ephemeral public key"},
        {"CHALLENGE short", [&] { read_k(boxed('K', challenge_short, client_ephemeral.public_key, server_long.secret_key)); }, typeid(std::invalid_argument), "CHALLENGE: invalid packet size"},
        {"CHALLENGE kind", [&] { read_k(boxed('K', challenge_kind, client_ephemeral.public_key, server_long.secret_key)); }, typeid(std::invalid_argument), "CHALLENGE: invalid type in encrypted payload"},
        {"RESPONSE below 233", [&] { bytes d = response_good; d.resize(40 + 232); read_r(d); }, typeid(std::length_error), "RESPONSE: packet too small"},
        {"RESPONSE of 250 opens to 80", [&] { read_r(boxed('R', bytes(80, 'R'), server_ephemeral.public_key, client_ephemeral.secret_key, cookie_bytes)); }, typeid(std::length_error), "RESPONSE: packet too small"},
        {"RESPONSE cookie", [&] { read_r(tampered_cookie); }, typeid(std::invalid_argument), "COOKIE: invalid cookie"},
        {"RESPONSE kind", [&] { read_r(boxed('R', response_kind, server_ephemeral.public_key, client_ephemeral.secret_key, cookie_bytes)); }, typeid(std::invalid_argument), "RESPONSE: invalid type in the decrypted msg."},
        {"RESPONSE vouch for another key", [&] { read_r(boxed('R', response_vouch_other, server_ephemeral.public_key, client_ephemeral.secret_key, cookie_bytes)); }, typeid(std::invalid_argument), "RESPONSE: vouching for identity failed."},
        {"RESPONSE vouch garbage", [&] { read_r(boxed('R', response_vouch_garbage, server_ephemeral.public_key, client_ephemeral.secret_key, cookie_bytes)); }, typeid(std::invalid_argument), "failed to decrypt packet"},
        {"DATA empty", [&] { read_d(sealed_on_chain('D', {})); }, typeid(std::runtime_error), "DATA: Decrypted message too small."},
        {"DATA kind", [&] { read_d(sealed_on_chain('D', {'S', 1, 2})); }, typeid(std::runtime_error), "invalid data packet (encrypted type mismatch)"},
        {"DATA tampered", [&] { bytes d = data("x"); d.back() ^= 1; read_d(d); }, typeid(std::invalid_argument), "failed to decrypt packet"},
        {"DATA too short to hold a tag", [&] { bytes d = data("x"); d.resize(40 + 15); read_d(d); }, typeid(std::length_error), "encrypted packet too small"},
        {"SWITCH empty", [&] { read_s(sealed_on_chain('S', {})); }, typeid(std::runtime_error), "ENDPOINT SWITCH: Decrypted message too small."},
        {"SWITCH kind", [&] { read_s(sealed_on_chain('S', bytes(30, 'D'))); }, typeid(std::invalid_argument), "ENDPOINT SWITCH: invalid packet content, wrong halite message type."},
        {"SWITCH of 29", [&] { bytes p(29, 0); p[0] = 'S'; read_s(sealed_on_chain('S', p)); }, typeid(std::runtime_error), "ENDPOINT SWITCH: Decrypted message too small."},
        {"RESET other connection", [&] { read_x(reset(stranger.public_key)); }, typeid(std::invalid_argument), "RESET: invalid ephemeral public key"},
        {"RESET inner key differs", [&] { read_x(boxed('X', reset_other_inner, reset_public_key(), client_long.secret_key)); }, typeid(std::invalid_argument), "RESET: invalid packet content"},
        {"RESET of 34", [&] { read_x(boxed('X', reset_long, reset_public_key(), client_long.secret_key)); }, typeid(std::invalid_argument), "RESET: invalid packet size"},
        {"RESET sealed by another peer", [&] { read_x(boxed('X', reset_long, reset_public_key(), stranger.secret_key)); }, typeid(std::invalid_argument), "failed to decrypt packet"},
    };
    // Each case is reported under its own name.
    expect_each_to_fail(cases);
}

TEST_F(HalitePackets, ChallengeOf214BytesHasNoRecord)
{
    bytes plaintext(214, 0);
    plaintext[0] = 'K';
    std::memcpy(plaintext.data() + 1, server_ephemeral.public_key, 32);
    // 27 bytes from offset 187 reach the end of the 214-byte plaintext. That is one short of a
    // 28-byte record, so no record is read.
    std::memset(plaintext.data() + 187, 0x11, 27);
    const bytes d = boxed('K', plaintext, client_ephemeral.public_key, server_long.secret_key);
    const challenge_packet got = read_challenge(header_of(d), payload_of(d), payload_size(d), client_ephemeral.public_key,
                                                client_ephemeral.secret_key, server_long.public_key);
    EXPECT_FALSE(got.has_record);
}

TEST_F(HalitePackets, WriterRefusals)
{
    bytes out(halite::datagram_buffer_size);
    chat_endpoint v6;
    v6.fixed[0] = ep("2001:db8::5", 80);
    const std::string big(2048, 'p');

    // 1967 bytes is the largest DATA accepted. 1968 fails on packet size, 2048 on the input limit,
    // and a negative length at once.
    const failing_call cases[] = {
        {"negative length", [&] { write_data(out.data(), out.size(), client_ephemeral.public_key, client_sender, big.data(), -1); }, typeid(std::invalid_argument), "SEND_DATA: invalid input buffer size."},
        {"2048 bytes", [&] { write_data(out.data(), out.size(), client_ephemeral.public_key, client_sender, big.data(), 2048); }, typeid(std::overflow_error), "SEND_DATA: input buffer too large to be sent."},
        {"1968 bytes", [&] { write_data(out.data(), out.size(), client_ephemeral.public_key, client_sender, big.data(), 1968); }, typeid(std::length_error), "packet too big"},
        {"IPv6 switch route", [&] { write_endpoint_switch(out.data(), out.size(), 'S', client_ephemeral.public_key, client_sender, v6); }, typeid(std::bad_cast), "std::bad_cast"},
        {"token of 21 bytes", [&] { write_response(out.data(), out.size(), client_ephemeral.public_key, client_ephemeral.secret_key, client_long.public_key, client_long.secret_key, server_ephemeral.public_key, out.data(), std::string(21, 't'), 1); }, typeid(std::invalid_argument), "RESPONSE: invalid relay token size"},
    };
    expect_each_to_fail(cases);
    // Every refusal happens before sealing, so client_sender still holds its starting counter.
    EXPECT_EQ(0x1234u, client_sender.counter) << "a refused packet uses no counter";
}

TEST(HandshakeNonces, NeverRepeatWithinAConnection)
{
    // A source that keeps offering the same few values.
    class repeating final : public random_source {
    public:
        void fill(unsigned char* out, std::size_t length) override
        {
            // Each call fills every byte with one value, cycling through 0, 1 and 2 across calls,
            // so the source has only three distinct outputs.
            for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(calls_ % 3);
            ++calls_;
        }

    private:
        unsigned calls_ = 0;
    } source;
    handshake_nonces nonces(source);
    std::set<std::uint16_t> seen;
    // insert().second is false for a value already seen, so any repeated nonce fails the test.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(seen.insert(nonces.next()).second);
}
