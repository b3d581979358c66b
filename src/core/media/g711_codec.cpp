/*
 * Implements G.711 µ-law and A-law as one codec class, together with its factory. The four
 * converters map one 16-bit sample to one byte and back. g711_codec applies them sample by sample,
 * splits payloads into 20 ms frames of 160 bytes and keeps the last decoded frame for concealment.
 * g711_factory offers PCMU and PCMA at 8000 Hz mono and owns each codec it allocates in live_
 * until dealloc_codec.
 */
#include "core/media/g711_codec.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/media/codec_registry.h"

namespace media {

std::uint8_t linear_to_ulaw(std::int16_t sample)
{
    constexpr int bias = 0x84;
    constexpr int clip = 32635;
    int value = sample;
    const int sign = value < 0 ? 0x80 : 0;
    if (sign) value = -value;
    // The clip keeps value + bias within 15 bits. Example: -32768 clips to 32635, plus 132 gives
    // 32767, exponent 7 and mantissa 15, so the complemented code is 0x00.
    value = std::min(value, clip) + bias;
    int exponent = 7;
    // The exponent is the index of the highest set bit minus 7, searched from bit 14 down. For a
    // sample of 0 the value is 132, no bit from 14 to 8 is set, and the exponent ends at 0.
    for (int mask = 0x4000; (value & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (value >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | exponent << 4 | mantissa));
}

std::int16_t ulaw_to_linear(std::uint8_t code)
{
    const int inverted = ~code & 0xFF;
    const int exponent = (inverted >> 4) & 0x07;
    const int mantissa = inverted & 0x0F;
    // Inverse of the encoder: code 0xFF gives exponent 0, mantissa 0 and (0 + 132) - 132 = 0.
    const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
    return static_cast<std::int16_t>(inverted & 0x80 ? -magnitude : magnitude);
}

std::uint8_t linear_to_alaw(std::int16_t sample)
{
    // A-law works on 13 bits.
    int value = sample >> 3;
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        value = -value - 1;
    }
    static constexpr int segment_end[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int segment = 0;
    while (segment < 8 && value > segment_end[segment]) ++segment;
    if (segment >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
    int code = segment << 4;
    code |= segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
    return static_cast<std::uint8_t>(code ^ mask);
}

std::int16_t alaw_to_linear(std::uint8_t code)
{
    const int value = code ^ 0x55;
    int magnitude = (value & 0x0F) << 4;
    const int segment = (value & 0x70) >> 4;
    if (segment == 0) {
        // Example: 0xD5 gives value 0x80, segment 0, magnitude 8 and, with the top bit set, +8, so
        // a sample of 0 encodes to 0xD5 and decodes to 8.
        magnitude += 8;
    } else {
        magnitude = (magnitude + 0x108) << (segment - 1);
    }
    return static_cast<std::int16_t>(value & 0x80 ? magnitude : -magnitude);
}

namespace {

constexpr std::uint32_t g711_clock_rate = 8000;
constexpr std::uint16_t g711_frame_ms = 20;
// 20 ms at 8000 Hz is 160 samples, which is also 160 bytes of payload at one byte per sample.
constexpr std::size_t g711_frame_samples = g711_clock_rate * g711_frame_ms / 1000;

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class g711_codec final : public codec {
public:
    g711_codec(codec_factory& factory, bool ulaw) : codec(factory), ulaw_(ulaw) {}

    status init() override { return status::success; }
    status open(const codec_param&) override
    {
        last_.clear();
        concealed_ = 0;
        return status::success;
    }
    status close() override { return status::success; }
    status modify(const codec_param&) override { return status::success; }

    status parse(std::span<const std::uint8_t> packet, std::uint32_t rtp_timestamp, std::size_t& frame_count,
                 frame* frames) override
    {
        // A null frames array counts as zero capacity, which gives zero frames and success.
        const std::size_t capacity = frames ? frame_count : 0;
        frame_count = 0;
        // One byte per sample: split the payload into frames of our length, the last one
        // possibly shorter.
        for (std::size_t at = 0; at < packet.size() && frame_count < capacity; at += g711_frame_samples) {
            frame& f = frames[frame_count];
            f.type = frame_type::audio;
            f.data = packet.subspan(at, std::min(g711_frame_samples, packet.size() - at));
            // The timestamp advances by the byte offset because one byte is one sample: a 400-byte
            // payload at T gives frames of 160, 160 and 80 bytes at T, T + 160 and T + 320.
            f.timestamp = rtp_timestamp + static_cast<std::uint32_t>(at);
            f.bit_info = 0;
            ++frame_count;
        }
        return status::success;
    }

    status encode(const frame& pcm, std::span<std::uint8_t> out, frame& encoded) override
    {
        const std::size_t samples = pcm.data.size() / 2;
        // One output byte per input sample; an odd trailing PCM byte is dropped by the division
        // above.
        if (out.size() < samples) return status::too_small;
        for (std::size_t i = 0; i < samples; ++i) {
            std::int16_t sample;
            std::memcpy(&sample, pcm.data.data() + i * 2, 2);
            out[i] = ulaw_ ? linear_to_ulaw(sample) : linear_to_alaw(sample);
        }
        encoded.type = frame_type::audio;
        encoded.data = out.first(samples);
        encoded.timestamp = pcm.timestamp;
        encoded.bit_info = 0;
        return status::success;
    }

    status decode(const frame& input, std::span<std::uint8_t> out, frame& pcm) override
    {
        const std::size_t samples = input.data.size();
        if (out.size() < samples * 2) return status::too_small;
        // last_ keeps this frame's samples for recover to repeat.
        last_.resize(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            last_[i] = ulaw_ ? ulaw_to_linear(input.data[i]) : alaw_to_linear(input.data[i]);
        }
        std::memcpy(out.data(), last_.data(), samples * 2);
        // A frame that is heard resets the loss count, so the next loss starts again at half
        // level.
        concealed_ = 0;
        // An empty input gives a frame of type none, which codec_session::decode turns into
        // codec_failed.
        pcm.type = samples ? frame_type::audio : frame_type::none;
        pcm.data = out.first(samples * 2);
        pcm.timestamp = input.timestamp;
        pcm.bit_info = 0;
        return status::success;
    }

    // Repeats the last frame heard at half the level for each frame lost in a row, then
    // falls silent: a short gap keeps the voice, a long one does not buzz.
    status recover(std::span<std::uint8_t> out, frame& pcm) override
    {
        const std::size_t samples = out.size() / 2;
        // The count stops at max_concealed + 1, so it cannot keep growing.
        concealed_ = std::min(concealed_ + 1, max_concealed + 1);
        for (std::size_t i = 0; i < samples; ++i) {
            // Example: a heard sample of 1000 becomes 500, 250, 125 and 62 over four lost frames,
            // then 0. last_ repeats from its start when out is longer, and an empty last_ gives
            // silence.
            const int heard = last_.empty() || concealed_ > max_concealed ? 0 : last_[i % last_.size()] >> concealed_;
            const auto sample = static_cast<std::int16_t>(heard);
            std::memcpy(out.data() + i * 2, &sample, 2);
        }
        pcm.type = samples ? frame_type::audio : frame_type::none;
        pcm.data = out.first(samples * 2);
        pcm.bit_info = 0;
        return status::success;
    }

private:
    static constexpr int max_concealed = 4;

    bool ulaw_;
    std::vector<std::int16_t> last_;
    int concealed_ = 0;
};

class g711_factory final : public codec_factory {
public:
    status test_alloc(const codec_info& info) override
    {
        // Only 8000 Hz mono audio passes, and after that only the two names, compared in any case.
        if (info.type != media_type::audio || info.clock_rate != g711_clock_rate || info.channel_count != 1) {
            return status::codec_unsupported;
        }
        return same_name(info.encoding_name, "PCMU") || same_name(info.encoding_name, "PCMA")
                   ? status::success
                   : status::codec_unsupported;
    }

    status default_attr(const codec_info& info, codec_param& param) override
    {
        param = codec_param();
        param.info.clock_rate = g711_clock_rate;
        param.info.channel_count = 1;
        param.info.average_bps = 64000;
        param.info.max_bps = 64000;
        param.info.max_rx_frame_size = g711_frame_samples;
        param.info.frame_ms = g711_frame_ms;
        param.info.pcm_bits_per_sample = 16;
        param.info.payload_type = info.payload_type;
        param.setting.frames_per_packet = 1;
        param.setting.plc = true;
        return status::success;
    }

    status enum_codecs(std::size_t& count, codec_info* codecs) override
    {
        // Both codecs or none: a capacity below 2 fails without filling anything.
        if (!codecs || count < 2) return status::too_small;
        codecs[0] = {media_type::audio, pcmu_payload_type, "PCMU", g711_clock_rate, 1};
        codecs[1] = {media_type::audio, pcma_payload_type, "PCMA", g711_clock_rate, 1};
        count = 2;
        return status::success;
    }

    status alloc_codec(const codec_info& info, codec*& made) override
    {
        made = nullptr;
        if (test_alloc(info) != status::success) return status::codec_unsupported;
        // test_alloc admits only PCMU and PCMA, so any accepted name that is not PCMU selects
        // A-law.
        auto instance = std::make_unique<g711_codec>(*this, same_name(info.encoding_name, "PCMU"));
        made = instance.get();
        std::lock_guard lock(mutex_);
        // live_ owns the instance; the caller's pointer stays valid until dealloc_codec erases it.
        live_.push_back(std::move(instance));
        return status::success;
    }

    status dealloc_codec(codec* done) override
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(live_.begin(), live_.end(), [&](const auto& c) { return c.get() == done; });
        // A codec this factory did not allocate, or one already released, is refused.
        if (it == live_.end()) return status::invalid_argument;
        live_.erase(it);
        return status::success;
    }

    // Owned by its registry, which deletes it after this.
    status destroy() override { return status::success; }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<g711_codec>> live_;
};

}  // namespace

std::unique_ptr<codec_factory> make_g711_factory()
{
    return std::make_unique<g711_factory>();
}

status g711_factory_init(codec_registry* endpoint)
{
    if (!endpoint) return status::invalid_argument;
    // The registry keeps the factory only when registration succeeds; otherwise the factory is
    // deleted before this returns.
    return endpoint->register_factory(make_g711_factory());
}

}  // namespace media
