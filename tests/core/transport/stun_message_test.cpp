/*
 * Tests the STUN message codec: the type helpers, the CRC-32, the byte layout produced by
 * stun_message_writer, and stun_parse with its attribute accessors. Most tests build a message
 * with the writer, compare the exact bytes, then parse the result so that both directions are
 * checked against each other. Malformed input comes in two kinds: messages stun_parse rejects
 * outright, and messages it accepts but whose error_code or xor_address accessors then yield
 * nothing.
 */
#include "core/transport/stun_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using boost::asio::ip::make_address;
using endpoint = boost::asio::ip::udp::endpoint;

// Distinct bytes 1 to 12, so each byte of an IPv6 XOR mask can be traced back to its position in
// the id.
const stun_transaction_id test_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Builds raw bytes from ints, so expected values can include zeros and bytes above 0x7F.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Class bit 0 lands at type bit 4 and class bit 1 at bit 8, with the method bits shifted around
// them. For example, allocate 3 with error 0x110 gives 0x0113, and method 0x0FFF with error fills
// all 14 bits to give 0x3FFF.
TEST(StunMessage, TypeInterleavesMethodAndClass)
{
    struct row {
        std::uint16_t method, message_class, type;
    };
    const row rows[] = {
        {stun_binding, stun_request, 0x0001},          {stun_binding, stun_success, 0x0101},
        {stun_allocate, stun_request, 0x0003},         {stun_allocate, stun_success, 0x0103},
        {stun_allocate, stun_error, 0x0113},           {stun_refresh, stun_error, 0x0114},
        {stun_send, stun_indication, 0x0016},          {stun_data, stun_indication, 0x0017},
        {stun_create_permission, stun_request, 0x0008}, {0x0FFF, stun_error, 0x3FFF},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(stun_message_type(r.method, r.message_class), r.type) << std::hex << r.type;
        EXPECT_EQ(stun_method_of(r.type), r.method) << std::hex << r.type;
        EXPECT_EQ(stun_class_of(r.type), r.message_class) << std::hex << r.type;
    }
}

TEST(StunMessage, CrcIsTheCommonCrc32)
{
    // The standard CRC-32 check value for the nine ASCII digits; an empty input gives zero.
    EXPECT_EQ(stun_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(stun_crc32("", 0), 0u);
}

TEST(StunMessage, XorAddressMasksPortAndAddressWithTheCookie)
{
    stun_message_writer w(stun_message_type(stun_binding, stun_success), test_id);
    w.add_xor_address(stun_attr_xor_mapped_address, endpoint(make_address("192.0.2.1"), 32853));
    const std::string& m = w.bytes();
    ASSERT_EQ(m.size(), 20u + 12u);
    // Port 32853 is 0x8055, and XOR with the cookie's high half 0x2112 gives 0xA147. Address C0 00
    // 02 01 XOR cookie 21 12 A4 42 gives E1 12 A6 43.
    EXPECT_EQ(m.substr(20), bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}));

    const auto parsed = stun_parse(m.data(), m.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->xor_address(stun_attr_xor_mapped_address), endpoint(make_address("192.0.2.1"), 32853));
}

TEST(StunMessage, Ipv6XorAddressUsesTheTransactionIdToo)
{
    const endpoint where(make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853);
    stun_message_writer w(stun_message_type(stun_allocate, stun_success), test_id);
    w.add_xor_address(stun_attr_xor_relayed_address, where);
    const std::string& m = w.bytes();
    // A 4-byte attribute header, then reserved, family and port in 4 bytes, then the 16-byte
    // address.
    ASSERT_EQ(m.size(), 20u + 24u);
    // After the cookie, the address bytes are masked with the transaction id.
    const std::size_t address_at = 20 + 4 + 4;
    // The address is 20 01 0d b8 12 ..., so byte 0 is masked by the cookie and byte 4 by
    // transaction id byte 1.
    EXPECT_EQ(static_cast<unsigned char>(m[address_at]), 0x20 ^ 0x21);
    EXPECT_EQ(static_cast<unsigned char>(m[address_at + 4]), 0x12 ^ 1);
    EXPECT_EQ(static_cast<unsigned char>(m[address_at + 15]), 0x77 ^ 12);

    const auto parsed = stun_parse(m.data(), m.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->xor_address(stun_attr_xor_relayed_address), where);
}

