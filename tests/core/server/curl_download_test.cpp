/*
 * Exercises the libcurl-backed curl_download client and its batched curl_download_pipelined
 * counterpart against an in-process HTTPS test server. Each test builds the server with a handler
 * and runs transfers. It then checks the replies and what the server recorded: requests, headers,
 * connections, handshakes and wire bytes. Before every test the fixture installs the test
 * certificate authority and short transfer limits, and it restores the default limits afterwards.
 * A case that replaces the configuration must therefore reapply the fixture's setup itself.
 * Together the tests pin down connection reuse, certificate refusal, timeouts on faulty peers,
 * byte accounting and batch behaviour.
 */
#include "core/server/curl_download.h"
#include "core/server/curl_download_pipelined.h"

#include "core/foundation/core_config.h"
#include "core/foundation/tracking_counters.h"
#include "support/https/https_test_server.h"
#include "support/https/quick_transfers.h"
#include "support/https/tls_fixtures.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <curl/curl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using tavlo::test::http_reply;
using tavlo::test::https_test_server;
using tavlo::test::recorded_request;
using tavlo::test::server_fault;
using tavlo::test::tls_identity;
using testing::HasSubstr;

// Replies 200 with the method, target and body joined by single spaces. A bodiless GET of /find
// echoes "GET /find " with a trailing space, which the expected strings below keep.
http_reply echo(const recorded_request& request)
{
    return {200, request.method + " " + request.target + " " + request.body};
}

class transfer_test : public testing::Test {
protected:
    // Runs before each test, and loops that replace the configuration call it again by hand, so it
    // must be safe to repeat.
    void SetUp() override
    {
        set_core_config(tavlo::test::test_ca_config());
        tavlo::test::set_quick_transfer_limits();
    }
    void TearDown() override { tavlo::test::restore_transfer_defaults(); }
};

TEST_F(transfer_test, get_and_post_reuse_one_connection_and_reset_options)
{
    https_test_server server(echo);
    curl_download http;
    // Built with an explicit length of 4 so the embedded NUL and the 0xff byte stay in the body
    // instead of the literal ending at the NUL.
    const std::string binary("a\0b\xff", 4);

    std::string posted;
    ASSERT_EQ(http.post(server.base_url() + "signup", binary.data(), binary.size(), posted, true, 0), 0);
    std::string got;
    ASSERT_EQ(http.get(server.base_url() + "find?user=0101", got, true), 0);

    EXPECT_EQ(posted, "POST /signup " + binary);
    // The GET after a POST on the same handle carries no leftover body.
    EXPECT_EQ(got, "GET /find?user=0101 ");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.headers.at("content-type"), "application/octet-stream");
    // A content-length of 4 shows the size argument was used, not a string length that would stop
    // at the NUL.
    EXPECT_EQ(requests[0].headers.at("content-length"), "4");
    // One connection and one handshake for two requests show that the handle kept its TLS
    // connection between the POST and the GET.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(server.handshakes(), 1u);
}

TEST_F(transfer_test, post_form_sends_one_named_part)
{
    https_test_server server(echo);
    curl_download http;
    const std::string picture("\x89PNG\0\x01", 6);
    std::string reply;
    ASSERT_EQ(http.post_form(server.base_url() + "upload", picture.data(), picture.size(), reply, true), 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0].headers.at("content-type"), HasSubstr("multipart/form-data"));
    // The upload goes out as a single form part named "name" with file name "data", and the raw
    // bytes, NUL included, appear unchanged in the body.
    EXPECT_THAT(requests[0].body, HasSubstr("name=\"name\"; filename=\"data\""));
    EXPECT_THAT(requests[0].body, HasSubstr(picture));
}

TEST_F(transfer_test, redirects_are_not_followed)
{
    // Every request gets a 302. The call still returns 0, the 302 body becomes the reply, and a
    // request count of 1 shows no second request was made.
    https_test_server server([](const recorded_request&) { return http_reply{302, "moved"}; });
    curl_download http;
    std::string reply;
    EXPECT_EQ(http.get(server.base_url() + "find", reply, true), 0);
    EXPECT_EQ(reply, "moved");
    EXPECT_EQ(http.last_status(), 302);
    EXPECT_EQ(server.request_count(), 1u);
}

