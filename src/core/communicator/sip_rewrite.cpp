#include "core/communicator/sip_rewrite.h"

#include "core/communicator/sip_packet.h"

namespace {

constexpr std::string_view loopback_host = "127.0.0.1:";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && sip::iequals(text.substr(0, prefix.size()), prefix);
}

// Leading digits as atoi reads them, kept in 16 bits; no overflow on long digit runs.
std::uint16_t atoi16(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    // Negation and the final cast wrap rather than clamp: "-1" gives 65535 and "70000" gives 4464.
    if (negative) value = 0u - value;
    return static_cast<std::uint16_t>(value);
}

// Splits at every single space, so two spaces in a row give an empty piece and text without a
// space gives one piece; the result is never empty, which lets the a=rtcp: branch take front().
std::vector<std::string_view> split_at_spaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = text.find(' ', start);
        if (space == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, space - start));
        start = space + 1;
    }
}

}  // namespace

std::string replace_sip_user(std::string_view address, std::string_view user) {
    if (address.empty()) return std::string(address);
    std::size_t uri_begin = 0;
    std::size_t uri_end = address.size();
    const std::size_t open = address.find('<');
    if (open != std::string_view::npos) {
        uri_begin = open + 1;
        const std::size_t close = address.find('>', uri_begin);
        if (close != std::string_view::npos) uri_end = close;
    }
    const std::string_view uri = address.substr(uri_begin, uri_end - uri_begin);
    // The scheme is skipped only when it is lower-case "sip:" with at least one character after
    // it; in "\"B\" <sip:alice@h;x=1>" the user starts at alice.
    const std::size_t user_begin = uri_begin + ((uri.size() >= 5 && uri.substr(0, 4) == "sip:") ? 4 : 0);

    std::size_t user_end = uri_end;
    const std::size_t at = address.substr(0, uri_end).rfind('@');
    // An "@" ahead of the URI, as in a display name before "<", is ignored; without an "@" the
    // user runs to the URI's end and is then cut at the first ";", so "sip:alice;p=1" replaces
    // only alice.
    if (at != std::string_view::npos && at >= user_begin) user_end = at;
    const std::size_t semicolon = address.substr(0, user_end).find(';', user_begin);
    if (semicolon != std::string_view::npos) user_end = semicolon;

    std::string out;
    out.reserve(address.size() + user.size());
    out.append(address.substr(0, user_begin));
    out.append(user);
    out.append(address.substr(user_end));
    return out;
}

std::string replace_contact_host(std::string_view contact, int port) {
    const std::size_t at = contact.find('@');
    if (at == std::string_view::npos) return std::string(contact);
    std::size_t host_end = contact.find_first_of(";>", at + 1);
    if (host_end == std::string_view::npos) host_end = contact.size();
    std::string out(contact.substr(0, at + 1));
    out.append(loopback_host);
    out.append(std::to_string(port));
    out.append(contact.substr(host_end));
    return out;
}

std::string replace_via_host(std::string_view via, int port) {
    std::size_t lead = 0;
    while (lead < via.size() && via[lead] == ' ') ++lead;
    const std::size_t blank = via.find(' ', lead);
    // The sent-by starts after the first space past any leading spaces; a value without such a
    // space counts wholly as sent-by, so the result starts with the loopback address.
    const std::size_t sent_by = blank == std::string_view::npos ? 0 : blank + 1;
    const std::size_t params = via.find(';', sent_by);
    std::string out(via.substr(0, sent_by));
    out.append(loopback_host);
    out.append(std::to_string(port));
    if (params != std::string_view::npos) out.append(via.substr(params));
    return out;
}

std::vector<std::uint16_t> sdp_media_ports(sip::packet& packet) {
    const std::string_view body = packet.body().view();
    std::vector<std::uint16_t> ports;
    // False only right after a media port was pushed, so ports.back() always exists when it is
    // read.
    bool rtcp_settled = true;
    std::size_t start = 0;
    while (start <= body.size()) {
        // Each CR and each LF ends a line, so CRLF leaves an empty line that matches nothing; the
        // loop runs once past the last byte so a final line without a newline is read too.
        std::size_t stop = body.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) stop = body.size();
        const std::string_view line = body.substr(start, stop - start);
        start = stop + 1;

        if (starts_with_nocase(line, "m=")) {
            if (!rtcp_settled) {
                ports.push_back(static_cast<std::uint16_t>(ports.back() + 1));
                // A media line without a port must not add the same RTCP port twice.
                rtcp_settled = true;
            }
            const auto pieces = split_at_spaces(line.substr(2));
            if (pieces.size() >= 2) {
                ports.push_back(atoi16(pieces[1]));
                rtcp_settled = false;
            }
        } else if (starts_with_nocase(line, "a=rtcp:")) {
            // Lines "m=audio 4000 RTP/AVP 0", "a=rtcp:4005", "m=video 5000 RTP/AVP 96" give 4000,
            // 4005, 5000, 5001.
            ports.push_back(atoi16(split_at_spaces(line.substr(7)).front()));
            rtcp_settled = true;
        } else if (starts_with_nocase(line, "a=rtcp-mux")) {
            rtcp_settled = true;
        }
    }
    if (!rtcp_settled) ports.push_back(static_cast<std::uint16_t>(ports.back() + 1));
    return ports;
}
