/*
 * Checks picture identifiers against the cache and URL rules and encodes text as one URL path
 * segment; both use the same unreserved-character test.
 */
#include "core/server/picture_identifier.h"

namespace {

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

bool is_valid_picture_identifier(std::string_view identifier)
{
    if (identifier.empty() || identifier.size() > picture_identifier_max_length) return false;
    if (identifier.front() == '.' || identifier.find("..") != std::string_view::npos) return false;
    for (const char ch : identifier) {
        const auto c = static_cast<unsigned char>(ch);
        // '~' is unreserved in URLs but refused here, so valid identifiers hold only letters,
        // digits, dot, hyphen and underscore.
        if (!is_unreserved(c) || c == '~') return false;
    }
    return true;
}

std::string percent_encode_segment(std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            // Example: a space becomes "%20" and "/" becomes "%2F"; a valid identifier passes
            // through unchanged.
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}
