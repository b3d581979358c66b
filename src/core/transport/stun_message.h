#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// STUN and TURN messages as the TURN client speaks them: a 20-byte header (type, length,
// magic cookie, 96-bit transaction id) and type-length-value attributes, each value padded
// to a multiple of four bytes.

inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;
inline constexpr std::size_t stun_header_size = 20;
// FINGERPRINT is the CRC-32 of everything before it, XORed with this value.
inline constexpr std::uint32_t stun_fingerprint_xor = 0x5354554E;

using stun_transaction_id = std::array<unsigned char, 12>;

enum stun_method : std::uint16_t {
    stun_binding = 0x001,
    stun_allocate = 0x003,
    stun_refresh = 0x004,
    stun_send = 0x006,
    stun_data = 0x007,
    stun_create_permission = 0x008,
};

enum stun_class : std::uint16_t {
    stun_request = 0,
    stun_indication = 1,
    stun_success = 2,
    stun_error = 3,
};

enum stun_attribute_type : std::uint16_t {
    stun_attr_mapped_address = 0x0001,
    stun_attr_username = 0x0006,
    stun_attr_message_integrity = 0x0008,
    stun_attr_error_code = 0x0009,
    stun_attr_lifetime = 0x000D,
    stun_attr_xor_peer_address = 0x0012,
    stun_attr_data = 0x0013,
    stun_attr_realm = 0x0014,
    stun_attr_nonce = 0x0015,
    stun_attr_xor_relayed_address = 0x0016,
    stun_attr_even_port = 0x0018,
    stun_attr_requested_transport = 0x0019,
    stun_attr_dont_fragment = 0x001A,
    stun_attr_xor_mapped_address = 0x0020,
    stun_attr_fingerprint = 0x8028,
};

// The 14-bit method and 2-bit class interleaved into the 16-bit message type.
constexpr std::uint16_t stun_message_type(std::uint16_t method, std::uint16_t message_class)
{
    return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                      ((message_class & 1) << 4) | ((message_class & 2) << 7));
}
constexpr std::uint16_t stun_method_of(std::uint16_t type)
{
    return static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
}
constexpr std::uint16_t stun_class_of(std::uint16_t type)
{
    return static_cast<std::uint16_t>(((type >> 4) & 1) | ((type >> 7) & 2));
}

// CRC-32 (the one of zlib and Ethernet).
std::uint32_t stun_crc32(const void* data, std::size_t length);

// Builds one message. Attributes go out in the order they are added; the header's length
// always covers what has been added so far.
class stun_message_writer {
public:
    using endpoint = boost::asio::ip::udp::endpoint;

    stun_message_writer(std::uint16_t type, const stun_transaction_id& id);

    void add(std::uint16_t type, const void* value, std::size_t length);
    void add_empty(std::uint16_t type) { add(type, nullptr, 0); }
    void add_u32(std::uint16_t type, std::uint32_t value);
    // XOR-MAPPED-ADDRESS style: family, port and address masked with the cookie (and, for
    // IPv6, the transaction id).
    void add_xor_address(std::uint16_t type, const endpoint& where);
    // Must come last: it covers every byte before it.
    void add_fingerprint();

    const std::string& bytes() const { return bytes_; }

private:
    void set_length();

    std::string bytes_;
    stun_transaction_id id_;
};

struct stun_attribute {
    std::uint16_t type = 0;
    // Points into the parsed datagram; valid as long as it is.
    std::string_view value;
};

// A parsed message: views into the datagram it was read from.
struct stun_message {
    using endpoint = boost::asio::ip::udp::endpoint;

    std::uint16_t type = 0;
    stun_transaction_id transaction_id{};
    std::vector<stun_attribute> attributes;

    std::uint16_t method() const { return stun_method_of(type); }
    std::uint16_t message_class() const { return stun_class_of(type); }
    // The first attribute of that type, or null.
    const stun_attribute* find(std::uint16_t attribute_type) const;
    // The first attribute of that type read as an XOR address; nullopt when it is missing
    // or malformed.
    std::optional<endpoint> xor_address(std::uint16_t attribute_type) const;
    // Every attribute of that type read as an XOR address; malformed ones are skipped.
    std::vector<endpoint> xor_addresses(std::uint16_t attribute_type) const;
    // The error class * 100 + number of ERROR-CODE, or nullopt.
    std::optional<int> error_code() const;
};

// Reads a whole datagram as one message. Refuses (nullopt) anything that is not exactly one
// well-formed message: top bits set, wrong cookie, a length that is not a multiple of four
// or does not match the datagram, an attribute running past the end, or a FINGERPRINT that
// is not the last attribute or does not match.
std::optional<stun_message> stun_parse(const void* data, std::size_t length);

// Whether the bytes could be a STUN message at all (header shape and cookie), without
// reading the attributes.
bool stun_looks_like_message(const void* data, std::size_t length);

std::optional<boost::asio::ip::udp::endpoint> stun_read_xor_address(std::string_view value,
                                                                   const stun_transaction_id& id);
