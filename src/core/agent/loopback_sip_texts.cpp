/*
 * Builds the loopback SIP URIs and the full REGISTER, SUBSCRIBE, OPTIONS and MESSAGE or WHISPER
 * texts the agent sends to the local communicator, plus small helpers that split, join and read
 * numbers from header values. Each request starts from head with a fixed line order. It then adds
 * its method's headers, Allow where it needs it, and Content-Length followed by the blank line
 * that ends the head.
 */
#include "core/agent/loopback_sip_texts.h"

#include <cstdio>
#include <limits>

namespace vmccore {

std::string MakeLoopbackSipUri(std::string_view user, int port, bool serverForm)
{
    char buffer[1024];
    const std::string u(user);
    if (serverForm)
        std::snprintf(buffer, sizeof buffer, "sip:%s:%d", "127.0.0.1", port);
    else if (port <= 0)
        std::snprintf(buffer, sizeof buffer, "sip:%s%s", u.c_str(), "@127.0.0.1");
    else
        std::snprintf(buffer, sizeof buffer, "sip:%s%s:%d", u.c_str(), "@127.0.0.1", port);
    return buffer;
}

// Always yields at least one piece and trims nothing: "" gives [""], "a,,b" gives ["a","","b"] and
// "a," gives ["a",""].
std::vector<std::string> SplitString(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string JoinStrings(const std::vector<std::string>& list, char separator)
{
    std::string joined;
    for (const auto& element : list) {
        joined += element;
        joined += separator;
    }
    // Drops the trailing separator; a list holding one empty string therefore also joins to "".
    if (!joined.empty()) joined.pop_back();
    return joined;
}

// No blanks are skipped, so " 5" reads as 0; callers trim first.
std::uint32_t read_u32_prefix(std::string_view text)
{
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// Skips leading blanks and reads an optional sign, then digits. "+" alone or no digits gives 0,
// and "12x" gives 12.
std::int64_t read_i64_prefix(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // limit is 2^63, the magnitude of the int64 minimum, so "-9223372036854775808" gives min
        // and "9223372036854775808" gives max.
        if (magnitude >= limit) {
            magnitude = limit;
            // Nothing more can change a saturated value; skip the rest of the digits.
            break;
        }
    }
    if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    return magnitude >= limit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(magnitude);
}

// The whole text must be 1 to 10 digits with nothing else and at most 4294967295; "", " 1" and
// "4294967296" are all refused.
bool read_u32_exact(std::string_view text, std::uint32_t& value)
{
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

std::string cut_contact(std::string_view text)
{
    const auto colon = text.find(':');
    const auto at = text.find('@');
    if (colon != std::string_view::npos && at != std::string_view::npos && colon < at)
        return std::string(text.substr(colon + 1, at - colon - 1));
    return std::string(text);
}

namespace {

// Start line, Via, Max-Forwards, From, To, Contact, Call-ID and CSeq, in that order.
std::string head(std::string_view method, const std::string& request_uri, const std::string& from,
                 const std::string& to, const std::string& contact, int via_port, std::int32_t cseq,
                 const request_ids& ids)
{
    std::string t;
    t.reserve(512);
    t.append(method).append(" ").append(request_uri).append(" SIP/2.0\r\n");
    // The branch comes from ids; the Via port can differ from the port in the From and Contact
    // URIs.
    t.append("Via: SIP/2.0/UDP 127.0.0.1:").append(std::to_string(via_port)).append(";branch=").append(ids.branch).append("\r\n");
    t.append("Max-Forwards: 70\r\n");
    t.append("From: <").append(from).append(">;tag=").append(ids.from_tag).append("\r\n");
    // To never carries a tag: every request built here starts a new dialog.
    t.append("To: <").append(to).append(">\r\n");
    t.append("Contact: <").append(contact).append(">\r\n");
    t.append("Call-ID: ").append(ids.call_id).append("\r\n");
    t.append("CSeq: ").append(std::to_string(cseq)).append(" ").append(method).append("\r\n");
    return t;
}

std::string allow_line() { return "Allow: " + std::string(agent_allow) + "\r\n"; }

}  // namespace

std::string register_text(std::string_view user, bool do_register, int local_sip_port, int via_port,
                          int communicator_port, const request_ids& ids)
{
    const std::string me = MakeLoopbackSipUri(user, local_sip_port, false);
    // The request goes to the communicator's bare address. From and Contact are our URI at the
    // local SIP port, and To is the user at the communicator's port.
    std::string t = head("REGISTER", MakeLoopbackSipUri("", communicator_port, true), me,
                         MakeLoopbackSipUri(user, communicator_port, false), me, via_port, 1, ids);
    // Expires 0 turns the same request into an unregister.
    if (!do_register) t += "Expires: 0\r\n";
    t += allow_line();
    t += "Content-Length: 0\r\n\r\n";
    return t;
}

std::string subscribe_text(std::string_view user, std::string_view contact, bool subscribe, int local_sip_port,
                           int via_port, int communicator_port, const request_ids& ids)
{
    // Sent to the contact at the communicator's port, while To names the contact without a port
    // and Contact is our bare address at the local port.
    std::string t = head("SUBSCRIBE", MakeLoopbackSipUri(contact, communicator_port, false),
                         MakeLoopbackSipUri(user, local_sip_port, false), MakeLoopbackSipUri(contact, 0, false),
                         MakeLoopbackSipUri("", local_sip_port, true), via_port, 1, ids);
    if (!subscribe) t += "Expires: 0\r\n";
    t += allow_line();
    t += "Event: presence\r\n";
    t += "Content-Length: 0\r\n\r\n";
    return t;
}

std::string options_text(std::string_view user, int local_sip_port, int via_port, int communicator_port,
                         const request_ids& ids)
{
    const std::string me = MakeLoopbackSipUri(user, local_sip_port, false);
    std::string t = head("OPTIONS", MakeLoopbackSipUri("", communicator_port, true), me,
                         MakeLoopbackSipUri(user, communicator_port, false), me, via_port, 1, ids);
    // Unlike REGISTER and SUBSCRIBE, OPTIONS carries no Allow line.
    t += "Content-Length: 0\r\n\r\n";
    return t;
}

std::string message_text(const outgoing_message& m, std::int32_t cseq, int local_sip_port, int via_port,
                         int communicator_port, const request_ids& ids)
{
    const std::string me = MakeLoopbackSipUri(m.user, local_sip_port, false);
    // A nonzero timeout makes the request a WHISPER and adds X-Timeout below.
    const char* method = m.whisper_timeout != 0 ? "WHISPER" : "MESSAGE";
    std::string t = head(method, MakeLoopbackSipUri("", communicator_port, true), me,
                         MakeLoopbackSipUri(m.contact, communicator_port, false), me, via_port, cseq, ids);
    // Written only when relaying is refused; no header means relaying is allowed.
    if (!m.relay_allowed) t += "X-Relay: no\r\n";
    t += "messageid: " + std::to_string(m.message_id) + "\r\n";
    t += "X-Created: " + std::to_string(m.created) + "\r\n";
    // Carries the same time in seconds; created 12345 gives X-Created 12345 and messageTS 12.
    t += "messageTS: " + std::to_string(m.created / 1000) + "\r\n";
    std::vector<std::string> sizes;
    for (const auto size : m.image_sizes) sizes.push_back(std::to_string(size));
    const std::string ids_text = JoinStrings(m.image_ids, ',');
    const std::string keys_text = JoinStrings(m.image_keys, ',');
    const std::string sizes_text = JoinStrings(sizes, ',');
    // The three image headers are written together or not at all. Their counts are not compared
    // here, although ParseImageHeaders on the receiving side requires them to match.
    if (!ids_text.empty() && !keys_text.empty() && !sizes_text.empty()) {
        t += "X-Image-ID: " + ids_text + "\r\n";
        t += "X-Image-Key: " + keys_text + "\r\n";
        t += "X-Image-Size: " + sizes_text + "\r\n";
    }
    if (m.whisper_timeout != 0) t += "X-Timeout: " + std::to_string(m.whisper_timeout) + "\r\n";
    t += "Content-Type: text/plain\r\n";
    // Counts the text's bytes, which follow the blank line unchanged.
    t += "Content-Length: " + std::to_string(m.text.size()) + "\r\n\r\n";
    t += m.text;
    return t;
}

}  // namespace vmccore
