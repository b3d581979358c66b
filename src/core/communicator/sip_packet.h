#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sip {

// One SIP request or response as the core sees it: a view over one datagram.
// The bytes stay where they are; the first line and the headers are parsed
// lazily into ranges, only as far as a caller asks. Edits (set_header,
// add_header, set_method) live in the parsed state and reach the wire only
// through rewrite_serialize. Not thread-safe: even the reading accessors parse.
class packet {
public:
    class parse_error : public std::exception {
    public:
        explicit parse_error(std::int32_t code) : code_(code) {}
        const char* what() const noexcept override { return "parse_error"; }
        const char* describe() const noexcept;
        std::int32_t code() const noexcept { return code_; }

    private:
        std::int32_t code_;
    };

    enum error_code : std::int32_t {
        bad_first_line = 0,
        no_headers = 1,
        no_colon = 2,
        no_blank_line = 3,
    };

    // A byte range; for a header added by the caller it points into the caller's text.
    struct range {
        const char* begin = nullptr;
        const char* end = nullptr;
        std::string_view view() const { return {begin, static_cast<std::size_t>(end - begin)}; }
        std::size_t size() const { return static_cast<std::size_t>(end - begin); }
        bool empty() const { return begin == end; }
    };

    struct header_field {
        range name;
        range value;
    };

    packet() = default;
    // copy false borrows the caller's bytes, which must outlive the packet.
    packet(const char* data, std::uint64_t length, bool copy);
    // The copy parses afresh from its buffer: edits made on the source are not copied.
    packet(const packet& other);
    packet& operator=(const packet& other);
    packet(packet&& other) noexcept;
    packet& operator=(packet&& other) noexcept;
    ~packet();

    // Points the packet at new bytes. Re-pointing at its own buffer (owned, or
    // borrowed again without copy) keeps the parsed state and the edits.
    void reset(const char* data, std::uint64_t length, bool copy);

    // Request: method (lower case), request URI, version.
    // Response: "sip/2.0", status code, reason phrase.
    std::string& method();
    std::string& uri();
    std::string& version();
    void set_method(const std::string& text);

    const std::vector<header_field>& headers();
    // Value of the first header whose name matches without regard to ASCII case; "" when absent.
    std::string header(std::string_view name);
    // name and value must stay alive and unchanged while the packet is read or serialised.
    void add_header(const char* name, const char* value);
    void set_header(const char* name, const char* value);

    range body();

    const char* data() const { return buffer_; }
    std::uint64_t size() const { return length_; }
    bool owns_buffer() const { return owned_ != nullptr; }

    // Writes the packet to the log; blue picks the header colour.
    void dump(bool blue);

private:
    void assign(const char* data, std::uint64_t length, bool copy);
    void clear_parsed();
    void index_lines();
    void parse_first_line();
    void parse_headers();

    std::string method_;
    std::string uri_;
    std::string version_;
    std::vector<range> lines_;
    std::vector<header_field> headers_;
    range body_;
    const char* buffer_ = nullptr;
    std::uint64_t length_ = 0;
    std::unique_ptr<char[]> owned_;
    // Parsed once: an empty method or URI must not make a later access
    // re-parse over an edit.
    bool first_line_parsed_ = false;
    bool headers_parsed_ = false;
};

// Whitespace for every trim of the SIP code: space, tab, CR, LF, backspace, VT, NUL.
bool is_sip_space(char c);
// Equal length and equal bytes after ASCII upper-casing.
bool iequals(std::string_view a, std::string_view b);

}  // namespace sip
