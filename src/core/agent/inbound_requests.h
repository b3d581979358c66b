#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent/client_notify.h"

namespace vmccore {

class CClientNotifyHandler;

// One request as the SIP stack parsed it, reduced to what the agent reads. Header names are
// kept as written; lookups ignore case.
struct sip_request_view {
    std::string method;
    std::string from_user;  // user part of From, or its host part when the user part is empty
    std::string to_user;
    std::string call_id;
    std::string content_type;  // "type/subtype" as written, "" when absent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, any case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// The "messageid" header read as the agent reads it: leading digits, 32 bits; 0 when absent.
std::uint64_t GetMessageIdHeader(const sip_request_view& request);

// The three image lists when their headers are complete and consistent.
bool ParseImageHeaders(const sip_request_view& request, std::vector<std::string>& ids,
                       std::vector<std::string>& keys, std::vector<std::uint32_t>& sizes);

// The last 20 Call-ID + message id keys of delivered messages, and the keys of those the
// host is still keeping.
class recent_message_keys {
public:
    static constexpr std::size_t capacity = 20;
    // True when the key is new (and now remembered); false for a repeat.
    bool remember(const std::string& key);

    enum class standing { fresh, being_kept, kept };
    // Where a message stands; a fresh one is being kept from now on.
    standing arrive(const std::string& key);
    // The host's answer: a kept message joins the last 20; one that was not is forgotten, so
    // that its repeat is tried again.
    void settle(const std::string& key, bool kept);
    std::size_t being_kept() const { return being_kept_.size(); }

private:
    std::deque<std::string> keys_;
    std::set<std::string> being_kept_;
};

// Makes the completion a delivered message carries, for the message of that key and id.
using keep_completion_factory = std::function<IClientNotify::MessageKept(const std::string& key, std::uint64_t id)>;

// What the agent does with a request from the core: the status to answer with (0: not ours,
// leave it to the stack) and, for MESSAGE and WHISPER, the message id the answer carries.
// later: nothing is answered now; the completion of the message answers it (or, for a
// repeat of one still being kept, the completion of the first).
struct inbound_answer {
    int status = 0;
    std::optional<std::uint64_t> message_id;
    bool later = false;
    std::string key;  // a message's Call-ID and id, as the repeats are known by
};

// NOTIFY bodies go to the presence parser; MESSAGE and WHISPER are delivered once each.
// With a completion factory a message is answered only once the host kept it; a repeat of
// a kept one is answered 200 at once.
inbound_answer handle_inbound_request(const sip_request_view& request, IClientNotify* notify,
                                      CClientNotifyHandler& presence, recent_message_keys& recent,
                                      const keep_completion_factory& completion = {});

}  // namespace vmccore
