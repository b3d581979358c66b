#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace media {

// What the call's SDP negotiated for its audio stream.
struct stream_format {
    int payload_type = -1;
    std::string encoding;  // "opus", "PCMU", "PCMA", ...
    unsigned clock_rate = 0;
    unsigned channels = 1;
    std::string fmtp;  // the a=fmtp parameters of the remote side, as written there
};

// One codec instance as a stream uses it: mono frames of the stream's packet time at the
// codec's own clock rate. The stream resamples to and from the bridge.
class stream_codec {
public:
    virtual ~stream_codec() = default;

    virtual unsigned clock_rate() const = 0;
    // Samples in one frame of one packet (20 ms at the codec's clock rate).
    virtual unsigned frame_samples() const = 0;

    // Encodes one frame of frame_samples() samples; returns the payload length, or a
    // negative value on failure.
    virtual int encode(const std::int16_t* pcm, std::uint8_t* payload, std::size_t capacity) = 0;
    // Decodes one payload (which may hold several frames), appending the samples to pcm;
    // returns the number appended, or a negative value when the payload is unusable.
    virtual int decode(const std::uint8_t* payload, std::size_t length, std::vector<std::int16_t>& pcm) = 0;
    // Fills one frame for a packet that never came.
    virtual void conceal(std::int16_t* pcm) = 0;
};

// Makes the codec for a negotiated format, or nullptr when the format is not supported.
using stream_codec_factory = std::function<std::unique_ptr<stream_codec>(const stream_format&)>;

}  // namespace media
