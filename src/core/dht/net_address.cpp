/*
 * Implements NetAddress, which keeps every address in 16 bytes, with IPv4 stored behind the
 * ::ffff: prefix, plus a host-order port and a family code. Constructors and from_compact set the
 * family from how the value arrived. is_ipv4 also accepts an IPv6-family value in mapped form, so
 * methods that test the family field directly (compact, to_string, reverse_dns_name, the UDP size
 * helpers) treat such a value as IPv6. Text parsing, the compact wire layout and the order behind
 * operator< are built on these 16 bytes.
 */
#include "core/dht/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// An address whose first 12 bytes match this is an IPv4 address in mapped form.
const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
const unsigned char kIPv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool has_mapped_form(const unsigned char* bytes)
{
    return std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

void set_ipv4(NetAddress& a, uint32_t host_order)
{
    std::memcpy(a.address, kMappedPrefix, sizeof kMappedPrefix);
    a.address[12] = static_cast<unsigned char>(host_order >> 24);
    a.address[13] = static_cast<unsigned char>(host_order >> 16);
    a.address[14] = static_cast<unsigned char>(host_order >> 8);
    a.address[15] = static_cast<unsigned char>(host_order);
    a.family = NetAddress::kFamilyIPv4;
}

struct LocalRange {
    uint32_t base;
    uint32_t host_mask;
};

// Parsed from text once, so the table reads like the ranges it stands for.
const std::array<LocalRange, 5>& local_ranges()
{
    static const std::array<LocalRange, 5> ranges = [] {
        const char* texts[5] = {"10.0.0.0", "192.168.0.0", "169.254.0.0", "172.16.0.0", "127.0.0.0"};
        const int bits[5] = {8, 16, 16, 12, 8};
        std::array<LocalRange, 5> out{};
        for (int i = 0; i < 5; ++i) {
            bool ok = false;
            out[i].base = NetAddress::parse_ipv4(texts[i], &ok);
            out[i].host_mask = 0xffffffffu >> bits[i];
        }
        return out;
    }();
    return ranges;
}

}  // namespace

NetAddress::NetAddress() : address{}, port(0), family(kFamilyIPv4)
{
    set_ipv4(*this, 0);
}

NetAddress::NetAddress(uint32_t ipv4_host_order, uint16_t port_) : address{}, port(port_), family(kFamilyIPv4)
{
    set_ipv4(*this, ipv4_host_order);
}

NetAddress::NetAddress(const unsigned char bytes[16], uint16_t port_) : address{}, port(port_), family(kFamilyIPv6)
{
    std::memcpy(address, bytes, 16);
    // Mapped bytes count as IPv4, so this and the host-order constructor give equal values for the
    // same IPv4 address and port.
    if (has_mapped_form(address)) family = kFamilyIPv4;
}

NetAddress NetAddress::from_sockaddr(const sockaddr* sa)
{
    NetAddress out;
    if (sa == nullptr) return out;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        set_ipv4(out, ntohl(in->sin_addr.s_addr));
        out.port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        // Mapped bytes keep the IPv6 family here, unlike in the 16-byte constructor; is_ipv4 still
        // accepts them through is_mapped_ipv4.
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::memcpy(out.address, &in6->sin6_addr, 16);
        out.family = kFamilyIPv6;
        out.port = ntohs(in6->sin6_port);
    }
    return out;
}

// Reads bytes 12..15 whatever the family, so the result means something only when is_ipv4 holds.
uint32_t NetAddress::ipv4() const
{
    return (uint32_t(address[12]) << 24) | (uint32_t(address[13]) << 16) | (uint32_t(address[14]) << 8) |
           uint32_t(address[15]);
}

NetAddress NetAddress::unmap() const
{
    if (!is_ipv4()) return NetAddress();
    return NetAddress(ipv4(), port);
}

NetAddress NetAddress::to_mapped() const
{
    NetAddress out;
    // IPv4 input keeps its bytes and port and is then marked with the IPv6 family, so it reads as
    // mapped.
    if (is_ipv4()) {
        out = *this;
    } else {
        out.port = 0;
    }
    out.family = kFamilyIPv6;
    return out;
}

bool NetAddress::is_mapped_ipv4() const
{
    return family == kFamilyIPv6 && has_mapped_form(address);
}

bool NetAddress::is_loopback() const
{
    if (is_ipv4()) return ipv4() == 0x7f000001u;
    return std::memcmp(address, kIPv6Loopback, 16) == 0;
}

bool NetAddress::is_local() const
{
    if (family == kFamilyIPv6 && !is_mapped_ipv4()) {
        if (std::memcmp(address, kIPv6Loopback, 16) == 0) return true;
        // First byte 0xfe with the top bit of the second byte set, e.g. fe80:: or fec0::.
        return address[0] == 0xfe && (address[1] & 0x80) != 0;
    }
    if (!is_ipv4()) return false;
    const uint32_t n = ipv4();
    for (const LocalRange& range : local_ranges()) {
        if (((n ^ range.base) & ~range.host_mask) == 0) return true;
    }
    return false;
}

