/*
 * Builds the SIP texts the core exchanges with the local agent and with peers, and sends some of
 * them. Each writer composes into a std::string and hands it to emit, which copies it into the
 * caller's buffer whole or returns 0. The make_ and send_ functions give a writer a stack buffer
 * of sip_text_buffer_size, log and drop a text that does not fit, and send the rest over UDP.
 * rewrite_serialize turns an edited packet back into bytes through a header filter and a body
 * transform, while the other writers build requests and responses from a dialog or from a received
 * request. The three writers taking a sip_dialog advance its cseq before emit, even when emit then
 * refuses the text.
 */
#include "core/communicator/sip_texts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/transport/socket_wrapper.h"
#include "core/transport/udp_socket.h"

namespace {

// Exactly 62 characters, matching the modulus random_token uses.
constexpr char token_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Bytes of stack space a body transform may fill; a longer result is cut to this size.
constexpr int body_work_area = 2000;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && sip::iequals(text.substr(0, prefix.size()), prefix);
}

std::string token(int n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    random_token(out.data(), n);
    return out;
}

std::string hex_key(std::span<const std::uint8_t, 32> key) { return hex_encode(key.data(), key.size()); }

// Lower-case hex without prefix or padding: 255 gives "ff".
std::string hex_number(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Copies the finished text into the caller's buffer, or refuses it whole.
int emit(const std::string& text, char* buffer, int capacity) {
    // Empty text also returns 0, so a caller cannot tell it from a refusal; the NUL is added only
    // when a byte is left, so a text of exactly capacity bytes comes back unterminated and only
    // the returned length marks its end.
    if (buffer == nullptr || capacity <= 0 || text.size() > static_cast<std::size_t>(capacity)) return 0;
    std::memcpy(buffer, text.data(), text.size());
    if (text.size() < static_cast<std::size_t>(capacity)) buffer[text.size()] = '\0';
    return static_cast<int>(text.size());
}

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whole seconds from now to expiry, truncated toward zero; "never" (the smallest
// value) must not overflow on the way.
long long seconds_left(std::int64_t expiry) {
    // With 1.9 s left the result is 1; 1.9 s past expiry it is -1.
    const __int128 left = static_cast<__int128>(expiry) - steady_now_ns();
    return static_cast<long long>(left / 1000000000);
}

std::string endpoint_address(const boost::asio::ip::udp::endpoint& endpoint) {
    // The error_code overload of to_string keeps a bad address from throwing out of a log line.
    boost::system::error_code ignored;
    return endpoint.address().to_string(ignored);
}

// A failed send is logged and not retried; the caller gets no signal of it.
void send_to_agent(socket_interface& socket, const sip_dialog& dialog, const char* text, int length) {
    const auto& agent = dialog.agent_endpoint;
    if (log_debug_enabled()) log_debug("===> [internal] %s:%d", endpoint_address(agent).c_str(), agent.port());
    boost::system::error_code error;
    socket.send(agent, text, length, error);
    if (error)
        log_error("   \33[41mFAILED TO SEND NOTIFICATION to %s:%d: (%d) %s\33[0m", endpoint_address(agent).c_str(),
                  agent.port(), error.value(), error.message().c_str());
}

// Writes a request of the dialog with `write` and hands it to the agent; one that does not fit
// the buffer is logged and dropped.
template <typename Write>
void send_written(socket_interface& socket, const sip_dialog& dialog, const char* method, Write write) {
    char text[sip_text_buffer_size];
    // The writer receives the socket's local port for the Via it writes.
    const int length = write(socket.local_port(), text, static_cast<int>(sizeof text));
    if (length == 0) {
        log_error("%s for %s does not fit %zu bytes; not sent", method, dialog.call_id.c_str(), sizeof text);
        return;
    }
    send_to_agent(socket, dialog, text, length);
}

}  // namespace

void random_token(char* out, int n) {
    // Writes exactly n characters and no terminator, so out needs room for n.
    for (int i = 0; i < n; ++i) out[i] = token_alphabet[std::rand() % 62];
}

// Without "<" the URI starts at 0 and without a following ">" it runs to the end; "\"A\"
// <sip:x@h>;tag=1" gives "sip:x@h".
std::string angle_uri(std::string_view address) {
    const std::size_t open = address.find('<');
    const std::size_t begin = open == std::string_view::npos ? 0 : open + 1;
    const std::size_t close = address.find('>', begin);
    const std::size_t end = close == std::string_view::npos ? address.size() : close;
    return std::string(address.substr(begin, end - begin));
}

std::string sip_user_of(std::string_view address) {
    std::string uri = angle_uri(address);
    const std::size_t cut = uri.find_first_of("@;");
    if (cut != std::string::npos) uri.resize(cut);
    if (starts_with_nocase(uri, "sip:")) uri.erase(0, 4);
    return uri;
}

std::string strip_loopback_host(std::string_view text) {
    std::string out(text);
    const std::size_t at = out.find("@127.0.0.1");
    if (at != std::string::npos) out.erase(at, 10);
    return out;
}

int timestamp_ms_text(char* buffer, int size) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // snprintf truncates to size; the smaller of its count and size - 1 is the length actually in
    // the buffer, and 0 when size is 0 or less.
    const int n = std::snprintf(buffer, static_cast<std::size_t>(std::max(size, 0)), "%llu",
                                static_cast<unsigned long long>(ms));
    return std::min(n, std::max(size - 1, 0));
}

