#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/communicator/sip_packet.h"

class socket_interface;
class udp_socket;

// The SIP texts the core writes in its own name (responses, the presence NOTIFY, the
// error MESSAGE to the local agent, ONLINE and OFFLINE), the serialiser that re-emits a
// packet after its headers were rewritten, and the small address-text helpers.
//
// Every builder writes into the caller's buffer and returns the length, or 0 when the
// whole text does not fit: a SIP text is never sent cut, nor with a Content-Length that
// differs from its body. The text is NUL-terminated when room is left after it.
// Everything runs on the communicator thread; random parts come from rand().

// What the texts read and change of one contact's subscription. The references point
// into the subscription record and must outlive the call.
struct sip_dialog {
    const std::string& from;     // the SUBSCRIBE's From: the watcher (local user) with the agent's tag
    const std::string& to;       // the SUBSCRIBE's To: the contact's address
    const std::string& call_id;  // the SUBSCRIBE's Call-ID
    std::int32_t etag;           // From tag and Sip-etag of our NOTIFYs
    std::int64_t expiry;         // steady clock, nanoseconds
    const boost::asio::ip::udp::endpoint& agent_endpoint;
    std::span<const std::uint8_t, 32> contact_key;
    std::span<const std::uint8_t, 32> user_key;
    std::int32_t& cseq;  // taken and incremented by every request written for the contact
};

// Finds the contact's subscription by its 32-byte key; throws when there is none.
using sip_dialog_lookup = std::function<sip_dialog(const std::string& contact_key)>;

// Requests from the local agent larger than this are refused with 513 at intake: after the
// rewriting for a peer (our 64-digit key as user of From and Contact, an X-Timestamp) the
// text still fits one halite packet, and a datagram cut to the 2000-byte receive buffer is
// always refused rather than forwarded cut.
constexpr std::size_t sip_max_request_size = 1800;
constexpr int sip_too_large_code = 513;
constexpr const char* sip_too_large_reason = "Message Too Large";

constexpr const char* sip_user_agent = "Velmora Chat/0.1";
constexpr std::size_t sip_text_buffer_size = 2000;

// n characters of [a-zA-Z0-9] from rand(); no terminator.
void random_token(char* out, int n);

// The text between the first "<" and the next ">" (from the start without "<", to the end without ">").
std::string angle_uri(std::string_view address);
// The user part of a URI or name-address: angle_uri, cut before the first "@" or ";",
// without a leading "sip:" in any case.
std::string sip_user_of(std::string_view address);
// The text without its first "@127.0.0.1".
std::string strip_loopback_host(std::string_view text);

// Wall-clock milliseconds since 1970 in decimal; returns the length.
int timestamp_ms_text(char* buffer, int size);
// Sets the packet's X-Timestamp to now. The packet refers to buffer (16 bytes) afterwards.
void set_timestamp_header(sip::packet& packet, char* buffer, int size = 16);

// Header filter: gets the lower-cased name and the value to change; false drops the header.
using sip_header_filter = std::function<bool(const std::string& name, std::string& value)>;
// Body transform: writes the new body into out (capacity bytes) and returns its length.
using sip_body_transform = std::function<int(const char* body, int length, char* out, int capacity)>;

bool keep_all_headers(const std::string& name, std::string& value);
// Copies the body, cut to the capacity.
int copy_body(const char* body, int length, char* out, int capacity);

// Writes the packet: method upper-cased, the URI override when not empty, header names
// lower-cased and passed through the filter, the body through the transform (2000-byte work
// area) and content-length rewritten when the body length changed. Throws
// sip::packet::parse_error when the packet does not parse.
int rewrite_serialize(sip::packet& packet, char* buffer, int capacity, const sip_header_filter& filter,
                      const sip_body_transform& transform, std::string_view uri_override);

// A response carrying the request's headers: content-length 0, the To tag and a Sip-etag
// from a non-zero etag (the tag only when positive), x-device-id replaced when device_id is not 0.
int make_response(const std::vector<sip::packet::header_field>& request_headers, int code, std::string_view reason,
                  int etag, char* buffer, int capacity, unsigned device_id);

// The ONLINE (online true) or OFFLINE request to the contact's devices; not sent here.
int make_presence_request(const sip_dialog& dialog, bool online, unsigned device_id, char* buffer, int capacity);

// The NOTIFY with the contact's presence ("open" or "closed") for the agent; local_port is
// the loopback SIP socket's port.
int write_presence_notify(const sip_dialog& dialog, std::string_view status, std::uint16_t local_port, char* buffer,
                          int capacity);
// The MESSAGE from the contact to the local user carrying body.
int write_local_message(const sip_dialog& dialog, std::string_view body, std::uint16_t local_port, char* buffer,
                        int capacity);

// A call's dialog as the local agent knows it: enough to end the call in the peer's name.
struct local_call_dialog {
    std::string call_id;
    std::string target;  // the agent's Contact URI
    std::string local;   // the agent's own side, with its tag
    std::string remote;  // the peer's side, with the peer's tag
    std::uint32_t cseq = 1;
};

// The BYE that ends the call at the agent as though the peer had hung up; answers to it stop
// at the core (the branch is not forwarded).
int write_local_bye(const local_call_dialog& dialog, std::uint16_t local_port, char* buffer, int capacity);

// The CANCEL the peer's agent would send for its INVITE: the INVITE's request URI, top Via,
// From, To, Call-ID and CSeq number. Throws sip::packet::parse_error when the INVITE does not parse.
int write_peer_cancel(sip::packet& invite, char* buffer, int capacity);
// The ACK the peer's agent would send for a final refusal of its INVITE: as the CANCEL, with
// the tag the refusal's To gave (`refusal_to`). Throws sip::packet::parse_error when the
// INVITE does not parse.
int write_peer_ack(sip::packet& invite, const std::string& refusal_to, char* buffer, int capacity);

// Build the texts above and send them to the agent; failures are logged, never raised.
void make_presence_notify(socket_interface& socket, const sip_dialog& dialog, std::string_view status);
void make_local_message(socket_interface& socket, const sip_dialog& dialog, std::string_view body);
void send_local_response(const std::vector<sip::packet::header_field>& request_headers, udp_socket& socket,
                         const boost::asio::ip::udp::endpoint& destination, int code, std::string_view reason,
                         int etag);
// Answers the request (never a response or an ACK); a MESSAGE or WHISPER in plain text from an agent that shows no
// delivery failure itself (User-Agent "purple/...") also gets error_text as a MESSAGE from the
// contact. Throws sip::packet::parse_error only when the request does not parse.
void send_error_to_local_agent(sip::packet& request, udp_socket& socket,
                               const boost::asio::ip::udp::endpoint& destination, int code, std::string_view reason,
                               std::string_view error_text, const sip_dialog_lookup& find_contact);
