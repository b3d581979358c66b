/*
 * Reads and writes RTP and RTCP wire formats in network byte order. The put and get helpers do
 * big-endian 16- and 32-bit access; write_rtp_header emits only the 12-byte fixed header; read_rtp
 * validates a datagram and points at its payload inside the caller's buffer without copying;
 * is_rtcp walks a compound packet's length fields to tell RTCP from RTP; write_rtcp_sender_report
 * builds an SR followed by an SDES CNAME in one buffer. None of the functions keeps state.
 */
#include "core/media/rtp_packet.h"

#include <algorithm>
#include <cstring>

namespace media {
namespace {

// Most significant byte first: 0x1234 is written as 0x12, 0x34.
void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

std::size_t write_rtp_header(const rtp_header& header, std::uint8_t* out, std::size_t capacity)
{
    if (capacity < rtp_layout::header_size) return 0;
    // Version in the top two bits; the padding, extension and CSRC-count bits are left zero.
    out[0] = rtp_layout::version << 6;
    // A payload type above 127 loses its top bit to the mask instead of spilling into the marker
    // bit.
    out[1] = static_cast<std::uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7f));
    put16(out + 2, header.sequence);
    put32(out + 4, header.timestamp);
    put32(out + 8, header.ssrc);
    return rtp_layout::header_size;
}

bool read_rtp(const std::uint8_t* data, std::size_t length, rtp_header& header, const std::uint8_t*& payload,
              std::size_t& payload_length)
{
    // The second test compares the first byte's top two bits with version 2.
    if (length < rtp_layout::header_size || data[0] >> 6 != rtp_layout::version) return false;
    const std::uint8_t type = data[1] & 0x7f;
    // RTCP shares the first byte's layout; its types 200-204 land on 72-76 here.
    if (type >= 72 && type <= 76) return false;
    // The low four bits count 32-bit CSRC entries: a first byte of 0x92 means two CSRCs, so the
    // payload cannot start before byte 20.
    std::size_t at = rtp_layout::header_size + 4 * std::size_t(data[0] & 0x0f);
    if (at > length) return false;
    // Extension bit: a 4-byte extension header whose second 16-bit word counts further 32-bit
    // words follows, so a count of 3 skips 4 + 12 = 16 bytes.
    if (data[0] & 0x10) {
        if (length - at < 4) return false;
        const std::size_t words = get16(data + at + 2);
        at += 4 + 4 * words;
        if (at > length) return false;
    }
    std::size_t end = length;
    // Padding bit: the last byte gives the padding length, itself included. Zero, or more than
    // what follows the headers, rejects the packet.
    if (data[0] & 0x20) {
        const std::size_t padding = data[length - 1];
        if (padding == 0 || padding > end - at) return false;
        end -= padding;
    }
    // The outputs are written only after every check passes, so on false the caller's header and
    // payload are left untouched.
    header.marker = (data[1] & 0x80) != 0;
    header.payload_type = type;
    header.sequence = get16(data + 2);
    header.timestamp = get32(data + 4);
    header.ssrc = get32(data + 8);
    payload = data + at;
    payload_length = end - at;
    return true;
}

// Each part's length field counts 32-bit words minus one, so the walk advances by 4 * (length +
// 1): an empty RR with length 1 spans 8 bytes. Every part must be version 2 with a type from 200
// to 204.
bool is_rtcp(const std::uint8_t* data, std::size_t length)
{
    if (length < 8 || data[0] >> 6 != rtp_layout::version) return false;
    if (data[1] != rtp_layout::rtcp_sr && data[1] != rtp_layout::rtcp_rr) return false;
    std::size_t at = 0;
    while (at < length) {
        if (length - at < 4 || data[at] >> 6 != rtp_layout::version) return false;
        if (data[at + 1] < rtp_layout::rtcp_sr || data[at + 1] > rtp_layout::rtcp_app) return false;
        at += 4 * (std::size_t(get16(data + at + 2)) + 1);
    }
    return at == length;
}

std::size_t write_rtcp_sender_report(const rtcp_report& report, const char* cname, std::uint8_t* out,
                                     std::size_t capacity)
{
    // 28 bytes: 4 of header, 4 of SSRC and 20 of sender info; the single report block adds 24.
    const std::size_t sr_length = 28 + (report.has_block ? 24 : 0);
    // The SDES item length field is one byte, so a longer CNAME is cut to 255 bytes.
    const std::size_t cname_length = std::min<std::size_t>(std::strlen(cname), 255);
    // SDES: header, SSRC, CNAME item (type, length, text), a null item, padded to 32 bits.
    const std::size_t sdes_length = (8 + 2 + cname_length + 1 + 3) / 4 * 4;
    // With the CNAME "abc", (8 + 2 + 3 + 1 + 3) / 4 * 4 gives 16 bytes. Nothing is written when
    // the buffer is too small.
    if (capacity < sr_length + sdes_length) return 0;
    // The low five bits carry the report count: 1 with a block, 0 without.
    out[0] = static_cast<std::uint8_t>(rtp_layout::version << 6 | (report.has_block ? 1 : 0));
    out[1] = rtp_layout::rtcp_sr;
    // RTCP lengths are in 32-bit words minus one: a 28-byte SR stores 6, a 52-byte one 12.
    put16(out + 2, static_cast<std::uint16_t>(sr_length / 4 - 1));
    put32(out + 4, report.ssrc);
    // The 32.32 NTP time is split into its seconds word, then its fraction word.
    put32(out + 8, static_cast<std::uint32_t>(report.ntp_time >> 32));
    put32(out + 12, static_cast<std::uint32_t>(report.ntp_time));
    put32(out + 16, report.rtp_time);
    put32(out + 20, report.packets_sent);
    put32(out + 24, report.octets_sent);
    if (report.has_block) {
        std::uint8_t* b = out + 28;
        put32(b, report.source_ssrc);
        // Fraction lost fills the top 8 bits; cumulative loss is masked to the low 24.
        put32(b + 4, std::uint32_t(report.fraction_lost) << 24 | (report.cumulative_lost & 0xffffff));
        put32(b + 8, report.highest_sequence);
        put32(b + 12, report.jitter);
        put32(b + 16, report.last_sr);
        put32(b + 20, report.delay_since_last_sr);
    }
    std::uint8_t* s = out + sr_length;
    // Zeroing first supplies the terminating null item and the padding bytes behind the CNAME.
    std::memset(s, 0, sdes_length);
    // Source count 1: a single chunk for this SSRC.
    s[0] = rtp_layout::version << 6 | 1;
    s[1] = rtp_layout::rtcp_sdes;
    put16(s + 2, static_cast<std::uint16_t>(sdes_length / 4 - 1));
    put32(s + 4, report.ssrc);
    s[8] = 1;  // CNAME
    s[9] = static_cast<std::uint8_t>(cname_length);
    std::memcpy(s + 10, cname, cname_length);
    return sr_length + sdes_length;
}

}  // namespace media
