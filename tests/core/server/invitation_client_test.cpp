/*
 * Drives send_invitation and poll_invite end to end against an invitation_test_server that files
 * invitations and answers polls, with each call made on a fresh curl_download. The fixture points
 * the configuration directory at a temporary directory and the registration URL at the server.
 * Poll stamps kept in that directory therefore carry from one poll to the next. Invitations are
 * addressed either by a canonical identity or by the invitee's raw public key, and each is reduced
 * to a SHA-1 based key. The tests check addressing, refusal codes before anything is sent, and how
 * paging follows the count and stamp the server returns.
 */
#include "core/server/invitation_client.h"

#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/foundation/hex.h"
#include "core/foundation/sha1.h"
#include "core/server/curl_download.h"
#include "core/server/transfer_limits.h"
#include "core/settings/user_certificate.h"
#include "support/https/quick_transfers.h"
#include "support/invitation_test_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tavlo::test;

// A fresh libsodium box key pair per instance. bytes() gives the 32 raw public key bytes, and
// hex() gives their 64 hex digits, the form send_invitation takes as the invitee key.
struct key_pair {
    public_key_t public_key;
    secret_key_t secret_key;
    key_pair() { crypto_box_keypair(public_key.data(), secret_key.data()); }
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(public_key.data()), 32); }
    std::string hex() const { return hex_encode(bytes()); }
};

// Computes a poll's user field the way the client does: the SHA-1 digest of the text passed
// through bytes_to_bit_string with 16. It is compared against what the server recorded.
std::string bits_of(const std::string& text)
{
    const sha1_hash h = sha1_digest(text);
    return bytes_to_bit_string(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()), 16);
}

// Computes the to_key the server files an invitation under: the first 8 of the 20 SHA-1 bytes of
// the canonical identity or raw key.
std::string to_key_of(const std::string& text)
{
    const sha1_hash h = sha1_digest(text);
    return std::string(reinterpret_cast<const char*>(h.data()), 8);
}

class invitation_client : public testing::Test {
protected:
    void SetUp() override
    {
        set_configuration_directory(dir.str());
        core_config config = test_ca_config();
        config.registration_url = server.base_url();
        set_core_config(config);
        set_quick_transfer_limits();
    }

    void TearDown() override
    {
        restore_transfer_defaults();
        set_configuration_directory("");
    }

    // An empty to_identity addresses the invitation by key alone, as the tests use it.
    int send(const key_pair& from, const std::string& to_key_hex, const std::string& to_identity,
             const std::string& message = "hi")
    {
        curl_download http;
        return send_invitation(http, to_key_hex, to_identity, from.public_key, from.secret_key, {}, message);
    }

    std::vector<invitation> poll(const key_pair& own, std::vector<std::string> identities = {})
    {
        curl_download http;
        std::vector<invitation> out;
        // Fails the test unless poll_invite returns 0, then hands back the invitations in the
        // order they were delivered.
        EXPECT_EQ(poll_invite(http, std::move(identities), own.public_key, own.secret_key, out), 0);
        return out;
    }

    // A real sealed invitation for scripted poll replies, hex-encoded as the server would return
    // it.
    std::string sealed_for(const key_pair& from, const key_pair& to, const std::string& message)
    {
        return hex_encode(seal_invitation(from.public_key, from.secret_key, to.public_key.data(), {}, message));
    }

    temp_dir dir;
    invitation_test_server server;
    key_pair alice, bob, carol;
};