void set_timestamp_header(sip::packet& packet, char* buffer, int size) {
    timestamp_ms_text(buffer, size);
    // Replacing the first one even when it is empty: a receiver reads the first.
    packet.set_header("X-Timestamp", buffer);
}

// Header filter that keeps every header with its value unchanged.
bool keep_all_headers(const std::string&, std::string&) { return true; }

int copy_body(const char* body, int length, char* out, int capacity) {
    // Body transform that copies as much as fits: 2500 bytes into a capacity of 2000 copy 2000; a
    // negative length or capacity copies nothing.
    const int n = std::clamp(length, 0, std::max(capacity, 0));
    if (n > 0) std::memcpy(out, body, static_cast<std::size_t>(n));
    return n;
}

int rewrite_serialize(sip::packet& packet, char* buffer, int capacity, const sip_header_filter& filter,
                      const sip_body_transform& transform, std::string_view uri_override) {
    const sip::packet::range old_body = packet.body();
    // Capped to int range so the transform's int length cannot wrap.
    const int old_length = static_cast<int>(std::min<std::size_t>(old_body.size(), 0x7fffffff));
    char work[body_work_area];
    // The transform runs first so the new length is known when Content-Length comes up; a negative
    // return clamps to an empty body.
    const int new_length = std::clamp(transform(old_body.begin, old_length, work, body_work_area), 0, body_work_area);
    const bool length_changed = static_cast<std::size_t>(new_length) != old_body.size();

    std::string text;
    text.reserve(packet.size() + 64);
    // For a response the packet's method is "sip/2.0", its URI the status code and its version the
    // reason phrase, so these steps rebuild "SIP/2.0 200 OK".
    for (char c : packet.method()) text += ascii_upper(c);
    text += ' ';
    // A non-empty override replaces the second field of the first line, which for a response is
    // the status code.
    text += uri_override.empty() ? std::string_view(packet.uri()) : uri_override;
    text += ' ';
    text += packet.version();
    text += "\r\n";

    std::string name;
    std::string value;
    for (const sip::packet::header_field& h : packet.headers()) {
        name.clear();
        for (char c : h.name.view()) name += ascii_lower(c);
        // Every Content-Length header is rewritten when the body length changed and then bypasses
        // the filter; with the length unchanged it goes through the filter like any header.
        if (length_changed && name == "content-length") {
            text += "content-length: ";
            text += std::to_string(new_length);
            text += "\r\n";
            continue;
        }
        value.assign(h.value.view());
        // Names reach the filter in lower case and go out that way; the filter may edit value in
        // place or return false to drop the header.
        if (!filter(name, value)) continue;
        text += name;
        text += ": ";
        text += value;
        text += "\r\n";
    }
    text += "\r\n";
    text.append(work, static_cast<std::size_t>(new_length));

    const int written = emit(text, buffer, capacity);
    if (written == 0)
        log_error("rewrite_serialize: %zu bytes do not fit a buffer of %d; not written", text.size(), capacity);
    return written;
}

