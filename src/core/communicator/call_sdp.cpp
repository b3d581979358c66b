#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/communicator/rtp_tunnel_manager.h"

// The SDP rewrite for a call's tunnels: media ports through the port map, every address
// to 127.0.0.1, RTCP multiplexing removed and an explicit RTCP line per media section, so
// that the local agent sends both RTP and RTCP to our tunnel sockets.

namespace {

constexpr std::string_view loopback = "127.0.0.1";

// Writes into a fixed buffer, cutting at its end.
class bounded_writer {
public:
    bounded_writer(char* out, int capacity) : out_(out), capacity_(capacity < 0 ? 0 : capacity) {}

    // False when the text did not fit whole.
    bool put(std::string_view text)
    {
        const int room = capacity_ - used_;
        const int n = static_cast<int>(text.size()) < room ? static_cast<int>(text.size()) : room;
        if (n > 0) std::memcpy(out_ + used_, text.data(), static_cast<std::size_t>(n));
        used_ += n;
        if (n != static_cast<int>(text.size())) truncated_ = true;
        return !truncated_;
    }

    void take_back(int n) { used_ -= n; }
    bool ends_with_line_break() const { return used_ >= 2 && out_[used_ - 2] == '\r' && out_[used_ - 1] == '\n'; }
    int used() const { return used_; }
    bool truncated() const { return truncated_; }

private:
    char* out_;
    int capacity_;
    int used_ = 0;
    bool truncated_ = false;
};

bool starts_with_nocase(std::string_view line, std::string_view prefix)
{
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Split at every single space: two spaces in a row give an empty token, kept on rejoin.
std::vector<std::string> split_spaces(std::string_view text)
{
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = text.find(' ', start);
        if (space == std::string_view::npos) {
            tokens.emplace_back(text.substr(start));
            return tokens;
        }
        tokens.emplace_back(text.substr(start, space - start));
        start = space + 1;
    }
}

// Leading decimal digits as atoi reads them, kept in 16 bits.
std::uint16_t read_port(std::string_view token)
{
    unsigned long value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') break;
        value = (value * 10 + static_cast<unsigned long>(c - '0')) & 0xFFFFFFFFul;
    }
    return static_cast<std::uint16_t>(value);
}

void put_tokens(bounded_writer& out, std::string_view prefix, const std::vector<std::string>& tokens)
{
    out.put(prefix);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i) out.put(" ");
        out.put(tokens[i]);
    }
}

void put_rtcp_line(bounded_writer& out, std::uint16_t port)
{
    char line[64];
    const int n = std::snprintf(line, sizeof line, "a=rtcp:%d IN IP4 127.0.0.1\r\n", port);
    out.put(std::string_view(line, static_cast<std::size_t>(n)));
}

}  // namespace

int rtp_tunnel_manager::rewrite_sdp(const port_map& ports, const char* body, int length, char* out, int capacity)
{
    bounded_writer writer(out, capacity);
    const std::string_view text(body, length > 0 ? static_cast<std::size_t>(length) : 0);

    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = text.find_first_not_of("\r\n", end);
        if (start == std::string_view::npos) {
            lines.emplace_back();
            break;
        }
    }

    std::uint16_t pending_rtcp = 0;
    for (const std::string_view line : lines) {
        if (starts_with_nocase(line, "m=")) {
            if (pending_rtcp != 0) {
                const auto mapped = ports.find(pending_rtcp);
                if (mapped != ports.end()) put_rtcp_line(writer, mapped->second);
            }
            pending_rtcp = 0;
            auto tokens = split_spaces(line.substr(2));
            if (tokens.size() >= 2) {
                const std::uint16_t media = read_port(tokens[1]);
                pending_rtcp = static_cast<std::uint16_t>(media + 1);
                const auto mapped = ports.find(media);
                if (mapped != ports.end()) tokens[1] = std::to_string(mapped->second);
            }
            put_tokens(writer, "m=", tokens);
        } else if (starts_with_nocase(line, "o=")) {
            auto tokens = split_spaces(line.substr(2));
            if (tokens.size() >= 6) tokens[5] = loopback;
            put_tokens(writer, "o=", tokens);
        } else if (starts_with_nocase(line, "c=")) {
            auto tokens = split_spaces(line.substr(2));
            if (tokens.size() >= 3) tokens[2] = loopback;
            put_tokens(writer, "c=", tokens);
        } else if (starts_with_nocase(line, "a=rtcp:")) {
            auto tokens = split_spaces(line.substr(7));
            const auto mapped = ports.find(read_port(tokens[0]));
            if (mapped != ports.end()) tokens[0] = std::to_string(mapped->second);
            if (tokens.size() >= 4) tokens[3] = loopback;
            put_tokens(writer, "a=rtcp:", tokens);
            pending_rtcp = 0;
        } else if (starts_with_nocase(line, "a=rtcp-mux")) {
            pending_rtcp = 0;
            continue;
        } else {
            writer.put(line);
        }
        writer.put("\r\n");
    }
    // The body's own ending decides whether the result ends with a line break.
    if (!writer.truncated() && writer.ends_with_line_break()) writer.take_back(2);

    if (pending_rtcp != 0) {
        const auto mapped = ports.find(pending_rtcp);
        if (mapped != ports.end()) {
            // A body without a final line break must not run its last line into ours.
            if (writer.used() > 0 && !writer.ends_with_line_break()) writer.put("\r\n");
            put_rtcp_line(writer, mapped->second);
        }
    }
    return writer.used();
}