// Whatever is wrong with the peer's certificate or the configuration, no request
// reaches a server.
TEST_F(transfer_test, untrusted_or_misnamed_servers_see_no_request)
{
    // Each case names one way trust can fail: drop_ca swaps in the default configuration and
    // plain_http rewrites the scheme.
    struct refusal {
        const char* name;
        tls_identity identity;
        bool drop_ca;
        bool plain_http;
    };
    const refusal cases[] = {
        {"rogue CA", tls_identity::rogue, false, false},
        {"wrong host name", tls_identity::wrong_host, false, false},
        // The system's authorities stand in, and they do not know the test's.
        {"no CA configured", tls_identity::good, true, false},
        {"plain http", tls_identity::good, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.drop_ca) set_core_config(core_config_defaults());
        https_test_server server(echo, c.identity);
        std::string url = server.base_url();
        if (c.plain_http) url.replace(0, 5, "http");

        curl_download http;
        std::string reply;
        EXPECT_NE(http.post(url + "auth", "secret", 6, reply, true, 0), 0);
        EXPECT_NE(http.get(url + "find", reply, true), 0);
        curl_download_pipelined batch;
        std::string batch_reply;
        // The batch may refuse the URL at add time. If it accepts it, perform_all still returns 0
        // and the failure shows only as an empty reply, so both paths reach the checks below.
        if (batch.add(url + "find", batch_reply, true, nullptr, true) == 0) {
            EXPECT_EQ(batch.perform_all(), 0);
        }

        EXPECT_TRUE(reply.empty());
        EXPECT_TRUE(batch_reply.empty());
        EXPECT_EQ(server.request_count(), 0u);
        // A rogue authority must fail before the server completes a handshake, and plain http must
        // not even reach the server. The other cases may get further, so they are not checked this
        // way.
        if (c.identity == tls_identity::rogue) {
            EXPECT_EQ(server.handshakes(), 0u);
        }
        if (c.plain_http) {
            EXPECT_EQ(server.connections(), 0u);
        }
        // Reapplies the test configuration and limits so a case that dropped the authority does
        // not carry over into the next case.
        SetUp();
    }
}

