/*
 * Gives each codec status a readable text and handles SDP format parameters as name/value lists:
 * parse_fmtp reads the text of an a=fmtp line, format_fmtp writes a list back and find_fmtp looks
 * a name up. They share only the fmtp_list type and keep no state.
 */
#include "core/media/codec.h"

#include <strings.h>

namespace media {

const char* status_text(status value)
{
    // Every enumerator has a case; the return after the switch serves values outside the
    // enumeration, such as one made by a cast.
    switch (value) {
    case status::success: return "success";
    case status::invalid_argument: return "invalid argument";
    case status::out_of_memory: return "out of memory";
    case status::invalid_operation: return "invalid operation";
    case status::not_supported: return "not supported";
    case status::too_small: return "buffer too small";
    case status::codec_unsupported: return "codec unsupported";
    case status::codec_failed: return "codec failed";
    case status::pcm_too_short: return "PCM frame too short";
    case status::bad_bitstream: return "bad bitstream";
    case status::media_error: return "media error";
    }
    return "unknown status";
}

namespace {

std::string_view trim(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

fmtp_list parse_fmtp(std::string_view text)
{
    // Example: " a = 1 ;; b" gives a=1, then an empty item that is skipped, then b with an empty
    // value.
    fmtp_list params;
    while (!text.empty()) {
        // npos when no ';' is left, and substr(0, npos) then takes the whole rest as the last
        // item.
        const std::size_t end = text.find(';');
        const std::string_view item = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (item.empty()) continue;
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            params.push_back({std::string(item), std::string()});
        } else {
            params.push_back({std::string(trim(item.substr(0, equals))), std::string(trim(item.substr(equals + 1)))});
        }
    }
    return params;
}

std::string format_fmtp(const fmtp_list& params)
{
    std::string text;
    for (const fmtp_param& param : params) {
        if (!text.empty()) text += ';';
        text += param.name;
        // '=' is written even for an empty value, so a name parsed without '=' comes back as
        // "name=".
        text += '=';
        text += param.value;
    }
    return text;
}

const std::string* find_fmtp(const fmtp_list& params, std::string_view name)
{
    for (const fmtp_param& param : params) {
        // Comparing sizes first keeps strncasecmp inside both strings, since a string_view need
        // not end in a null.
        if (param.name.size() == name.size() && strncasecmp(param.name.data(), name.data(), name.size()) == 0) {
            return &param.value;
        }
    }
    return nullptr;
}

}  // namespace media
