/*
 * Tests for `upload_picture` and `fetch_picture`, run against local HTTPS test servers using the
 * test CA configuration. An upload seals the picture, posts it as multipart form data, returns a
 * 64-character key, and takes the identifier from the bencoded reply. A fetch checks the arguments
 * first, reads from the `image_cache` when the picture is there, and otherwise downloads from the
 * store URL plus the identifier. It caches a 200 reply of exactly the sealed size, then opens it
 * with the key into a buffer of the expected plain size. In these tests the results are 0 on
 * success, 6 for refused arguments or unusable replies, 7 for an unusable upload reply, -1 when
 * bytes of the right size do not open, or a libcurl error code. The fixture shortens the transfer
 * limits so that failing transfers end quickly.
 */
#include "core/server/picture_client.h"

#include "cache_files.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/server/curl_download.h"
#include "core/server/picture_cache.h"
#include "core/server/picture_seal.h"
#include "core/server/transfer_limits.h"
#include "support/https/quick_transfers.h"
#include "support/https/registration_test_server.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using namespace tavlo::test;

std::string picture_of(std::size_t n, int seed)
{
    std::string bytes(n, '\0');
    // Deterministic bytes, so different seeds and sizes give different pictures that can be
    // compared exactly.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 31 + seed);
    return bytes;
}

struct sealed_picture {
    std::string plain;
    std::string key;
    std::string sealed;
};

sealed_picture make_picture(std::size_t n, int seed)
{
    sealed_picture p;
    p.plain = picture_of(n, seed);
    // `seal_image` is given `p.key`, and the tests later use that key to open `sealed`.
    p.sealed = seal_image(p.plain.data(), p.plain.size(), p.key);
    return p;
}

// An object store whose replies the test sets per identifier; anything else is a 404 page.
class picture_store {
public:
    picture_store()
        : http_([this](const recorded_request& r) {
              std::lock_guard<std::mutex> lock(mutex_);
              // The request target starts with "/", so it is stripped to match the identifier
              // passed to `serve`.
              const auto it = replies_.find(r.target.substr(1));
              if (it == replies_.end()) return http_reply{404, "<html>no such picture</html>"};
              return it->second;
          })
    {
    }
    void serve(const std::string& id, http_reply reply)
    {
        // Replies are changed by the test thread while the server's handler reads them, so both
        // sides take the mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[id] = std::move(reply);
    }
    std::string base_url() const { return http_.base_url(); }
    https_test_server& http() { return http_; }

private:
    std::mutex mutex_;
    std::map<std::string, http_reply> replies_;
    https_test_server http_;
};

class picture_client_test : public testing::Test {
protected:
    void SetUp() override
    {
        // Pictures and settings go under the temporary directory.
        set_configuration_directory(dir.str());
        set_core_config(test_ca_config());
        transfer_limits limits;
        // These timeouts make connections and stalled transfers fail within seconds.
        limits.connect_timeout_ms = 2000;
        limits.low_speed_seconds = 2;
        limits.overall_timeout_ms = 5000;
        set_transfer_limits(limits);
    }
    void TearDown() override
    {
        restore_transfer_defaults();
        set_configuration_directory("");
    }

    int fetch(const std::string& store_url, const std::string& key, const std::string& id, std::string& out,
              std::size_t length)
    {
        // The output is sized to the expected plain length, which `fetch_picture` requires to
        // match.
        out.assign(length, '\0');
        curl_download http;
        return fetch_picture(http, cache, store_url, key, id, out.data(), length);
    }

    temp_dir dir;
    image_cache cache{(dir.path() / "Cache" / "Images").string() + "/", image_cache_limit};
};

