/*
 * Tests for the halite crypto layer: nonce extension from a 16-bit wire counter, the HMAC key
 * schedule and the per-packet SHA-256 ratchet, box and secretbox size checks, the receive window
 * for late and early packets, rotating cookie secrets, cookies, vouches, sealed blobs and key
 * parsing. The KeyChain fixture pairs a send_ratchet and a receive_window that start from one
 * shared key at counter 10. seal_next stores each packet by its counter so tests can replay,
 * reorder or repeat it. A lossy-stream test checks the window against a small model, packet by
 * packet.
 */
#include "core/transport/halite_crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/transport/transport_fakes.h"

using tavlo::test::fake_clock;
using tavlo::test::seeded_random;
using tavlo::test::test_key_pair;
using tavlo::test::to_hex;

namespace {

// The largest 64-bit counter. Tests use it to reach the point where a nonce would wrap.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

template <typename Exception, typename Body>
void expect_throw_text(Body&& body, const std::string& text)
{
    try {
        body();
        ADD_FAILURE() << "expected \"" << text << "\", nothing was thrown";
    } catch (const Exception& error) {
        EXPECT_EQ(text, error.what());
    } catch (const std::exception& error) {
        ADD_FAILURE() << "expected \"" << text << "\", got another exception type: " << error.what();
    }
}

halite_key shared_key_of(std::uint8_t seed)
{
    halite_key key;
    // Every one of the 32 bytes equals the seed, so different seeds give different shared keys.
    key.fill(seed);
    return key;
}

}  // namespace

TEST(ExtendNonce, PicksTheNearestCounterWithForwardWinningTies)
{
    struct extend_case {
        std::uint64_t reference;
        std::uint16_t wire;
        std::uint64_t expected;
    };
    // edge mod 65536 is 65520. For wire 5 the forward distance is 5 − 65520 + 65536 = 21, which
    // gives edge + 21.
    const std::uint64_t edge = 3 * 65536 - 16;  // 16 below a multiple of 65536
    // The result is the counter nearest the reference whose low 16 bits equal the wire value. A
    // distance of exactly 32768 resolves forward, and 32769 resolves backward, to edge − 32767.
    // For reference 5 and wire 65530, moving back 11 gives −6, which wraps to max64 − 5.
    const extend_case cases[] = {
        {edge, 5, edge + 21},                            // forward across the 16-bit boundary
        {edge, static_cast<std::uint16_t>(edge - 16), edge - 16},  // backward
        {edge, static_cast<std::uint16_t>(edge + 32768), edge + 32768},  // a tie goes forward
        {edge, static_cast<std::uint16_t>(edge + 32769), edge - 32767},
        {100, 100, 100},
        {100, 99, 99},
        {5, 65530, max64 - 5},  // behind a small reference wraps to a huge counter
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, extend_nonce(c.reference, c.wire)) << "reference " << c.reference << " wire " << c.wire;
    }
}

TEST(ExtendNonce, RefusesToWrapPastTheLastCounter)
{
    // The low 16 bits of max64 − 10 are 0xFFF5. Wire 3 is 14 ahead, which would pass max64, so the
    // call throws. Wire 0xFFFF is 10 ahead and lands exactly on max64.
    expect_throw_text<std::overflow_error>([] { extend_nonce(max64 - 10, 3); }, "nonce has wrapped");
    EXPECT_EQ(max64, extend_nonce(max64 - 10, 0xFFFF));
}

TEST(KeySchedule, HmacMatchesKnownValues)
{
    struct hmac_case {
        std::string key;
        std::string message;
        std::string expected;
    };
    std::string nonce_message(16, '\0');
    // The message is sixteen zero bytes followed by the counter 0x0102030405060708 in big-endian
    // order.
    for (int i = 1; i <= 8; ++i) nonce_message += static_cast<char>(i);
    std::string counting_key;
    for (int i = 0; i < 32; ++i) counting_key += static_cast<char>(i);
    const hmac_case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {counting_key, nonce_message, "fda1259384e2f4bd666a8d33bf36cc66690689abc2e037f1edef3185b700d3d6"},
    };
    for (const auto& c : cases) {
        unsigned char out[32];
        hmac_sha256(out, reinterpret_cast<const unsigned char*>(c.key.data()), c.key.size(),
                    reinterpret_cast<const unsigned char*>(c.message.data()), c.message.size());
        EXPECT_EQ(c.expected, to_hex(out, 32));
    }
    // The same digest as the third HMAC case shows that nonce_key(k, c) is HMAC-SHA256 under k of
    // sixteen zero bytes followed by c in big-endian order.
    const halite_key first = nonce_key(reinterpret_cast<const unsigned char*>(counting_key.data()), 0x0102030405060708);
    EXPECT_EQ("fda1259384e2f4bd666a8d33bf36cc66690689abc2e037f1edef3185b700d3d6", to_hex(first.data(), 32));
}

