/*
 * Helpers shared by the codec tests. tone makes a sine wave that can continue across frames, and
 * zero_crossing_frequency estimates the pitch of the decoded audio. raw_opus_encoder owns a
 * libopus encoder to produce reference packets. join_packets merges single-frame opus packets into
 * one packet with libopus's repacketizer.
 */
#pragma once

#include <opus/opus.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace media_test {

// A tone at `frequency` Hz, starting at sample `first`.
inline std::vector<std::int16_t> tone(double frequency, std::uint32_t clock_rate, std::size_t samples,
                                      std::size_t first = 0, double amplitude = 8000)
{
    std::vector<std::int16_t> pcm(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        // Time counts from first + i, so a call whose first is the previous call's end continues
        // the wave without a phase jump.
        const double t = static_cast<double>(first + i) / clock_rate;
        // The cast truncates toward zero instead of rounding.
        pcm[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
    }
    return pcm;
}

// Frequency from the count of rising zero crossings.
inline double zero_crossing_frequency(const std::vector<std::int16_t>& pcm, std::uint32_t clock_rate)
{
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < pcm.size(); ++i) {
        if (pcm[i - 1] < 0 && pcm[i] >= 0) ++crossings;
    }
    // E.g. 1000 Hz over 160 samples at 8 kHz: 20 crossings × 8000 / 160 = 1000.
    return static_cast<double>(crossings) * clock_rate / static_cast<double>(pcm.size());
}

// Packets straight from libopus, for comparing the adapter with the library.
class raw_opus_encoder {
public:
    raw_opus_encoder(int clock_rate, int channels, int application = OPUS_APPLICATION_VOIP) : channels_(channels)
    {
        int error = 0;
        encoder_ = opus_encoder_create(clock_rate, channels, application, &error);
    }
    // Copying is deleted so the encoder is destroyed exactly once.
    ~raw_opus_encoder() { opus_encoder_destroy(encoder_); }
    raw_opus_encoder(const raw_opus_encoder&) = delete;
    raw_opus_encoder& operator=(const raw_opus_encoder&) = delete;

    OpusEncoder* get() { return encoder_; }
    std::vector<std::uint8_t> encode(const std::vector<std::int16_t>& pcm)
    {
        // A packet is capped at 1500 bytes; an error from opus_encode gives an empty packet.
        std::vector<std::uint8_t> packet(1500);
        // opus_encode takes samples per channel, so the interleaved count is divided by channels.
        const int size = opus_encode(encoder_, pcm.data(), static_cast<int>(pcm.size()) / channels_, packet.data(),
                                     static_cast<opus_int32>(packet.size()));
        packet.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        return packet;
    }

private:
    OpusEncoder* encoder_ = nullptr;
    int channels_;
};

// One packet holding the given single-frame packets as its frames; empty when libopus
// will not join them.
inline std::vector<std::uint8_t> join_packets(const std::vector<std::vector<std::uint8_t>>& packets)
{
    OpusRepacketizer* joiner = opus_repacketizer_create();
    bool joined = true;
    for (const auto& packet : packets) {
        // Stops at the first packet libopus refuses to add, and the result is then empty.
        if (opus_repacketizer_cat(joiner, packet.data(), static_cast<opus_int32>(packet.size())) != OPUS_OK) {
            joined = false;
            break;
        }
    }
    // Room for 48 frames of 1275 bytes plus 64 bytes.
    std::vector<std::uint8_t> out(1275 * 48 + 64);
    const int size = joined ? opus_repacketizer_out(joiner, out.data(), static_cast<opus_int32>(out.size())) : -1;
    // The repacketizer is freed on both paths, before the result is sized.
    opus_repacketizer_destroy(joiner);
    out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return out;
}

}  // namespace media_test
