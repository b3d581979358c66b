/*
 * Tests the statistics code in three parts. The coarsening helpers turn counters into buckets,
 * classes and percentages. The builders write tracking, onboarding and call-rating events as JSON
 * into fixed buffers. The job that sends a report takes the counters saved on disk and posts the
 * same event to the "/" and "/e" paths of the configured endpoint. When either path accepts, it
 * subtracts what it sent and clears the stored contact keys. The fixture sets up a temporary
 * configuration directory, an in-memory key store, a loopback endpoint and short transfer limits,
 * and undoes each in TearDown because all are process-wide.
 */
#include "core/server/statistics.h"

#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/foundation/stats_files.h"
#include "core/foundation/system_info.h"
#include "core/platform/memory_key_store.h"
#include "core/server/curl_download.h"
#include "core/server/transfer_limits.h"
#include "core/settings/settings_file.h"
#include "core/settings/settings_key.h"
#include "support/plain_http_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include <sys/stat.h>

namespace {

using tavlo::test::plain_http_server;
using tavlo::test::plain_reply;
using tavlo::test::plain_request;

const std::string accept_body = "{\"status\":\"ok\", \"response_code\":200}";

TEST(stats_coarsening, buckets_classes_and_percentages)
{
    struct bucket_case { std::int64_t x, expected; };
    // Negative counts map to bucket 0, and the largest int64 reaches bucket 415.
    for (const bucket_case c : std::initializer_list<bucket_case>{
             {0, 0}, {1, 1}, {8, 6}, {100, 26}, {-1, 0}, {-100, 0}, {std::numeric_limits<std::int64_t>::max(), 415}})
        EXPECT_EQ(stats_bucket(c.x), c.expected) << "bucket of " << c.x;

    struct class_case { std::int64_t x, expected; };
    // Classes 1 to 5 cover 1–5, 6–10, 11–20, 21–50 and 51 upward, and -3 classes like 3. Only the
    // low 32 bits count: 2^32 classes as 0, and 2^32+7 classes as 7 does.
    for (const class_case c : std::initializer_list<class_case>{
             {0, 0}, {1, 1}, {5, 1}, {-3, 1}, {6, 2}, {10, 2}, {11, 3}, {20, 3}, {21, 4}, {50, 4}, {51, 5},
             {std::int64_t{1} << 32, 0}, {(std::int64_t{1} << 32) + 7, 2}})
        EXPECT_EQ(stats_class(c.x), c.expected) << "class of " << c.x;

    struct percent_case { std::int64_t v, base, expected; };
    // Percentages round down to a multiple of 5: 9 of 40 is 22.5 and gives 20, while 1 of 40 gives
    // 0. A base of 0 or below acts as 1, so 3 of -4 gives 300. The int64 maximum saturates and
    // then rounds down to the maximum minus 2.
    for (const percent_case c : std::initializer_list<percent_case>{
             {9, 40, 20}, {1, 40, 0}, {2, 40, 5}, {40, 40, 100}, {1, 0, 100}, {3, -4, 300}, {0, 0, 0},
             {std::numeric_limits<std::int64_t>::max(), 1, std::numeric_limits<std::int64_t>::max() - 2}})
        EXPECT_EQ(stats_percent(c.v, c.base), c.expected) << c.v << " of " << c.base;
}

TEST(stats_events, tracking_event_orders_coarsens_and_leaves_out_zeros)
{
    tracking_values counters{};
    counters[UserType] = 2;
    counters[ContactsAddedViaEmail] = 8;   // bucket 6
    counters[TotalContacts] = 40;          // class 4
    counters[ContactsWithPhoto] = 9;       // 22.5 % -> 20
    counters[FriendsAtCheckin] = 12;       // class 3
    counters[OnlineFriendsAtCheckin] = 1;  // class 1
    counters[TotalSummonsPhone] = 1;       // bucket 1
    counters[TotalCalls] = 0;
    counters[CallFailures] = 1;            // of 1 call: 100
    counters[CallConnectFailures] = 0;
    counters[HttpRx] = 555;
    counters[HltChlTx] = 11;
    counters[HltChlRx] = 12;
    counters[RelTx] = 1;
    counters[DhtPutRx] = 3;
    counters[DhtIPutTx] = 4;
    counters[DhtGetTx] = 5;
    counters[DhtIPutRx] = 6;
    counters[DhtRspRx] = 7;
    // The quote, backslash and newline in the identity check the JSON escaping shown in the
    // expected text.
    const stats_identity identity{"Linux-6.1", "1.0-\"7\"\\", "uuid\n"};

    char buffer[tracking_event_capacity];
    const std::size_t length = tracking_event(buffer, sizeof buffer, counters, identity);
    // Keys come out in a fixed order, not the order set, and zero counters such as TotalCalls are
    // left out. CallFailures of 1 over 0 calls reads 100 because a base of 0 acts as 1.
    EXPECT_EQ(std::string(buffer, length),
              "{\"eventName\":\"VMChat-tracking\", \"UserType\":2, \"ContactsAddedViaEmail\":6, "
              "\"TotalContacts\":4, \"ContactsWithPhoto\":20, \"FriendsAtCheckin\":3, \"OnlineFriendsAtCheckin\":1, "
              "\"TotalSummonsPhone\":1, \"CallFailures\":100, \"HttpRx\":555, \"HltChlRx\":12, \"HltChlTx\":11, "
              "\"RelTx\":1, \"DhtPutRx\":3, \"DhtIPutTx\":4, \"DhtIPutRx\":6, \"DhtGetTx\":5, \"DhtRspRx\":7, "
              "\"StatsVersion\":11, \"OSVersion\":\"Linux-6.1\", \"ProductVersion\":\"1.0-\\\"7\\\"\\\\\", "
              "\"UUID\":\"uuid\\u000a\"}");
    EXPECT_EQ(buffer[length], '\0');

    // An event that does not fit is not cut: nothing is sent.
    EXPECT_EQ(tracking_event(buffer, 64, counters, identity), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST(stats_events, onboarding_and_call_rating_events)
{
    const stats_identity identity{"Linux-6.1", "1.0-7", "u"};
    char buffer[call_rating_event_capacity];
    std::size_t length = onboarding_event(buffer, onboarding_event_capacity, 3, identity);
    EXPECT_EQ(std::string(buffer, length),
              "{\"eventName\":\"VMChat-onboarding\", \"OnBoardingState\":3, \"StatsVersion\":11, "
              "\"OSVersion\":\"Linux-6.1\", \"ProductVersion\":\"1.0-7\", \"UUID\":\"u\"}");

    // A bare number is copied verbatim, exponent included, and call-rating events carry no
    // StatsVersion.
    length = call_rating_event(buffer, sizeof buffer, "-4.5e1", identity);
    EXPECT_EQ(std::string(buffer, length),
              "{\"eventName\":\"VMChat-callrating\", \"rating\":-4.5e1, "
              "\"OSVersion\":\"Linux-6.1\", \"ProductVersion\":\"1.0-7\", \"UUID\":\"u\"}");

    // The application sends its rating as a one-key object.
    length = call_rating_event(buffer, sizeof buffer, "{\"callRating\":3}", identity);
    EXPECT_EQ(std::string(buffer, length),
              "{\"eventName\":\"VMChat-callrating\", \"rating\":{\"callRating\":3}, "
              "\"OSVersion\":\"Linux-6.1\", \"ProductVersion\":\"1.0-7\", \"UUID\":\"u\"}");

    for (const char* good : {"0", "4", "-1", "3.25", "1E+2", "2e-3"}) EXPECT_TRUE(is_json_number(good)) << good;
    // Anything other than a strict JSON number, or an object holding only callRating with a number
    // and no spaces, is refused with length 0, so no text can be spliced into the event.
    for (const char* bad : {"", "-", "01", "1.", ".5", "1e", "+1", "4}", "4, \"x\":1", "\"4\"", "NaN", "1 ",
                            "{\"callRating\":\"3\"}", "{\"callRating\":3,\"x\":1}", "{\"other\":3}", "{\"callRating\":3",
                            "{\"callRating\":3}}", "{\"callRating\": 3}"}) {
        EXPECT_FALSE(is_json_number(bad)) << bad;
        EXPECT_EQ(call_rating_event(buffer, sizeof buffer, bad, identity), 0u) << bad;
    }
}

// A configuration directory with settings, and a statistics endpoint on loopback whose
// two paths answer as the test says.
class stats_sender_test : public testing::Test {
protected:
    void SetUp() override
    {
        set_configuration_directory(dir_.str());
        // Settings need a key store, and forgetting the cached encryption key both before and
        // after keeps one test's key from reaching the next.
        set_settings_key_store(std::make_shared<memory_key_store>());
        forget_settings_encryption_key();
        core_config config = core_config_defaults();
        config.statistics_url = server_.base_url();
        set_core_config(config);
        transfer_limits limits;
        limits.connect_timeout_ms = 1000;
        limits.overall_timeout_ms = 3000;
        set_transfer_limits(limits);
        // Clearing the in-memory counters and the stored contacts starts each test from zero.
        tracking_take_and_zero();
        contact_stats_clear();

        settings_file settings;
        settings.set_string(string_setting::app_version, "2.4-310");
        // An install time 1000 s back is what the first test expects as SecondsSinceBorn, within
        // 1000 to 1100.
        settings.set_int(int_setting::install_time, static_cast<std::int32_t>(std::time(nullptr)) - 1000);
        settings.set_int(int_setting::launch_count, 9);
        // Read after the writes so the expected tail carries the same UUID that the sender reads.
        uuid_ = settings.get_string(string_setting::device_uuid);
    }

    void TearDown() override
    {
        tracking_take_and_zero();
        contact_stats_clear();
        set_transfer_limits(transfer_limits{});
        set_core_config(core_config_defaults());
        set_settings_key_store(nullptr);
        forget_settings_encryption_key();
        set_configuration_directory("");
    }

    plain_reply answer(const plain_request& request)
    {
        if (on_request_) on_request_(request);
        // Targets starting "/e?" use the second path's flag, and a body without the accepting
        // status counts as a refusal.
        const bool second = request.target.rfind("/e?", 0) == 0;
        return {200, (second ? second_accepts_ : first_accepts_) ? accept_body : "{\"response_code\":500}"};
    }

    // One run on a worker loop, as the check-in queues it.
    void run_sender()
    {
        boost::asio::io_service worker;
        start_stats_job(worker);
        // Joining after run() returns means the whole job, both posts included, has ended before
        // the test checks anything.
        std::thread thread([&] { worker.run(); });
        thread.join();
    }

    std::string expected_tail() const
    {
        return "\"StatsVersion\":11, \"OSVersion\":\"" + os_version_string() +
               "\", \"ProductVersion\":\"2.4-310\", \"UUID\":\"" + uuid_ + "\"}";
    }

    static tracking_values disk()
    {
        tracking_values values{};
        read_disk_counters(values);
        return values;
    }

    std::string contact_file() const
    {
        std::ifstream in(get_configuration_directory() + "contact_stats.dat", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static contact_key key(std::uint8_t first)
    {
        contact_key k{};
        k[0] = first;
        return k;
    }

    tavlo::test::temp_dir dir_;
    // Atomic because the server thread reads these while the test thread sets them.
    std::atomic<bool> first_accepts_{true};
    std::atomic<bool> second_accepts_{true};
    std::function<void(const plain_request&)> on_request_;
    // Declared after the fields that answer reads, so it is built after them and destroyed before
    // them.
    plain_http_server server_{[this](const plain_request& r) { return answer(r); }};
    std::string uuid_;
};

TEST_F(stats_sender_test, a_check_in_posts_the_exact_event_and_acceptance_subtracts_what_was_sent)
{
    std::int64_t app[17] = {};
    app[0] = 1;   // UserType
    app[8] = 40;  // TotalContacts
    app[10] = 9;  // ContactsWithPhoto
    tracking_add(BytesTx, 1000);
    tracking_add(TotalMessages, 100);
    // 17 app counters, 12 friends and 2 online at check-in, and 86400 s since the last one; the
    // report shows 12 as class 3 and 100 messages as bucket 26.
    stats_check_in_counters(app, 17, 12, 2, 86400);
    EXPECT_EQ(tracking_snapshot(), tracking_values{}) << "the check-in hands the counters over";
    contact_stats_add(key(1));
    contact_stats_add(key(2));
    contact_stats_add(key(3));

    // While the report is on its way a check-in adds more; that must stay for the next one.
    tracking_values meanwhile{};
    meanwhile[BytesTx] = 7;
    meanwhile[FriendsAtCheckin] = 12;
    on_request_ = [&](const plain_request& request) {
        if (request.target == "/?i=1337") add_disk_counters(meanwhile);
    };
    run_sender();

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/?i=1337");
    EXPECT_EQ(requests[1].target, "/e?i=1337");
    const std::string body = requests[0].body;
    // Both paths get the identical body.
    EXPECT_EQ(requests[1].body, body);
    const std::string head = "{\"eventName\":\"VMChat-tracking\", \"UserType\":1, \"TotalContacts\":4, "
                             "\"ContactsWithPhoto\":20, \"FriendsAtCheckin\":3, \"OnlineFriendsAtCheckin\":1, "
                             "\"OnlineFriendsSinceLastCheckin\":1, \"TotalMessages\":26, \"SecondsSinceBorn\":";
    ASSERT_EQ(body.substr(0, head.size()), head) << body;
    // The age is computed at send time: 1000 s give or take the test's own duration.
    const std::size_t after_born = body.find(", \"SecondsSinceLastCheckin\":86400, \"TimesLaunched\":9, "
                                             "\"BytesTx\":1000, " + expected_tail());
    ASSERT_NE(after_born, std::string::npos) << body;
    const long born = std::stol(body.substr(head.size(), after_born - head.size()));
    EXPECT_GE(born, 1000);
    EXPECT_LE(born, 1100);

    // The disk equals meanwhile exactly, so acceptance subtracts the amounts sent instead of
    // zeroing the totals.
    EXPECT_EQ(disk(), meanwhile);
    EXPECT_EQ(contact_file(), "") << "the contacts of an accepted report are not sent again";
}

TEST_F(stats_sender_test, a_refused_report_keeps_the_totals_and_the_contacts_for_the_next_run)
{
    tracking_add(DhtTx, 50);
    // No app counters, 3 friends and 1 online at check-in.
    stats_check_in_counters(nullptr, 0, 3, 1, 0);
    contact_stats_add(key(9));
    const tracking_values before = disk();

    first_accepts_ = false;
    second_accepts_ = false;
    run_sender();
    EXPECT_EQ(server_.request_count(), 2u) << "both endpoints are always tried";
    EXPECT_EQ(disk(), before);
    const contact_key nine = key(9);
    EXPECT_EQ(contact_file(), std::string(nine.begin(), nine.end()));

    // The next check-in adds to the totals; a report taken by the second endpoint alone
    // counts as accepted and carries the sum.
    tracking_add(DhtTx, 5);
    stats_check_in_counters(nullptr, 0, 3, 1, 0);
    second_accepts_ = true;
    run_sender();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Two check-ins of 3 friends sum to 6, which is class 2; 1 + 1 online sums to 2, which is
    // class 1; DhtTx sums to 55.
    EXPECT_NE(requests[3].body.find("\"FriendsAtCheckin\":2, \"OnlineFriendsAtCheckin\":1, "
                                    "\"OnlineFriendsSinceLastCheckin\":1, "),
              std::string::npos)
        << requests[3].body;
    EXPECT_NE(requests[3].body.find("\"DhtTx\":55, "), std::string::npos) << requests[3].body;
    EXPECT_EQ(disk(), tracking_values{});
    EXPECT_EQ(contact_file(), "");
}

TEST_F(stats_sender_test, unreadable_settings_send_the_report_without_identification)
{
    tracking_values stored{};
    stored[BytesTx] = 10;
    stored[TimesLaunched] = 3;
    add_disk_counters(stored);
    contact_stats_add(key(4));

    // A folder where the settings lock belongs makes every settings access fail.
    const std::string lock = get_configuration_directory() + "settings.lock";
    std::remove(lock.c_str());
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
    run_sender();

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // With settings unreadable, TimesLaunched comes only from the stored 3, and ProductVersion and
    // UUID are sent as empty strings.
    EXPECT_EQ(requests[0].body, "{\"eventName\":\"VMChat-tracking\", \"TimesLaunched\":3, \"BytesTx\":10, "
                                "\"StatsVersion\":11, \"OSVersion\":\"" + os_version_string() +
                                    "\", \"ProductVersion\":\"\", \"UUID\":\"\"}");
    // The accepted report is still subtracted from the disk totals.
    EXPECT_EQ(disk()[BytesTx], 0);
}

TEST_F(stats_sender_test, an_unreachable_endpoint_or_statistics_switched_off_keep_everything)
{
    tracking_add(RelRx, 77);
    // Moves the in-memory count to disk so that before includes it.
    flush_core_counters();
    const tracking_values before = disk();

    core_config config = current_core_config();
    config.statistics = false;
    set_core_config(config);
    run_sender();
    // With statistics off, the call-rating sender also refuses without sending a request.
    EXPECT_FALSE(send_call_rating_event("5"));
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_EQ(disk(), before);

    // A port nobody listens on: the run ends, the totals stay.
    int probe = 0;
    {
        plain_http_server closed([](const plain_request&) { return plain_reply{}; });
        // The closed server's port is freed when it goes out of scope at the brace.
        probe = closed.port();
    }
    config.statistics = true;
    config.statistics_url = "http://127.0.0.1:" + std::to_string(probe) + "/";
    set_core_config(config);
    run_sender();
    EXPECT_EQ(disk(), before);
}

TEST_F(stats_sender_test, onboarding_and_call_rating_events_are_posted_with_their_numbers)
{
    stats_identity identity;
    {
        settings_file settings;
        settings.set_int(int_setting::onboarding_state, 4);
        identity = read_stats_identity(settings);
    }
    // Onboarding makes 2 requests and rating 3 makes 2 more. The forged rating makes none, and the
    // refused rating tries both paths, so there are six requests in all.
    EXPECT_TRUE(send_onboarding_event(4, identity));
    EXPECT_TRUE(send_call_rating_event("3"));
    // Extra fields after the number fail is_json_number, so the UUID cannot be overridden.
    EXPECT_FALSE(send_call_rating_event("3, \"UUID\":\"forged\""));
    first_accepts_ = false;
    second_accepts_ = false;
    EXPECT_FALSE(send_call_rating_event("1"));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].target, "/?i=1338");
    EXPECT_EQ(requests[0].body, "{\"eventName\":\"VMChat-onboarding\", \"OnBoardingState\":4, " + expected_tail());
    EXPECT_EQ(requests[2].target, "/?i=1339");
    EXPECT_EQ(requests[3].target, "/e?i=1339");
    EXPECT_EQ(requests[2].body, "{\"eventName\":\"VMChat-callrating\", \"rating\":3, \"OSVersion\":\"" +
                                    os_version_string() + "\", \"ProductVersion\":\"2.4-310\", \"UUID\":\"" + uuid_ +
                                    "\"}");
}

}  // namespace
