#pragma once

#include "core/foundation/tracking_counters.h"

#include <boost/asio/io_service.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class curl_download;
class curl_download_i;
class settings_file;

// Usage statistics: the JSON events and their posting to the statistics endpoints, the
// first at "<statistics_url>?i=<event>" and the second at "<statistics_url>e?i=<event>".
// An endpoint accepts an event when its reply contains "\"response_code\":200".

inline constexpr int stats_version = 11;
inline constexpr int tracking_event_number = 1337;
inline constexpr int onboarding_event_number = 1338;
inline constexpr int call_rating_event_number = 1339;

inline constexpr std::size_t tracking_event_capacity = 4096;
inline constexpr std::size_t onboarding_event_capacity = 256;
inline constexpr std::size_t call_rating_event_capacity = 4096;

// How counts are coarsened before they are sent; 0 means "left out of the event".
// Bucket: trunc(10 ln(x / 8 + 1)), 0 for x <= 0.
std::int64_t stats_bucket(std::int64_t x);
// Class 0 to 5 of the low 32 bits of x.
std::int64_t stats_class(std::int64_t x);
// The share v / b in percent rounded down to a multiple of 5 (b taken as at least 1).
std::int64_t stats_percent(std::int64_t v, std::int64_t base);

// The identification every event ends with.
struct stats_identity {
    std::string os_version;
    std::string product_version;
    std::string uuid;
};

// Each writes one event as a NUL-terminated line into the buffer and returns its length;
// 0 (and an empty buffer) when it does not fit.
std::size_t tracking_event(char* buffer, std::size_t size, const tracking_values& counters,
                           const stats_identity& identity);
std::size_t onboarding_event(char* buffer, std::size_t size, int state, const stats_identity& identity);
// Also 0 when the rating is neither a JSON number nor {"callRating":<number>}: it goes into
// the event unquoted.
std::size_t call_rating_event(char* buffer, std::size_t size, std::string_view rating,
                              const stats_identity& identity);

bool is_json_number(std::string_view text);
bool is_rating_value(std::string_view text);

// Appends the text as a JSON string: quoted, with quotes, backslashes and control
// characters escaped.
void append_json_string(std::string& out, std::string_view text);

// Posts the event to both endpoints (both are always tried); true when at least one
// accepted it. False without a request when statistics are switched off.
bool post_stats_event(const char* json, std::size_t length, int event_number, curl_download_i& download);

// One statistics run on the worker thread: sends what stats.dat and the contacts seen
// online hold and, once the report is accepted, subtracts exactly what was sent; a refused
// report leaves both for the next run. Never throws.
void stats_sender(const std::shared_ptr<curl_download>& download);

// Queues stats_sender on the worker loop and returns at once; nothing happens when the
// job is destroyed without running.
void post_stats_job(boost::asio::io_service& worker, std::shared_ptr<curl_download> download);

// What the check-in hands its worker loop to: a fresh transfer object and post_stats_job.
// Does nothing when statistics are switched off. The core interface gives it to the
// communicator, which cannot see this layer.
void start_stats_job(boost::asio::io_service& worker);

// Product version and device uuid from an open settings file, with the OS version. Read
// them, release the settings file, then send: the settings lock is never held across a
// request. Throws what the settings file throws.
stats_identity read_stats_identity(settings_file& settings);

// The onboarding event for the state just stored; true when accepted.
bool send_onboarding_event(int state, const stats_identity& identity);

// Reads the identity from the settings file itself (empty values, logged, when it cannot)
// and sends the rating; true when accepted, false also when the rating is not a JSON number.
bool send_call_rating_event(const std::string& rating);
