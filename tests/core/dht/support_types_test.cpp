/*
 * Tests small support types. NetAddress is checked for ordering, local and loopback
 * classification, compact and text forms, and UDP size limits by family. BloomFilter is checked
 * for its count estimate and for add, test, merge and clear. buffer_printf is checked for overflow
 * on an OutputBuffer, and the monotonic clock for never going back. The parse helper fails the
 * test on bad text but still returns the address.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/dht/bloom_filter.h"
#include "core/dht/buffer_printf.h"
#include "core/dht/monotonic_clock.h"
#include "core/dht/net_address.h"

namespace {

// Records a parse failure as a test failure yet returns the address, so the calling test keeps
// running.
NetAddress parse(const char* text)
{
    bool ok = false;
    NetAddress a = NetAddress::parse(text, &ok);
    EXPECT_TRUE(ok) << text;
    return a;
}

TEST(NetAddress, OrderingPutsIPv6FirstAndUsesPortLast)
{
    const NetAddress any;  // 0.0.0.0:0
    const NetAddress v6 = parse("[2001:db8::1]:80");
    EXPECT_LT(v6.compare(any), 0);
    EXPECT_GT(any.compare(v6), 0);
    EXPECT_LT(parse("10.0.0.1:80").compare(parse("10.0.0.1:81")), 0);
    EXPECT_LT(parse("9.255.255.255:9").compare(parse("10.0.0.0:1")), 0);

    const NetAddress v4 = parse("10.0.0.1:80");
    // Copying the IPv4 address and switching only the family yields its IPv4-mapped IPv6 form.
    NetAddress mapped = v4;
    mapped.family = NetAddress::kFamilyIPv6;
    EXPECT_TRUE(mapped.is_mapped_ipv4());
    // compare treats the mapped form as equal to the plain IPv4 one, while equals tells them
    // apart.
    EXPECT_EQ(v4.compare(mapped), 0);
    EXPECT_FALSE(v4.equals(mapped));
    // compare_address ignores the port (80 here, none on the other) and returns exactly -1 or 1.
    EXPECT_EQ(v4.compare_address(parse("200.0.0.1")), -1);
    EXPECT_EQ(parse("200.0.0.1").compare_address(v4), 1);
}

TEST(NetAddress, LocalAndLoopbackClassification)
{
    struct Case {
        const char* text;
        bool local;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true, true},      {"127.0.0.2", true, false},    {"10.1.2.3", true, false},
        {"192.168.1.5", true, false},   {"169.254.0.1", true, false},  {"172.16.0.0", true, false},
        {"172.31.255.255", true, false}, {"172.32.0.0", false, false}, {"8.8.8.8", false, false},
        {"::1", true, true},            {"fe80::1", true, false},      {"fec0::1", true, false},
        {"fc00::1", false, false},      {"2001:db8::1", false, false}, {"::ffff:10.0.0.1", true, false},
    };
    for (const Case& c : cases) {
        const NetAddress a = parse(c.text);
        EXPECT_EQ(a.is_local(), c.local) << c.text;
        EXPECT_EQ(a.is_loopback(), c.loopback) << c.text;
    }
}

TEST(NetAddress, CompactForms)
{
    // Four address bytes, then the port most significant byte first: 0x1a·256 + 0xe1 = 6656 + 225
    // = 6881.
    const unsigned char six[6] = {0x0a, 0x00, 0x00, 0x01, 0x1a, 0xe1};
    NetAddress a;
    ASSERT_TRUE(a.from_compact(six, 6));
    EXPECT_EQ(a.family, NetAddress::kFamilyIPv4);
    EXPECT_EQ(a.ipv4(), 0x0a000001u);
    EXPECT_EQ(a.port, 6881);
    EXPECT_EQ(a.to_string(), "10.0.0.1:6881");
    unsigned char out[18];
    // The bool chooses whether the two port bytes are written: 6 bytes with the port, 4 without.
    ASSERT_EQ(a.compact(out, true), 6u);
    EXPECT_EQ(std::memcmp(out, six, 6), 0);
    EXPECT_EQ(a.compact(out, false), 4u);

    unsigned char eighteen[18] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0x1a, 0xe1};
    NetAddress m;
    ASSERT_TRUE(m.from_compact(eighteen, 18));
    EXPECT_EQ(m.family, NetAddress::kFamilyIPv6);
    EXPECT_TRUE(m.is_mapped_ipv4());
    EXPECT_EQ(m.port, 6881);
    EXPECT_EQ(m.unmap().to_string(), "10.0.0.1:6881");

    // bad starts as a copy of a, so the checks below show that a failed from_compact resets the
    // port and family rather than keeping the old values.
    NetAddress bad = a;
    EXPECT_FALSE(bad.from_compact(six, 5));
    EXPECT_EQ(bad.port, 0);
    EXPECT_EQ(bad.family, NetAddress::kFamilyIPv4);
    EXPECT_TRUE(bad.is_unspecified() || bad.ipv4() == 0);
}

TEST(NetAddress, TextForms)
{
    // IPv6 prints all 16 bytes as two-digit hex values joined by colons, in brackets, with no zero
    // compression.
    EXPECT_EQ(parse("[::1]:7").to_string(), "[00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01]:7");
    EXPECT_EQ(parse("1.2.3.4").reverse_dns_name(), "4.3.2.1.in-addr.arpa");
    const char* bad[] = {"1.2.3", "1.2.3.256", "1.2.3.4.5", "a.b.c.d", "1.2.3.4:x", "[zz]:1", ""};
    for (const char* text : bad) {
        bool ok = true;
        const NetAddress a = NetAddress::parse(text, &ok);
        EXPECT_FALSE(ok) << text;
        // Every failed parse returns the default address.
        EXPECT_TRUE(a.equals(NetAddress())) << text;
    }
    bool ok = true;
    // A failed parse_ipv4 returns all ones and clears ok.
    EXPECT_EQ(NetAddress::parse_ipv4("300.1.1.1", &ok), 0xffffffffu);
    EXPECT_FALSE(ok);
    NetAddress first, last;
    ASSERT_TRUE(NetAddress::parse_cidr("10.1.2.3/8", &first, &last));
    EXPECT_EQ(first.ipv4(), 0x0a000000u);
    EXPECT_EQ(last.ipv4(), 0x0affffffu);
}

TEST(NetAddress, DatagramSizesByFamily)
{
    EXPECT_EQ(udp_max_payload(parse("1.2.3.4")), 1438u);
    EXPECT_EQ(udp_max_payload(parse("2001:db8::1")), 1232u);
    // 28 is the 20-byte IPv4 header plus the 8-byte UDP header.
    EXPECT_EQ(udp_ip_overhead(parse("1.2.3.4")), 28u);
    EXPECT_EQ(udp_ip_overhead(parse("2001:db8::1")), 76u);
}

// With count at most 2048, exactly count distinct bits end up set in a 2048-bit filter. A full
// 2048 fills every bit.
void set_bits(BloomFilter& f, int count)
{
    // Keys whose two 16-bit slices hit bit i twice.
    for (int i = 0; i < count; ++i) {
        unsigned char key[20] = {};
        key[0] = key[2] = static_cast<unsigned char>(i >> 8);
        key[1] = key[3] = static_cast<unsigned char>(i);
        f.add(key);
    }
}

TEST(BloomFilter, EstimatesLikeScrapeFilters)
{
    struct Case {
        int bits_set;
        int estimate;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {8, 4}, {1024, 709}};
    for (const Case& c : cases) {
        BloomFilter f(2048, 2);
        set_bits(f, c.bits_set);
        EXPECT_EQ(f.estimate_count(), c.estimate) << c.bits_set << " bits";
    }
    // With every bit set, that expression would take the logarithm of zero.
    BloomFilter full(2048, 2);
    set_bits(full, 2048);
    EXPECT_GT(full.estimate_count(), 3000);  // finite, not a logarithm of zero
}

TEST(BloomFilter, AddTestMergeClear)
{
    // 512 bits with 4 hashes; the 20-byte keys below are built from simple byte formulas.
    BloomFilter a(512, 4), b(512, 4);
    unsigned char k1[20], k2[20];
    for (int i = 0; i < 20; ++i) {
        k1[i] = static_cast<unsigned char>(i * 7 + 1);
        k2[i] = static_cast<unsigned char>(i * 13 + 5);
    }
    a.add(k1);
    b.add(k2);
    EXPECT_TRUE(a.test(k1));
    // The k2 check relies on these two particular keys not sharing all four bits in a 512-bit
    // filter.
    EXPECT_FALSE(a.test(k2));
    a.merge(b.bytes());
    EXPECT_TRUE(a.test(k2));
    // The copy keeps its own bits, so clearing a leaves it unchanged; 512 bits take 64 bytes.
    BloomFilter copy = a;
    a.clear();
    EXPECT_FALSE(a.test(k1));
    EXPECT_TRUE(copy.test(k1));
    EXPECT_EQ(copy.byte_size(), 64u);
}

TEST(BufferPrintf, CutTextStillMovesThePosition)
{
    char room[10];
    OutputBuffer out(room, sizeof room);
    // Twelve characters go into a 10-byte room: position still counts all 12, and that excess
    // marks the overflow.
    buffer_printf(out, "%s", "abcdefghijkl");
    EXPECT_EQ(out.position, 12u);
    EXPECT_TRUE(out.overflowed());

    char big[16];
    OutputBuffer ok(big, sizeof big);
    // buffer_printf returns the buffer, so calls chain: "d1:a", then "i5e", then "xy" make 9
    // bytes.
    buffer_printf(buffer_printf(ok, "d1:%s", "a"), "i%de", 5);
    buffer_append(ok, "xy", 2);
    EXPECT_EQ(std::string(big, ok.length()), "d1:ai5exy");
    EXPECT_FALSE(ok.overflowed());
    // 9 + 10 = 19 bytes exceed the 16-byte room.
    buffer_append(ok, "0123456789", 10);
    EXPECT_TRUE(ok.overflowed());
}

TEST(MonotonicClock, NeverGoesBack)
{
    const uint64_t a = monotonic_milliseconds();
    const uint64_t b = monotonic_milliseconds();
    EXPECT_LE(a, b);
    // Microseconds read after b must be at least b·1000.
    EXPECT_GE(monotonic_microseconds(), b * 1000);
}

}  // namespace
