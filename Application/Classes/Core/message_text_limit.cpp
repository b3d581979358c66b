#include "Core/message_text_limit.h"

#include "core/agent/loopback_sip_texts.h"
#include "core/communicator/sip_texts.h"

#include <cstdint>
#include <limits>
#include <string>

namespace {

// The request with a text of the given size, every other variable part at its widest.
std::size_t requestSize(const std::string& user, std::size_t textBytes)
{
    vmccore::outgoing_message message;
    message.text.assign(textBytes, 'x');
    message.contact.assign(64, 'f');
    message.user = user;
    message.message_id = std::numeric_limits<std::uint64_t>::max();
    message.relay_allowed = false;
    message.whisper_timeout = std::numeric_limits<std::uint16_t>::max();
    message.created = std::numeric_limits<std::int64_t>::max();
    // As wide as the agent makes them: branch "z9hG4bK" and 16 characters, tag 10, Call-ID 24.
    const vmccore::request_ids ids{"z9hG4bK" + std::string(16, 'b'), std::string(10, 't'), std::string(24, 'c')};
    constexpr int widestPort = 65535;
    return vmccore::message_text(message, std::numeric_limits<std::int32_t>::max(), widestPort, widestPort,
                                 widestPort, ids)
        .size();
}

}  // namespace

std::size_t maximumMessageTextBytes(const QString& localUserName)
{
    const std::string user = localUserName.isEmpty() ? std::string("default_user") : localUserName.toStdString();
    const std::size_t limit = sip_max_request_size;
    // The headers' size depends on the text's only through the digits of Content-Length, so
    // start from the empty text and give back what the longer count takes.
    std::size_t text = limit > requestSize(user, 0) ? limit - requestSize(user, 0) : 0;
    while (text > 0 && requestSize(user, text) > limit) --text;
    return text;
}
