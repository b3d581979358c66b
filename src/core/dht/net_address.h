#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct sockaddr;

// A socket address as the DHT and the transport pass it around: 16 address bytes
// (IPv4 kept in the IPv4-mapped form), a host-order port and a small family code.
class NetAddress {
public:
    static constexpr uint8_t kFamilyIPv4 = 2;
    static constexpr uint8_t kFamilyIPv6 = 30;

    NetAddress();
    NetAddress(uint32_t ipv4_host_order, uint16_t port);
    NetAddress(const unsigned char bytes[16], uint16_t port);

    static NetAddress from_sockaddr(const sockaddr* address);

    uint32_t ipv4() const;
    NetAddress unmap() const;
    NetAddress to_mapped() const;
    bool is_ipv4() const { return family == kFamilyIPv4 || is_mapped_ipv4(); }
    bool is_mapped_ipv4() const;
    bool is_loopback() const;
    bool is_local() const;
    // IPv4 0.0.0.0 or the all-zero IPv6 address.
    bool is_unspecified() const;

    bool equals(const NetAddress& other) const;
    bool same_address_bytes(const NetAddress& other) const;
    // -1, 0 or 1; every IPv6 address orders before every IPv4 address; the port is ignored.
    int compare_address(const NetAddress& other) const;
    int compare(const NetAddress& other) const;

    // Writes 4/6 (IPv4) or 16/18 bytes; `out` needs room for 18.
    size_t compact(unsigned char* out, bool with_port) const;
    bool from_compact(const unsigned char* bytes, size_t length);

    std::string to_string() const;
    std::string reverse_dns_name() const;

    static uint32_t parse_ipv4(const char* text, bool* ok);
    static void parse_ipv6(const char* text, unsigned char out[16], bool* ok);
    static NetAddress parse(const char* text, bool* ok);
    static bool parse_cidr(const char* text, NetAddress* first, NetAddress* last);

    bool operator==(const NetAddress& other) const { return equals(other); }
    bool operator<(const NetAddress& other) const { return compare(other) < 0; }

    unsigned char address[16];
    uint16_t port;
    uint8_t family;
};

// Largest UDP payload we send to, and per-datagram header bytes of, the address's family.
size_t udp_max_payload(const NetAddress& address);
size_t udp_ip_overhead(const NetAddress& address);
