/*
 * Tests the invitation calls of the core interface: sending by key or by identity, polling,
 * opening invitation text, and checking certificates. Four users live in temporary configuration
 * directories of their own within one process. `as` switches the directory in force, so every
 * later settings and communicator call acts as that user. The mailbox test server is the
 * registration address and keeps each invitation posted to it. The certificate signer's public key
 * is set as the signing key, so certificates it issues verify. The tests check return codes, how
 * many requests reached the mailbox, and the exact bytes of bob's invites.dat.
 */
#include "core/api/libcommunicator.h"

#include "api_fixture.h"
#include "core/api/libcommunicator.h"
#include "core/bencoding/benc_entity.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/foundation/hex.h"
#include "core/foundation/sha1.h"
#include "core/platform/key_store.h"
#include "core/platform/memory_key_store.h"
#include "core/server/curl_download.h"
#include "core/server/invitation_client.h"
#include "core/server/invitation_seal.h"
#include "core/server/transfer_limits.h"
#include "core/settings/hashed_file.h"
#include "core/settings/settings_file.h"
#include "core/settings/settings_key.h"
#include "support/https/certificate_signer.h"
#include "support/https/quick_transfers.h"
#include "support/https/refusing_port.h"
#include "support/invitation_test_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tavlo::test;

// Reads the file's bytes unchanged; a file that cannot be opened gives an empty string.
std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Users in configuration directories of their own, all in this process: each call runs
// as the user whose directory is in force.
class invitation_calls : public testing::Test {
protected:
    // The key store and configuration must be in place before any user is created, because
    // creating a user writes encrypted settings under the directory that `as` selects.
    void SetUp() override
    {
        use_memory_key_store();
        core_config config = test_ca_config();
        config.registration_url = mailbox.base_url();
        config.certificate_signing_key = registration.public_key;
        set_core_config(config);
        set_quick_transfer_limits();
        for (const char* name : {"alice", "bob", "carol", "mallory"}) {
            as(name);
            // Each user gets the name "default_user" in their own directory, so every call in the
            // tests uses that name.
            ASSERT_EQ(communicator_create_user("default_user"), 0);
            // Keeps each user's public key as hex text, the form the invite calls take as the
            // invitee address and the form hex_decode reverses further down.
            keys[name] = communicator_public_key_for_user("default_user");
        }
    }

    void TearDown() override { restore_api_defaults(); }

    // Makes the directory on first use and keeps it in dirs, so a later switch back to a name
    // reopens the same files.
    void as(const std::string& name)
    {
        auto& dir = dirs[name];
        if (!dir) dir = std::make_unique<temp_dir>();
        set_configuration_directory(dir->str());
    }

    // Stores a certificate of the identity, written as given, for the current user.
    void certify(const std::string& identity)
    {
        settings_file settings;
        std::string name = "default_user";
        // The pair is asserted just below; the certificate is issued for this public key, so the
        // identity belongs to the current user.
        const auto pair = settings.keys_for_user(name, true);
        ASSERT_TRUE(pair);
        ASSERT_TRUE(settings.add_certificate(name, identity, registration.certify(pair->public_key, identity, 1)));
    }

    // Reads the certificate stored for that identity in the directory now in force.
    user_certificate certificate_of(const std::string& identity)
    {
        settings_file settings;
        std::string name = "default_user";
        return settings.identity_for_user(name, identity).certificate;
    }

    // The registration server's certificate signing, for the identities the users hold.
    certificate_signer registration;
    // Serves as registration_url, so every invitation the core sends is posted here and shows up
    // in filed().
    invitation_test_server mailbox;
    std::map<std::string, std::unique_ptr<temp_dir>> dirs;
    std::map<std::string, std::string> keys;
};

