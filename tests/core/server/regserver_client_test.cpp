/*
 * Exercises the registration client: signup, code verification with regserver_auth, and key lookup
 * by hashed identity prefix with regserver_find and regserver_multi_find. It also covers the plain
 * post and get helpers and bencode_buffer. Each test points the global core configuration at a
 * local HTTPS test server and then inspects the recorded requests. That server is either the
 * registration_test_server, which keeps users and codes, or a scripted_server whose reply body
 * comes from the test. The fixture swaps in a temporary configuration directory and restores the
 * default configuration and transfer limits afterwards, since all of these are process-wide.
 */
#include "core/server/regserver_client.h"

#include "core/bencoding/benc_entity.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/foundation/hex.h"
#include "core/foundation/sha1.h"
#include "core/server/bencode_buffer.h"
#include "core/server/curl_download.h"
#include "core/server/curl_download_pipelined.h"
#include "core/server/transfer_limits.h"
#include "core/settings/user_certificate.h"
#include "support/https/registration_test_server.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace tavlo::test;
using testing::ElementsAre;

std::string bits_of(const std::string& identity, std::size_t n)
{
    // Gives the first n bits of the identity's SHA-1 as the string bytes_to_bit_string makes,
    // which is what find sends as its user prefix.
    const sha1_hash hash = sha1_digest(identity);
    return bytes_to_bit_string(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()), n);
}

std::string find_bits(const recorded_request& r)
{
    // Takes everything after "user=", so it relies on user being the last query parameter.
    return r.target.substr(r.target.find("user=") + 5);
}

// Both are 64 lower-case hex digits, the key form the lookups accept in these tests.
const std::string alice_key = std::string(64, 'a');
const std::string bob_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class regserver_test : public testing::Test {
protected:
    void SetUp() override { set_configuration_directory(config_dir.str()); }
    void TearDown() override
    {
        set_configuration_directory("");
        set_core_config(core_config_defaults());
        set_transfer_limits(transfer_limits{});
    }

    void point_at(const std::string& base_url)
    {
        core_config config = core_config_defaults();
        config.registration_url = base_url;
        // Trusting the test CA and the test server's signing key lets the client accept its TLS
        // connection and the certificates it issues.
        config.ca_certificates_pem = test_ca_pem();
        config.certificate_signing_key = registration_test_server::signing_public_key();
        set_core_config(config);
    }

    temp_dir config_dir;
};

// A server whose every reply is made by the test.
struct scripted_server {
    // Every reply has status 200, so these servers test only how the client reads a body.
    explicit scripted_server(std::function<std::string(const recorded_request&)> reply)
        : http([reply](const recorded_request& r) { return http_reply{200, reply(r)}; })
    {
    }
    https_test_server http;
};

TEST_F(regserver_test, signup_sends_the_normalised_identity_and_writes_the_ca_file)
{
    registration_test_server server;
    point_at(server.base_url());
    curl_download http;
    // The recorded signup shows the phone form loses its spaces, parentheses, the bracketed 0 and
    // the hyphen before it is sent.
    EXPECT_EQ(regserver_signup(http, "phone:+44 (0)20 7946-0958"), 0);

    EXPECT_THAT(server.signups(), ElementsAre("phone:+442079460958"));
    EXPECT_EQ(server.http().requests().at(0).body, "d2:id19:phone:+442079460958e");
    EXPECT_EQ(server.http().requests().at(0).target, "/signup");
    std::ifstream ca(config_dir.str() + "/velmora.crt");
    std::stringstream pem;
    pem << ca.rdbuf();
    // A successful signup writes the configured CA certificate into the configuration directory.
    EXPECT_EQ(pem.str(), test_ca_pem());
}

