#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/agent/call_media.h"

struct mbuf;
struct sdp_session;
struct sdp_media;

namespace vmccore {

// The SDP of one call: a single audio section offering Opus at 16 kHz (payload 19, with the
// Opus format parameters), then PCMU (0) and PCMA (8), on the call's RTP port with RTCP on
// the next one and no rtcp-mux. Owned by the SIP thread.
class call_sdp {
public:
    call_sdp() = default;
    ~call_sdp();
    call_sdp(const call_sdp&) = delete;
    call_sdp& operator=(const call_sdp&) = delete;

    // 0 on success.
    int init(std::uint16_t rtp_port);
    // Our description (an offer, or the answer to what was decoded); the caller releases it.
    int encode(mbuf** description, bool offer);
    // The peer's description; offer is true when it is the peer's offer.
    int decode(mbuf* description, bool offer);
    // The same on texts.
    int encode(std::string& description, bool offer);
    int decode(std::string_view description, bool offer);
    // The agreed stream once an offer and an answer met; false when none was agreed.
    bool negotiated(negotiated_audio& audio) const;

    std::uint16_t rtp_port() const { return rtp_port_; }

private:
    sdp_session* session_ = nullptr;
    sdp_media* audio_ = nullptr;
    std::uint16_t rtp_port_ = 0;
};

// "maxplaybackrate=16000": the Opus format parameters offered for a 16 kHz mono codec.
std::string opus_offer_fmtp();

}  // namespace vmccore