bool NetAddress::is_unspecified() const
{
    if (family == kFamilyIPv4) return ipv4() == 0;
    static const unsigned char zero[16] = {};
    return std::memcmp(address, zero, 16) == 0;
}

bool NetAddress::equals(const NetAddress& other) const
{
    if (this == &other) return true;
    // Port and family must match too, unlike same_address_bytes, which compares the 16 bytes
    // alone.
    return port == other.port && family == other.family && std::memcmp(address, other.address, 16) == 0;
}

bool NetAddress::same_address_bytes(const NetAddress& other) const
{
    return std::memcmp(address, other.address, 16) == 0;
}

int NetAddress::compare_address(const NetAddress& other) const
{
    // IPv6 gets 0 and IPv4 1, so IPv6 sorts first; IPv4 pairs compare as numbers, IPv6 pairs byte
    // by byte.
    const int a = is_ipv4() ? 1 : 0;
    const int b = other.is_ipv4() ? 1 : 0;
    if (a != b) return a < b ? -1 : 1;
    if (a) {
        const uint32_t x = ipv4();
        const uint32_t y = other.ipv4();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const int c = std::memcmp(address, other.address, 16);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int NetAddress::compare(const NetAddress& other) const
{
    if (this == &other) return 0;
    const int c = compare_address(other);
    if (c != 0) return c;
    // Returns the port difference, not just its sign: ports 80 and 443 give -363; operator< looks
    // only at the sign.
    return int(port) - int(other.port);
}

size_t NetAddress::compact(unsigned char* out, bool with_port) const
{
    size_t n;
    if (family == kFamilyIPv4) {
        std::memcpy(out, address + 12, 4);
        n = 4;
    } else {
        std::memcpy(out, address, 16);
        n = 16;
    }
    if (with_port) {
        out[n] = static_cast<unsigned char>(port >> 8);
        out[n + 1] = static_cast<unsigned char>(port);
        n += 2;
    }
    return n;
}

bool NetAddress::from_compact(const unsigned char* bytes, size_t length)
{
    // Length alone picks the form; 6 and 18 carry a big-endian port after the address, while 4 and
    // 16 leave the port 0.
    if (length == 4 || length == 6) {
        set_ipv4(*this, (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
                            uint32_t(bytes[3]));
        port = length == 6 ? static_cast<uint16_t>((bytes[4] << 8) | bytes[5]) : 0;
        return true;
    }
    if (length == 16 || length == 18) {
        std::memcpy(address, bytes, 16);
        family = kFamilyIPv6;
        port = length == 18 ? static_cast<uint16_t>((bytes[16] << 8) | bytes[17]) : 0;
        return true;
    }
    // Any other length zeroes the bytes and port and returns false; the family keeps its previous
    // value.
    std::memset(address, 0, 16);
    port = 0;
    return false;
}

std::string NetAddress::to_string() const
{
    char text[80];
    if (family == kFamilyIPv6) {
        // Prints all 16 bytes as two-digit hex joined by colons, with no zero compression, then
        // the port: at most 55 characters plus the terminator, within the 80-byte buffer.
        char* p = text;
        *p++ = '[';
        for (int i = 0; i < 16; ++i) {
            if (i) *p++ = ':';
            std::snprintf(p, 3, "%02x", address[i]);
            p += 2;
        }
        std::snprintf(p, sizeof text - size_t(p - text), "]:%u", unsigned(port));
        return text;
    }
    const uint32_t n = ipv4();
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", n >> 24, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff,
                  unsigned(port));
    return text;
}

std::string NetAddress::reverse_dns_name() const
{
    std::string out;
    char part[40];
    if (family == kFamilyIPv4) {
        std::snprintf(part, sizeof part, "%u.%u.%u.%u.in-addr.arpa", address[15], address[14], address[13],
                      address[12]);
        return part;
    }
    for (int i = 15; i >= 0; --i) {
        // Walks bytes from last to first, low nibble before high, so a last byte of 0x01 starts
        // the name with 1.0.
        std::snprintf(part, sizeof part, "%x.%x.", address[i] & 0xf, address[i] >> 4);
        out += part;
    }
    out += "ip6.arpa";
    return out;
}

uint32_t NetAddress::parse_ipv4(const char* text, bool* ok)
{
    if (ok) *ok = false;
    if (text == nullptr) return 0xffffffffu;
    uint32_t result = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        // strtoul would accept leading spaces or a sign, so each part must start with a digit.
        if (*p < '0' || *p > '9') return 0xffffffffu;
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        if (end == p || v > 255) return 0xffffffffu;
        result = (result << 8) | uint32_t(v);
        p = end;
        if (part < 3) {
            if (*p != '.') return 0xffffffffu;
            ++p;
        }
    }
    if (*p != '\0') return 0xffffffffu;
    if (ok) *ok = true;
    return result;
}

void NetAddress::parse_ipv6(const char* text, unsigned char out[16], bool* ok)
{
    in6_addr a{};
    // On failure, out is left untouched.
    const bool good = text != nullptr && inet_pton(AF_INET6, text, &a) == 1;
    if (good) std::memcpy(out, &a, 16);
    if (ok) *ok = good;
}

NetAddress NetAddress::parse(const char* text, bool* ok)
{
    if (ok) *ok = false;
    if (text == nullptr) return NetAddress();
    const std::string s(text);
    // Bracketed form: only the first 200 characters are searched for ']', the text inside goes to
    // inet_pton, and an optional :port may follow; without it the port is 0.
    if (!s.empty() && s[0] == '[') {
        const std::string head = s.substr(0, 200);
        const size_t close = head.find(']');
        if (close == std::string::npos) return NetAddress();
        const std::string inner = head.substr(1, close - 1);
        unsigned char bytes[16];
        bool good = false;
        parse_ipv6(inner.c_str(), bytes, &good);
        if (!good) return NetAddress();
        uint16_t port = 0;
        if (close + 1 < head.size() && head[close + 1] == ':') {
            port = static_cast<uint16_t>(std::strtoul(head.c_str() + close + 2, nullptr, 10));
        }
        if (ok) *ok = true;
        return NetAddress(bytes, port);
    }
    // Without brackets, the number of colons picks the form: one means IPv4 with a port, more than
    // one means bare IPv6 with port 0, and none means bare IPv4 with port 0.
    const size_t colons = size_t(std::count(s.begin(), s.end(), ':'));
    if (colons == 1) {
        const size_t colon = s.find(':');
        bool good = false;
        const uint32_t n = parse_ipv4(s.substr(0, colon).c_str(), &good);
        if (!good) return NetAddress();
        char* end = nullptr;
        const char* port_text = s.c_str() + colon + 1;
        const unsigned long port = std::strtoul(port_text, &end, 10);
        // The port must be all digits and at most 65535.
        if (end == port_text || *end != '\0' || port > 65535) return NetAddress();
        if (ok) *ok = true;
        return NetAddress(n, static_cast<uint16_t>(port));
    }
    if (colons > 1) {
        unsigned char bytes[16];
        bool good = false;
        parse_ipv6(s.c_str(), bytes, &good);
        if (!good) return NetAddress();
        if (ok) *ok = true;
        return NetAddress(bytes, 0);
    }
    bool good = false;
    const uint32_t n = parse_ipv4(s.c_str(), &good);
    if (!good) return NetAddress();
    if (ok) *ok = true;
    return NetAddress(n, 0);
}

bool NetAddress::parse_cidr(const char* text, NetAddress* first, NetAddress* last)
{
    if (text == nullptr) return false;
    const std::string s(text);
    const size_t slash = s.find('/');
    if (slash == std::string::npos) return false;
    bool ok = false;
    NetAddress a = parse(s.substr(0, slash).c_str(), &ok);
    if (!ok) return false;
    char* end = nullptr;
    const unsigned long bits = std::strtoul(s.c_str() + slash + 1, &end, 10);
    if (*end != '\0') return false;
    NetAddress hi = a;
    if (a.is_ipv4()) {
        if (bits > 32) return false;
        const uint32_t host = bits == 0 ? 0xffffffffu : (bits == 32 ? 0 : (0xffffffffu >> bits));
        hi = NetAddress(a.ipv4() | host, a.port);
        a = NetAddress(a.ipv4() & ~host, a.port);
    } else {
        if (bits > 128) return false;
        // Bit i lies in byte i/8 under mask 0x80 >> (i%8); every bit from the prefix length on is
        // set in the last address and cleared in the first.
        for (unsigned i = 0; i < 128; ++i) {
            if (i < bits) continue;
            const unsigned char bit = static_cast<unsigned char>(0x80u >> (i % 8));
            hi.address[i / 8] |= bit;
            a.address[i / 8] &= static_cast<unsigned char>(~bit);
        }
    }
    // Either output may be null; both outputs keep the port of the parsed text.
    if (first) *first = a;
    if (last) *last = hi;
    return true;
}

size_t udp_max_payload(const NetAddress& address)
{
    // Picked by the family field, so an IPv6-family mapped address gets the IPv6 figure.
    return address.family == NetAddress::kFamilyIPv6 ? 1232 : 1438;
}

size_t udp_ip_overhead(const NetAddress& address)
{
    return address.family == NetAddress::kFamilyIPv6 ? 76 : 28;
}
