/*
 * A stream_codec for tests that leaves the audio unchanged, 16-bit samples big-endian. encode
 * writes one frame of rate / 50 samples (20 ms), and decode accepts any non-empty, even-length
 * payload. conceal repeats the last full frame decoded. l16_factory builds it for "L16" at any
 * nonzero rate, and l16_format describes payload type 96, at 16 kHz unless given another rate.
 */
#pragma once

#include <cstring>
#include <memory>

#include "core/media/stream_codec.h"

namespace media::test {

// Linear 16-bit PCM in network byte order: a codec that changes nothing, so a test sees
// exactly what the engine did to the audio. Concealment repeats the last frame.
class l16_codec final : public stream_codec {
public:
    // last_ starts as a silent frame, so concealment before any decode gives zeros.
    explicit l16_codec(unsigned clock_rate) : rate_(clock_rate), last_(clock_rate / 50, 0) {}

    unsigned clock_rate() const override { return rate_; }
    unsigned frame_samples() const override { return rate_ / 50; }

    int encode(const std::int16_t* pcm, std::uint8_t* payload, std::size_t capacity) override
    {
        // Returns -1 when the buffer cannot hold 2 bytes per sample, e.g. fewer than 640 bytes at
        // 16 kHz.
        if (capacity < 2 * frame_samples()) return -1;
        for (unsigned i = 0; i < frame_samples(); ++i) {
            // Casting to uint16 first keeps the high byte of negative samples, e.g. -2 becomes
            // 0xFF 0xFE.
            payload[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(pcm[i]) >> 8);
            payload[2 * i + 1] = static_cast<std::uint8_t>(pcm[i]);
        }
        return static_cast<int>(2 * frame_samples());
    }

    int decode(const std::uint8_t* payload, std::size_t length, std::vector<std::int16_t>& pcm) override
    {
        // Empty or odd-length payloads are refused before any sample is appended.
        if (length == 0 || length % 2) return -1;
        // Samples are appended to pcm, not written over it.
        for (std::size_t i = 0; i < length; i += 2)
            pcm.push_back(static_cast<std::int16_t>(payload[i] << 8 | payload[i + 1]));
        // Only a payload holding at least a frame updates last_, taking its final frame's worth of
        // samples; shorter payloads leave the previous frame.
        if (length / 2 >= last_.size()) std::copy(pcm.end() - static_cast<long>(last_.size()), pcm.end(), last_.begin());
        return static_cast<int>(length / 2);
    }

    // Writes exactly one frame; the caller must provide room for frame_samples() samples.
    void conceal(std::int16_t* pcm) override { std::copy(last_.begin(), last_.end(), pcm); }

private:
    unsigned rate_;
    std::vector<std::int16_t> last_;
};

// Payload type 96, "L16", any clock rate.
inline std::unique_ptr<stream_codec> l16_factory(const stream_format& format)
{
    // Other encodings or a zero rate give null; the payload type is not checked.
    if (format.encoding != "L16" || format.clock_rate == 0) return nullptr;
    return std::make_unique<l16_codec>(format.clock_rate);
}

inline stream_format l16_format(unsigned clock_rate = 16000)
{
    stream_format format;
    format.payload_type = 96;
    format.encoding = "L16";
    format.clock_rate = clock_rate;
    return format;
}

}  // namespace media::test