TEST_F(regserver_test, signup_refusals)
{
    struct signup_case {
        const char* name;
        std::string identity;
        std::string reply;  // body the server answers with
        int result;
        std::size_t requests;
    };
    const std::string ok = "d6:statusi1ee";
    // Identities the client rejects give 6 and no request is sent. "email:" plus 272 characters
    // plus "@example.com" makes 290 characters and passes; one more is refused. Any body that is
    // not a dictionary with an integer status of 1 gives 5 after one request.
    const signup_case cases[] = {
        {"two colons", "phone:+44:1", ok, 6, 0},
        {"unknown kind", "fax:+4412", ok, 6, 0},
        {"291 characters", "email:" + std::string(273, 'a') + "@example.com", ok, 6, 0},
        {"290 characters", "email:" + std::string(272, 'a') + "@example.com", ok, 0, 1},
        {"status -1", "email:a@example.com", "d6:statusi-1ee", 5, 1},
        {"integer body", "email:a@example.com", "i1e", 5, 1},
        {"no status", "email:a@example.com", "d3:msg2:hie", 5, 1},
        {"string status", "email:a@example.com", "d6:status1:1e", 5, 1},
        {"not bencoded", "email:a@example.com", "<html>", 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server([&](const recorded_request&) { return c.reply; });
        point_at(server.http.base_url());
        curl_download http;
        EXPECT_EQ(regserver_signup(http, c.identity), c.result);
        EXPECT_EQ(server.http.request_count(), c.requests);
    }
}

TEST_F(regserver_test, unreachable_or_failing_server_reads_as_refusal)
{
    transfer_limits limits;
    // Limits of 800 ms keep the stalling case short.
    limits.overall_timeout_ms = 800;
    limits.connect_timeout_ms = 800;
    limits.low_speed_seconds = 1;
    set_transfer_limits(limits);
    for (server_fault fault : {server_fault::stall, server_fault::close_mid_reply, server_fault::oversize_reply,
                               server_fault::forced_status}) {
        registration_test_server server;
        server.http().set_fault(fault);
        if (fault == server_fault::forced_status) {
            server.http().force_status(503);
        }
        point_at(server.base_url());
        curl_download http;
        EXPECT_EQ(regserver_signup(http, "email:a@example.com"), 5);
        user_certificate certificate;
        std::vector<summoner> summoners;
        const std::string key(32, 'k');
        EXPECT_EQ(regserver_auth(http, "email:a@example.com", "CODE", reinterpret_cast<const unsigned char*>(key.data()),
                                 certificate, summoners),
                  5);
        // Starts non-empty to show that a failed find clears its output.
        std::string found = "stale";
        EXPECT_EQ(regserver_find(http, "email:a@example.com", found), 5);
        EXPECT_EQ(found, "");
    }
}

TEST_F(regserver_test, find_grows_the_prefix_until_the_server_answers)
{
    registration_test_server server;
    point_at(server.base_url());
    server.add_user("email:alice@example.com", alice_key);
    // The server answers only prefixes of at least 12 bits, so a find starting at 10 bits needs
    // three requests: 10, 11 and 12 bits.
    server.set_find_min_bits(12);
    curl_download http;

    std::string found;
    // Mixed case is lowered before hashing, so this finds the key stored under the lower-case
    // identity.
    EXPECT_EQ(regserver_find(http, "email:Alice@Example.com", found), 0);
    EXPECT_EQ(found, alice_key);
    const auto requests = server.http().requests();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(find_bits(requests[i]), bits_of("email:alice@example.com", 10 + i));
        EXPECT_EQ(requests[i].method, "GET");
    }
    // All three lookups share one connection.
    EXPECT_EQ(server.http().connections(), 1u);

    server.http().clear_records();
    // An unknown identity gives 2 and leaves found empty.
    EXPECT_EQ(regserver_find(http, "email:nobody@example.com", found), 2);
    EXPECT_EQ(found, "");
}

