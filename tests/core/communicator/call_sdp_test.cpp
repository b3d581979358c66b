#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/communicator/rtp_tunnel_manager.h"

namespace {

std::string rewrite(const rtp_tunnel_manager::port_map& ports, const std::string& body, int capacity = 2000)
{
    // Sixteen guard bytes past the capacity are filled with '#', so any write beyond the limit
    // fails the check below.
    std::vector<char> out(static_cast<std::size_t>(capacity) + 16, '#');
    const int n = rtp_tunnel_manager::rewrite_sdp(ports, body.data(), static_cast<int>(body.size()), out.data(),
                                                  capacity);
    EXPECT_LE(n, capacity);
    // Nothing is written past the capacity.
    for (std::size_t i = static_cast<std::size_t>(capacity); i < out.size(); ++i) EXPECT_EQ(out[i], '#');
    return std::string(out.data(), static_cast<std::size_t>(n));
}

// Each media port and the port above it map to tunnel ports; 9000 and 9001 are absent, which the
// unmapped case relies on.
const rtp_tunnel_manager::port_map tunnel_ports = {{4000, 6000}, {4001, 6001}, {5000, 7000}, {5001, 7001}};

TEST(CallSdp, RewritesPortsAddressesAndRtcp)
{
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // In the first case audio port 4000 becomes 6000, and its implicit RTCP port 4001 becomes
    // 6001, giving the added a=rtcp:6001 line.
    const Case cases[] = {
        {"implicit rtcp is made explicit at the end",
         "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=call\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
         "a=sendrecv\r\n",
         "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0\r\n"
         "a=sendrecv\r\na=rtcp:6001 IN IP4 127.0.0.1\r\n"},
        {"implicit rtcp is inserted before the next section",
         "m=audio 4000 RTP/AVP 0\r\nm=video 5000 RTP/AVP 96\r\n",
         "m=audio 6000 RTP/AVP 0\r\na=rtcp:6001 IN IP4 127.0.0.1\r\nm=video 7000 RTP/AVP 96\r\n"
         "a=rtcp:7001 IN IP4 127.0.0.1\r\n"},
        {"explicit rtcp is mapped and gets no second line",
         "m=audio 4000 RTP/AVP 0\r\na=rtcp:4001 IN IP4 10.0.0.2\r\n",
         "m=audio 6000 RTP/AVP 0\r\na=rtcp:6001 IN IP4 127.0.0.1\r\n"},
        {"rtcp-mux is removed and adds nothing",
         "m=audio 4000 RTP/AVP 0\r\na=rtcp-mux\r\na=sendrecv\r\n",
         "m=audio 6000 RTP/AVP 0\r\na=sendrecv\r\n"},
        {"prefixes match in any case", "M=audio 4000 RTP/AVP 0\r\nC=IN IP4 10.1.1.1\r\nA=RTCP-MUX\r\n",
         "m=audio 6000 RTP/AVP 0\r\nc=IN IP4 127.0.0.1\r\n"},
        {"unmapped ports stay, addresses still change",
         "c=IN IP4 10.0.0.2\r\nm=audio 9000 RTP/AVP 0\r\na=rtcp:9001 IN IP4 10.0.0.2\r\n",
         "c=IN IP4 127.0.0.1\r\nm=audio 9000 RTP/AVP 0\r\na=rtcp:9001 IN IP4 127.0.0.1\r\n"},
        {"lone line feeds and no final break",
         "v=0\nm=audio 4000 RTP/AVP 0\na=x", "v=0\r\nm=audio 6000 RTP/AVP 0\r\na=x\r\na=rtcp:6001 IN IP4 127.0.0.1\r\n"},
        {"short lines are kept as they are", "o=only three tokens\r\nc=IN\r\nm=audio\r\n",
         "o=only three tokens\r\nc=IN\r\nm=audio\r\n"},
        {"empty body", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(rewrite(tunnel_ports, c.body), c.expected) << c.name;
}

TEST(CallSdp, CutsAtTheOutputEnd)
{
    const std::string body = "v=0\r\nm=audio 4000 RTP/AVP 0\r\na=sendrecv\r\n";
    const std::string whole = rewrite(tunnel_ports, body);
    // The capacities run from zero to one short of the full output, and each cut must fill its
    // buffer with the uncut result's leading bytes.
    for (int capacity : {0, 1, 7, 20, static_cast<int>(whole.size()) - 1}) {
        const std::string cut = rewrite(tunnel_ports, body, capacity);
        EXPECT_EQ(cut.size(), static_cast<std::size_t>(capacity));
        EXPECT_EQ(cut, whole.substr(0, cut.size())) << capacity;
    }
}

}  // namespace
