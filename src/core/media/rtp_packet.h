#pragma once

#include <cstddef>
#include <cstdint>

namespace media {

// RTP (fixed 12-byte header, no extensions written) and the few RTCP packets the engine
// sends: a sender report with at most one report block, followed by an SDES CNAME.
namespace rtp_layout {
inline constexpr std::size_t header_size = 12;
inline constexpr std::uint8_t version = 2;
inline constexpr std::uint8_t rtcp_sr = 200;
inline constexpr std::uint8_t rtcp_rr = 201;
inline constexpr std::uint8_t rtcp_sdes = 202;
inline constexpr std::uint8_t rtcp_bye = 203;
inline constexpr std::uint8_t rtcp_app = 204;
}  // namespace rtp_layout

struct rtp_header {
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
};

// Writes the header; returns header_size, or 0 when capacity is too small.
std::size_t write_rtp_header(const rtp_header& header, std::uint8_t* out, std::size_t capacity);

// Reads a datagram's header; payload points into data. False for anything that is not a
// well-formed version 2 RTP packet (CSRCs, extension and padding are honoured).
bool read_rtp(const std::uint8_t* data, std::size_t length, rtp_header& header, const std::uint8_t*& payload,
              std::size_t& payload_length);

// True when the datagram is a compound RTCP packet whose first part is a sender or
// receiver report and whose lengths add up.
bool is_rtcp(const std::uint8_t* data, std::size_t length);

struct rtcp_report {
    std::uint32_t ssrc = 0;
    std::uint64_t ntp_time = 0;  // 32.32 fixed point, seconds since 1900
    std::uint32_t rtp_time = 0;
    std::uint32_t packets_sent = 0;
    std::uint32_t octets_sent = 0;
    // The one report block, when we have heard the peer.
    bool has_block = false;
    std::uint32_t source_ssrc = 0;
    std::uint8_t fraction_lost = 0;
    std::uint32_t cumulative_lost = 0;  // 24 bits
    std::uint32_t highest_sequence = 0;
    std::uint32_t jitter = 0;
    std::uint32_t last_sr = 0;
    std::uint32_t delay_since_last_sr = 0;
};

// Writes SR + SDES(CNAME); returns the length, or 0 when capacity is too small.
std::size_t write_rtcp_sender_report(const rtcp_report& report, const char* cname, std::uint8_t* out,
                                     std::size_t capacity);

}  // namespace media