TEST_F(invitation_client, invitations_by_identity_and_by_key_reach_the_invitee_once)
{
    // Both sides hash the canonical identity, however it was typed.
    ASSERT_EQ(send(alice, bob.hex(), "email:Bob@Example.COM", "from alice"), 0);
    // No identity, so carol's invitation is filed under bob's raw key bytes.
    ASSERT_EQ(send(carol, bob.hex(), "", "from carol"), 0);
    const auto filed = server.filed();
    ASSERT_EQ(filed.size(), 2u);
    EXPECT_EQ(filed[0].to_key, to_key_of("email:bob@example.com"));
    EXPECT_EQ(filed[1].to_key, to_key_of(bob.bytes()));

    // The identity is typed with different case and still matches the entry alice's invitation was
    // filed under.
    const auto got = poll(bob, {"email:bob@EXAMPLE.com"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].public_key == alice.public_key);
    EXPECT_EQ(got[0].message, "from alice");
    EXPECT_TRUE(got[1].public_key == carol.public_key);
    EXPECT_EQ(got[1].message, "from carol");

    // The identities in order, the key last; the first poll starts with no time stamp and
    // the next one with the last stamp received, encoded.
    auto polls = server.polls();
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].user, bits_of("email:bob@example.com"));
    EXPECT_EQ(polls[0].latest_raw, "");
    EXPECT_EQ(polls[1].user, bits_of(bob.bytes()));
    EXPECT_EQ(polls[1].latest_raw, "");

    // The second round polls the identity and then the key, each sending "t:2" URL-encoded as
    // "t%3A2", and nothing new comes back.
    EXPECT_TRUE(poll(bob, {"email:bob@example.com"}).empty());
    polls = server.polls();
    ASSERT_EQ(polls.size(), 4u);
    EXPECT_EQ(polls[2].latest_raw, "t%3A2");
    EXPECT_EQ(polls[3].latest_raw, "t%3A2");
    EXPECT_TRUE(poll(carol).empty());  // nothing was for carol
}

