/*
 * Tests the registration calls of the core API against the fixture's registration server. They
 * cover sign-up with identity normalisation, verification that stores a certificate and returns
 * summoners, and finding users by growing prefixes of SHA-1 bits. They also cover refusal of
 * untrusted or stalled servers, certificate checks and a full disk. Most tests first create
 * "default_user", because verification stores its result in that user's settings. The calls answer
 * with numeric codes, and the helpers rebuild the bit prefixes that the requests should carry.
 */
#include "core/api/libcommunicator.h"

#include "api_fixture.h"
#include "support/full_disk.h"
#include "core/foundation/hex.h"
#include "core/foundation/sha1.h"
#include "core/settings/settings_file.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace {

using namespace tavlo::test;
using testing::ElementsAre;

// Casts to unsigned char before std::tolower, because passing a negative char value is undefined.
std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The first n bits of the identity's SHA-1 digest as a bit string. This is the form a find request
// carries, so the tests can compare request targets against it.
std::string bits_of(const std::string& identity, std::size_t n)
{
    const sha1_hash hash = sha1_digest(identity);
    return bytes_to_bit_string(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()), n);
}

// Returns everything after "user=" in the request target, so the target must contain "user=" as
// its last parameter.
std::string find_bits(const recorded_request& r)
{
    return r.target.substr(r.target.find("user=") + 5);
}

using registration_calls = api_test;

TEST_F(registration_calls, sign_up_and_verify_store_the_certificate_and_return_summoners)
{
    ASSERT_EQ(communicator_create_user("default_user"), 0);
    const std::string identity = "phone:+44 (0)7700 900123";
    // Normalisation drops the spaces, the "(0)" and the parentheses, and the server only ever sees
    // this form.
    const std::string normalised = "phone:+447700900123";
    ASSERT_EQ(communicator_sign_up(identity), 0);
    EXPECT_THAT(server.signups(), ElementsAre(normalised));

    const std::string summoner_key(64, 'c');
    server.set_summoners({{summoner_key, "Cleo", std::string("email:cleo@example.com")}});
    // Typed in lower case; the server issued upper-case letters.
    const std::string issued = server.code_for(normalised);
    // The ASSERT_NE makes sure the issued code has letters, so the lower-casing really changes it.
    std::string code = lower(issued);
    ASSERT_NE(code, issued);
    std::vector<communicator_summoner> summoners;
    // The code is passed by reference. Comparing it with the issued code after the call shows that
    // the call rewrites it in upper case.
    ASSERT_EQ(communicator_verify_identity(identity, code, summoners, "default_user"), 0);

    EXPECT_EQ(code, issued);
    ASSERT_EQ(summoners.size(), 1u);
    EXPECT_EQ(summoners[0].public_key, summoner_key);
    EXPECT_EQ(summoners[0].nickname, "Cleo");
    EXPECT_EQ(summoners[0].identity, "email:cleo@example.com");
    EXPECT_THAT(communicator_user_identities("default_user"), ElementsAre(normalised));

    settings_file settings;
    std::string name = "default_user";
    // Reads the settings file directly. The stored certificate must name the normalised identity
    // and carry the user's own key: its 32 key bytes, hex-encoded, equal what the API reports.
    const user_identity stored = settings.identity_for_user(name, normalised);
    EXPECT_EQ(stored.certificate.identity, normalised);
    EXPECT_EQ(hex_encode(stored.certificate.public_key.data(), 32), communicator_public_key_for_user("default_user"));
}

