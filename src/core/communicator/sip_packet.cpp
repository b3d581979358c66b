/*
 * Gives lazy, read-mostly access to a SIP message held as one byte buffer, which the packet either
 * copies into memory it owns or borrows from the caller. Lines are indexed on first need. The
 * first line and the headers are parsed separately, each once, into ranges that point into that
 * buffer. Accessors trigger the parse they need and throw parse_error for malformed text. Edits
 * change only the parsed fields, never the buffer. Copies and moves keep the ranges valid by
 * copying bytes or handing over the same buffer.
 */
#include "core/communicator/sip_packet.h"

#include <algorithm>
#include <cstring>

#include "core/foundation/log.h"

namespace sip {

namespace {

// ASCII-only case mapping, unaffected by the C locale.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string trimmed(const char* begin, const char* end) {
    while (begin < end && is_sip_space(*begin)) ++begin;
    while (end > begin && is_sip_space(end[-1])) --end;
    return std::string(begin, end);
}

// Clamps a length to int for printf's "%.*s" precision, which takes an int.
int as_int(std::size_t n) { return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n); }

}  // namespace

// Besides the usual blanks, a NUL, backspace or vertical tab also counts as space, so padding
// bytes get trimmed from tokens and values.
bool is_sip_space(char c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '\b':
    case '\v':
    case '\0':
        return true;
    default:
        return false;
    }
}

// Case-insensitive ASCII comparison, used for header names; strings of different lengths never
// match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

const char* packet::parse_error::describe() const noexcept {
    switch (code_) {
    case bad_first_line: return "the first row of the packet does not have 3 tokens";
    case no_headers: return "packet has no headers";
    case no_colon: return "a colon was not found in the header";
    case no_blank_line: return "blank line after headers is missing";
    default: return "undefined error";
    }
}

// With copy false the packet borrows data, which must then outlive the packet and every range it
// hands out.
packet::packet(const char* data, std::uint64_t length, bool copy) { assign(data, length, copy); }

// Only the bytes are taken, not the parsed fields or edits such as set_method. The copy duplicates
// them only when the source owned them; a borrowing source yields a copy that borrows the same
// text.
packet::packet(const packet& other) { assign(other.buffer_, other.length_, other.owns_buffer()); }

// Built as a copy and then moved in, so a failed allocation leaves this packet unchanged.
packet& packet::operator=(const packet& other) {
    if (this != &other) {
        packet fresh(other);
        *this = std::move(fresh);
    }
    return *this;
}

// Ranges point into the heap buffer or into caller text, neither of which moves.
packet::packet(packet&& other) noexcept
    : method_(std::move(other.method_)),
      uri_(std::move(other.uri_)),
      version_(std::move(other.version_)),
      lines_(std::move(other.lines_)),
      headers_(std::move(other.headers_)),
      body_(other.body_),
      buffer_(other.buffer_),
      length_(other.length_),
      owned_(std::move(other.owned_)),
      first_line_parsed_(other.first_line_parsed_),
      headers_parsed_(other.headers_parsed_) {
    // The source is left empty and unparsed, so its accessors cannot hand out ranges into a buffer
    // it no longer owns.
    other.buffer_ = nullptr;
    other.length_ = 0;
    other.clear_parsed();
}

packet& packet::operator=(packet&& other) noexcept {
    if (this != &other) {
        method_ = std::move(other.method_);
        uri_ = std::move(other.uri_);
        version_ = std::move(other.version_);
        lines_ = std::move(other.lines_);
        headers_ = std::move(other.headers_);
        body_ = other.body_;
        buffer_ = other.buffer_;
        length_ = other.length_;
        owned_ = std::move(other.owned_);
        first_line_parsed_ = other.first_line_parsed_;
        headers_parsed_ = other.headers_parsed_;
        other.buffer_ = nullptr;
        other.length_ = 0;
        other.clear_parsed();
    }
    return *this;
}

packet::~packet() = default;

// Nothing happens when the same bytes are given again and ownership would not improve, meaning we
// already own them or no copy is asked for; the parsed state and edits then survive.
void packet::reset(const char* data, std::uint64_t length, bool copy) {
    if (data != nullptr && data == buffer_ && length == length_ && (owns_buffer() || !copy)) return;
    // data may point into the buffer we are about to drop: take the new bytes first.
    packet fresh(data, length, copy);
    *this = std::move(fresh);
}

void packet::assign(const char* data, std::uint64_t length, bool copy) {
    clear_parsed();
    owned_.reset();
    buffer_ = nullptr;
    length_ = 0;
    // A null or empty input leaves buffer_ null, and any later parse throws bad_first_line.
    if (data == nullptr || length == 0) return;
    if (copy) {
        owned_.reset(new char[length]);
        std::memcpy(owned_.get(), data, length);
        buffer_ = owned_.get();
    } else {
        buffer_ = data;
    }
    length_ = length;
}

void packet::clear_parsed() {
    method_.clear();
    uri_.clear();
    version_.clear();
    lines_.clear();
    headers_.clear();
    body_ = range{};
    first_line_parsed_ = false;
    headers_parsed_ = false;
}

// Splits at each LF and keeps any CR at the line's end. Text after the last LF becomes a final
// line, even when empty: "a\nb" gives "a","b" and "a\n" gives "a","".
void packet::index_lines() {
    if (!lines_.empty() || buffer_ == nullptr) return;
    const char* p = buffer_;
    const char* end = buffer_ + length_;
    for (;;) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (lf == nullptr) {
            lines_.push_back({p, end});
            return;
        }
        lines_.push_back({p, lf});
        p = lf + 1;
    }
}

