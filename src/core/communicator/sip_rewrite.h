#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sip {
class packet;
}

// Address rewriting between the two worlds a SIP packet crosses in the core: the
// local agent knows only loopback addresses and user names, a peer device must see
// our public key as the user and never a loopback address of ours. Pure text functions.

// The address (a URI or a name-address, the part between "<" and ">" when there is a
// "<") with its user part replaced; host, port, brackets and parameters stay.
std::string replace_sip_user(std::string_view address, std::string_view user);

// The Contact value with the host and port after the first "@" (up to ";" or ">")
// replaced by 127.0.0.1 and the port; unchanged without an "@".
std::string replace_contact_host(std::string_view contact, int port);

// The Via value with its sent-by replaced by 127.0.0.1 and the port; protocol and
// parameters (the branch) stay.
std::string replace_via_host(std::string_view via, int port);

// The RTP and RTCP ports an SDP body names, in order: per media section its port,
// then its "a=rtcp:" port, or the port plus 1 unless the section multiplexes RTCP.
// Throws sip::packet::parse_error when the packet's headers do not parse.
std::vector<std::uint16_t> sdp_media_ports(sip::packet& packet);