int make_response(const std::vector<sip::packet::header_field>& request_headers, int code, std::string_view reason,
                  int etag, char* buffer, int capacity, unsigned device_id) {
    // The request's headers follow in their order and original name case, except the three handled
    // below, and no body is ever written.
    std::string text = "SIP/2.0 " + std::to_string(code) + " ";
    text += reason;
    text += "\r\n";
    // An etag of 0 leaves out Sip-etag; a negative etag writes Sip-etag but adds no tag to To.
    if (etag != 0) text += "Sip-etag: " + std::to_string(etag) + "\r\n";
    for (const sip::packet::header_field& h : request_headers) {
        const std::string_view name = h.name.view();
        const std::string_view value = h.value.view();
        if (sip::iequals(name, "content-length")) {
            text += "content-length: 0\r\n";
        } else if (sip::iequals(name, "x-device-id") && device_id != 0) {
            text += "x-device-id: " + hex_number(device_id) + "\r\n";
        } else if (sip::iequals(name, "to")) {
            text += "to: ";
            text += value;
            if (etag > 0) text += ";tag=" + std::to_string(etag);
            text += "\r\n";
        } else {
            text += name;
            text += ": ";
            text += value;
            text += "\r\n";
        }
    }
    text += "\r\n";
    return emit(text, buffer, capacity);
}

int make_presence_request(const sip_dialog& dialog, bool online, unsigned device_id, char* buffer, int capacity) {
    const std::string method = online ? "ONLINE" : "OFFLINE";
    // A new branch and Call-ID are drawn on every call, so each presence request opens its own
    // transaction.
    const std::string branch = token(7);
    const std::string call_id = token(15);
    char now[16];
    timestamp_ms_text(now, sizeof now);
    const std::int32_t cseq = dialog.cseq++;

    // The request URI is the contact's key and From the user's key, both as hex.
    std::string text = method + " " + hex_key(dialog.contact_key) + " SIP/2.0\r\n";
    text += "to: " + dialog.to + "\r\n";
    text += "max-forwards: 10\r\n";
    text += "cseq: " + std::to_string(cseq) + " " + method + "\r\n";
    text += "from: " + hex_key(dialog.user_key) + "\r\n";
    // Peers answer over the connection, never to this address.
    text += "via: SIP/2.0/UDP 127.0.0.1:0;branch=noforward" + branch + "\r\n";
    text += "content-type: text/plain\r\n";
    text += std::string("user-agent: ") + sip_user_agent + "\r\n";
    text += "call-id: " + call_id + "\r\n";
    text += "x-device-id: " + hex_number(device_id) + "\r\n";
    text += std::string("x-timestamp: ") + now + "\r\n";
    text += "content-length: 0\r\n";
    text += "\r\n";
    return emit(text, buffer, capacity);
}

int write_presence_notify(const sip_dialog& dialog, std::string_view status, std::uint16_t local_port, char* buffer,
                          int capacity) {
    const std::string branch = "noforward" + token(6);
    const std::string entity = angle_uri(dialog.to);
    std::string pidf =
        "<impp:presence xmlns:impp=\"urn:ietf:params:xml:ns:pidf\" entity=\"" + entity +
        "\"><impp:tuple id=\"Velmora Communicator\"><impp:status><impp:basic>";
    pidf += status;
    pidf += "</impp:basic></impp:status><impp:contact priority=\"1.0\">" + entity +
            "</impp:contact></impp:tuple></impp:presence>";
    // Refused before the CSeq is taken, so an oversize document leaves the dialog's counter as it
    // was.
    if (pidf.size() > sip_text_buffer_size) return 0;
    const std::int32_t cseq = dialog.cseq++;
    // The dialog's etag serves as both the From tag and the Sip-etag value.
    const std::string tag = std::to_string(dialog.etag);

    // The NOTIFY runs opposite to the subscription: it goes to the dialog's from, which becomes
    // To, while the dialog's to becomes From and Contact.
    std::string text = "NOTIFY " + angle_uri(dialog.from) + " SIP/2.0\r\n";
    text += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(local_port) + ";branch=" + branch + "\r\n";
    text += "From: " + dialog.to + ";tag=" + tag + "\r\n";
    text += "Sip-etag: " + tag + "\r\n";
    text += "Contact: " + dialog.to + ";methods=\"MESSAGE, WHISPER, SUBSCRIBE, NOTIFY\"\r\n";
    text += "To: " + dialog.from + "\r\n";
    text += std::string("User-Agent: ") + sip_user_agent + "\r\n";
    text += "Call-ID:  " + dialog.call_id + "\r\n";
    text += "Event: presence\r\n";
    // Remaining seconds of the subscription; past expiry this is negative.
    text += "Subscription-State: active;expires=" + std::to_string(seconds_left(dialog.expiry)) + "\r\n";
    text += "Max-Forwards: 10\r\n";
    text += "CSeq: " + std::to_string(cseq) + " NOTIFY\r\n";
    text += "Content-Type: application/pidf+xml\r\n";
    text += "Content-Length: " + std::to_string(pidf.size()) + "\r\n";
    text += "\r\n";
    text += pidf;
    return emit(text, buffer, capacity);
}

