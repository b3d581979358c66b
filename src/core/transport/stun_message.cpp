/*
 * Builds and parses STUN messages. stun_message_writer lays the header, then appends attributes,
 * rewriting the header's length after each one so the buffer always holds a complete message.
 * add_fingerprint belongs last, because stun_parse rejects a FINGERPRINT that anything follows.
 * stun_parse checks the fixed header with stun_looks_like_message, then walks the attributes into
 * string_views over the caller's bytes, verifying a trailing FINGERPRINT by CRC. XOR addresses are
 * masked with the magic cookie and transaction id in both directions.
 */
#include "core/transport/stun_message.h"

#include <cstring>
#include <stdexcept>

namespace {

constexpr std::uint8_t family_ipv4 = 0x01;
constexpr std::uint8_t family_ipv6 = 0x02;

std::uint16_t read_u16(const unsigned char* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t read_u32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void put_u16(std::string& out, std::uint16_t value)
{
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

void put_u32(std::string& out, std::uint32_t value)
{
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
    put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8, 0 stays 0.
constexpr std::size_t padded(std::size_t length)
{
    return (length + 3) & ~std::size_t(3);
}

// The lookup table for stun_crc32 has one entry per byte value, each computed at compile time by
// eight shift-and-xor steps.
struct crc_table {
    std::uint32_t entries[256];
    constexpr crc_table() : entries()
    {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[i] = c;
        }
    }
};

constexpr crc_table crc_entries;

// The cookie followed by the transaction id: the mask of an IPv6 XOR address.
std::array<unsigned char, 16> xor_mask(const stun_transaction_id& id)
{
    std::array<unsigned char, 16> mask{};
    mask[0] = static_cast<unsigned char>(stun_magic_cookie >> 24);
    mask[1] = static_cast<unsigned char>(stun_magic_cookie >> 16);
    mask[2] = static_cast<unsigned char>(stun_magic_cookie >> 8);
    mask[3] = static_cast<unsigned char>(stun_magic_cookie);
    std::memcpy(mask.data() + 4, id.data(), id.size());
    return mask;
}

}  // namespace

// A table-driven CRC taken one byte at a time from the low end, with the register preset to all
// ones and inverted at the end.
std::uint32_t stun_crc32(const void* data, std::size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) c = crc_entries.entries[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The type is masked to 14 bits because stun_looks_like_message requires the top two bits to be
// zero. The length starts at 0 and set_length keeps it current.
stun_message_writer::stun_message_writer(std::uint16_t type, const stun_transaction_id& id) : id_(id)
{
    bytes_.reserve(128);
    put_u16(bytes_, static_cast<std::uint16_t>(type & 0x3FFF));
    put_u16(bytes_, 0);
    put_u32(bytes_, stun_magic_cookie);
    bytes_.append(reinterpret_cast<const char*>(id.data()), id.size());
}

// The length field holds the unpadded length while the value is zero-padded to four bytes: a
// 5-byte value adds 4 + 5 + 3 bytes, and the header length grows by 12.
void stun_message_writer::add(std::uint16_t type, const void* value, std::size_t length)
{
    if (length > 0xFFFF) throw std::length_error("stun attribute too long");
    put_u16(bytes_, type);
    put_u16(bytes_, static_cast<std::uint16_t>(length));
    if (length) bytes_.append(static_cast<const char*>(value), length);
    bytes_.append(padded(length) - length, '\0');
    set_length();
}

void stun_message_writer::add_u32(std::uint16_t type, std::uint32_t value)
{
    std::string v;
    put_u32(v, value);
    add(type, v.data(), v.size());
}

// The port is XORed with the cookie's upper 16 bits. IPv4 uses the first four mask bytes, which
// are the cookie itself, and IPv6 uses all sixteen, so only IPv6 depends on the transaction id.
void stun_message_writer::add_xor_address(std::uint16_t type, const endpoint& where)
{
    const auto mask = xor_mask(id_);
    std::string v;
    v.push_back('\0');
    const auto address = where.address();
    v.push_back(static_cast<char>(address.is_v4() ? family_ipv4 : family_ipv6));
    put_u16(v, static_cast<std::uint16_t>(where.port() ^ (stun_magic_cookie >> 16)));
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) v.push_back(static_cast<char>(bytes[i] ^ mask[i]));
    } else {
        const auto bytes = address.to_v6().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) v.push_back(static_cast<char>(bytes[i] ^ mask[i]));
    }
    add(type, v.data(), v.size());
}

void stun_message_writer::add_fingerprint()
{
    // The length in the header must already include the FINGERPRINT attribute.
    put_u16(bytes_, stun_attr_fingerprint);
    put_u16(bytes_, 4);
    // covered is the offset of the FINGERPRINT's own type field, so the CRC spans everything
    // before that attribute. By then the header length already counts the attribute's eight bytes.
    const std::size_t covered = bytes_.size() - 4;
    bytes_.append(4, '\0');
    set_length();
    const std::uint32_t value = stun_crc32(bytes_.data(), covered) ^ stun_fingerprint_xor;
    for (int i = 0; i < 4; ++i) bytes_[covered + 4 + i] = static_cast<char>(value >> (24 - 8 * i));
}