TEST_F(picture_client_test, uploaded_picture_is_fetched_then_served_from_the_cache_with_the_server_gone)
{
    auto server = std::make_unique<registration_test_server>();
    const std::string store = server->base_url();
    const std::string picture = picture_of(5000, 1);
    std::string key, id = "old";
    {
        curl_download http;
        // `id` starts as "old", so the check below shows that a new identifier was written.
        ASSERT_EQ(upload_picture(http, server->base_url() + "upload", picture.data(), picture.size(), key, id), 0);
    }
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(key.size(), 64u);
    const auto upload = server->http().requests().at(0);
    EXPECT_EQ(upload.target, "/upload");
    EXPECT_THAT(upload.headers.at("content-type"), testing::StartsWith("multipart/form-data"));
    EXPECT_THAT(upload.body, testing::HasSubstr("name=\"name\"; filename=\"data\""));

    std::string out;
    ASSERT_EQ(fetch(store, key, id, out, picture.size()), 0);
    EXPECT_EQ(out, picture);
    // The cache holds the sealed bytes, 16 bytes more than the picture.
    EXPECT_EQ(fs::file_size(cache.folder() + id), picture.size() + 16);

    // With the server gone, the second fetch can succeed only from the cache.
    server.reset();
    ASSERT_EQ(fetch(store, key, id, out, picture.size()), 0);
    EXPECT_EQ(out, picture);
}

TEST_F(picture_client_test, only_a_whole_picture_in_a_200_reply_is_cached)
{
    picture_store store;
    const sealed_picture p = make_picture(700, 2);
    struct case_t {
        const char* id;
        std::optional<http_reply> reply;  // none: the store's 404 page
        int expected;
        bool cached;
    };
    const std::vector<case_t> cases = {
        {"missing", std::nullopt, 6, false},
        {"error-page-of-picture-size", http_reply{404, std::string(p.sealed.size(), 'e')}, -1, false},
        {"server-error", http_reply{500, ""}, 6, false},
        {"cut-short", http_reply{200, p.sealed.substr(0, p.sealed.size() - 1)}, 6, false},
        {"too-long", http_reply{200, p.sealed + "x"}, CURLE_WRITE_ERROR, false},
        {"garbage-of-picture-size", http_reply{200, std::string(p.sealed.size(), 'g')}, -1, true},
        {"whole", http_reply{200, p.sealed}, 0, true},
    };
    for (const case_t& c : cases) {
        if (c.reply) store.serve(c.id, *c.reply);
        std::string out;
        EXPECT_EQ(fetch(store.base_url(), p.key, c.id, out, p.plain.size()), c.expected) << c.id;
        EXPECT_EQ(fs::exists(cache.folder() + c.id), c.cached) << c.id;
        // A cached entry would be served instead of the new reply, so only the uncached cases are
        // retried.
        if (c.cached) continue;

        // Once the store has the picture, the next fetch gets it.
        store.serve(c.id, http_reply{200, p.sealed});
        EXPECT_EQ(fetch(store.base_url(), p.key, c.id, out, p.plain.size()), 0) << c.id;
        EXPECT_EQ(out, p.plain) << c.id;
        EXPECT_TRUE(fs::exists(cache.folder() + c.id)) << c.id;
    }
}

TEST_F(picture_client_test, a_size_that_does_not_match_the_cached_picture_is_refused_without_a_download)
{
    picture_store store;
    const sealed_picture p = make_picture(100, 3);
    cache.put("p1", p.sealed.data(), p.sealed.size());

    std::string out;
    // The cached picture does not match either size, so both fetches are refused. No case makes a
    // request, because the cache answers first.
    EXPECT_EQ(fetch(store.base_url(), p.key, "p1", out, p.plain.size() + 1), 6);
    EXPECT_EQ(fetch(store.base_url(), p.key, "p1", out, p.plain.size() - 1), 6);
    EXPECT_EQ(fetch(store.base_url(), p.key, "p1", out, p.plain.size()), 0);
    EXPECT_EQ(out, p.plain);
    EXPECT_EQ(store.http().request_count(), 0u);
}