int write_local_message(const sip_dialog& dialog, std::string_view body, std::uint16_t local_port, char* buffer,
                        int capacity) {
    const std::string branch = token(7);
    const std::int32_t cseq = dialog.cseq++;

    // Written as if sent by the contact: From is the contact's key as a sip URI, and the dialog's
    // Call-ID is reused.
    std::string text = "MESSAGE " + angle_uri(dialog.from) + " SIP/2.0\r\n";
    text += "to: " + dialog.from + "\r\n";
    text += "max-forwards: 10\r\n";
    text += "cseq: " + std::to_string(cseq) + " MESSAGE\r\n";
    text += "from: <sip:" + hex_key(dialog.contact_key) + ">\r\n";
    text += "via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(local_port) + ";branch=noforward" + branch + "\r\n";
    text += "content-type: text/plain\r\n";
    text += std::string("user-agent: ") + sip_user_agent + "\r\n";
    text += "call-id: " + dialog.call_id + "\r\n";
    text += "content-length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return emit(text, buffer, capacity);
}

// Written as the remote side hanging up: From is the remote party, To the local one, and the
// stored CSeq is used without advancing it.
int write_local_bye(const local_call_dialog& dialog, std::uint16_t local_port, char* buffer, int capacity) {
    std::string text = "BYE " + angle_uri(dialog.target) + " SIP/2.0\r\n";
    text += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(local_port) + ";branch=noforward" + token(7) + "\r\n";
    text += "Max-Forwards: 10\r\n";
    text += "From: " + dialog.remote + "\r\n";
    text += "To: " + dialog.local + "\r\n";
    text += "Call-ID: " + dialog.call_id + "\r\n";
    text += "CSeq: " + std::to_string(dialog.cseq) + " BYE\r\n";
    text += std::string("User-Agent: ") + sip_user_agent + "\r\n";
    text += "Content-Length: 0\r\n";
    text += "\r\n";
    return emit(text, buffer, capacity);
}

namespace {

// A request of the peer's INVITE transaction, as the peer's agent would write it.
int write_peer_transaction_request(sip::packet& invite, const std::string& method, const std::string& to,
                                   char* buffer, int capacity) {
    // The INVITE's URI, Via, From and Call-ID are copied so the request joins the INVITE's
    // transaction, as SIP requires of CANCEL and of an ACK to a refusal.
    std::string text = method + " " + invite.uri() + " SIP/2.0\r\n";
    text += "Via: " + invite.header("via") + "\r\n";
    text += "Max-Forwards: 70\r\n";
    text += "From: " + invite.header("from") + "\r\n";
    text += "To: " + to + "\r\n";
    text += "Call-ID: " + invite.header("call-id") + "\r\n";
    // strtoul reads the leading number of the CSeq value: "314 INVITE" gives 314, and an empty or
    // non-numeric value gives 0.
    text += "CSeq: " + std::to_string(std::strtoul(invite.header("cseq").c_str(), nullptr, 10)) + " " + method + "\r\n";
    text += "Content-Length: 0\r\n";
    text += "\r\n";
    return emit(text, buffer, capacity);
}

}  // namespace