TEST(KeySchedule, EachPacketKeyIsTheHashOfTheOneBefore)
{
    const halite_key shared = shared_key_of(0x42);
    send_ratchet sender;
    // init sets the counter and derives the first packet key with nonce_key from the shared key
    // and that counter.
    sender.init(shared.data(), 0xBEEF);
    EXPECT_EQ(0xBEEFu, sender.counter);
    EXPECT_EQ(nonce_key(shared.data(), 0xBEEF), sender.key);

    halite_key expected = sender.key;
    unsigned char out[64], wire[2];
    const unsigned char plaintext[1] = {'D'};
    for (int i = 0; i < 3; ++i) {
        // The packet opens under the current key and the nonce of its counter.
        const std::size_t n = sender.seal(out, sizeof(out), plaintext, 1, wire);
        unsigned char back[1];
        // Packet i opens under the key from before the ratchet step, with the data nonce of
        // counter 0xBEEF + i.
        EXPECT_EQ(0, crypto_secretbox_open_easy(back, out, n, data_nonce(0xBEEF + i).data(), expected.data()));
        // The wire carries the counter's low 16 bits in big-endian order. 0xEF + 2 still fits in
        // one byte, so wire[0] stays 0xBE.
        EXPECT_EQ(0xBE, wire[0]);
        EXPECT_EQ(0xEF + i, wire[1]);
        // The reference key is advanced the same way, by SHA-256 over the 32-byte key in place,
        // which should match the sender's new key.
        crypto_hash_sha256(expected.data(), expected.data(), expected.size());
        EXPECT_EQ(expected, sender.key);
    }
}

TEST(Sealing, SizeLimitsAndFailures)
{
    const test_key_pair alice(1), bob(2);
    const halite_key key = shared_key_of(7);
    const halite_nonce nonce = data_nonce(1);
    std::vector<unsigned char> big(4000, 0x55), out(4000);

    struct size_case {
        const char* name;
        std::function<void()> call;
        std::string text;
    };
    // Each call fails before any crypto runs. 1969 is refused as a plaintext, and 1985 = 1969 + 16
    // is refused as a sealed length. 15 is too short to hold a 16-byte tag. A destination of 131
    // is one short of 100 + 32 for sealing, and 115 is one short of 100 + 16 for opening.
    const size_case length_errors[] = {
        {"box plaintext 1969", [&] { box_seal(out.data(), out.size(), big.data(), 1969, nonce.data(), bob.public_key, alice.secret_key); }, "packet too big"},
        {"secretbox plaintext 1969", [&] { secretbox_seal(out.data(), out.size(), big.data(), 1969, nonce.data(), key.data()); }, "packet too big"},
        {"seal destination below length + 32", [&] { secretbox_seal(out.data(), 131, big.data(), 100, nonce.data(), key.data()); }, "destination buffer too short"},
        {"open sealed 1985", [&] { secretbox_open(out.data(), out.size(), big.data(), 1985, nonce.data(), key.data()); }, "packet too big"},
        {"open sealed 15", [&] { secretbox_open(out.data(), out.size(), big.data(), 15, nonce.data(), key.data()); }, "encrypted packet too small"},
        {"box open sealed 15", [&] { box_open(out.data(), out.size(), big.data(), 15, nonce.data(), alice.public_key, bob.secret_key); }, "encrypted packet too small"},
        {"open destination below length + 16", [&] { secretbox_open(out.data(), 115, big.data(), 100, nonce.data(), key.data()); }, "destination buffer too short"},
    };
    for (const auto& c : length_errors) {
        SCOPED_TRACE(c.name);
        expect_throw_text<std::length_error>(c.call, c.text);
    }
    // With every size check passed, 100 bytes of filler fail authentication, which surfaces as
    // invalid_argument rather than length_error.
    expect_throw_text<std::invalid_argument>(
        [&] { secretbox_open(out.data(), out.size(), big.data(), 100, nonce.data(), key.data()); },
        "failed to decrypt packet");
}

