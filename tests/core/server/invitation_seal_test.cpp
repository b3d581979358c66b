/*
 * Tests for sealing and opening invitations. `seal_invitation` builds a bencoded payload with
 * `write_invitation_payload` and wraps it in two boxes addressed to the invitee: an inner box from
 * the inviter's key and an outer box from a fresh key. `unbox_invitation` takes that result as
 * hex. It returns 0 and fills an `invitation` only when both layers open, the keys inside the
 * payload match the layers, and any certificate was signed by the configured server key. Otherwise
 * it returns 7 and leaves the output as it was. The fixture installs the test server's signing key
 * and collects log lines, and both are restored in `TearDown`.
 */
#include "core/server/invitation_seal.h"

#include "core/foundation/core_config.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/settings/user_certificate.h"
#include "core/transport/halite_crypto.h"
#include "support/https/certificate_signer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tavlo::test::certificate_signer;

// Each instance holds a newly generated crypto_box key pair, so every fixture member and every
// `ephemeral` in `seal_raw` uses distinct keys.
struct key_pair {
    public_key_t public_key;
    secret_key_t secret_key;
    key_pair() { crypto_box_keypair(public_key.data(), secret_key.data()); }
    // Gives the 32-byte public key as a string, the form in which the payload and the seal
    // prefixes carry it.
    std::string public_bytes() const { return std::string(reinterpret_cast<const char*>(public_key.data()), 32); }
};

