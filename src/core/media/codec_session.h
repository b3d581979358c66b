#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/media/codec.h"

namespace media {

class codec_registry;

// The PCM frames decoded from one received packet, in order. Reused from packet to packet
// so that decoding allocates nothing once it has seen the largest packet.
struct decoded_frames {
    std::vector<std::int16_t> samples;
    std::vector<std::uint32_t> timestamps;
    // Samples per frame and channel of this packet (a peer may send other frame lengths
    // than ours); each frame holds samples_per_frame * channel_count samples, except that
    // the last may be shorter (a G.711 payload that is no whole number of frames).
    std::size_t samples_per_frame = 0;
    std::uint8_t channel_count = 1;

    std::size_t count() const { return timestamps.size(); }
    std::span<const std::int16_t> frame(std::size_t index) const
    {
        const std::size_t length = samples_per_frame * channel_count;
        const std::size_t start = std::min(index * length, samples.size());
        return std::span<const std::int16_t>(samples).subspan(start, std::min(length, samples.size() - start));
    }
};

// One opened codec for one stream, as the media engine uses it: encode one frame, decode
// one packet into its frames, conceal a lost frame. Made from a registry, which must
// outlive the session; used by one thread at a time.
class codec_session {
public:
    // Opens the codec of `info` with its default parameters and the format parameters the
    // other side asked for (its a=fmtp). Null with `result` set when the codec is unknown
    // or will not open.
    static std::unique_ptr<codec_session> open(codec_registry& registry, const codec_info& info,
                                               const fmtp_list& remote_fmtp, status& result);
    ~codec_session();
    codec_session(const codec_session&) = delete;
    codec_session& operator=(const codec_session&) = delete;

    const codec_info& info() const { return info_; }
    std::uint8_t payload_type() const { return info_.payload_type; }
    std::uint32_t clock_rate() const { return param_.info.clock_rate; }
    std::uint8_t channel_count() const { return param_.info.channel_count; }
    std::uint16_t frame_ms() const { return param_.info.frame_ms; }
    // Samples per channel in one of our frames (320 for 20 ms at 16000 Hz).
    std::size_t samples_per_frame() const;
    // The parameters it was opened with: encoder_fmtp is what the other side asked for,
    // decoder_fmtp what we offer.
    const codec_param& param() const { return param_; }

    // Encodes one frame of samples_per_frame() * channel_count() samples into `packet`
    // (resized to the payload; empty when the encoder had nothing to send).
    status encode(std::span<const std::int16_t> pcm, std::vector<std::uint8_t>& packet);
    // Decodes one RTP payload into its frames, each stamped with the packet's timestamp plus
    // its offset in samples. A packet that does not decode leaves `frames` empty and returns
    // the failure, after which the caller conceals.
    status decode(std::span<const std::uint8_t> payload, std::uint32_t rtp_timestamp, decoded_frames& frames);
    // One frame of concealment for a lost frame into `pcm` (resized; silence when the codec
    // has nothing better).
    status conceal(std::vector<std::int16_t>& pcm);

private:
    codec_session(codec_registry& registry, codec& instance, const codec_info& info, const codec_param& param);

    codec_registry& registry_;
    codec& codec_;
    codec_info info_;
    codec_param param_;
    std::vector<frame> parsed_;
    std::vector<std::uint8_t> pcm_bytes_;
};

}  // namespace media