TEST_F(invitation_client, a_newer_invitation_for_one_entry_does_not_hide_an_older_one_for_the_next)
{
    // Carol files first by key, then alice by number. The identity entry is polled first and
    // yields the newer invitation, then the key entry still yields the older one.
    ASSERT_EQ(send(carol, bob.hex(), "", "by key, first"), 0);
    ASSERT_EQ(send(alice, bob.hex(), "phone:+44 20 7946 0000", "by number, second"), 0);
    const auto got = poll(bob, {"phone:+442079460000"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, "by number, second");
    EXPECT_EQ(got[1].message, "by key, first");
    EXPECT_TRUE(poll(bob, {"phone:+442079460000"}).empty());
}

TEST_F(invitation_client, bad_invitee_keys_and_identities_are_refused_before_sealing)
{
    const struct {
        const char* name;
        std::string key;
        std::string identity;
    } cases[] = {
        {"63 digits", bob.hex().substr(1), ""},
        {"65 digits", bob.hex() + "0", ""},
        {"not hexadecimal", std::string(64, 'g'), ""},
        {"an identity without type", bob.hex(), "bob@example.com"},
        {"a phone number without calling code", bob.hex(), "phone:+999123"},
    };
    // Each malformed key or identity returns 6, and the server sees no request at all.
    for (const auto& c : cases) EXPECT_EQ(send(alice, c.key, c.identity), 6) << c.name;
    EXPECT_EQ(server.http().request_count(), 0u);

    // Upper-case hex digits are accepted as the same key.
    std::string upper = bob.hex();
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(send(alice, upper, ""), 0);
}

TEST_F(invitation_client, failed_posts_give_5_and_oversized_bodies_are_not_sent)
{
    // A 500 status and a body that is not bencoded both return 5.
    server.http().force_status(500);
    EXPECT_EQ(send(alice, bob.hex(), ""), 5);
    server.http().set_fault(server_fault::non_bencoded);
    EXPECT_EQ(send(alice, bob.hex(), ""), 5);
    server.http().set_fault(server_fault::none);
    server.http().clear_records();

    // The payload fits its own buffer, the sealed invitation does not fit the body.
    EXPECT_THROW(send(alice, bob.hex(), "", std::string(900, 'm')), std::length_error);
    // The throw happens before any request is made.
    EXPECT_EQ(server.http().request_count(), 0u);
}

TEST_F(invitation_client, polling_an_entry_follows_the_server_only_while_it_makes_progress)
{
    const std::string x = sealed_for(alice, bob, "x");
    // status 1 keeps the body poll_reply builds. Any other status replaces the body with a
    // bencoded dictionary holding only that status.
    struct reply {
        std::string count, latest;
        std::vector<std::string> results;
        int status = 1;
    };
    // Only bob's key entry is polled, since no identities are given. requests counts its poll
    // requests, delivered counts returned invitations, and stored is the raw latest value on the
    // next poll. In the page-cap case request n answers "t:n+1", so ending with "t%3A100" means
    // 100 requests ran.
    const struct {
        const char* name;
        std::function<reply(std::size_t)> script;  // by request number, from 0
        std::size_t requests;
        std::size_t delivered;
        std::string stored;  // the time stamp the next poll sends, raw
    } cases[] = {
        {"count 0 ends the entry", [&](std::size_t) { return reply{"0", "t:1", {x}}; }, 1, 1, "t%3A1"},
        {"a positive count asks again with the new stamp",
         [&](std::size_t n) { return n == 0 ? reply{"2", "t:1", {x}} : reply{"0", "t:2", {}}; }, 2, 1, "t%3A2"},
        {"without a stamp the results are not read", [&](std::size_t) { return reply{"0", "", {x}}; }, 1, 0, ""},
        {"without a count the results are not read", [&](std::size_t) { return reply{"", "t:1", {x}}; }, 1, 0, ""},
        {"a failed status ends the entry", [&](std::size_t) { return reply{"0", "t:1", {x}, -1}; }, 1, 0, ""},
        {"the same invitation twice is opened once", [&](std::size_t) { return reply{"0", "t:1", {x, x}}; }, 1, 1,
         "t%3A1"},
        {"a repeated stamp stops the paging", [&](std::size_t) { return reply{"5", "t:7", {}}; }, 2, 0, "t%3A7"},
        {"a server with always more stops at the page cap",
         [&](std::size_t n) { return reply{"1", "t:" + std::to_string(n + 1), {}}; }, invite_poll_page_limit, 0,
         "t%3A100"},
        {"a malformed stamp is never sent", [&](std::size_t) { return reply{"3", "a b", {x}}; }, 1, 1, ""},
        {"an overlong stamp is never sent", [&](std::size_t) { return reply{"0", std::string(65, 'a'), {}}; }, 1, 0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing invites.dat from the configuration directory makes each case start with no
        // stamp from the previous one.
        std::remove((dir.str() + "/invites.dat").c_str());
        server.http().clear_records();
        std::atomic<std::size_t> n{0};
        server.script_polls([&](const invitation_test_server::poll_request&) {
            const reply r = c.script(n++);
            http_reply out = invitation_test_server::poll_reply(r.count, r.latest, r.results);
            if (r.status != 1) out.body = "d6:statusi" + std::to_string(r.status) + "ee";
            return out;
        });
        EXPECT_EQ(poll(bob).size(), c.delivered);
        EXPECT_EQ(n.load(), c.requests);
        // A stamp such as "a b" must never reach a request target, so any space in a target would
        // show one was sent.
        for (const auto& r : server.http().requests()) EXPECT_EQ(r.target.find(' '), std::string::npos);

        // A neutral script triggers one more poll, whose latest parameter reveals the stamp the
        // case left stored.
        server.script_polls([](const invitation_test_server::poll_request&) {
            return invitation_test_server::poll_reply("0", "", {});
        });
        server.http().clear_records();
        poll(bob);
        const auto requests = server.http().requests();
        ASSERT_EQ(requests.size(), 1u);
        // 8 is the length of "&latest=", so the rest is the raw encoded stamp, and it is empty
        // when none was kept.
        EXPECT_EQ(requests[0].target.substr(requests[0].target.find("&latest=") + 8), c.stored);
    }
}

}  // namespace