int write_peer_cancel(sip::packet& invite, char* buffer, int capacity) {
    // CANCEL keeps the INVITE's To unchanged, tag and all.
    return write_peer_transaction_request(invite, "CANCEL", invite.header("to"), buffer, capacity);
}

int write_peer_ack(sip::packet& invite, const std::string& refusal_to, char* buffer, int capacity) {
    // The INVITE's To names the callee as the peer knows it; the refusal's, as our agent does.
    std::string to = invite.header("to");
    const auto tag = refusal_to.find(";tag=");
    // Takes ";tag=" up to the next ";" or the end: "<sip:k@h>;tag=abc;x=1" appends ";tag=abc"; a
    // refusal To without a tag leaves the INVITE's To as it is.
    if (tag != std::string::npos) to += refusal_to.substr(tag, refusal_to.find(';', tag + 1) - tag);
    return write_peer_transaction_request(invite, "ACK", to, buffer, capacity);
}

void make_presence_notify(socket_interface& socket, const sip_dialog& dialog, std::string_view status) {
    send_written(socket, dialog, "NOTIFY", [&](std::uint16_t port, char* text, int capacity) {
        return write_presence_notify(dialog, status, port, text, capacity);
    });
}

void make_local_message(socket_interface& socket, const sip_dialog& dialog, std::string_view body) {
    send_written(socket, dialog, "MESSAGE", [&](std::uint16_t port, char* text, int capacity) {
        return write_local_message(dialog, body, port, text, capacity);
    });
}

void send_local_response(const std::vector<sip::packet::header_field>& request_headers, udp_socket& socket,
                         const boost::asio::ip::udp::endpoint& destination, int code, std::string_view reason,
                         int etag) {
    char text[sip_text_buffer_size];
    const int length = make_response(request_headers, code, reason, etag, text, sizeof text, 0);
    if (length == 0) {
        log_error("response %d does not fit %zu bytes; not sent", code, sizeof text);
        return;
    }
    if (log_debug_enabled())
        log_debug("===> [internal] %s:%d", endpoint_address(destination).c_str(), destination.port());
    boost::system::error_code error;
    socket.send_to(text, static_cast<std::size_t>(length), destination, error);
    if (error) log_error("   \33[41mFAILED TO SEND RESPONSE: (%d) %s\33[0m", error.value(), error.message().c_str());
}

void send_error_to_local_agent(sip::packet& request, udp_socket& socket,
                               const boost::asio::ip::udp::endpoint& destination, int code, std::string_view reason,
                               std::string_view error_text, const sip_dialog_lookup& find_contact) {
    // The agent's own responses and ACKs are never answered: an answer to them would
    // start a loop of answers.
    const std::string& method = request.method();
    // Methods are compared in lower case, as the packet reports them; a response reports "sip/2.0"
    // as its method.
    if (method == "sip/2.0" || method == "ack") return;
    // The response goes out first; the steps below only add a text message for some clients and
    // may stop at any point without undoing it.
    send_local_response(request.headers(), socket, destination, code, reason, 0);

    if (method != "message" && method != "whisper") return;
    if (!sip::iequals(request.header("content-type"), "text/plain")) return;
    // Only a text/plain MESSAGE or WHISPER from an agent whose user-agent starts with "purple/"
    // also gets error_text as a chat message.
    if (!starts_with_nocase(request.header("user-agent"), "purple/")) return;

    const std::string to = request.header("to");
    // The To user must decode to a 32-byte key; anything else is logged and nothing more is sent.
    const auto key = hex_decode(sip_user_of(to));
    if (!key || key->size() != 32) {
        log_error("sending error message; unexpected 'to'-field: %s\n", to.c_str());
        return;
    }
    // Without a lookup function the message has no dialog to go through, so the step ends quietly.
    if (!find_contact) return;
    std::optional<sip_dialog> dialog;
    try {
        // The lookup signals an unknown contact by throwing.
        dialog.emplace(find_contact(*key));
    } catch (const std::exception&) {
        return;  // an unknown contact: the response said it all
    }
    // Wraps the UDP socket in the interface that make_local_message sends through.
    socket_wrapper wrapper(&socket);
    make_local_message(wrapper, *dialog, error_text);
}