// Writes the certificate into a buffer of the largest possible size and keeps only the bytes that
// `serialize` reports, which is how a certificate appears inside a payload.
std::string serialized(const user_certificate& c)
{
    std::uint8_t bytes[user_certificate::max_size];
    const int size = c.serialize(bytes, sizeof bytes);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// Bencodes a byte string as decimal length, colon and raw bytes, so "msg" becomes "3:msg". The
// size makes embedded NULs safe.
std::string benc(const std::string& s)
{
    return std::to_string(s.size()) + ":" + s;
}

// Builds the dictionary payload by hand, with keys in the sorted order bencoding needs (cert,
// from, msg, to), so it can be compared byte for byte with `write_invitation_payload`. An empty
// `cert` leaves the key out.
std::string dict_payload(const std::string& from, const std::string& to, const std::string& msg,
                         const std::string& cert = "")
{
    std::string d = "d";
    if (!cert.empty()) d += benc("cert") + benc(cert);
    return d + benc("from") + benc(from) + benc("msg") + benc(msg) + benc("to") + benc(to) + "e";
}

// The older layout: 32-byte sender key, 32-byte recipient key, a two-byte big-endian certificate
// length, the certificate, then the message up to the end.
std::string legacy_payload(const std::string& from, const std::string& to, const std::string& cert,
                           const std::string& msg)
{
    std::string p = from + to;
    // High byte first, so a 10-byte certificate is written as 0x00 0x0a.
    p += static_cast<char>(cert.size() >> 8);
    p += static_cast<char>(cert.size() & 0xff);
    return p + cert + msg;
}

// Seals any payload in the two layers, the inner one from `sender`.
std::string seal_raw(const std::string& payload, const key_pair& sender, const public_key_t& invitee)
{
    // The inner box is prefixed with the sender's public key, which lets the opener check it
    // against the payload's "from".
    const std::string inner = sender.public_bytes() + seal_blob(payload, invitee.data(), sender.secret_key.data());
    key_pair ephemeral;
    // The outer layer comes from a throwaway key pair whose public key is the prefix. Only the
    // invitee's secret key opens either layer.
    return ephemeral.public_bytes() + seal_blob(inner, invitee.data(), ephemeral.secret_key.data());
}

class invitation_seal : public testing::Test {
protected:
    void SetUp() override
    {
        // Certificates verify only against `certificate_signing_key`, so only those made by
        // `server` count in these tests.
        core_config config = core_config_defaults();
        config.certificate_signing_key = server.public_key;
        set_core_config(config);
        // The hook takes `log_mutex` just as `logged` does, so lines added while a test reads them
        // are not lost or torn.
        set_log_hook([this](log_level, std::string_view line) {
            std::lock_guard<std::mutex> lock(log_mutex);
            log.emplace_back(line);
        });
    }

    void TearDown() override
    {
        // The hook captures `this`, so it is cleared before the fixture's members are destroyed.
        set_log_hook({});
        set_core_config(core_config_defaults());
    }

    int open(const std::string& sealed, const key_pair& own, invitation& out)
    {
        // `unbox_invitation` takes hex text, so the raw sealed bytes are encoded first. The result
        // is returned as is: 0 when opened, 7 when refused.
        return unbox_invitation(hex_encode(sealed), own.public_key, own.secret_key, out);
    }

    bool logged(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        for (const auto& l : log)
            if (l == line) return true;
        return false;
    }

    certificate_signer server;
    key_pair alice, bob, eve;
    std::mutex log_mutex;
    std::vector<std::string> log;
};

TEST_F(invitation_seal, opens_only_for_the_invitee_with_the_certified_identity_when_there_is_one)
{
    for (const bool with_certificate : {false, true}) {
        SCOPED_TRACE(with_certificate);
        const user_certificate cert =
            with_certificate ? server.certify(alice.public_key, "email:alice@example.com") : user_certificate{};
        // The explicit length keeps the NUL and the 0xff byte, which checks that binary messages
        // survive the round trip.
        const std::string message("Alice\0\xff", 7);
        const std::string sealed = seal_invitation(alice.public_key, alice.secret_key, bob.public_key.data(), cert, message);
        const std::string payload =
            write_invitation_payload(alice.public_key.data(), bob.public_key.data(), cert, message);
        // Sealing adds the same fixed number of bytes whatever the payload, with or without a
        // certificate.
        EXPECT_EQ(sealed.size(), payload.size() + sealed_invitation_overhead);

        invitation got;
        ASSERT_EQ(open(sealed, bob, got), 0);
        EXPECT_TRUE(got.public_key == alice.public_key);
        EXPECT_EQ(got.message, message);
        EXPECT_EQ(got.identity, with_certificate ? "email:alice@example.com" : "");
        EXPECT_EQ(got.verified, with_certificate);

        // The inviter, whose secret key does not open boxes addressed to the invitee, and a third
        // party both get 7, and the output keeps its earlier message.
        for (const key_pair* other : {&alice, &eve}) {
            invitation untouched;
            untouched.message = "before";
            EXPECT_EQ(open(sealed, *other, untouched), 7);
            EXPECT_EQ(untouched.message, "before");
        }
    }
}

TEST_F(invitation_seal, payload_is_canonical_and_refused_whole_when_too_large)
{
    const std::string from = alice.public_bytes(), to = bob.public_bytes();
    EXPECT_EQ(write_invitation_payload(alice.public_key.data(), bob.public_key.data(), {}, "hi"),
              dict_payload(from, to, "hi"));
    const user_certificate cert = server.certify(alice.public_key, "phone:+4915112345678");
    // A certificate is carried under "cert" as its serialized bytes, placed first because it sorts
    // before "from".
    EXPECT_EQ(write_invitation_payload(alice.public_key.data(), bob.public_key.data(), cert, ""),
              dict_payload(from, to, "", serialized(cert)));

    // 88 bytes of frame, the three digits of the length and the message fill the 1024 bytes.
    EXPECT_EQ(write_invitation_payload(alice.public_key.data(), bob.public_key.data(), {}, std::string(933, 'm')).size(),
              1024u);
    try {
        // One more byte makes the payload 1025 bytes, which is refused with an exception rather
        // than cut down.
        seal_invitation(alice.public_key, alice.secret_key, bob.public_key.data(), {}, std::string(934, 'm'));
        FAIL() << "an oversized payload was sealed";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "invitation too large");
    }
}