// With no authorities of ours, the system's bundle decides. The test's authority is put in
// its place only for one thread, in a mount namespace of its own, so the transfer finds it
// where libcurl looks by default and nothing of ours names it.
TEST_F(transfer_test, without_configured_authorities_the_system_bundle_is_trusted)
{
    // Default configuration, so no authority of the test's is named and libcurl falls back to its
    // own default bundle.
    set_core_config(core_config_defaults());
    https_test_server server(echo);
    tavlo::test::temp_dir dir;
    const std::string bundle = dir.str() + "/ca-certificates.crt";
    std::ofstream(bundle) << tavlo::test::test_ca_pem();

    std::string system_bundle;
    {
        // A fresh easy handle reports libcurl's built-in default bundle path through
        // CURLINFO_CAINFO. It is created here only to learn that path.
        CURL* fresh = curl_easy_init();
        ASSERT_NE(fresh, nullptr);
        char* path = nullptr;
        if (curl_easy_getinfo(fresh, CURLINFO_CAINFO, &path) == CURLE_OK && path) system_bundle = path;
        curl_easy_cleanup(fresh);
    }
    // Skips when libcurl has no default path or the file is unreadable, since there would be
    // nothing to overlay.
    if (system_bundle.empty() || ::access(system_bundle.c_str(), R_OK) != 0)
        GTEST_SKIP() << "libcurl names no system bundle here";

    std::string skipped, reply;
    int result = -1;
    // The overlay runs on its own thread because unshare(CLONE_NEWNS) moves only the calling
    // thread into a new mount namespace. Making "/" recursively private keeps the bind mount of
    // the test bundle over the system path from propagating outside that namespace.
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(bundle.c_str(), system_bundle.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            // If the namespace cannot be set up, for example without the needed privilege, the
            // reason is kept. The skip then happens on the test thread after join, because
            // GTEST_SKIP inside the lambda would only leave the lambda.
            skipped = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        curl_download http;
        result = http.get(server.base_url() + "find", reply, true);
    }).join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reply, "GET /find ");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(transfer_test, broken_replies_fail_and_leave_no_body)
{
    // stall marks faults that must end by timeout rather than fail at once.
    struct broken {
        const char* name;
        server_fault fault;
        bool stall;
    };
    const broken cases[] = {
        {"stalled reply", server_fault::stall, true},
        {"stalled handshake", server_fault::stall_handshake, true},
        {"closed mid-reply", server_fault::close_mid_reply, false},
        {"oversize reply", server_fault::oversize_reply, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        https_test_server server(echo);
        server.set_fault(c.fault);
        curl_download http;
        // Caps every reply at 1u << 20 = 1,048,576 bytes. On any failure the reply must stay
        // empty, with no partial body kept.
        http.set_reply_limit(1u << 20);
        std::string reply;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(http.get(server.base_url() + "find", reply, true), 0);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(reply.empty());
        // The limits set above: 1 s to connect, 1.5 s in all.
        EXPECT_LT(took, std::chrono::seconds(5));
        // Stalls must fail by timeout, so they take at least 900 ms, a little under the 1 s
        // connect limit to allow for timer slack. Closed or oversize replies may fail immediately.
        if (c.stall) {
            EXPECT_GE(took, std::chrono::milliseconds(900));
        }
    }
}

TEST_F(transfer_test, tls_byte_counters_count_each_byte_once)
{
    https_test_server server(echo);
    // 20000 bytes is more than one TLS record can carry (16384), so the payload spans several
    // records.
    const std::string body(20000, 'b');
    const auto before = tracking_snapshot();
    {
        curl_download http;
        std::string reply;
        ASSERT_EQ(http.post(server.base_url() + "upload", body.data(), body.size(), reply, true, 0), 0);
        // The echo prefixes "POST /upload " (4 + 1 + 7 + 1 = 13 characters), so the reply is 20013
        // bytes.
        ASSERT_EQ(reply.size(), body.size() + 13);
    }
    // The client scope has closed, but the server's tallies may lag, so this waits until the
    // server has counted incoming wire bytes.
    ASSERT_TRUE(tavlo::test::wait_until([&] { return server.wire_bytes_in() > 0; }));
    const auto after = tracking_snapshot();
    const auto tx = after[HttpTx] - before[HttpTx];
    const auto rx = after[HttpRx] - before[HttpRx];
    EXPECT_GE(tx, static_cast<std::int64_t>(body.size()));
    EXPECT_GE(rx, static_cast<std::int64_t>(body.size()));
    // Each counter must reach the payload size but stay within the wire bytes, which include TLS
    // framing. Counting the 20000 bytes twice would give about 40000 and overshoot.
    EXPECT_LE(static_cast<std::uint64_t>(tx), server.wire_bytes_in());
    EXPECT_LE(static_cast<std::uint64_t>(rx), server.wire_bytes_out());
}

TEST_F(transfer_test, pipelined_batch_shares_one_connection_and_closes_after_the_last)
{
    https_test_server server(echo);
    curl_download_pipelined batch;
    std::vector<std::string> replies(20);
    const std::string body = "d2:id5:alicee";
    for (std::size_t i = 0; i < replies.size(); ++i) {
        // Only the final add passes true, and that request is the one the server sees with
        // "connection: close".
        const bool last = i + 1 == replies.size();
        ASSERT_EQ(batch.add(server.base_url() + "find?user=" + std::to_string(i), replies[i], true,
                            i == 3 ? &body : nullptr, last),
                  0);
    }
    ASSERT_EQ(batch.perform_all(), 0);

    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i], std::string(i == 3 ? "POST" : "GET") + " /find?user=" + std::to_string(i) + " " +
                                  (i == 3 ? body : ""));
    }
    // All 20 requests, including the POST at index 3, travel over one connection with one
    // handshake.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(server.handshakes(), 1u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), replies.size());
    EXPECT_EQ(requests.back().headers.at("connection"), "close");
    // The closing request, a bodiless GET, carries no content-type, while the first GET does.
    EXPECT_EQ(requests.back().headers.count("content-type"), 0u);
    EXPECT_EQ(requests.front().headers.at("content-type"), "application/octet-stream");

    // The object runs a second batch after the first.
    std::string again;
    ASSERT_EQ(batch.add(server.base_url() + "find?user=x", again, true, nullptr, true), 0);
    ASSERT_EQ(batch.perform_all(), 0);
    EXPECT_EQ(again, "GET /find?user=x ");
}

TEST_F(transfer_test, pipelined_batch_against_a_stalled_server_ends_in_time)
{
    https_test_server server(echo);
    server.set_fault(server_fault::stall);
    curl_download_pipelined batch;
    std::vector<std::string> replies(3);
    // i == 2 marks the third request as the batch's last.
    for (std::size_t i = 0; i < replies.size(); ++i) {
        ASSERT_EQ(batch.add(server.base_url() + "find", replies[i], true, nullptr, i == 2), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    // perform_all returns 0 even though every transfer stalls. The failure shows only as three
    // empty replies, and the whole run must end within 8 s.
    EXPECT_EQ(batch.perform_all(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    for (const auto& r : replies) EXPECT_TRUE(r.empty());
}

}  // namespace