// Invitations from alice and carol go through the interface, and mallory's goes through
// send_invitation directly. Bob receives exactly two invitations, and only the one backed by a
// certificate is verified.
TEST_F(invitation_calls, invitations_by_identity_and_by_key_arrive_once_with_only_genuine_identities_verified)
{
    as("alice");
    certify("email:alice@example.com");
    as("bob");
    certify("email:Bob@X.com");  // an identity kept as it was typed

    as("alice");
    // Alice names her certified identity, bob's identity and the message "Alice".
    ASSERT_EQ(communicator_invite_with_identity("default_user", "email:alice@example.com", keys["bob"],
                                                "email:bob@x.com", "Alice"),
              0);
    as("carol");
    // Carol gives no identity and no message, only bob's key.
    ASSERT_EQ(communicator_invite("default_user", keys["bob"], ""), 0);

    // Mallory seals with his own keys but Alice's certificate.
    as("alice");
    const user_certificate stolen = certificate_of("email:alice@example.com");
    as("mallory");
    {
        settings_file settings;
        std::string name = "default_user";
        const auto pair = settings.keys_for_user(name, true);
        curl_download http;
        // The mailbox takes this invitation too, which is why three are filed, although its
        // sealing key is not the key in alice's certificate.
        ASSERT_EQ(send_invitation(http, keys["bob"], "", pair->public_key, pair->secret_key, stolen, "Alice"), 0);
    }
    ASSERT_EQ(mailbox.filed().size(), 3u);

    as("bob");
    // Mallory's invitation is not among the two returned, so a certificate that does not match the
    // sealing key keeps an invitation from being offered at all.
    const auto got = communicator_poll_invitations("default_user");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].public_key, keys["alice"]);
    EXPECT_EQ(got[0].identity, "email:alice@example.com");
    EXPECT_TRUE(got[0].verified);
    EXPECT_EQ(got[0].message, "Alice");
    EXPECT_EQ(got[1].public_key, keys["carol"]);
    EXPECT_EQ(got[1].identity, "");
    // An invitation without an identity is never marked verified.
    EXPECT_FALSE(got[1].verified);
    EXPECT_EQ(got[1].message, "");

    // invites.dat: the digests of the three invitations met, ascending, and the last
    // stamp, behind them the checksum and "hash".
    std::vector<std::string> digests;
    // The list includes mallory's rejected invitation, so it is recorded as met and is not offered
    // again.
    for (const auto& f : mailbox.filed()) {
        const sha1_hash h = sha1_digest(f.sealed);
        // The raw 20 bytes of the SHA-1 digest, not hex.
        digests.emplace_back(reinterpret_cast<const char*>(h.data()), h.size());
    }
    std::sort(digests.begin(), digests.end());
    // Writes the bencoded dictionary by hand: the key "invites" holds a list of 20-byte strings
    // and sorts before "time_stamp", as bencoded dictionaries require.
    std::string dict = "d7:invitesl";
    for (const auto& d : digests) dict += "20:" + d;
    dict += "e10:time_stamp3:t:3e";
    // The checksum covers only the dictionary bytes, and the literal "hash" follows it.
    const auto sum = hashed_file_checksum(dict.data(), dict.size());
    EXPECT_EQ(read_all(dirs["bob"]->str() + "/invites.dat"), dict + std::string(sum.begin(), sum.end()) + "hash");

    // All three digests are now known, so a second poll yields nothing.
    EXPECT_TRUE(communicator_poll_invitations("default_user").empty());
}

TEST_F(invitation_calls, unknown_users_and_identities_send_nothing)
{
    as("alice");
    // Code 2 stands for an unknown user. The request count below shows the call stopped before any
    // HTTP request.
    EXPECT_EQ(communicator_invite("nobody", keys["bob"], ""), 2);
    // Alice holds no certificate in this fresh fixture, so naming an identity fails with the same
    // 2.
    EXPECT_EQ(communicator_invite_with_identity("default_user", "email:alice@example.com", keys["bob"], "", "m"), 2);
    EXPECT_TRUE(communicator_poll_invitations("nobody").empty());
    communicator_invitation out;
    EXPECT_EQ(communicator_unbox_invitation("00", out, "nobody"), 2);
    EXPECT_EQ(mailbox.http().request_count(), 0u);

    // Text that does not decode as a key gives 6, again without a request.
    EXPECT_EQ(communicator_invite("default_user", "not a key", ""), 6);
    // Too long to send: the interface reports a caught failure.
    EXPECT_EQ(communicator_invite_with_identity("default_user", "", keys["bob"], "", std::string(2000, 'm')), 4);
    EXPECT_EQ(mailbox.http().request_count(), 0u);

    mailbox.http().force_status(503);
    // A 503 from the mailbox surfaces as 5.
    EXPECT_EQ(communicator_invite("default_user", keys["bob"], ""), 5);
}