TEST_F(regserver_test, find_results_table)
{
    const std::string id = "email:a@example.com";
    const sha1_hash hash = sha1_digest(id);
    const std::string hash_hex = hex_encode(hash.data(), hash.size());
    struct find_case {
        const char* name;
        std::string reply;
        int result;
        std::size_t requests;
        std::string found;
    };
    // The answer must map the identity's 40-digit SHA-1 hex to a 64-digit lower-case key. A
    // missing hash or a bad key gives 2, no results gives 7, and status -1 gives 5 at once. Status
    // -2 makes the client lengthen the prefix until all 160 bits have been sent, which from 10 to
    // 160 bits is 151 requests.
    const find_case cases[] = {
        {"answer at once", "d7:resultsd40:" + hash_hex + "64:" + bob_key + "e6:statusi1ee", 0, 1, bob_key},
        {"results without the hash", "d7:resultsde6:statusi1ee", 2, 1, ""},
        {"no results", "d6:statusi1ee", 7, 1, ""},
        {"result is not a key", "d7:resultsd40:" + hash_hex + "5:hello" + "e6:statusi1ee", 2, 1, ""},
        {"upper-case key", "d7:resultsd40:" + hash_hex + "64:" + std::string(64, 'A') + "e6:statusi1ee", 2, 1, ""},
        {"failed", "d6:statusi-1ee", 5, 1, ""},
        {"always longer", "d6:statusi-2ee", 5, 151, ""},
        {"never a status of 1", "d6:statusi3ee", 7, 151, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server([&](const recorded_request&) { return c.reply; });
        point_at(server.http.base_url());
        curl_download http;
        std::string found = "stale";
        EXPECT_EQ(regserver_find(http, id, found), c.result);
        EXPECT_EQ(found, c.found);
        const auto requests = server.http.requests();
        ASSERT_EQ(requests.size(), c.requests);
        // Whatever the reply, the first request carries 10 bits and the last carries 9 plus the
        // request count: 1 request means 10 bits, 151 means 160.
        EXPECT_EQ(find_bits(requests.front()).size(), 10u);
        EXPECT_EQ(find_bits(requests.back()), bits_of(id, 9 + c.requests));
    }
}

TEST_F(regserver_test, multi_find_asks_only_for_the_identities_still_pending)
{
    const std::vector<std::string> ids = {"email:a@example.com", "email:b@example.com"};
    const sha1_hash hash = sha1_digest(ids[0]);
    const std::string hash_hex = hex_encode(hash.data(), hash.size());
    const std::string first_answer = "d7:resultsd40:" + hash_hex + "64:" + bob_key + "e6:statusi1ee";
    scripted_server server([&](const recorded_request& r) {
        // The first identity's prefix is answered, the second's only from 14 bits on.
        if (find_bits(r) == bits_of(ids[0], 13)) return first_answer;
        if (find_bits(r).size() < 14) return std::string("d3:msg5:wider6:statusi-2ee");
        // A results dictionary without the hash ends the second identity's search with no key,
        // which still counts as success with an empty entry.
        return std::string("d7:resultsde6:statusi1ee");
    });
    point_at(server.http.base_url());
    curl_download_pipelined batch;
    // Three stale entries show the output is resized to one per identity and overwritten.
    std::vector<std::string> found = {"x", "y", "z"};
    EXPECT_EQ(regserver_multi_find(batch, ids, found), 0);
    EXPECT_THAT(found, ElementsAre(bob_key, ""));
    const auto requests = server.http.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Batch lookups start at 13 bits, not 10, and the second round asks only for the identity
    // still unanswered.
    EXPECT_EQ(find_bits(requests[0]), bits_of(ids[0], 13));
    EXPECT_EQ(find_bits(requests[1]), bits_of(ids[1], 13));
    EXPECT_EQ(find_bits(requests[2]), bits_of(ids[1], 14));
    // Each round is one connection, closed after its last request.
    EXPECT_EQ(server.http.connections(), 2u);
    EXPECT_EQ(requests[1].headers.at("connection"), "close");
}

TEST_F(regserver_test, multi_find_failures)
{
    struct multi_case {
        const char* name;
        std::vector<std::string> ids;
        std::string reply;
        server_fault fault;
        int result;
        std::size_t requests;
    };
    const std::vector<std::string> two = {"email:a@example.com", "phone:+15551234"};
    // Empty input gives 0 with no request, and a phone identity without a leading plus is refused
    // with 6 before sending. Status -1 gives -1, while status 0, a non-bencoded body or a cut
    // transfer give -255; the cut transfer stops after its first request. Prefixes from 13 to 160
    // bits make 148 per identity, so two never-answered identities cost 296 requests and give 2.
    const multi_case cases[] = {
        {"none", {}, "d6:statusi1ee", server_fault::none, 0, 0},
        {"invalid identity", {"email:a@example.com", "phone:5551234"}, "d6:statusi1ee", server_fault::none, 6, 0},
        {"status -1", two, "d6:statusi-1ee", server_fault::none, -1, 2},
        {"status 0", two, "d6:statusi0ee", server_fault::none, -255, 2},
        {"status 0 for one identity", {"email:a@example.com"}, "d6:statusi0ee", server_fault::none, -255, 1},
        {"not bencoded", two, "", server_fault::non_bencoded, -255, 2},
        {"transfer fails", two, "", server_fault::close_mid_reply, -255, 1},
        {"never answered", two, "d6:statusi-2ee", server_fault::none, 2, 2 * 148},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server([&](const recorded_request&) { return c.reply; });
        server.http.set_fault(c.fault);
        point_at(server.http.base_url());
        curl_download_pipelined batch;
        std::vector<std::string> found = {"stale"};
        EXPECT_EQ(regserver_multi_find(batch, c.ids, found), c.result);
        EXPECT_EQ(server.http.request_count(), c.requests);
        // Only outcomes other than 6 are checked for sizing found to one entry per identity.
        if (c.result != 6) {
            EXPECT_EQ(found.size(), c.ids.size());
        }
    }
}

class auth_test : public regserver_test {
protected:
    void SetUp() override
    {
        regserver_test::SetUp();
        point_at(server.base_url());
        // The key is 32 bytes of 0x07, and the issued certificate must carry it back as its public
        // key.
        key.assign(32, '\x07');
        ASSERT_EQ(regserver_signup(http, "email:Carol@Example.com"), 0);
        // The code is looked up under the lower-cased identity, which shows that signup normalised
        // Carol's address.
        code = server.code_for("email:carol@example.com");
        ASSERT_FALSE(code.empty());
    }

    int auth(const std::string& with_code)
    {
        return regserver_auth(http, "email:Carol@Example.com", with_code,
                              reinterpret_cast<const unsigned char*>(key.data()), certificate, summoners);
    }

    registration_test_server server;
    curl_download http;
    std::string key;
    std::string code;
    user_certificate certificate;
    std::vector<summoner> summoners;
};

TEST_F(auth_test, verification_returns_the_certificate_and_the_usable_summoners)
{
    const std::string dave(64, 'd');
    // Entries with a 63-digit key, an upper-case key or an empty nickname are dropped, leaving
    // Dave and Erin. Kept keys come back as raw bytes decoded from hex, and a missing identity
    // comes back as an empty string.
    server.set_summoners({
        {dave, "Dave", std::string("phone:+15551234")},
        {std::string(64, 'e'), "Erin", std::nullopt},
        {std::string(63, 'f'), "Short key", std::nullopt},
        {std::string(64, 'F'), "Upper-case key", std::nullopt},
        {std::string(64, '1'), "", std::nullopt},
    });
    std::string sent;
    // The optional last argument receives the identity as sent, after normalisation.
    ASSERT_EQ(regserver_auth(http, "email:Carol@Example.com", code, reinterpret_cast<const unsigned char*>(key.data()),
                             certificate, summoners, &sent),
              0);
    EXPECT_EQ(sent, "email:carol@example.com");
    EXPECT_EQ(certificate.identity, "email:carol@example.com");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(certificate.public_key.data()), 32), key);
    EXPECT_TRUE(certificate.verify(registration_test_server::signing_public_key().data()));
    ASSERT_EQ(summoners.size(), 2u);
    EXPECT_EQ(summoners[0].key, *hex_decode(dave));
    EXPECT_EQ(summoners[0].nickname, "Dave");
    EXPECT_EQ(summoners[0].identity, "phone:+15551234");
    EXPECT_EQ(summoners[1].nickname, "Erin");
    EXPECT_EQ(summoners[1].identity, "");

    // The body keeps its keys in the order id, token, public key.
    const std::string body = server.http().requests().back().body;
    EXPECT_EQ(body, "d2:id23:email:carol@example.com5:token6:" + code + "6:pubkey32:" + key + "e");
}

