/*
 * Builds the usage events as single-line JSON and posts them: a tracking event from the counters,
 * an onboarding event and a call-rating event. rule_for coarsens each tracking counter into a log
 * bucket, a 0–5 class or a 5-step share of another counter. The counters are then emitted in
 * tracking_order's sequence, and zeros are left out. json_line assembles an event in a string and
 * copies it into a fixed buffer, and post_stats_event sends it to two paths under the configured
 * statistics URL. stats_sender runs on a worker: it takes the online-contact set out under
 * stats_mutex and sends. On success it subtracts the sent counters from disk; on failure it puts
 * the contacts back, so nothing counted is lost.
 */
#include "core/server/statistics.h"

#include "core/foundation/core_config.h"
#include "core/foundation/log.h"
#include "core/foundation/stats_files.h"
#include "core/foundation/system_info.h"
#include "core/server/curl_download.h"
#include "core/settings/settings_file.h"

#include <boost/system/system_error.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <vector>

namespace {

// Ways a counter is coarsened before sending; klass stands for the class scale of stats_class.
enum class sent_as { raw, bucket, klass, percent };

struct counter_rule {
    sent_as how;
    std::size_t base;  // the whole of a percent
};

// For example, ContactsWithPhoto is sent as its share of TotalContacts. Any index not listed is
// sent raw.
counter_rule rule_for(std::size_t index)
{
    switch (index) {
    case ContactsAddedViaEmail: case ContactsAddedViaPhone: case ContactsAddedViaPubkey:
    case ConnectedAddressBook: case ContactsInvited: case EmailContactsImportedOnboarding:
    case PhoneContactsImportedOnboarding: case EmailContactsSummonedOnboarding:
    case PhoneContactsSummonedOnboarding: case TotalSummonsEmail: case TotalSummonsPhone:
    case TotalMessages: case TotalCalls: case TotalCallDuration: case TotalRelayMessages:
        return {sent_as::bucket, 0};
    case TotalContacts: case FriendsAtCheckin: case OnlineFriendsAtCheckin: case OnlineFriendsSinceLastCheckin:
        return {sent_as::klass, 0};
    case ContactsWithPhoto:
        return {sent_as::percent, TotalContacts};
    case CallFailures: case CallConnectFailures:
        return {sent_as::percent, TotalCalls};
    default:
        return {sent_as::raw, 0};
    }
}

// The order of the counters in the tracking event; each Rx pair member goes before its Tx.
std::vector<std::size_t> tracking_order()
{
    // The resulting order is 0–10, 17, 18, 11–16, 19–40, the swapped pairs 42, 41 … 52, 51, then
    // 53, 54, 65, 66 and 55–64. Each index 0–66 appears exactly once, so counters needs at least
    // 67 entries.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i <= 10; ++i) order.push_back(i);
    order.insert(order.end(), {17, 18});
    for (std::size_t i = 11; i <= 16; ++i) order.push_back(i);
    for (std::size_t i = 19; i <= 40; ++i) order.push_back(i);
    // tx takes the values 41, 43, … 51, and each pair is pushed as tx+1 then tx.
    for (std::size_t tx = 41; tx <= 51; tx += 2) order.insert(order.end(), {tx + 1, tx});
    order.insert(order.end(), {53, 54, 65, 66});
    for (std::size_t i = 55; i <= 64; ++i) order.push_back(i);
    return order;
}

// One event line: "{" then members separated by ", ", closed by "}".
class json_line {
public:
    // Every line starts with the eventName member, so every member added later is preceded by a
    // separator.
    explicit json_line(const char* event_name)
    {
        text_ = "{";
        add_string("eventName", event_name);
    }

    void add_number(const char* key, std::int64_t value)
    {
        begin_member(key);
        text_ += std::to_string(value);
    }

    void add_raw(const char* key, std::string_view json_value)
    {
        begin_member(key);
        text_ += json_value;
    }

    void add_string(const char* key, std::string_view value)
    {
        begin_member(key);
        append_json_string(text_, value);
    }

    void add_identity(const stats_identity& identity)
    {
        add_string("OSVersion", identity.os_version);
        add_string("ProductVersion", identity.product_version);
        add_string("UUID", identity.uuid);
    }