// For a response "SIP/2.0 486 Busy Here\r" the fields are method "sip/2.0", uri "486" and version
// "Busy Here", with the trailing CR trimmed away.
void packet::parse_first_line() {
    if (first_line_parsed_) return;
    index_lines();
    if (lines_.empty()) throw parse_error(bad_first_line);

    // Runs of spaces separate tokens; a leading or trailing run yields an empty token.
    std::vector<range> tokens;
    const range line = lines_.front();
    const char* p = line.begin;
    const char* start = p;
    while (p < line.end) {
        if (*p == ' ') {
            tokens.push_back({start, p});
            while (p < line.end && *p == ' ') ++p;
            start = p;
        } else {
            ++p;
        }
    }
    tokens.push_back({start, line.end});
    // A leading space produces an empty first token, which counts toward the three.
    if (tokens.size() < 3) throw parse_error(bad_first_line);

    std::string method = trimmed(tokens[0].begin, tokens[0].end);
    std::transform(method.begin(), method.end(), method.begin(), ascii_lower);
    std::string version = trimmed(tokens[2].begin, tokens[2].end);
    // Reason phrases of several words survive whole, with single spaces.
    for (std::size_t i = 3; i < tokens.size(); ++i) {
        version += ' ';
        version += trimmed(tokens[i].begin, tokens[i].end);
    }
    method_ = std::move(method);
    uri_ = trimmed(tokens[1].begin, tokens[1].end);
    version_ = std::move(version);
    first_line_parsed_ = true;
}

// Header lines start after the first line and stop at the first blank line, either empty or a lone
// "\r".
void packet::parse_headers() {
    if (headers_parsed_) return;
    index_lines();
    const char* const end = buffer_ + length_;
    std::vector<header_field> found;
    range body{};
    bool ended = false;
    for (std::size_t i = 1; i < lines_.size() && !ended; ++i) {
        const range line = lines_[i];
        if (line.empty()) {
            body = {line.begin, line.begin};
            ended = true;
        } else if (line.size() == 1 && *line.begin == '\r') {
            // A final "\r" without a line feed leaves an empty body, never one past the end.
            const char* b = line.end < end ? line.end + 1 : end;
            body = {b, end};
            ended = true;
        } else {
            // The name is everything before the first colon, untrimmed; a line without a colon,
            // such as a folded continuation, makes the whole parse fail.
            const char* colon = static_cast<const char*>(std::memchr(line.begin, ':', line.size()));
            if (colon == nullptr) throw parse_error(no_colon);
            const char* vb = colon + 1;
            const char* ve = line.end;
            while (vb < ve && is_sip_space(*vb)) ++vb;
            while (ve > vb && is_sip_space(ve[-1])) --ve;
            found.push_back({{line.begin, colon}, {vb, ve}});
        }
    }
    // An empty header section is reported before a missing blank line. After either throw
    // headers_parsed_ stays false, so the next call parses again.
    if (found.empty()) throw parse_error(no_headers);
    if (!ended) throw parse_error(no_blank_line);
    headers_ = std::move(found);
    body_ = body;
    headers_parsed_ = true;
}

// The method comes back lower-cased and can be changed through the returned reference.
std::string& packet::method() {
    parse_first_line();
    return method_;
}

std::string& packet::uri() {
    parse_first_line();
    return uri_;
}

std::string& packet::version() {
    parse_first_line();
    return version_;
}

// The text is stored as given, without lower-casing.
void packet::set_method(const std::string& text) {
    parse_first_line();
    method_ = text;
}

const std::vector<packet::header_field>& packet::headers() {
    parse_headers();
    return headers_;
}

// Returns the first match only. An absent header and a header with an empty value both give an
// empty string.
std::string packet::header(std::string_view name) {
    for (const header_field& h : headers())
        if (iequals(h.name.view(), name)) return std::string(h.value.view());
    return {};
}

// Only pointers to name and value are stored, so both strings must outlive the packet. An existing
// header of that name is kept, so duplicates are possible.
void packet::add_header(const char* name, const char* value) {
    parse_headers();
    headers_.push_back({{name, name + std::strlen(name)}, {value, value + std::strlen(value)}});
}

// Changes the first header of that name in place, or appends one when there is none; the pointer
// rules of add_header apply.
void packet::set_header(const char* name, const char* value) {
    parse_headers();
    const std::string_view wanted(name);
    for (header_field& h : headers_) {
        if (iequals(h.name.view(), wanted)) {
            h.value = {value, value + std::strlen(value)};
            return;
        }
    }
    headers_.push_back({{name, name + wanted.size()}, {value, value + std::strlen(value)}});
}

packet::range packet::body() {
    parse_headers();
    return body_;
}

void packet::dump(bool blue) {
    // A whole message holds the parties' addresses: not for the default log.
    if (!log_debug_enabled()) return;
    std::string method = this->method();
    std::transform(method.begin(), method.end(), method.begin(), ascii_upper);
    log_debug("\x1b[1m%s %s %s\x1b[0m", method.c_str(), uri_.c_str(), version_.c_str());
    // Selects ANSI colour 32 (green) or 34 (blue) for the header lines.
    const char colour = static_cast<char>('2' + 2 * (blue ? 1 : 0));
    for (const header_field& h : headers())
        log_debug("\x1b[3%cm%.*s: %.*s\x1b[0m", colour, as_int(h.name.size()), h.name.begin,
                  as_int(h.value.size()), h.value.begin);
    if (!body_.empty()) log_debug("\n\x1b[35m%.*s\x1b[0m", as_int(body_.size()), body_.begin);
}

}  // namespace sip