TEST_F(auth_test, refusals)
{
    // A wrong code gives 8, while an overlong code or a malformed identity is refused with 6.
    EXPECT_EQ(auth("WRONG1"), 8);
    EXPECT_EQ(regserver_auth(http, "email:Carol@Example.com", std::string(1000, 'A'),
                             reinterpret_cast<const unsigned char*>(key.data()), certificate, summoners),
              6);
    EXPECT_EQ(regserver_auth(http, "email:carol", code, reinterpret_cast<const unsigned char*>(key.data()),
                             certificate, summoners),
              6);

    struct certificate_case {
        const char* name;
        std::string bytes;
    };
    // Each case signs up again for a fresh code, then has the server return the given certificate
    // bytes; 104 + 1 + 256 makes the first case 361 bytes. Every malformed certificate gives 8 and
    // leaves summoners empty.
    const std::string header(104, 'x');
    const certificate_case cases[] = {
        {"361 bytes", std::string(104, 'x') + std::string(1, char(255)) + std::string(256, 'i')},
        {"wrong identity length", header + std::string(1, char(3)) + "abcd"},
        {"too short", header},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(regserver_signup(http, "email:carol@example.com"), 0);
        server.set_raw_certificate(c.bytes);
        EXPECT_EQ(auth(server.code_for("email:carol@example.com")), 8);
    }
    EXPECT_TRUE(summoners.empty());
}