    // Closes the object; 0 when it does not fit with its NUL.
    std::size_t finish(char* buffer, std::size_t size)
    {
        text_ += '}';
        if (size == 0) return 0;
        // The text and its NUL must fit: a 10-character text needs a size of 11. On overflow the
        // buffer holds an empty string. finish appends '}' each time it is called, so call it
        // once.
        if (text_.size() + 1 > size) {
            log_error("statistics event of %zu bytes does not fit its buffer of %zu", text_.size(), size);
            buffer[0] = '\0';
            return 0;
        }
        std::memcpy(buffer, text_.c_str(), text_.size() + 1);
        return text_.size();
    }

private:
    void begin_member(const char* key)
    {
        // A size above 1 means a member already follows "{".
        if (text_.size() > 1) text_ += ", ";
        text_ += '"';
        // Keys are copied without escaping, so they must contain no quote or backslash.
        text_ += key;
        text_ += "\":";
    }

    std::string text_;
};

bool statistics_on()
{
    return current_core_config().statistics;
}

std::int64_t unix_now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

// Natural log, truncated toward zero: x = 8 gives 10·ln 2 ≈ 6.93, so 6, and x = 80 gives 10·ln 11
// ≈ 23.98, so 23.
std::int64_t stats_bucket(std::int64_t x)
{
    // Past the logarithm's domain (and for nothing counted) there is nothing to send.
    if (x <= 0) return 0;
    return static_cast<std::int64_t>(10.0 * std::log(static_cast<double>(x) / 8.0 + 1.0));
}

std::int64_t stats_class(std::int64_t x)
{
    // Only the low 32 bits of x, read as signed, are compared: 2^32 + 3 gives class 1, and so does
    // a negative low half. The classes are 0 → 0, 1–5 → 1, 6–10 → 2, 11–20 → 3, 21–50 → 4, and
    // anything larger → 5.
    const auto a = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(x)));
    if (a == 0) return 0;
    if (a < 6) return 1;
    if (a <= 10) return 2;
    if (a <= 20) return 3;
    if (a <= 50) return 4;
    return 5;
}

std::int64_t stats_percent(std::int64_t v, std::int64_t base)
{
    // Widened so that a huge count cannot overflow on its way to a share.
    const __int128 wide = static_cast<__int128>(v) * 100 / std::max<std::int64_t>(base, 1);
    const std::int64_t p = wide > std::numeric_limits<std::int64_t>::max()   ? std::numeric_limits<std::int64_t>::max()
                           : wide < std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::min()
                                                                              : static_cast<std::int64_t>(wide);
    // The share is rounded toward zero to a multiple of 5: v = 23 with base 100 gives 20, p = -7
    // gives -5, and anything within 4 of zero gives 0.
    if (p / 5 == 0) return 0;
    return p - p % 5;
}

std::size_t tracking_event(char* buffer, std::size_t size, const tracking_values& counters,
                           const stats_identity& identity)
{
    // Built once on first use; C++ makes this static initialisation thread-safe.
    static const std::vector<std::size_t> order = tracking_order();
    json_line line("VMChat-tracking");
    for (const std::size_t index : order) {
        const counter_rule rule = rule_for(index);
        std::int64_t value = counters[index];
        switch (rule.how) {
        case sent_as::raw: break;
        case sent_as::bucket: value = stats_bucket(value); break;
        case sent_as::klass: value = stats_class(value); break;
        // The base is the raw counter, not its coarsened value.
        case sent_as::percent: value = stats_percent(value, counters[rule.base]); break;
        }
        // Values that coarsen to zero are left out, as are zero raw counts.
        if (value != 0) line.add_number(tracking_counter_key(index), value);
    }
    line.add_number("StatsVersion", stats_version);
    line.add_identity(identity);
    // Returns 0 when the event does not fit, and the buffer then holds an empty string.
    return line.finish(buffer, size);
}