TEST_F(invitation_calls, a_server_nobody_reaches_is_told_apart_from_one_that_refuses)
{
    as("alice");
    refusing_port closed;
    https_test_server rogue([](const recorded_request&) { return http_reply{}; }, tls_identity::rogue);
    invitation_test_server silent;
    silent.http().set_fault(server_fault::stall_handshake);

    struct server_case {
        const char* what;
        std::function<std::string()> arrange;  // the registration address to use
        int code;
        bool unreachable;
    };
    // Every failure returns 5, so only the unreachable flag separates servers that never answered
    // from servers that sent some HTTP reply.
    const std::vector<server_case> cases{
        {"connection refused", [&] { return closed.base_url(); }, 5, true},
        {"a certificate the client does not trust", [&] { return rogue.base_url(); }, 5, true},
        {"no TLS handshake in time", [&] { return silent.base_url(); }, 5, true},
        {"a client error", [&] { mailbox.http().force_status(403); return mailbox.base_url(); }, 5, false},
        {"a server error", [&] { mailbox.http().force_status(503); return mailbox.base_url(); }, 5, false},
        {"an answer that is no reply", [&] { mailbox.http().set_fault(server_fault::non_bencoded); return mailbox.base_url(); },
         5, false},
        {"delivered", [&] { mailbox.http().set_fault(server_fault::none); return mailbox.base_url(); }, 0, false},
    };
    for (const server_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the stalled handshake needs a short time-out; a loaded machine must not turn
        // a server that answers into one that did not.
        if (c.unreachable)
            set_quick_transfer_limits();
        else
            set_transfer_limits(transfer_limits{});
        // Each case rebuilds the configuration around the address its arrange lambda returns. For
        // mailbox cases, the lambda sets the forced status or fault before the call.
        core_config config = test_ca_config();
        config.registration_url = c.arrange();
        config.certificate_signing_key = registration.public_key;
        set_core_config(config);
        // The flag starts at the opposite of the expected value, so the check after the call
        // proves the call wrote it.
        bool unreachable = !c.unreachable;
        EXPECT_EQ(communicator_invite("default_user", keys["bob"], "", &unreachable), c.code);
        EXPECT_EQ(unreachable, c.unreachable);
        unreachable = !c.unreachable;
        // The identity path must report the same code and flag, here with an empty identity and
        // message "m".
        EXPECT_EQ(communicator_invite_with_identity("default_user", "", keys["bob"], "", "m", &unreachable), c.code);
        EXPECT_EQ(unreachable, c.unreachable);
    }
}

TEST_F(invitation_calls, an_invitation_opens_from_its_text_only_for_the_invitee)
{
    as("alice");
    certify("phone:+15551234567");
    const user_certificate mine = certificate_of("phone:+15551234567");
    std::string sealed;
    {
        settings_file settings;
        std::string name = "default_user";
        const auto pair = settings.keys_for_user(name, true);
        // Bob's hex key is decoded to raw bytes for seal_invitation, and the sealed result is
        // hex-encoded, the text form an invitee gets.
        const auto bob = hex_decode(keys["bob"]);
        sealed = hex_encode(seal_invitation(pair->public_key, pair->secret_key,
                                            reinterpret_cast<const unsigned char*>(bob->data()), mine, "hello"));
    }

    as("bob");
    communicator_invitation out;
    // Opening the text as bob yields the same fields a verified poll result has.
    ASSERT_EQ(communicator_unbox_invitation(sealed, out, "default_user"), 0);
    EXPECT_EQ(out.public_key, keys["alice"]);
    EXPECT_EQ(out.identity, "phone:+15551234567");
    EXPECT_TRUE(out.verified);
    EXPECT_EQ(out.message, "hello");

    as("carol");
    communicator_invitation untouched;
    // Carol is not the invitee. She gets 7, and out keeps its default empty key.
    EXPECT_EQ(communicator_unbox_invitation(sealed, untouched, "default_user"), 7);
    EXPECT_EQ(untouched.public_key, "");

    // The certificate check of an invitation link uses the same signing key.
    std::uint8_t bytes[user_certificate::max_size];
    // serialize fills the max_size buffer and returns the bytes used. Hex of exactly those bytes
    // is the link text.
    const int size = mine.serialize(bytes, sizeof bytes);
    std::string link = hex_encode(bytes, static_cast<std::size_t>(size));
    std::string key, identity;
    EXPECT_TRUE(communicator_verify_user_certificate(link, key, identity));
    EXPECT_EQ(key, keys["alice"]);
    EXPECT_EQ(identity, "phone:+15551234567");
    std::string short_link = "abcd";
    // key and identity still hold alice's values from the call above, so these checks show that a
    // failed check clears both outputs.
    EXPECT_FALSE(communicator_verify_user_certificate(short_link, key, identity));
    EXPECT_EQ(key, "");
    EXPECT_EQ(identity, "");
}

}  // namespace
