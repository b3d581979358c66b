/*
 * Wraps a libre SDP session for one call: init builds the local side with a single audio section,
 * encode and decode carry descriptions out and in as libre buffers or strings, and negotiated
 * reads what libre agreed. init must succeed first; until then the others return EINVAL or false.
 * negotiated accepts only an IPv4 loopback peer and takes the codec name, rate and channels from
 * our own format for the peer's payload type.
 */
#include "core/agent/call_sdp.h"

extern "C" {
#include <re.h>
}

#include <arpa/inet.h>

#include <cerrno>

namespace vmccore {

namespace {

// Serves both as Opus's rate in the SDP and as its maxplaybackrate, so the offer reads
// opus/16000/1 with maxplaybackrate=16000.
constexpr std::uint32_t opus_clock_rate = 16000;

}  // namespace

std::string opus_offer_fmtp()
{
    // Only the rate is below Opus's full band; in-band FEC, DTX and stereo stay at their
    // defaults and are not written.
    return "maxplaybackrate=" + std::to_string(opus_clock_rate);
}

call_sdp::~call_sdp() { mem_deref(session_); }

int call_sdp::init(std::uint16_t rtp_port)
{
    if (session_ || rtp_port == 0) return EINVAL;
    rtp_port_ = rtp_port;
    sa local{};
    int err = sa_set_str(&local, "127.0.0.1", 0);
    if (err == 0) err = sdp_session_alloc(&session_, &local);
    if (err == 0) err = sdp_media_add(&audio_, session_, "audio", rtp_port, "RTP/AVP");
    // For example, RTP on 40000 puts RTCP on 40001.
    if (err == 0) sdp_media_set_lport_rtcp(audio_, static_cast<std::uint16_t>(rtp_port + 1));
    const std::string fmtp = opus_offer_fmtp();
    // Formats are added in order of preference: Opus on payload type 19, then PCMU 0 and PCMA 8 at
    // 8000 Hz. The fmtp text goes through "%s" so it is never read as a format string.
    if (err == 0)
        err = sdp_format_add(nullptr, audio_, false, "19", "opus", opus_clock_rate, 1, nullptr, nullptr, nullptr, false,
                             "%s", fmtp.c_str());
    if (err == 0)
        err = sdp_format_add(nullptr, audio_, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
    if (err == 0)
        err = sdp_format_add(nullptr, audio_, false, "8", "PCMA", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
    // On any failure the half-built session is released and both pointers cleared, so init can be
    // called again.
    if (err != 0) {
        session_ = static_cast<sdp_session*>(mem_deref(session_));
        audio_ = nullptr;
    }
    return err;
}

int call_sdp::encode(mbuf** description, bool offer)
{
    if (!session_) return EINVAL;
    return sdp_encode(description, session_, offer);
}

int call_sdp::decode(mbuf* description, bool offer)
{
    if (!session_ || !description) return EINVAL;
    return sdp_decode(session_, description, offer);
}

int call_sdp::encode(std::string& description, bool offer)
{
    mbuf* buffer = nullptr;
    const int err = encode(&buffer, offer);
    // buffer->end is the number of bytes written; on error the string is left unchanged.
    if (err == 0) description.assign(reinterpret_cast<const char*>(buffer->buf), buffer->end);
    mem_deref(buffer);
    return err;
}

int call_sdp::decode(std::string_view description, bool offer)
{
    mbuf* buffer = mbuf_alloc(description.size() + 1);
    if (!buffer) return ENOMEM;
    int err = mbuf_write_mem(buffer, reinterpret_cast<const std::uint8_t*>(description.data()), description.size());
    // Writing leaves pos at the end of the text, so it is rewound to let sdp_decode read from the
    // start.
    buffer->pos = 0;
    if (err == 0) err = decode(buffer, offer);
    mem_deref(buffer);
    return err;
}

bool call_sdp::negotiated(negotiated_audio& audio) const
{
    // A remote port of 0 means no usable answer or offer from the peer yet.
    if (!audio_ || sdp_media_rport(audio_) == 0) return false;
    const sdp_format* remote_format = sdp_media_rformat(audio_, nullptr);
    const sa* remote = sdp_media_raddr(audio_);
    // Calls' media runs between loopback sockets only: the core's tunnels end on 127.0.0.1.
    if (!remote_format || !remote || sa_af(remote) != AF_INET || (sa_in(remote) >> 24) != 127 || sa_port(remote) == 0)
        return false;
    // A static payload type may come without its rtpmap line: its name and rate are ours.
    const sdp_format* local_format = sdp_media_lformat(audio_, remote_format->pt);
    if (!local_format) return false;
    sa rtcp{};
    sdp_media_raddr_rtcp(audio_, &rtcp);
    char address[INET_ADDRSTRLEN] = {};
    if (sa_ntop(remote, address, sizeof address) != 0) return false;
    audio.local_rtp_port = rtp_port_;
    audio.remote_address = address;
    audio.remote_rtp_port = sa_port(remote);
    // Without an RTCP port from the peer, RTCP is taken as the next port, so remote RTP 5004 gives
    // 5005.
    audio.remote_rtcp_port = sa_isset(&rtcp, SA_PORT) && sa_port(&rtcp) != 0
                                 ? sa_port(&rtcp)
                                 : static_cast<std::uint16_t>(audio.remote_rtp_port + 1);
    audio.payload_type = remote_format->pt;
    audio.codec = local_format->name ? local_format->name : "";
    audio.clock_rate = local_format->srate;
    audio.channels = local_format->ch;
    // The format parameters are the peer's, not the ones offered.
    audio.fmtp = remote_format->params ? remote_format->params : "";
    return true;
}

}  // namespace vmccore
