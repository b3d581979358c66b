/*
 * Checks the RTP and RTCP code byte by byte against the RTP wire format. An RTP header is written
 * and read back, and read_rtp is then fed short, foreign and damaged packets. Each must either be
 * refused or yield the payload's exact offset and length. A sender report is built and checked at
 * its fixed offsets, and is_rtcp must refuse packets whose length field or type does not fit.
 */
#include "core/media/rtp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace media {
namespace {

// Narrows each int to a byte, so the byte tables below can be written as plain numbers.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(RtpPacket, HeaderRoundTrip)
{
    rtp_header header;
    header.marker = true;
    header.payload_type = 19;
    header.sequence = 0xabcd;
    header.timestamp = 0x01020304;
    header.ssrc = 0xdeadbeef;
    // The three 0x55 bytes stand in for a payload. They must still be there after the write, so
    // the writer touches only the first header_size bytes.
    std::vector<std::uint8_t> packet(rtp_layout::header_size + 3, 0x55);
    ASSERT_EQ(write_rtp_header(header, packet.data(), packet.size()), rtp_layout::header_size);
    // 0x80 is version 2 with no padding, extension or CSRCs. 0x93 is the marker bit over payload
    // type 19. The sequence, timestamp and SSRC follow in network byte order.
    EXPECT_EQ(packet, bytes({0x80, 0x93, 0xab, 0xcd, 1, 2, 3, 4, 0xde, 0xad, 0xbe, 0xef, 0x55, 0x55, 0x55}));
    rtp_header read;
    const std::uint8_t* payload = nullptr;
    std::size_t length = 0;
    ASSERT_TRUE(read_rtp(packet.data(), packet.size(), read, payload, length));
    EXPECT_TRUE(read.marker);
    EXPECT_EQ(read.payload_type, 19);
    EXPECT_EQ(read.sequence, 0xabcd);
    EXPECT_EQ(read.timestamp, 0x01020304u);
    EXPECT_EQ(read.ssrc, 0xdeadbeefu);
    EXPECT_EQ(payload, packet.data() + 12);
    EXPECT_EQ(length, 3u);
}

struct read_case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool valid;
    std::size_t payload_offset;
    std::size_t payload_length;
};

class RtpRead : public ::testing::TestWithParam<read_case> {};

TEST_P(RtpRead, ReadsOnlyWhatIsThere)
{
    const auto& c = GetParam();
    rtp_header header;
    const std::uint8_t* payload = nullptr;
    std::size_t length = 0;
    // A refused packet must leave nothing to check, so only the verdict is compared.
    ASSERT_EQ(read_rtp(c.packet.data(), c.packet.size(), header, payload, length), c.valid);
    if (!c.valid) return;
    EXPECT_EQ(payload - c.packet.data(), static_cast<std::ptrdiff_t>(c.payload_offset));
    EXPECT_EQ(length, c.payload_length);
}

// Every CSRC adds 4 bytes to the offset: one gives 16. An extension adds its 4-byte header plus
// its length in words: 12 + 4 + 4 = 20. The last padding byte counts itself: 2 of 4 bytes leave a
// 2-byte payload. Zero padding, or padding past the payload, is refused.
INSTANTIATE_TEST_SUITE_P(
    Media, RtpRead,
    ::testing::Values(
        read_case{"Short", bytes({0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), false, 0, 0},
        read_case{"VersionOne", bytes({0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9}), false, 0, 0},
        read_case{"RtcpSenderReport", bytes({0x80, 200, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0}), false, 0, 0},
        read_case{"OneCsrc", bytes({0x81, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 9}), true, 16, 1},
        read_case{"CsrcsPastTheEnd", bytes({0x8f, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), false, 0, 0},
        read_case{"Extension", bytes({0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 1, 1, 2, 3, 4, 9, 9}), true, 20, 2},
        read_case{"ExtensionPastTheEnd", bytes({0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 9, 1, 2}), false, 0, 0},
        read_case{"Padding", bytes({0xa0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 0, 2}), true, 12, 2},
        read_case{"PaddingLongerThanThePayload", bytes({0xa0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 5}), false, 0, 0},
        read_case{"ZeroPadding", bytes({0xa0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0}), false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtcpPacket, SenderReportIsACompoundPacketWithItsCname)
{
    rtcp_report report;
    report.ssrc = 0x11223344;
    report.ntp_time = 0x0102030405060708ull;
    report.rtp_time = 320;
    report.packets_sent = 7;
    report.octets_sent = 700;
    report.has_block = true;
    report.source_ssrc = 0x55667788;
    report.highest_sequence = 42;
    std::vector<std::uint8_t> packet(256);
    const std::size_t length = write_rtcp_sender_report(report, "tavlo@127.0.0.1", packet.data(), packet.size());
    // 28 bytes of sender info plus one 24-byte report block make 52. The SDES chunk needs 4 + 4 +
    // 2 + 15 = 25 bytes, rounded up to 28.
    ASSERT_EQ(length, 52u + 28u);
    packet.resize(length);
    EXPECT_TRUE(is_rtcp(packet.data(), packet.size()));
    EXPECT_EQ(packet[0], 0x81);
    EXPECT_EQ(packet[1], rtp_layout::rtcp_sr);
    EXPECT_EQ(packet[3], 12);  // 13 words
    EXPECT_EQ(packet[52 + 1], rtp_layout::rtcp_sdes);
    // The CNAME starts at 52 + 4 (SDES header) + 4 (SSRC) + 2 (item type and length) = 62.
    EXPECT_EQ(std::string(packet.begin() + 62, packet.begin() + 62 + 15), "tavlo@127.0.0.1");
    // A 60-byte buffer cannot hold all 80 bytes, so nothing is written and 0 is returned.
    EXPECT_EQ(write_rtcp_sender_report(report, "tavlo@127.0.0.1", packet.data(), 60), 0u);
    // A length that does not add up, or RTP, is no RTCP.
    packet[3] = 13;
    // 13 claims 14 words, 56 bytes, which does not end where the SDES chunk begins.
    EXPECT_FALSE(is_rtcp(packet.data(), packet.size()));
    const auto rtp = bytes({0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(is_rtcp(rtp.data(), rtp.size()));
}

}  // namespace
}  // namespace media