TEST_F(picture_client_test, refused_arguments_reach_neither_the_network_nor_the_disk)
{
    picture_store store;
    const sealed_picture p = make_picture(10, 4);
    std::string upper = p.key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct case_t {
        std::string key;
        std::string id;
        std::size_t length;
    };
    const std::vector<case_t> cases = {
        {p.key, "../Images2/x", 10},   {p.key, "..", 10},          {p.key, "a/b", 10},
        {p.key, ".hidden", 10},        {p.key, "%2e%2e", 10},      {p.key, "", 10},
        {p.key, std::string(129, 'a'), 10},
        {p.key.substr(0, 62), "p1", 10}, {upper, "p1", 10},        {"", "p1", 10},
        {p.key, "p1", (std::size_t{32} << 20) + 1},
        {p.key, "p1", static_cast<std::size_t>(-1)},  // a negative size from the caller
    };
    for (const case_t& c : cases) {
        curl_download http;
        // The buffer is never touched: its length is refused or the fetch stops before it.
        char buffer[10];
        EXPECT_EQ(fetch_picture(http, cache, store.base_url(), c.key, c.id, buffer, c.length), 6) << c.id;
    }
    EXPECT_EQ(store.http().request_count(), 0u);
    EXPECT_THAT(files_under(dir.path()), testing::IsEmpty());

    std::string key, id = "old";
    curl_download http;
    // The size alone is refused, so the null data pointer is never read and `id` keeps "old".
    EXPECT_EQ(upload_picture(http, store.base_url() + "upload", nullptr, (std::size_t{32} << 20) + 1, key, id), 6);
    EXPECT_EQ(id, "old");
    EXPECT_EQ(store.http().request_count(), 0u);
}

TEST_F(picture_client_test, upload_takes_only_a_well_formed_identifier_from_the_reply)
{
    std::string reply;
    std::mutex mutex;
    https_test_server server([&](const recorded_request&) {
        std::lock_guard<std::mutex> lock(mutex);
        return http_reply{200, reply};
    });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not bencoding at all", ""},
        {"", ""},
        {"le", ""},
        {"d2:idi5ee", ""},
        {"d6:statusi1ee", ""},
        {"d2:id9:../secrete", ""},
        {"d2:id0:e", ""},
        {"d2:id3:p42e", "p42"},
        {"d6:statusi1e2:id5:a.b-Ce", "a.b-C"},
    };
    const std::string picture = picture_of(50, 5);
    for (const auto& [body, expected] : cases) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reply = body;
        }
        std::string key, id = "old";
        curl_download http;
        EXPECT_EQ(upload_picture(http, server.base_url() + "upload", picture.data(), picture.size(), key, id),
                  expected.empty() ? 7 : 0)
            << body;
        EXPECT_EQ(id, expected) << body;
        // The key has 64 characters even when the reply is unusable.
        EXPECT_EQ(key.size(), 64u);
    }
}

TEST_F(picture_client_test, a_failed_transfer_passes_the_libcurl_code_and_leaves_the_identifier)
{
    // A port held but not listened on refuses connections, and no other test can take it.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so `bind` takes a free loopback port, and `getsockname` reads which
    // one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t address_length = sizeof address;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &address_length), 0);
    const std::string closed_url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    const std::string picture = picture_of(50, 6);
    std::string key, id = "old";
    curl_download http;
    EXPECT_EQ(upload_picture(http, closed_url + "upload", picture.data(), picture.size(), key, id),
              CURLE_COULDNT_CONNECT);
    EXPECT_EQ(id, "old");

    std::string out;
    EXPECT_EQ(fetch(closed_url, key, "p1", out, picture.size()), CURLE_COULDNT_CONNECT);
    // A failed fetch writes nothing to the cache.
    EXPECT_THAT(files_under(dir.path()), testing::IsEmpty());
    ::close(held);
}

TEST_F(picture_client_test, eight_concurrent_fetches_share_one_trimmed_cache)
{
    picture_store store;
    std::vector<sealed_picture> pictures;
    for (int i = 0; i < 8; ++i) {
        pictures.push_back(make_picture(20000 + static_cast<std::size_t>(i), i));
        store.serve("p" + std::to_string(i), http_reply{200, pictures.back().sealed});
    }
    // Room for about three pictures, so stores trim while others read.
    const image_cache small(cache.folder(), 3 * 20100);
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread starts at a different picture and walks through six of them. It counts
        // failures in its own slot, so no lock is needed.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                const int i = (t + round) % 8;
                const sealed_picture& p = pictures[static_cast<std::size_t>(i)];
                std::string out(p.plain.size(), '\0');
                curl_download http;
                const int result = fetch_picture(http, small, store.base_url(), p.key, "p" + std::to_string(i),
                                                 out.data(), out.size());
                if (result != 0 || out != p.plain) ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_THAT(failures, testing::Each(0));
    std::uint64_t total = 0;
    for (const std::string& name : files_under(cache.folder())) total += fs::file_size(cache.folder() + name);
    // The limit holds after all the concurrent stores and trims.
    EXPECT_LE(total, small.limit());
}

}  // namespace
