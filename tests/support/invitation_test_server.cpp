/*
 * Plays the invitation mailbox for client tests on the loopback HTTPS server and answers only
 * /invite. A POST files a sealed invitation under its 8-byte toKey. Each GET is recorded as a
 * poll_request, then answered by a test-supplied poll_script if one is set, or else by
 * mailbox_poll, which pages through filed_ in filing order. All state sits behind mutex_, which
 * the test-facing members take as well.
 */
#include "support/invitation_test_server.h"

#include "core/bencoding/benc_entity.h"
#include "core/foundation/hex.h"
#include "support/https/bencoded_reply.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tavlo::test {

namespace {

std::string query_value(const std::string& target, const std::string& name)
{
    const auto q = target.find('?');
    if (q == std::string::npos) return "";
    const std::string key = name + "=";
    // Walks the parameters one by one and matches the name only at a parameter's start, so for
    // "?xuser=1&user=0" the name user gives "0"; a missing name gives "".
    for (std::size_t at = q + 1; at < target.size();) {
        const std::size_t end = std::min(target.find('&', at), target.size());
        if (target.compare(at, key.size(), key) == 0) return target.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return "";
}

std::string percent_decoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each %XY becomes the byte of its two hex digits, so "t%3A5" decodes to "t:5"; a '%'
        // without two characters after it is kept as is.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

invitation_test_server::invitation_test_server()
{
    http_ = std::make_unique<https_test_server>([this](const recorded_request& r) { return handle(r); });
}

invitation_test_server::~invitation_test_server()
{
    http_.reset();
}

std::vector<invitation_test_server::filed_invitation> invitation_test_server::filed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return filed_;
}

void invitation_test_server::file(const std::string& to_key, const std::string& sealed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    filed_.push_back({to_key, sealed});
}

void invitation_test_server::set_page_size(std::size_t n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    page_size_ = n;
}

std::vector<invitation_test_server::poll_request> invitation_test_server::polls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
}

void invitation_test_server::script_polls(poll_script script)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

http_reply invitation_test_server::poll_reply(const std::string& count, const std::string& latest,
                                              const std::vector<std::string>& results_hex)
{
    BencodedDict reply;
    reply.insert_int("status", 1);
    if (!count.empty()) reply.insert_string("count", count);
    if (!latest.empty()) reply.insert_string("latest", latest);
    BencodedList* results = reply.insert_list("results");
    for (const auto& r : results_hex) results->append_string(r.data(), r.size());
    return {200, encode(reply)};
}

http_reply invitation_test_server::handle(const recorded_request& request)
{
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path != "/invite") return {404, ""};

    if (request.method == "POST") {
        BencEntity body;
        const auto* start = reinterpret_cast<const unsigned char*>(request.body.data());
        // The whole body must parse as one bencoded dictionary; anything else is refused with -1
        // and nothing is filed.
        if (!BencEntity::parse_whole(start, request.body.size(), body) || body.type != BencEntity::kDict)
            return status_only(-1);
        const auto& dict = static_cast<const BencodedDict&>(body);
        std::size_t contact_size = 0;
        const char* contact = dict.get_string("contact", &contact_size);
        // toKey must be exactly 8 bytes, and both fields must be present.
        const char* to_key = dict.get_string_of_length("toKey", 8);
        if (!contact || !to_key) return status_only(-1);
        file(std::string(to_key, 8), std::string(contact, contact_size));
        return status_only(1);
    }

    poll_request poll;
    poll.user = query_value(request.target, "user");
    poll.latest_raw = query_value(request.target, "latest");
    poll.latest = percent_decoded(poll.latest_raw);
    // The script is copied under the lock and called after release, so it may call filed, polls or
    // other locking members without deadlocking on the non-recursive mutex.
    poll_script script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        polls_.push_back(poll);
        script = script_;
    }
    return script ? script(poll) : mailbox_poll(poll);
}

http_reply invitation_test_server::mailbox_poll(const poll_request& poll)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t after = 0;
    // Only a "t:<n>" stamp moves the start; an empty or other stamp starts from the first filing.
    if (poll.latest.rfind("t:", 0) == 0) after = std::strtoul(poll.latest.c_str() + 2, nullptr, 10);

    std::vector<std::string> page;
    std::size_t left = 0;
    std::string latest = poll.latest;
    for (std::size_t i = after; i < filed_.size(); ++i) {
        // Filings count only when the first 16 bits of toKey, as a bit string, equal the user
        // parameter.
        if (bytes_to_bit_string(filed_[i].to_key, 16) != poll.user) continue;
        if (page.size() < page_size_) {
            page.push_back(hex_encode(filed_[i].sealed));
            // latest follows the last returned filing. With page size 2 and matches at indices 0,
            // 1 and 4, the reply has two results, latest "t:2" and count "1", and the next poll
            // resumes at index 2.
            latest = "t:" + std::to_string(i + 1);
        } else {
            ++left;
        }
    }
    // When the poll sent no stamp and nothing was returned, "t:0" is sent back instead of an empty
    // latest.
    return poll_reply(std::to_string(left), latest.empty() ? "t:0" : latest, page);
}

}  // namespace tavlo::test