TEST(Sealing, MatchesTheLibraryEasyForms)
{
    const test_key_pair alice(1), bob(2);
    const halite_nonce nonce = data_nonce(9);
    const unsigned char message[] = "halite";
    unsigned char ours[64], theirs[64], back[64];
    // box_seal returns the plaintext length plus the 16-byte tag.
    ASSERT_EQ(sizeof(message) + 16,
              box_seal(ours, sizeof(ours), message, sizeof(message), nonce.data(), bob.public_key, alice.secret_key));
    ASSERT_EQ(0, crypto_box_easy(theirs, message, sizeof(message), nonce.data(), bob.public_key, alice.secret_key));
    // Byte for byte the same output as crypto_box_easy, so either side can open what the other
    // sealed.
    EXPECT_EQ(0, std::memcmp(ours, theirs, sizeof(message) + 16));
    ASSERT_EQ(sizeof(message), box_open(back, sizeof(back), ours, sizeof(message) + 16, nonce.data(), alice.public_key,
                                        bob.secret_key));
    EXPECT_EQ(0, std::memcmp(back, message, sizeof(message)));

    // An empty plaintext seals to a bare tag and opens back to nothing.
    const halite_key key = shared_key_of(3);
    ASSERT_EQ(16u, secretbox_seal(ours, sizeof(ours), message, 0, nonce.data(), key.data()));
    EXPECT_EQ(0u, secretbox_open(back, sizeof(back), ours, 16, nonce.data(), key.data()));
}