TEST(StunMessage, WriterPadsValuesAndParserReadsThemBack)
{
    stun_message_writer w(stun_message_type(stun_send, stun_indication), test_id);
    w.add(stun_attr_data, "hello", 5);
    w.add_empty(stun_attr_dont_fragment);
    w.add_u32(stun_attr_lifetime, 600);
    // The fingerprint is added last because it covers everything written before it.
    w.add_fingerprint();
    const std::string& m = w.bytes();
    // header, DATA 4+8, DONT-FRAGMENT 4, LIFETIME 8, FINGERPRINT 8
    ASSERT_EQ(m.size(), 20u + 12u + 4u + 8u + 8u);
    // The header length excludes the 20-byte header and counts padding: 12 + 4 + 8 + 8 = 32.
    EXPECT_EQ(m.substr(2, 2), bytes({0x00, 32}));
    EXPECT_EQ(m.substr(20, 12), std::string("\x00\x13\x00\x05hello\0\0\0", 12));

    const auto parsed = stun_parse(m.data(), m.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, 0x0016);
    EXPECT_EQ(parsed->transaction_id, test_id);
    // FINGERPRINT is returned as an attribute too, which makes four.
    ASSERT_EQ(parsed->attributes.size(), 4u);
    EXPECT_EQ(parsed->find(stun_attr_data)->value, "hello");
    EXPECT_TRUE(parsed->find(stun_attr_dont_fragment)->value.empty());
    // 600 is 0x258, stored big-endian in four bytes.
    EXPECT_EQ(parsed->find(stun_attr_lifetime)->value, bytes({0, 0, 2, 0x58}));
    EXPECT_EQ(parsed->find(stun_attr_username), nullptr);
}

TEST(StunMessage, ErrorCodeIsClassTimesHundredPlusNumber)
{
    struct row {
        std::string value;
        std::optional<int> code;
    };
    const std::vector<row> rows = {
        {bytes({0, 0, 4, 1}) + "Unauthorized", 401},
        {bytes({0, 0, 4, 37}), 437},
        {bytes({0, 0, 2, 0}), std::nullopt},   // class below 3
        {bytes({0, 0, 4, 100}), std::nullopt}, // number above 99
        {bytes({0, 0, 4}), std::nullopt},      // short
    };
    for (const auto& r : rows) {
        stun_message_writer w(stun_message_type(stun_allocate, stun_error), test_id);
        w.add(stun_attr_error_code, r.value.data(), r.value.size());
        // Every row parses; only error_code rejects a bad value, so a malformed ERROR-CODE does
        // not discard the message.
        const auto parsed = stun_parse(w.bytes().data(), w.bytes().size());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->error_code(), r.code);
    }
}

TEST(StunMessage, ParserRefusesMalformedMessages)
{
    stun_message_writer w(stun_message_type(stun_data, stun_indication), test_id);
    w.add(stun_attr_data, "abcd", 4);
    w.add_fingerprint();
    const std::string good = w.bytes();
    // Every broken row below is derived from this valid 36-byte message: header, DATA 4+4,
    // FINGERPRINT 8.
    ASSERT_TRUE(stun_parse(good.data(), good.size()));

    // Copies the valid message and overwrites the single byte at offset at.
    auto with = [&](std::size_t at, int value) {
        std::string m = good;
        m[at] = static_cast<char>(value);
        return m;
    };
    // Keeps the header and the DATA header plus "abcd", with the message length set to those 8
    // bytes, then raises DATA's length to 9, which pads to 12 and overruns them.
    std::string attribute_past_end = good.substr(0, 20 + 8);
    attribute_past_end[3] = 8;
    attribute_past_end[23] = 9;  // DATA claims 9 bytes (12 padded) with 4 present
    std::string fingerprint_not_last = good;
    // The length becomes 20 so the 4 bytes appended after FINGERPRINT (an empty DATA attribute)
    // stay inside the message.
    fingerprint_not_last.replace(2, 2, bytes({0, 20}));
    fingerprint_not_last += bytes({0x00, 0x13, 0x00, 0x00});

    const std::vector<std::pair<const char*, std::string>> rows = {
        {"empty", ""},
        {"shorter than a header", good.substr(0, 19)},
        {"top bits set", with(0, 0x40)},
        {"wrong cookie", with(4, 0x22)},
        {"length not a multiple of four", with(3, 17)},
        {"length longer than the datagram", with(3, 20)},
        {"trailing bytes", good + bytes({0, 0, 0, 0})},
        {"attribute past the end", attribute_past_end},
        {"fingerprint mismatch", with(good.size() - 1, good.back() ^ 1)},
        {"data changed under the fingerprint", with(24, 'x')},
        {"fingerprint not last", fingerprint_not_last},
    };
    for (const auto& [name, m] : rows) EXPECT_FALSE(stun_parse(m.data(), m.size())) << name;
}

TEST(StunMessage, MalformedXorAddressesAreNotRead)
{
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"ipv4 with ipv6 length", bytes({0, 1, 0, 0}) + std::string(16, '\0')},
        {"ipv6 with ipv4 length", bytes({0, 2, 0, 0, 1, 2, 3, 4})},
        {"unknown family", bytes({0, 3, 0, 0, 1, 2, 3, 4})},
        {"short", bytes({0, 1, 0})},
    };
    for (const auto& [name, value] : rows) {
        stun_message_writer w(stun_message_type(stun_allocate, stun_success), test_id);
        w.add(stun_attr_xor_relayed_address, value.data(), value.size());
        // The message itself parses; only the address accessors refuse these values.
        const auto parsed = stun_parse(w.bytes().data(), w.bytes().size());
        ASSERT_TRUE(parsed) << name;
        EXPECT_FALSE(parsed->xor_address(stun_attr_xor_relayed_address)) << name;
        EXPECT_TRUE(parsed->xor_addresses(stun_attr_xor_relayed_address).empty()) << name;
    }
}

}  // namespace