// The invitation and picture endpoints that later clients use.
TEST_F(regserver_test, test_server_accepts_invitations_and_serves_uploads_back)
{
    registration_test_server server;
    point_at(server.base_url());
    curl_download http;
    BencodedDict reply;
    // Both helpers return 1 for these requests, and the invite poll echoes back the latest value
    // it was sent.
    EXPECT_EQ(regserver_post(reply, http, server.base_url() + "invite", "d1:ai1ee", 8), 1);
    BencodedDict poll;
    EXPECT_EQ(regserver_get(poll, http, server.base_url() + "invite?user=0101010101010101&latest=7"), 1);
    EXPECT_EQ(poll.get_std_string("latest"), "7");

    const char sealed[] = "\x01\x02sealed\0"
                          "bytes";
    // sizeof counts the literal's terminator, so subtracting one keeps the embedded NUL and checks
    // that the upload round trip is byte-exact past it.
    const std::string picture(sealed, sizeof sealed - 1);
    std::string uploaded;
    ASSERT_EQ(http.post_form(server.base_url() + "upload", picture.data(), picture.size(), uploaded, true), 0);
    BencodedDict upload_reply;
    ASSERT_TRUE(BencEntity::parse(uploaded.data(), upload_reply, uploaded.data() + uploaded.size()));
    const std::string id = upload_reply.get_std_string("id");
    ASSERT_FALSE(id.empty());
    std::string fetched;
    // The id from the upload reply is a path under the base URL, and fetching it returns the bytes
    // unchanged.
    ASSERT_EQ(http.get(server.base_url() + id, fetched, true), 0);
    EXPECT_EQ(fetched, picture);
}

TEST(bencode_buffer, a_step_that_does_not_fit_fails_the_whole_body)
{
    // "d2:id4:abcde" is exactly 12 characters, so the first body fills the buffer with no byte to
    // spare.
    char body[12];
    bencode_buffer exact(body, sizeof body);
    EXPECT_TRUE(exact.put_char('d'));
    EXPECT_TRUE(exact.put_key("id"));
    char* end = exact.put_last_value("abcd", 4, 'e');
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(body, end), "d2:id4:abcde");

    bencode_buffer over(body, sizeof body);
    over.put_char('d');
    over.put_key("id");
    // One more value byte overflows. After that every step fails and position() gives nullptr, so
    // no partial body is handed out.
    EXPECT_EQ(over.put_last_value("abcde", 5, 'e'), nullptr);
    EXPECT_FALSE(over.put_char('x'));
    EXPECT_EQ(over.position(), nullptr);
}

}  // namespace