TEST_F(invitation_seal, a_certificate_counts_only_when_the_server_signed_it_for_the_inviter)
{
    certificate_signer stranger;
    const std::string from = alice.public_bytes(), to = bob.public_bytes();
    const std::string valid = serialized(server.certify(alice.public_key, "email:alice@example.com"));
    const struct {
        const char* name;
        std::string cert;
        bool opens;
    } cases[] = {
        {"signed by the server", valid, true},
        {"signed by someone else", serialized(stranger.certify(alice.public_key, "email:alice@example.com")), false},
        {"naming another key", serialized(server.certify(eve.public_key, "email:alice@example.com")), false},
        {"shorter than a signature", valid.substr(0, 63), false},
        {"signed but too short to hold a key", server.sign_raw(std::string(20, 'k')), false},
        {"signature damaged", std::string(1, static_cast<char>(valid[0] ^ 1)) + valid.substr(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The log is emptied per case, so the message check below sees only this case's lines.
            std::lock_guard<std::mutex> lock(log_mutex);
            log.clear();
        }
        invitation got;
        // `seal_raw` seals arbitrary certificate bytes that `seal_invitation` would never produce.
        // Each refused case returns 7 and logs the verification message.
        EXPECT_EQ(open(seal_raw(dict_payload(from, to, "m", c.cert), alice, bob.public_key), bob, got), c.opens ? 0 : 7);
        EXPECT_EQ(logged("The invitor email/phone number could not be verified with the certificate"), !c.opens);
        if (c.opens) {
            EXPECT_EQ(got.identity, "email:alice@example.com");
        }
    }
}

TEST_F(invitation_seal, both_keys_inside_must_match_the_layers)
{
    const std::string alice_key = alice.public_bytes(), bob_key = bob.public_bytes(), eve_key = eve.public_bytes();
    const struct {
        const char* name;
        std::string payload;
        bool opens;
    } cases[] = {
        {"dictionary", dict_payload(alice_key, bob_key, "hello"), true},
        {"dictionary with bytes after it", dict_payload(alice_key, bob_key, "hello") + "trailing", true},
        {"from is not the inner sender", dict_payload(eve_key, bob_key, "hello"), false},
        {"to is another user", dict_payload(alice_key, eve_key, "hello"), false},
        {"legacy without certificate", legacy_payload(alice_key, bob_key, "", "hello"), true},
        {"legacy cut short of its certificate", legacy_payload(alice_key, bob_key, std::string(10, 'c'), "").substr(0, 70),
         false},
        {"neither form", "not a payload", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        invitation got;
        EXPECT_EQ(open(seal_raw(c.payload, alice, bob.public_key), bob, got), c.opens ? 0 : 7);
        if (c.opens) {
            // The dictionary is read even with bytes after it, and the legacy layout is accepted
            // when the bytes are not a dictionary.
            EXPECT_EQ(got.message, "hello");
            // None of these payloads carries a certificate, so none is verified.
            EXPECT_FALSE(got.verified);
        }
    }
}

TEST_F(invitation_seal, payload_readers_take_a_certificate_of_at_most_361_bytes)
{
    const std::string from = alice.public_bytes(), to = bob.public_bytes();
    invitation_payload p;
    // A "cert" entry of up to 361 bytes is accepted; 362 is refused by the dictionary reader.
    ASSERT_TRUE(parse_invitation_payload(dict_payload(from, to, "x", std::string(361, 'c')), p));
    EXPECT_EQ(p.certificate.size(), 361u);
    EXPECT_FALSE(parse_invitation_payload(dict_payload(from, to, "x", std::string(362, 'c')), p));

    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"from of 31 bytes", dict_payload(from.substr(1), to, "x")},
        {"no msg", "d" + benc("from") + benc(from) + benc("to") + benc(to) + "e"},
        {"a list", "l" + benc(from) + "e"},
        {"empty", ""},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(parse_invitation_payload(r.bytes, p)) << r.name;
    }

    ASSERT_TRUE(parse_legacy_invitation_payload(legacy_payload(from, to, "cert", "message"), p));
    EXPECT_EQ(p.certificate, "cert");
    EXPECT_EQ(p.message, "message");
    // 65 bytes hold both keys but only one of the two length bytes, so the legacy reader refuses
    // them.
    EXPECT_FALSE(parse_legacy_invitation_payload(std::string(65, 'x'), p));
}

TEST_F(invitation_seal, short_and_malformed_input_fails_without_decrypting)
{
    invitation got;
    // Each input is refused with 7, and the hex length is printed when one is not. 201 characters
    // cannot decode to whole bytes.
    for (const std::string& hex :
         {std::string(), hex_encode(std::string(32, 'e')), std::string(200, 'A'), std::string(201, 'a'),
          hex_encode(std::string(72, 'x'))}) {
        EXPECT_EQ(unbox_invitation(hex, bob.public_key, bob.secret_key, got), 7) << hex.size();
    }
}

}  // namespace