TEST_F(registration_calls, verification_failures_store_nothing)
{
    ASSERT_EQ(communicator_create_user("default_user"), 0);
    const std::string identity = "email:dana@example.com";
    // Each case breaks verification one way. issued_key makes the server certify another 32-byte
    // key, and wrong_code sends a code never issued. Both must answer 8 and leave no summoners and
    // no stored identity.
    struct failure {
        const char* name;
        std::optional<std::string> issued_key;  // certificate for another key
        bool wrong_code;
        int result;
    };
    const failure cases[] = {
        {"certificate for another key", std::string(32, '\x01'), false, 8},
        {"wrong code", std::nullopt, true, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signs up again in each case so the server has a pending code for the identity.
        ASSERT_EQ(communicator_sign_up(identity), 0);
        server.issue_for_key(c.issued_key);
        std::string code = c.wrong_code ? std::string("ZZZZZZ") : server.code_for(identity);
        std::vector<communicator_summoner> summoners;
        EXPECT_EQ(communicator_verify_identity(identity, code, summoners, "default_user"), c.result);
        EXPECT_TRUE(summoners.empty());
        EXPECT_TRUE(communicator_user_identities("default_user").empty());
    }

    std::string code = "ABC";
    std::vector<communicator_summoner> summoners;
    // An identity with no "email:" or "phone:" prefix answers 6.
    EXPECT_EQ(communicator_verify_identity("dana@example.com", code, summoners, "default_user"), 6);
}

TEST_F(registration_calls, find_with_one_identity_grows_a_prefix_and_with_several_asks_together)
{
    const std::string alice(64, 'a');
    const std::string bob(64, 'b');
    server.add_user("email:alice@example.com", alice);
    server.add_user("phone:+15551230000", bob);
    // The server answers a find only when the prefix has at least 15 bits.
    server.set_find_min_bits(15);

    // Prefilled so the test shows that the output is replaced, not appended to.
    std::vector<std::string> out = {"x", "y", "z"};
    EXPECT_EQ(communicator_find_users({"email:ALICE@example.com"}, out), 0);
    EXPECT_THAT(out, ElementsAre(alice));
    auto requests = server.http().requests();
    // With one identity the call starts at 10 bits and adds one bit per request until the server
    // answers: 10 through 15 bits make six requests.
    ASSERT_EQ(requests.size(), 6u);  // 10 to 15 bits, one after another
    EXPECT_EQ(find_bits(requests.back()), bits_of("email:alice@example.com", 15));

    server.http().clear_records();
    const std::vector<std::string> ids = {"phone:+1 555 123 0000", "email:nobody@example.com", "email:alice@example.com"};
    // Results keep the input order, with an empty string for an identity nobody registered. The
    // spaced phone number is normalised before hashing.
    EXPECT_THAT(communicator_find_users_list(ids), ElementsAre(bob, "", alice));
    requests = server.http().requests();
    // With several identities each round asks for all three, starting at 13 bits. Request i is
    // identity i % 3 at 13 + i / 3 bits; for example request 4 is nobody's at 14 bits.
    ASSERT_EQ(requests.size(), 9u);  // 13, 14 and 15 bits for each of the three
    const char* normalised[] = {"phone:+15551230000", "email:nobody@example.com", "email:alice@example.com"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(find_bits(requests[i]), bits_of(normalised[i % 3], 13 + i / 3));
    }
    // The nine requests used three connections.
    EXPECT_EQ(server.http().connections(), 3u);

    EXPECT_EQ(communicator_find_user("email:alice@example.com"), alice);
    EXPECT_EQ(communicator_find_user("email:nobody@example.com"), "");
    std::vector<std::string> none = {"stale"};
    // An empty list answers 0 and clears the stale output.
    EXPECT_EQ(communicator_find_users({}, none), 0);
    EXPECT_TRUE(none.empty());
}

// Against a server the core must not trust, nothing of a request reaches it.
TEST_F(registration_calls, untrusted_server_sees_no_request)
{
    ASSERT_EQ(communicator_create_user("default_user"), 0);
    // Runs once with a certificate from an unknown authority and once with a certificate for
    // another host name.
    for (tls_identity identity : {tls_identity::rogue, tls_identity::wrong_host}) {
        registration_test_server untrusted(identity);
        // Points the core at the untrusted server for every call that follows in this iteration.
        point_at(untrusted.base_url());
        std::string code = "ABCDEF";
        std::vector<communicator_summoner> summoners;
        std::vector<std::string> found;
        EXPECT_EQ(communicator_sign_up("email:erin@example.com"), 5);
        EXPECT_EQ(communicator_verify_identity("email:erin@example.com", code, summoners, "default_user"), 5);
        EXPECT_EQ(communicator_find_users({"email:erin@example.com"}, found), 5);
        // The call with several identities reports the failure as -255, while the single-identity
        // form answers 5.
        EXPECT_EQ(communicator_find_users({"email:erin@example.com", "email:fay@example.com"}, found), -255);
        EXPECT_EQ(untrusted.http().request_count(), 0u);
        EXPECT_TRUE(communicator_user_identities("default_user").empty());
    }
}

TEST_F(registration_calls, stalled_server_gives_up_within_the_time_out)
{
    ASSERT_EQ(communicator_create_user("default_user"), 0);
    // The stalled server never answers, so only the core's time-out ends each exchange.
    server.http().set_fault(server_fault::stall);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(communicator_sign_up("email:gil@example.com"), 5);
    std::string code = "ABCDEF";
    std::vector<communicator_summoner> summoners;
    EXPECT_EQ(communicator_verify_identity("email:gil@example.com", code, summoners, "default_user"), 5);
    std::vector<std::string> found;
    EXPECT_EQ(communicator_find_users({"email:gil@example.com", "email:hal@example.com"}, found), -255);
    // Three exchanges, each capped at 1.5 s by the fixture.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(registration_calls, certificate_check_reports_key_and_identity_even_when_forged)
{
    ASSERT_EQ(communicator_create_user("default_user"), 0);
    const std::string identity = "email:ivy@example.com";
    ASSERT_EQ(communicator_sign_up(identity), 0);
    std::string code = server.code_for(identity);
    std::vector<communicator_summoner> summoners;
    ASSERT_EQ(communicator_verify_identity(identity, code, summoners, "default_user"), 0);
    settings_file settings;
    std::string name = "default_user";
    const user_identity stored = settings.identity_for_user(name, identity);
    // The buffer has the largest serialised size, and serialize answers the number of bytes
    // written, with a positive number meaning success.
    std::uint8_t bytes[user_certificate::max_size];
    const int size = stored.certificate.serialize(bytes, sizeof bytes);
    ASSERT_GT(size, 0);

    std::string text = hex_encode(bytes, static_cast<std::size_t>(size));
    std::string key;
    std::string id;
    EXPECT_TRUE(communicator_verify_user_certificate(text, key, id));
    EXPECT_EQ(id, identity);
    EXPECT_EQ(key, communicator_public_key_for_user("default_user"));

    bytes[0] ^= 1;  // a signature the server never made
    std::string forged = hex_encode(bytes, static_cast<std::size_t>(size));
    key.clear();
    id.clear();
    EXPECT_FALSE(communicator_verify_user_certificate(forged, key, id));
    // Even when the signature check fails, the call still fills in the key and the identity read
    // from the certificate.
    EXPECT_EQ(id, identity);
    EXPECT_EQ(key, communicator_public_key_for_user("default_user"));

    // Text that is not hex fails the check.
    std::string garbage = "zz";
    EXPECT_FALSE(communicator_verify_user_certificate(garbage, key, id));
}

}  // namespace

namespace {

TEST_F(registration_calls, a_certificate_that_cannot_be_stored_is_reported)
{
    // Skips the test where a small file system cannot be mounted over the configuration directory.
    full_disk disk(dir.str());
    if (!disk.available()) GTEST_SKIP() << "mounting a small file system needs root";
    ASSERT_EQ(communicator_create_user("default_user"), 0);
    const std::string identity = "email:erin@example.com";
    ASSERT_EQ(communicator_sign_up(identity), 0);
    std::string code = server.code_for(identity);
    std::vector<communicator_summoner> summoners;

    // The disk is filled only after sign-up, so the only write that fails is verification storing
    // the certificate, which answers 4.
    disk.fill();
    EXPECT_EQ(communicator_verify_identity(identity, code, summoners, "default_user"), 4);
    // Space is freed before the checks so that the reads themselves do not fail.
    disk.free();
    EXPECT_TRUE(communicator_user_identities("default_user").empty());
    EXPECT_TRUE(summoners.empty());
}

}  // namespace