void stun_message_writer::set_length()
{
    const std::size_t body = bytes_.size() - stun_header_size;
    bytes_[2] = static_cast<char>((body >> 8) & 0xFF);
    bytes_[3] = static_cast<char>(body & 0xFF);
}

// Returns the first attribute of that type; later duplicates are reached only through attributes
// or xor_addresses.
const stun_attribute* stun_message::find(std::uint16_t attribute_type) const
{
    for (const auto& a : attributes)
        if (a.type == attribute_type) return &a;
    return nullptr;
}

std::optional<stun_message::endpoint> stun_message::xor_address(std::uint16_t attribute_type) const
{
    const auto* a = find(attribute_type);
    if (!a) return std::nullopt;
    return stun_read_xor_address(a->value, transaction_id);
}

// Every attribute of that type, in message order; a malformed one is skipped instead of failing
// the list.
std::vector<stun_message::endpoint> stun_message::xor_addresses(std::uint16_t attribute_type) const
{
    std::vector<endpoint> out;
    for (const auto& a : attributes) {
        if (a.type != attribute_type) continue;
        if (auto where = stun_read_xor_address(a.value, transaction_id)) out.push_back(*where);
    }
    return out;
}

std::optional<int> stun_message::error_code() const
{
    const auto* a = find(stun_attr_error_code);
    if (!a || a->value.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(a->value.data());
    // The class is the low three bits of the third value byte and the number is the fourth byte:
    // class 4 with number 1 gives 401. A class outside 3 to 6 or a number above 99 yields nothing.
    const int error_class = p[2] & 0x07;
    const int number = p[3];
    if (error_class < 3 || error_class > 6 || number > 99) return std::nullopt;
    return error_class * 100 + number;
}

std::optional<boost::asio::ip::udp::endpoint> stun_read_xor_address(std::string_view value,
                                                                   const stun_transaction_id& id)
{
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    if (value.size() < 4) return std::nullopt;
    const auto mask = xor_mask(id);
    const auto port = static_cast<unsigned short>(read_u16(p + 2) ^ (stun_magic_cookie >> 16));
    // The family is the second byte, and the size must match exactly: 8 for IPv4, 20 for IPv6.
    if (p[1] == family_ipv4 && value.size() == 8) {
        boost::asio::ip::address_v4::bytes_type bytes;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = p[4 + i] ^ mask[i];
        return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(bytes), port);
    }
    if (p[1] == family_ipv6 && value.size() == 20) {
        boost::asio::ip::address_v6::bytes_type bytes;
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = p[4 + i] ^ mask[i];
        return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(bytes), port);
    }
    return std::nullopt;
}

bool stun_looks_like_message(const void* data, std::size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    if (length < stun_header_size) return false;
    // The top two bits must be zero, the declared body a multiple of four that fills the datagram
    // exactly, and the cookie must follow.
    if (p[0] & 0xC0) return false;
    const std::size_t body = read_u16(p + 2);
    if (body % 4 != 0 || stun_header_size + body != length) return false;
    return read_u32(p + 4) == stun_magic_cookie;
}

std::optional<stun_message> stun_parse(const void* data, std::size_t length)
{
    if (!stun_looks_like_message(data, length)) return std::nullopt;
    const auto* p = static_cast<const unsigned char*>(data);

    // Attribute values are string_views into data, so the caller's buffer must outlive the
    // returned message.
    stun_message message;
    message.type = read_u16(p);
    std::memcpy(message.transaction_id.data(), p + 8, message.transaction_id.size());

    std::size_t at = stun_header_size;
    while (at < length) {
        if (length - at < 4) return std::nullopt;
        const std::uint16_t type = read_u16(p + at);
        const std::size_t value_length = read_u16(p + at + 2);
        const std::size_t value_at = at + 4;
        // A value whose padded length overruns the datagram fails the whole parse.
        if (padded(value_length) > length - value_at) return std::nullopt;

        if (type == stun_attr_fingerprint) {
            // The FINGERPRINT must be 4 bytes and last; its CRC covers everything before its type
            // field, as add_fingerprint computes it.
            if (value_length != 4 || value_at + 4 != length) return std::nullopt;
            const std::uint32_t expected = stun_crc32(p, at) ^ stun_fingerprint_xor;
            if (read_u32(p + value_at) != expected) return std::nullopt;
        }
        // Duplicates are kept in arrival order.
        message.attributes.push_back(
            {type, std::string_view(reinterpret_cast<const char*>(p + value_at), value_length)});
        at = value_at + padded(value_length);
    }
    return message;
}
