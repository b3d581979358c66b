/*
 * Turns one request from the core into an inbound_answer. A NOTIFY with a PIDF body goes to the
 * presence parser. A MESSAGE or WHISPER is read from its headers and delivered to the host once
 * per Call-ID plus message id key. Any other method is left to the stack. recent_message_keys
 * remembers the last keys delivered and those the host is still keeping, which decides whether a
 * repeat is answered at once, answered later or delivered again.
 */
#include "core/agent/inbound_requests.h"

#include <utf8.h>

#include <iterator>

#include "core/agent/client_notify.h"
#include "core/agent/loopback_sip_texts.h"
#include "core/agent/presence_document.h"

namespace vmccore {

namespace {

// Folds ASCII A to Z only, so "MessageID" matches "messageid"; all other bytes must be equal.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Only spaces and tabs are removed, from both ends.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "application/pidf+xml", parameters and blanks aside, in any case.
bool is_pidf(std::string_view content_type)
{
    // With no ';' the whole text is compared, so "Application/PIDF+XML ; charset=utf-8" and
    // "application/pidf+xml" both match.
    const auto semicolon = content_type.find(';');
    return equal_ignoring_case(trim(content_type.substr(0, semicolon)), "application/pidf+xml");
}

}  // namespace

std::optional<std::string_view> sip_request_view::header(std::string_view name) const
{
    // The first header with that name wins; later duplicates are never seen.
    for (const auto& [n, v] : headers)
        if (equal_ignoring_case(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::uint64_t GetMessageIdHeader(const sip_request_view& request)
{
    const auto value = request.header("messageid");
    // Only leading digits count after trimming: "42abc" gives 42, and an absent or non-numeric
    // value gives 0.
    return value ? read_u32_prefix(trim(*value)) : 0;
}

// All or nothing: the outputs are touched only when all three headers are present, non-empty and
// of the same count, and every size is plain decimal. Pieces are not trimmed, so sizes "10,20"
// pass while "10, 20" fail on " 20".
bool ParseImageHeaders(const sip_request_view& request, std::vector<std::string>& ids,
                       std::vector<std::string>& keys, std::vector<std::uint32_t>& sizes)
{
    const auto id_text = request.header("X-Image-ID");
    if (!id_text || trim(*id_text).empty()) return false;
    auto id_list = SplitString(trim(*id_text), ',');
    const auto key_text = request.header("X-Image-Key");
    if (!key_text || trim(*key_text).empty()) return false;
    auto key_list = SplitString(trim(*key_text), ',');
    if (key_list.size() != id_list.size()) return false;
    const auto size_text = request.header("X-Image-Size");
    if (!size_text || trim(*size_text).empty()) return false;
    const auto size_pieces = SplitString(trim(*size_text), ',');
    if (size_pieces.size() != id_list.size()) return false;
    std::vector<std::uint32_t> size_list;
    for (const auto& piece : size_pieces) {
        std::uint32_t value = 0;
        if (!read_u32_exact(piece, value)) return false;
        size_list.push_back(value);
    }
    ids = std::move(id_list);
    keys = std::move(key_list);
    sizes = std::move(size_list);
    return true;
}

bool recent_message_keys::remember(const std::string& key)
{
    for (const auto& k : keys_)
        if (k == key) return false;
    keys_.push_back(key);
    // Holds at most capacity keys: the 21st key pushes out the oldest.
    if (keys_.size() > capacity) keys_.pop_front();
    return true;
}

recent_message_keys::standing recent_message_keys::arrive(const std::string& key)
{
    // A key still being kept is reported before the delivered list is searched.
    if (being_kept_.count(key) != 0) return standing::being_kept;
    for (const auto& k : keys_)
        if (k == key) return standing::kept;
    being_kept_.insert(key);
    return standing::fresh;
}

void recent_message_keys::settle(const std::string& key, bool kept)
{
    // A key not pending, such as one already settled, is ignored, so a second completion changes
    // nothing. A key not kept is simply dropped, so its repeat arrives as fresh.
    if (being_kept_.erase(key) == 0) return;
    if (kept) remember(key);
}

inbound_answer handle_inbound_request(const sip_request_view& request, IClientNotify* notify,
                                      CClientNotifyHandler& presence, recent_message_keys& recent,
                                      const keep_completion_factory& completion)
{
    if (request.method == "NOTIFY") {
        if (is_pidf(request.content_type)) ParsePresenceDocument(presence, request.body.data(), request.body.size());
        // Every NOTIFY is answered 200 without a message id, whether or not its body was parsed.
        return {200, std::nullopt, false, {}};
    }
    if (request.method != "MESSAGE" && request.method != "WHISPER") return {};
    // With no host, a message is answered 200 with id 0 and is not delivered.
    if (!notify) return {200, 0, false, {}};

    const std::uint64_t message_id = GetMessageIdHeader(request);
    std::int64_t timestamp = 0;
    // X-Created takes precedence; messageTS is read only when it is absent.
    if (const auto created = request.header("X-Created"))
        timestamp = read_i64_prefix(*created);
    else if (const auto seconds = request.header("messageTS"))
        timestamp = read_i64_prefix(*seconds);
    std::vector<std::string> ids, keys;
    std::vector<std::uint32_t> sizes;
    // The result is ignored: if parsing fails, the three lists stay empty and the message is still
    // delivered.
    ParseImageHeaders(request, ids, keys, sizes);
    std::uint16_t timeout = 0;
    if (const auto t = request.header("X-Timeout")) timeout = static_cast<std::uint16_t>(read_u32_prefix(trim(*t)));

    // Call-ID followed by the decimal id, so Call-ID "abc" with id 7 gives "abc7".
    const std::string key = request.call_id + std::to_string(static_cast<std::int32_t>(message_id));
    if (completion) {
        switch (recent.arrive(key)) {
        case recent_message_keys::standing::kept:
            // Already delivered and kept: answered 200 now without a second delivery.
            return {200, message_id, false, key};
        case recent_message_keys::standing::being_kept:
            // The first copy is still with the host; its completion answers for both.
            return {0, message_id, true, key};
        case recent_message_keys::standing::fresh:
            break;
        }
        std::string text;
        // Invalid UTF-8 sequences in the body are replaced, so the host always gets valid UTF-8.
        utf8::replace_invalid(request.body.begin(), request.body.end(), std::back_inserter(text));
        try {
            notify->OnMessageArrived(text, request.to_user, request.from_user, ids, keys, sizes, timestamp, timeout,
                                     message_id, request.call_id, completion(key, message_id));
        } catch (...) {
            // If the host throws, the key is no longer pending, so a repeat is delivered again;
            // the exception still propagates.
            recent.settle(key, false);
            throw;
        }
        return {0, message_id, true, key};
    }
    // Without a completion, only the first copy reaches the host, but every copy is answered 200.
    if (recent.remember(key)) {
        std::string text;
        utf8::replace_invalid(request.body.begin(), request.body.end(), std::back_inserter(text));
        notify->OnMessageReceived(text, request.to_user, request.from_user, ids, keys, sizes, timestamp, timeout,
                                  message_id);
    }
    return {200, message_id, false, key};
}

}  // namespace vmccore