std::size_t onboarding_event(char* buffer, std::size_t size, int state, const stats_identity& identity)
{
    json_line line("VMChat-onboarding");
    line.add_number("OnBoardingState", state);
    line.add_number("StatsVersion", stats_version);
    line.add_identity(identity);
    return line.finish(buffer, size);
}

std::size_t call_rating_event(char* buffer, std::size_t size, std::string_view rating,
                              const stats_identity& identity)
{
    // The caller sees an empty string when the rating is refused.
    if (size) buffer[0] = '\0';
    if (!is_rating_value(rating)) {
        log_error("call rating is not a number; not sent");
        return 0;
    }
    json_line line("VMChat-callrating");
    line.add_raw("rating", rating);
    line.add_identity(identity);
    return line.finish(buffer, size);
}

void append_json_string(std::string& out, std::string_view text)
{
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

bool is_json_number(std::string_view text)
{
    // Accepts the JSON number grammar: an optional minus, then 0 or digits not starting with 0, an
    // optional fraction and an optional exponent. "01", "+1", "1." and "" all fail, as does
    // anything over 64 characters.
    if (text.empty() || text.size() > 64) return false;
    std::size_t i = 0;
    const auto digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    if (text[i] == '-') ++i;
    if (!digit(i)) return false;
    if (text[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == text.size();
}

// The rating goes into the event unquoted, so only the two shapes senders use pass: a
// number, or the application's one-key object {"callRating":<number>} without spaces.
bool is_rating_value(std::string_view text)
{
    if (is_json_number(text)) return true;
    // For example, {"callRating":4.5} passes. A space after the colon, or nothing between the
    // colon and '}', fails.
    constexpr std::string_view head = "{\"callRating\":";
    return text.size() > head.size() + 1 && text.substr(0, head.size()) == head && text.back() == '}' &&
           is_json_number(text.substr(head.size(), text.size() - head.size() - 1));
}

// Posts to both paths, even after the first accepts. Returns true when either reply contains
// "response_code":200. Nothing is sent when statistics are off or the event is empty.
bool post_stats_event(const char* json, std::size_t length, int event_number, curl_download_i& download)
{
    if (!statistics_on() || length == 0) return false;
    const std::string base = current_core_config().statistics_url;
    // The scheme is the configuration's: https in the product, plain HTTP on a test bench.
    const bool https = base.rfind("https://", 0) == 0;
    download.set_reply_limit(64 * 1024);

    bool accepted = false;
    for (const char* path : {"?i=", "e?i="}) {
        const std::string url = base + path + std::to_string(event_number);
        std::string reply;
        if (download.post(url, json, length, reply, https, 5) != 0) continue;
        if (reply.find("\"response_code\":200") != std::string::npos) {
            log_info("Stats sent in JSON format: \n%.*s", static_cast<int>(length), json);
            log_info("send_stats successful: response = %s", reply.c_str());
            accepted = true;
        } else {
            log_error("send_stats failed: url = %s response = %s", url.c_str(), reply.c_str());
        }
    }
    return accepted;
}

void stats_sender(const std::shared_ptr<curl_download>& download)
{
    if (!statistics_on() || !download) return;
    try {
        tracking_values counters{};
        // Counters start from the values stored on disk.
        read_disk_counters(counters);

        // The file holds the union of what it had and what this run found in memory.
        contact_stats_load();
        {
            std::unique_lock<std::mutex> held(stats_mutex);
            contact_stats_save(held);
        }
        std::set<contact_key> taken;
        {
            std::lock_guard<std::mutex> lock(stats_mutex);
            // The swap empties the shared set, so contacts seen online while sending collect
            // afresh.
            taken.swap(contacts_seen_online);
        }

        stats_identity identity;
        identity.os_version = os_version_string();
        try {
            stats_identity read;
            std::int64_t since_born = 0;
            std::int64_t launched = 0;
            {
                settings_file settings;
                read.product_version = settings.get_string(string_setting::app_version);
                read.uuid = settings.get_string(string_setting::device_uuid);
                // Age is measured from the stored install time in seconds.
                since_born = unix_now() - settings.get_int(int_setting::install_time);
                launched = settings.get_int(int_setting::launch_count);
            }
            // Identity fields are taken only once every setting was read, so a failed read never
            // mixes partial values in.
            identity.product_version = std::move(read.product_version);
            identity.uuid = std::move(read.uuid);
            counters[SecondsSinceBorn] = since_born;
            counters[TimesLaunched] = launched;
            counters[OnlineFriendsSinceLastCheckin] = static_cast<std::int64_t>(taken.size());
        } catch (const boost::system::system_error& e) {
            log_error("error in send_stats: (%d) %s", e.code().value(), e.what());
            // If the settings fail, the age is zeroed, and the other counters keep their disk
            // values.
            counters[SecondsSinceBorn] = 0;
        } catch (const std::exception& e) {
            log_error("error in send_stats: %s", e.what());
            counters[SecondsSinceBorn] = 0;
        }

        // Whatever goes wrong on the way out, the taken contacts must go back.
        bool accepted = false;
        try {
            char json[tracking_event_capacity];
            const std::size_t length = tracking_event(json, sizeof json, counters, identity);
            accepted = post_stats_event(json, length, tracking_event_number, *download);
        } catch (const std::exception& e) {
            log_error("error in send_stats: %s", e.what());
        }

        std::unique_lock<std::mutex> held(stats_mutex);
        // On success the three counters filled in here are zeroed, so the subtraction removes only
        // what came from disk. The lock is released while the disk is updated.
        if (accepted) {
            // These the sender made itself; stats.dat never held them.
            counters[OnlineFriendsSinceLastCheckin] = 0;
            counters[SecondsSinceBorn] = 0;
            counters[TimesLaunched] = 0;
            held.unlock();
            try {
                subtract_disk_counters(counters);
            } catch (const boost::system::system_error& e) {
                log_error("error in send_stats: (%d) %s", e.code().value(), e.what());
            } catch (const std::exception& e) {
                log_error("error in send_stats: %s", e.what());
            }
            held.lock();
        } else {
            // On failure the taken contacts rejoin those seen meanwhile, so the next run counts
            // them.
            contacts_seen_online.insert(taken.begin(), taken.end());
        }
        contact_stats_save(held);
    } catch (const std::exception& e) {
        log_error("error in send_stats: %s", e.what());
    }
}

void post_stats_job(boost::asio::io_service& worker, std::shared_ptr<curl_download> download)
{
    // The shared_ptr moves into the job and keeps the downloader alive until the job has run.
    worker.post([download = std::move(download)] { stats_sender(download); });
}

void start_stats_job(boost::asio::io_service& worker)
{
    // No job is queued while statistics are off.
    if (!statistics_on()) return;
    post_stats_job(worker, std::make_shared<curl_download>());
}

// Settings reads may throw; callers catch the exception.
stats_identity read_stats_identity(settings_file& settings)
{
    stats_identity identity;
    identity.os_version = os_version_string();
    identity.product_version = settings.get_string(string_setting::app_version);
    identity.uuid = settings.get_string(string_setting::device_uuid);
    return identity;
}

bool send_onboarding_event(int state, const stats_identity& identity)
{
    char json[onboarding_event_capacity];
    const std::size_t length = onboarding_event(json, sizeof json, state, identity);
    if (length == 0) return false;
    curl_download download;
    return post_stats_event(json, length, onboarding_event_number, download);
}

bool send_call_rating_event(const std::string& rating)
{
    // Checked before any settings are read; call_rating_event checks it again.
    if (!is_rating_value(rating)) {
        log_error("call rating is not a number; not sent");
        return false;
    }
    stats_identity identity;
    identity.os_version = os_version_string();
    // If the settings fail, the identity keeps only the OS version.
    try {
        settings_file settings;
        identity = read_stats_identity(settings);
    } catch (const boost::system::system_error& e) {
        log_error("error in send_call_rating_event: (%d) %s", e.code().value(), e.what());
    } catch (const std::exception& e) {
        log_error("error in send_call_rating_event: %s", e.what());
    }
    char json[call_rating_event_capacity];
    const std::size_t length = call_rating_event(json, sizeof json, rating, identity);
    if (length == 0) return false;
    curl_download download;
    return post_stats_event(json, length, call_rating_event_number, download);
}