// A sender and a receiver over one shared key, as the two ends of a connection have them.
class KeyChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        const halite_key shared = shared_key_of(0x42);
        // Both ends start at counter 10 with the same shared key, as after a handshake.
        sender.init(shared.data(), 10);
        receiver.init(shared.data(), 10);
    }

    // Seals the next packet; returns its counter.
    std::uint64_t seal_next()
    {
        const std::uint64_t counter = sender.counter;
        unsigned char plaintext[8];
        // The counter goes into the plaintext in little-endian order, so open() can check that the
        // right packet came out.
        for (int i = 0; i < 8; ++i) plaintext[i] = static_cast<unsigned char>(counter >> (8 * i));
        packet p;
        p.length = sender.seal(p.bytes, sizeof(p.bytes), plaintext, sizeof(plaintext), p.wire);
        // A later seal with the same counter would overwrite this entry. The lossy test trims the
        // oldest entries to bound memory.
        packets[counter] = p;
        return counter;
    }

    bool open(std::uint64_t counter)
    {
        const packet& p = packets.at(counter);
        unsigned char out[64];
        try {
            const std::size_t n =
                receiver.open(out, sizeof(out), p.bytes, p.length, static_cast<std::uint16_t>(p.wire[0] << 8 | p.wire[1]));
            std::uint64_t carried = 0;
            for (int i = 0; i < 8; ++i) carried |= std::uint64_t(out[i]) << (8 * i);
            EXPECT_EQ(8u, n);
            EXPECT_EQ(counter, carried);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    struct packet {
        unsigned char bytes[64];
        std::size_t length;
        unsigned char wire[2];
    };

    seeded_random random{9};
    send_ratchet sender;
    receive_window receiver{random};
    std::map<std::uint64_t, packet> packets;
};

TEST_F(KeyChain, OutOfOrderPacketsOpenOnceEach)
{
    for (int i = 0; i < 3; ++i) seal_next();  // 10, 11, 12
    EXPECT_TRUE(open(10));
    EXPECT_TRUE(open(12));
    EXPECT_TRUE(open(11));

    // A copy of the window, used to show that a refused replay changes neither counters nor key
    // slots.
    const receive_window before = receiver;
    EXPECT_FALSE(open(11));
    EXPECT_EQ(before.next_expected(), receiver.next_expected());
    EXPECT_EQ(before.reference(), receiver.reference());
    EXPECT_EQ(before.key_slots(), receiver.key_slots());
}

TEST_F(KeyChain, LatePacketsOpenWhileTheirKeyIsHeld)
{
    for (int i = 0; i < 20; ++i) seal_next();  // 10 .. 29
    // Opening 29 makes it the reference and 30 the next expected, so 10 to 28 become late.
    EXPECT_TRUE(open(29));                      // 19 ahead: 10 .. 28 are late now
    EXPECT_TRUE(open(23));                      // n - 6
    // A late packet opens only while counter + 6 >= reference: 23 passes, and 22 is one too old.
    EXPECT_FALSE(open(22));                     // n - 7
    EXPECT_FALSE(open(23));                     // used once already
    EXPECT_TRUE(open(28));
}

TEST_F(KeyChain, RefusesPacketsTooFarAhead)
{
    for (int i = 0; i < 70; ++i) seal_next();  // 10 .. 79
    const receive_window before = receiver;
    // The next expected counter is still 10, and 74 is 64 ahead. Packets 64 or more ahead are
    // refused.
    const packet& far = packets.at(10 + 64);
    unsigned char out[64];
    expect_throw_text<std::runtime_error>(
        [&] { receiver.open(out, sizeof(out), far.bytes, far.length, static_cast<std::uint16_t>(10 + 64)); },
        "too many missed nonces");
    // The refusal leaves the key slots untouched, so 73, which is 63 ahead, still opens afterwards
    // and moves next_expected to 74.
    EXPECT_EQ(before.key_slots(), receiver.key_slots());
    EXPECT_TRUE(open(10 + 63));
    EXPECT_EQ(74u, receiver.next_expected());
}

TEST_F(KeyChain, SendRatchetStopsAtTheLastCounterAndOnOversizedPlaintext)
{
    unsigned char big[1969] = {}, out[2100], wire[2];
    const send_ratchet before = sender;
    // A plaintext that is too big is refused before the ratchet moves, so counter and key stay as
    // they were.
    expect_throw_text<std::length_error>([&] { sender.seal(out, sizeof(out), big, sizeof(big), wire); }, "packet too big");
    EXPECT_EQ(before.counter, sender.counter);
    EXPECT_EQ(before.key, sender.key);

    sender.counter = max64;
    // At max64 the sender refuses to seal and the counter stays put, so no nonce is ever reused.
    expect_throw_text<std::overflow_error>([&] { sender.seal(out, sizeof(out), big, 10, wire); }, "nonce has wrapped");
    EXPECT_EQ(max64, sender.counter);
}

TEST_F(KeyChain, UsedSlotsAreRefilledWithRandomBytesNotZeros)
{
    seal_next();
    ASSERT_TRUE(open(10));
    const halite_key zero{};
    // After a key is used, its slot is refilled from the random source rather than cleared.
    for (const auto& slot : receiver.key_slots()) EXPECT_NE(zero, slot);
}

// 100,000 packets through a channel that delays, drops and repeats them; a plain model of
// the window says which must open.
TEST_F(KeyChain, WindowAgreesWithItsModelOverALongLossyStream)
{
    constexpr std::uint64_t total = 100'000;
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> delay(1, 40);

    // Model: newest accepted r, next expected n; a counter opens once, ahead by less than 64,
    // or late by at most six below r.
    std::uint64_t model_next = 10, model_reference = 10;
    // Counters this stream has opened already; any later copy of one must be refused.
    std::set<std::uint64_t> opened;
    std::size_t accepted = 0, refused = 0;
    const auto deliver = [&](std::uint64_t counter) {
        bool expect = false;
        if (!opened.count(counter)) {
            // Mirrors the window: a counter at or past next opens when it is fewer than 64 ahead,
            // and an earlier one opens when it is at most six below the reference. For example,
            // with next 50 and reference 49, counter 113 opens, 114 is refused and 43 opens.
            if (counter >= model_next)
                expect = counter - model_next < 64;
            else
                expect = counter + 6 >= model_reference;
        }
        ASSERT_EQ(expect, open(counter)) << "counter " << counter << " next " << model_next << " reference "
                                         << model_reference;
        if (!expect) {
            ++refused;
            return;
        }
        ++accepted;
        opened.insert(counter);
        // Only a counter at or past next moves the model forward. Late packets leave next and
        // reference alone.
        if (counter >= model_next) {
            model_next = counter + 1;
            model_reference = counter;
        }
    };

    struct in_flight {
        std::uint64_t due;
        std::uint64_t counter;
    };
    std::deque<in_flight> held;
    for (std::uint64_t step = 0; step < total; ++step) {
        const std::uint64_t counter = seal_next();
        const int roll = percent(rng);
        // Roughly 5% of packets are lost, 20% are held for 1 to 40 steps, and 75% arrive at once.
        // Of those, 3% also repeat later.
        if (roll < 5) {
            // lost
        } else if (roll < 25) {
            held.push_back({step + delay(rng), counter});
        } else {
            ASSERT_NO_FATAL_FAILURE(deliver(counter));
            if (roll < 28) held.push_back({step + delay(rng), counter});  // a repeat later
        }
        for (auto it = held.begin(); it != held.end();) {
            if (it->due <= step) {
                ASSERT_NO_FATAL_FAILURE(deliver(it->counter));
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        // Only the 200 newest counters are kept. Held packets are at most 40 steps old, so they
        // are never trimmed. A trimmed counter is then far below the reference and refused by the
        // late rule anyway.
        if (packets.size() > 200) packets.erase(packets.begin());
        if (opened.size() > 200) opened.erase(opened.begin());
    }
    EXPECT_GT(accepted, total * 7 / 10);
    EXPECT_GT(refused, total / 100);
    // Some 100,010 counters were sealed, so the 16-bit wire value wrapped at least once, and
    // extension carried the window past it.
    EXPECT_GT(receiver.next_expected(), 65536u * 1);  // the 16-bit wire nonce wrapped on the way
}

TEST(CookieSecrets, RotateOncePerMinuteOnTheClock)
{
    fake_clock clock;
    seeded_random random(3);
    cookie_secrets secrets(clock, random);
    const std::int64_t start = clock.now;
    const halite_key first = secrets.current();
    const halite_key first_previous = secrets.previous();

    clock.advance_seconds(59.999);
    // 59.999 s is short of the 60 s period, so neither the secret nor the stamp changes.
    EXPECT_EQ(first, secrets.current());
    EXPECT_EQ(start, secrets.stamp());

    clock.advance_seconds(0.001);  // 60 s
    const halite_key second = secrets.current();
    EXPECT_NE(first, second);
    EXPECT_EQ(first, secrets.previous());
    // The stamp moves forward by one rotation_ns, not to the current time.
    EXPECT_EQ(start + cookie_secrets::rotation_ns, secrets.stamp());

    clock.now = start + 60'000'000'000 + 150'000'000'000;  // 150 s after the new stamp
    const halite_key third = secrets.current();
    EXPECT_NE(second, third);
    // After more than one period the previous secret is fresh too, not the one that was current
    // before.
    EXPECT_NE(second, secrets.previous());
    EXPECT_NE(first_previous, secrets.previous());
    // The last whole-minute mark strictly before now.
    EXPECT_EQ(start + 60'000'000'000 + 120'000'000'000, secrets.stamp());

    clock.now = secrets.stamp() + 120'000'000'000;  // exactly two minutes: one mark before now
    secrets.rotate();
    // Exactly two minutes past the stamp gives the mark one minute before now, because the mark
    // must lie strictly before now.
    EXPECT_EQ(clock.now - 60'000'000'000, secrets.stamp());
}

TEST(Cookie, OpensWithThePreviousSecretAfterOneRotationAndNotAfterTwo)
{
    fake_clock clock;
    seeded_random random(4);
    cookie_secrets secrets(clock, random);
    const test_key_pair client(1), server_ephemeral(2);
    const boost::asio::ip::udp::endpoint client_address(boost::asio::ip::make_address("192.0.2.7"), 40000);

    unsigned char cookie[halite_cookie_size];
    seal_cookie(cookie, sizeof(cookie), client.public_key, server_ephemeral.public_key, server_ephemeral.secret_key,
                client_address, secrets.current(), random);

    // After one rotation the cookie's secret has become the previous one, so only previous() opens
    // it.
    clock.advance_seconds(61);
    EXPECT_THROW(open_cookie(cookie, sizeof(cookie), secrets.current()), std::invalid_argument);
    // The opened cookie gives back the server's ephemeral secret and the client address, so the
    // server needs no state per client.
    const opened_cookie opened = open_cookie(cookie, sizeof(cookie), secrets.previous());
    EXPECT_EQ(0, std::memcmp(opened.server_ephemeral_secret.data(), server_ephemeral.secret_key, 32));
    EXPECT_EQ(client_address, opened.client);

    // A second rotation discards the cookie's secret, so the cookie fails with both current and
    // previous.
    clock.advance_seconds(60);
    expect_throw_text<std::invalid_argument>([&] { open_cookie(cookie, sizeof(cookie), secrets.previous()); },
                                             "COOKIE: invalid cookie");
    // 153 is one byte short of the 154-byte cookie, for both opening and sealing.
    expect_throw_text<std::length_error>([&] { open_cookie(cookie, 153, secrets.previous()); }, "COOKIE: invalid size");
    expect_throw_text<std::length_error>(
        [&] {
            seal_cookie(cookie, 153, client.public_key, server_ephemeral.public_key, server_ephemeral.secret_key,
                        client_address, secrets.current(), random);
        },
        "COOKIE: destination buffer too small");
}

TEST(Cookie, ByteVectorAndAddressForms)
{
    seeded_random random(5);
    const test_key_pair client(1), server_ephemeral(2);
    halite_key secret;
    secret.fill(0x5a);
    const boost::asio::ip::udp::endpoint v4(boost::asio::ip::make_address("198.51.100.9"), 0x1f90);

    unsigned char cookie[halite_cookie_size];
    ASSERT_EQ(154u, seal_cookie(cookie, sizeof(cookie), client.public_key, server_ephemeral.public_key,
                                server_ephemeral.secret_key, v4, secret, random));
    EXPECT_EQ(
        "8108aedfacf5cf1d73c67b6936397ba5fa72817f1b5aab94"  // nonce
        "7c85a6a72ce449007d89768c48b9e6c6"                  // tag
        "4c8188a8fa5e8d9ff7f538de14ead44d1c01b320e6d3934cab3e3951e5cf069aa513641d2008e4e553146751714e7bf2a8d24c7861f5"
        "74bfb660914f9eb14ba661117c6d64fbb5d9bfddeea3ab4e8f49a38eb57eaddf942c6c52fcc54c27d97162f1ad6483397675b508464113"
        "d8234957cd",
        to_hex(cookie, sizeof(cookie)));

    // The plaintext layout under the library's own open.
    unsigned char plaintext[halite_cookie_plaintext_size];
    // Past the 24-byte nonce, the 130 sealed bytes open with the library's secretbox. That leaves
    // 114 plaintext bytes: three 32-byte keys, then 18 address bytes.
    ASSERT_EQ(0, crypto_secretbox_open_easy(plaintext, cookie + 24, 130, cookie, secret.data()));
    EXPECT_EQ(0, std::memcmp(plaintext, client.public_key, 32));
    EXPECT_EQ(0, std::memcmp(plaintext + 32, server_ephemeral.public_key, 32));
    EXPECT_EQ(0, std::memcmp(plaintext + 64, server_ephemeral.secret_key, 32));
    // An IPv4 client fills the first six of the 18 address bytes, and the last twelve stay zero.
    EXPECT_EQ("c63364091f90" + std::string(24, '0'), to_hex(plaintext + 96, 18));

    struct address_case {
        const char* sent;
        std::uint16_t port;
        const char* opened;
    };
    const address_case cases[] = {
        {"2001:db8::1", 443, "[2001:db8::1]:443"},
        // Bytes 6 to 17 zero: read back as IPv4, as the format says.
        {"c000:0207::", 0, "192.0.2.7:0"},
        {"10.1.2.3", 65535, "10.1.2.3:65535"},
    };
    for (const auto& c : cases) {
        const boost::asio::ip::udp::endpoint sent(boost::asio::ip::make_address(c.sent), c.port);
        seal_cookie(cookie, sizeof(cookie), client.public_key, server_ephemeral.public_key,
                    server_ephemeral.secret_key, sent, secret, random);
        const opened_cookie opened = open_cookie(cookie, sizeof(cookie), secret);
        std::ostringstream text;
        text << opened.client;
        EXPECT_EQ(c.opened, text.str()) << c.sent;
    }
}

TEST(Vouch, BindsTheEphemeralKeyToTheLongTermKey)
{
    const test_key_pair client_long(1), client_ephemeral(2), server_ephemeral(3), stranger(4);
    unsigned char wire[2] = {0x12, 0x34};
    // Builds the nonce from the two wire bytes.
    const halite_nonce nonce = handshake_nonce(wire);
    unsigned char vouch[48];
    make_vouch(vouch, client_ephemeral.public_key, server_ephemeral.public_key, client_long.secret_key, nonce);

    // Opening needs the server's ephemeral secret and the client's long-term public key, and the
    // contents must name the claimed client ephemeral key.
    EXPECT_TRUE(vouch_check(client_long.public_key, server_ephemeral.secret_key, client_ephemeral.public_key, nonce, vouch));
    // A vouch that opens but names a different ephemeral key gives false instead of throwing.
    EXPECT_FALSE(vouch_check(client_long.public_key, server_ephemeral.secret_key, stranger.public_key, nonce, vouch));
    // A wrong long-term key makes decryption itself fail, which throws instead of returning false.
    expect_throw_text<std::invalid_argument>(
        [&] { vouch_check(stranger.public_key, server_ephemeral.secret_key, client_ephemeral.public_key, nonce, vouch); },
        "failed to decrypt packet");
}

TEST(SealedBlob, RoundTripAndRefusals)
{
    const test_key_pair alice(1), bob(2), eve(3);
    halite_nonce nonce;
    nonce.fill(0x11);
    const std::string blob = seal_blob("offline message", bob.public_key, alice.secret_key, nonce);
    // A blob is a 24-byte nonce, then the sealed text with its 16-byte tag: 15 + 40 bytes here.
    ASSERT_EQ(15u + 40u, blob.size());
    EXPECT_EQ(std::string(24, '\x11'), blob.substr(0, 24));
    EXPECT_EQ("offline message", open_blob(blob, alice.public_key, bob.secret_key));
    // Every failure to open, whether a wrong sender key, a flipped byte or a truncated blob,
    // yields an empty string rather than an exception.
    EXPECT_EQ("", open_blob(blob, eve.public_key, bob.secret_key));

    std::string tampered = blob;
    tampered.back() ^= 1;
    EXPECT_EQ("", open_blob(tampered, alice.public_key, bob.secret_key));
    EXPECT_EQ("", open_blob(blob.substr(0, 40), alice.public_key, bob.secret_key));

    // Fresh nonces when none is given.
    EXPECT_NE(seal_blob("x", bob.public_key, alice.secret_key).substr(0, 24),
              seal_blob("x", bob.public_key, alice.secret_key).substr(0, 24));
    // A key that is no usable point cannot seal anything.
    const unsigned char zero_key[32] = {};
    EXPECT_THROW(seal_blob("x", zero_key, alice.secret_key), std::invalid_argument);
}

TEST(PublicKeyFromHex, AcceptsExactlySixtyFourDigits)
{
    const std::string digits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    const public_key_t key = public_key_from_hex(digits);
    // Byte i of the key is parsed from hex digits 2i and 2i + 1.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(i, key.data()[i]);

    const public_key_t zero{};
    // 62 digits, 66 digits or a non-hex pair each give a default-constructed key rather than an
    // error.
    EXPECT_TRUE(public_key_from_hex(digits.substr(0, 62)) == zero);
    EXPECT_TRUE(public_key_from_hex(digits + "00") == zero);
    EXPECT_TRUE(public_key_from_hex("zz" + digits.substr(2)) == zero);
}

TEST(ResetKeyPair, IsAMatchingPair)
{
    unsigned char derived[32];
    // The public key must be the base-point multiple of the secret key, so the two halves belong
    // together.
    ASSERT_EQ(0, crypto_scalarmult_base(derived, reset_secret_key()));
    EXPECT_EQ(0, std::memcmp(derived, reset_public_key(), 32));
}
