/*
 * Checks the offline item codec. offline_item_write wraps a SIP packet's bytes and a 20-byte link
 * in a bencoded dictionary with keys m and n, and offline_item_size predicts that item's length.
 * offline_item_read parses an item back into a sip::packet and a sha1_hash. The tests pin the
 * exact bytes, the size cap, and which malformed inputs fail for each mix of wanted outputs.
 */
#include "core/communicator/offline_item.h"

#include <gtest/gtest.h>

#include <string>

#include "core/communicator/sip_packet.h"

namespace {

// The Content-Length of 2 matches the body "hi", and the Call-ID 0012 is checked again after
// reading.
const std::string request =
    "MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\nCall-ID: 0012\r\nCSeq: 12 MESSAGE\r\nContent-Length: 2\r\n\r\nhi";

sha1_hash counting_link()
{
    sha1_hash link{};
    // Bytes 1 through 20 make every position differ, so a shifted, cut or reordered link fails the
    // comparison.
    for (std::size_t i = 0; i < link.size(); ++i) link[i] = static_cast<std::uint8_t>(i + 1);
    return link;
}

std::string link_bytes(const sha1_hash& link)
{
    return std::string(reinterpret_cast<const char*>(link.data()), link.size());
}

TEST(offline_item_test, writes_the_item_byte_for_byte_and_reads_it_back)
{
    const sha1_hash link = counting_link();
    const std::string item = offline_item_write(request, link);
    // The expected layout is "d", the key "1:m", the packet as a length-prefixed string, the key
    // "1:n", then "20:" with the raw link bytes, and "e".
    EXPECT_EQ("d1:m" + std::to_string(request.size()) + ":" + request + "1:n20:" + link_bytes(link) + "e", item);
    EXPECT_EQ(item.size(), offline_item_size(request.size()));

    sip::packet source(request.data(), request.size(), true);
    // The packet overload must produce the same bytes as the string overload.
    EXPECT_EQ(item, offline_item_write(source, link));

    sip::packet packet;
    sha1_hash read_link{};
    ASSERT_TRUE(offline_item_read(item, &packet, &read_link));
    EXPECT_EQ(request, std::string(packet.data(), packet.size()));
    // The read copies the bytes into a packet that owns them and parses its headers; the
    // lower-case name still finds the Call-ID header.
    EXPECT_TRUE(packet.owns_buffer());
    EXPECT_EQ("0012", packet.header("call-id"));
    EXPECT_EQ(link, read_link);

    // The oldest item of a chain links to zero.
    EXPECT_EQ("d1:m2:hi1:n20:" + std::string(20, '\0') + "e", offline_item_write("hi", sha1_hash{}));
}

TEST(offline_item_test, refuses_a_packet_too_large_rather_than_cut_it)
{
    // 36 bytes of framing around a packet of 1000 to 9999 bytes.
    EXPECT_EQ(2000u, offline_item_size(1964));
    // 4 ("d1:m") + 5 ("1964:") + 6 ("1:n20:") + 20 + 1 ("e") is 36, so 1964 bytes give exactly
    // 2000. One byte more gives 2001, and the writer returns an empty string instead of a cut
    // item.
    EXPECT_EQ(2000u, offline_item_write(std::string(1964, 'x'), counting_link()).size());
    EXPECT_EQ("", offline_item_write(std::string(1965, 'x'), counting_link()));
}

TEST(offline_item_test, reads_only_well_formed_parts_that_are_wanted)
{
    const std::string n20 = "1:n20:" + link_bytes(counting_link());
    // Expected result with both parts wanted, the packet only, the link only, neither.
    struct read_case {
        const char* name;
        std::string bytes;
        bool both, packet_only, link_only, neither;
    };
    // A part passed as nullptr is not checked: "n missing" still reads when only the packet is
    // wanted, and "m missing" when only the link is. A broken outer dictionary fails even when
    // neither output is wanted.
    const read_case cases[] = {
        {"good", "d1:m2:hi" + n20 + "e", true, true, true, true},
        {"empty input", "", false, false, false, false},
        {"a list", "l1:m2:hie", false, false, false, false},
        {"cut short", "d1:m2:hi1:n20:abc", false, false, false, false},
        {"length past the end", "d1:m99:hi" + n20 + "e", false, false, false, false},
        {"m missing", "d" + n20 + "e", false, false, true, true},
        {"m empty", "d1:m0:" + n20 + "e", false, false, true, true},
        {"m an integer", "d1:mi5e" + n20 + "e", false, false, true, true},
        {"n of 19 bytes", "d1:m2:hi1:n19:" + std::string(19, 'n') + "e", false, true, false, true},
        {"n of 21 bytes", "d1:m2:hi1:n21:" + std::string(21, 'n') + "e", false, true, false, true},
        {"n missing", "d1:m2:hie", false, true, false, true},
    };
    for (const auto& c : cases) {
        sip::packet packet;
        sha1_hash link{};
        EXPECT_EQ(c.both, offline_item_read(c.bytes, &packet, &link)) << c.name;
        EXPECT_EQ(c.packet_only, offline_item_read(c.bytes, &packet, nullptr)) << c.name;
        EXPECT_EQ(c.link_only, offline_item_read(c.bytes, nullptr, &link)) << c.name;
        EXPECT_EQ(c.neither, offline_item_read(c.bytes, nullptr, nullptr)) << c.name;
    }
}

TEST(offline_item_test, a_failed_read_leaves_the_outputs_alone)
{
    sip::packet packet(request.data(), request.size(), true);
    sha1_hash link = counting_link();
    // The link here is three bytes long, so the read fails; the checks below compare both outputs
    // with their values from before the call.
    EXPECT_FALSE(offline_item_read("d1:m2:hi1:n3:abce", &packet, &link));
    EXPECT_EQ(request, std::string(packet.data(), packet.size()));
    EXPECT_EQ(counting_link(), link);
}

}  // namespace
