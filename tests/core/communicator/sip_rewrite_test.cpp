/*
 * Table-driven checks of the SIP rewriting helpers. One swaps the user part of an address, two
 * move Contact and Via values to the loopback address with a given port, and one collects the
 * media and control ports that a packet's SDP body announces. Each case pairs an input with its
 * exact expected output, so the edge cases double as the rules the helpers keep.
 */
#include "core/communicator/sip_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/communicator/sip_packet.h"

namespace {

TEST(SipRewrite, ReplaceSipUser) {
    struct Case {
        const char* address;
        const char* expected;
    };
    // The user starts after a lower-case "sip:" and ends at a semicolon, or else at the last at
    // sign, or else at the closing angle. Without the lower-case scheme, the replacement starts
    // right after the opening angle or at the start of the text.
    const Case cases[] = {
        {"<sip:alice@127.0.0.1:5060>;tag=abc", "<sip:KEY@127.0.0.1:5060>;tag=abc"},
        {"\"Alice\" <sip:alice@10.0.0.2>", "\"Alice\" <sip:KEY@10.0.0.2>"},
        {"sip:alice@host;tag=1", "sip:KEY@host;tag=1"},
        {"sip:alice@host", "sip:KEY@host"},
        {"<sip:alice;user=x@host>", "<sip:KEY;user=x@host>"},
        {"<sip:nohost>;tag=5", "<sip:KEY>;tag=5"},
        {"<sip:nohost;transport=udp>", "<sip:KEY;transport=udp>"},
        {"<SIP:alice@host>", "<KEY@host>"},  // only the lower-case scheme is kept
        {"<sip:@host>", "<sip:KEY@host>"},
        {"alice@host", "KEY@host"},
        {"<sip:a@b@host>", "<sip:KEY@host>"},  // the last at sign ends the user
        {"<sip:", "<KEY"},                      // too short to hold a scheme and a user
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(replace_sip_user(c.address, "KEY"), c.expected) << c.address;
}

TEST(SipRewrite, ReplaceContactHost) {
    struct Case {
        const char* contact;
        const char* expected;
    };
    const Case cases[] = {
        {"<sip:bob@10.0.0.2:5060;transport=udp>", "<sip:bob@127.0.0.1:7013;transport=udp>"},
        {"<sip:bob@10.0.0.2:5060>;expires=60", "<sip:bob@127.0.0.1:7013>;expires=60"},
        {"sip:bob@host", "sip:bob@127.0.0.1:7013"},
        {"<sip:bob>", "<sip:bob>"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(replace_contact_host(c.contact, 7013), c.expected) << c.contact;
}

TEST(SipRewrite, ReplaceViaHost) {
    struct Case {
        const char* via;
        const char* expected;
    };
    // The sent-by part after the protocol token is replaced up to the first semicolon, and leading
    // spaces and parameters are kept. With no space ending the protocol token, everything before a
    // semicolon is replaced, and an empty value becomes just the address.
    const Case cases[] = {
        {"SIP/2.0/UDP 192.168.1.4:5060;branch=z9hG4bK77;rport", "SIP/2.0/UDP 127.0.0.1:7013;branch=z9hG4bK77;rport"},
        {"  SIP/2.0/UDP host", "  SIP/2.0/UDP 127.0.0.1:7013"},
        {"SIP/2.0/UDP", "127.0.0.1:7013"},
        {"SIP/2.0/UDP;branch=x", "127.0.0.1:7013;branch=x"},
        {"", "127.0.0.1:7013"},
    };
    for (const Case& c : cases) EXPECT_EQ(replace_via_host(c.via, 7013), c.expected) << c.via;
}

// Wraps an SDP body in an INVITE so that sdp_media_ports reads it from a parsed packet; the packet
// owns a copy because text is local.
std::vector<std::uint16_t> ports_of(const std::string& body) {
    const std::string text = "INVITE sip:a@b SIP/2.0\r\nContent-Type: application/sdp\r\n\r\n" + body;
    sip::packet p(text.data(), text.size(), true);
    return sdp_media_ports(p);
}

TEST(SipRewrite, SdpMediaPorts) {
    using ports = std::vector<std::uint16_t>;
    const std::string head = "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\nc=IN IP4 10.0.0.2\r\n";
    // Each m= line yields its port and, unless a=rtcp-mux follows, an RTCP port. That is the
    // a=rtcp value when one is given, and otherwise the port plus one.
    EXPECT_EQ(ports_of(head + "m=audio 4000 RTP/AVP 0\r\n"), (ports{4000, 4001}));
    EXPECT_EQ(ports_of(head + "m=audio 4000 RTP/AVP 0\r\na=rtcp:4005 IN IP4 10.0.0.2\r\n"), (ports{4000, 4005}));
    EXPECT_EQ(ports_of(head + "m=audio 4000 RTP/AVP 0\r\na=rtcp-mux\r\n"), (ports{4000}));
    EXPECT_EQ(ports_of(head + "m=audio 4000 RTP/AVP 0\r\nm=video 5000 RTP/AVP 96\r\n"),
              (ports{4000, 4001, 5000, 5001}));
    // Line prefixes match in any case, and bare line feeds end lines too.
    EXPECT_EQ(ports_of(head + "M=audio 4000 RTP/AVP 0\nA=RTCP:4009\n"), (ports{4000, 4009}));
    EXPECT_EQ(ports_of(head), (ports{}));
    // An m= line without a port adds nothing, and a malformed one after a good line adds nothing
    // either.
    EXPECT_EQ(ports_of("m=audio\r\n"), (ports{}));
    EXPECT_EQ(ports_of("m=audio 4000 RTP/AVP 0\r\nm=broken\r\n"), (ports{4000, 4001}));
    // A non-numeric port reads as 0, so the derived RTCP port is 1.
    EXPECT_EQ(ports_of("m=audio x RTP/AVP 0\r\n"), (ports{0, 1}));
    // 65535 plus one wraps to 0 in the 16-bit port type.
    EXPECT_EQ(ports_of("m=audio 65535 RTP/AVP 0\r\n"), (ports{65535, 0}));
    // An oversized number is held at 65535, and the RTCP port then wraps to 0 as above.
    EXPECT_EQ(ports_of("m=audio 99999999999999999999 RTP/AVP 0"), (ports{65535, 0}));
}

}  // namespace
