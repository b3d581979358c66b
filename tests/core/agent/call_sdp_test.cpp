/*
 * Checks how call_sdp reads a peer's offer and what it agrees on. Each table case decodes an offer
 * built around its own media lines, compares the agreed codec, payload type, clock rate, ports and
 * fmtp with the row, then encodes an answer and looks for the agreed payload type first on its
 * audio line. A second test feeds damaged or unusable bodies and expects no agreement at all.
 * Every case starts from a fresh call_sdp whose local RTP port is 40000.
 */
#include "core/agent/call_sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string offer_with(const std::string& media_lines, const std::string& address = "127.0.0.1")
{
    return "v=0\r\no=- 7 7 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\n" + media_lines;
}

TEST(call_sdp, takes_the_first_offered_codec_it_has_with_the_peers_ports_and_parameters)
{
    struct offer_case {
        const char* name;
        std::string media;
        // An empty codec marks a row that must agree on nothing; the other fields of such a row
        // are never compared.
        std::string codec;  // "" when nothing can be agreed
        int payload_type;
        std::uint32_t clock_rate;
        std::uint16_t rtcp;
        std::string fmtp;
    };
    const std::vector<offer_case> cases{
        {"opus first", "m=audio 30000 RTP/AVP 19 0 8\r\na=rtpmap:19 opus/16000\r\na=fmtp:19 maxplaybackrate=16000\r\n",
         "opus", 19, 16000, 30001, "maxplaybackrate=16000"},
        {"PCMA preferred by the peer", "m=audio 30000 RTP/AVP 8 0\r\na=rtcp:30009 IN IP4 127.0.0.1\r\n", "PCMA", 8, 8000,
         30009, ""},
        {"only a codec we lack", "m=audio 30000 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n", "", -1, 0, 0, ""},
        {"no audio section", "m=video 30000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", "", -1, 0, 0, ""},
        {"media port 0", "m=audio 0 RTP/AVP 0\r\n", "", -1, 0, 0, ""},
        {"an address off the loopback", "m=audio 30000 RTP/AVP 0\r\nc=IN IP4 192.0.2.7\r\n", "", -1, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vmccore::call_sdp sdp;
        ASSERT_EQ(sdp.init(40000), 0);
        EXPECT_EQ(sdp.decode(offer_with(c.media), true), 0);
        vmccore::negotiated_audio agreed;
        // A row's agreement must match exactly: a row that should fail but agrees, or the reverse,
        // stops the test here.
        ASSERT_EQ(sdp.negotiated(agreed), !c.codec.empty());
        if (c.codec.empty()) continue;
        EXPECT_EQ(agreed.codec, c.codec);
        EXPECT_EQ(agreed.payload_type, c.payload_type);
        EXPECT_EQ(agreed.clock_rate, c.clock_rate);
        EXPECT_EQ(agreed.remote_address, "127.0.0.1");
        EXPECT_EQ(agreed.remote_rtp_port, 30000);
        EXPECT_EQ(agreed.remote_rtcp_port, c.rtcp);
        EXPECT_EQ(agreed.fmtp, c.fmtp);
        EXPECT_EQ(agreed.local_rtp_port, 40000);
        std::string answer;
        ASSERT_EQ(sdp.encode(answer, false), 0);
        EXPECT_NE(answer.find("m=audio 40000 RTP/AVP " + std::to_string(c.payload_type)), std::string::npos)
            << "the answer names the agreed codec first: " << answer;
    }
}

TEST(call_sdp, damaged_descriptions_agree_on_nothing)
{
    // Empty or cut-off text, a port above 65535, a body missing its session lines, the unspecified
    // and an IPv6 address, and 5000 bytes of noise; decode's result is ignored, only the lack of
    // agreement is checked.
    for (const std::string& body : {std::string(), std::string("m=audio"), std::string("\r\n\r\n"),
                                    std::string("v=0\r\nm=audio 99999999 RTP/AVP 0\r\n"),
                                    std::string("v=0\r\nm=audio 30000 RTP/AVP 0\r\n"),
                                    offer_with("m=audio 30000 RTP/AVP 0\r\n", "0.0.0.0"),
                                    offer_with("m=audio 30000 RTP/AVP 0\r\n", "::1"), std::string(5000, 'a')}) {
        vmccore::call_sdp sdp;
        ASSERT_EQ(sdp.init(40000), 0);
        sdp.decode(body, true);
        vmccore::negotiated_audio agreed;
        EXPECT_FALSE(sdp.negotiated(agreed)) << body;
    }
}

}  // namespace
