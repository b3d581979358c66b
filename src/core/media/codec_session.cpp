/*
 * Wraps one codec instance for a stream. open builds the parameters from the factory defaults, the
 * SDP rate and channels and the peer's fmtp, then allocates, initialises and opens the codec,
 * releasing it on any failure. encode, decode and conceal translate between 16-bit sample vectors
 * and the byte-span frames of the codec interface, reusing parsed_ and pcm_bytes_ across calls.
 * The destructor closes the codec and returns it to the registry.
 */
#include "core/media/codec_session.h"

#include <cstring>

#include "core/media/codec_registry.h"

namespace media {

namespace {

// Opus puts at most 48 frames in a packet (120 ms of 2.5 ms frames).
constexpr std::size_t max_frames_per_packet = 48;

}  // namespace

std::unique_ptr<codec_session> codec_session::open(codec_registry& registry, const codec_info& info,
                                                   const fmtp_list& remote_fmtp, status& result)
{
    codec_param param;
    result = registry.default_param(info, param);
    if (result != status::success) return nullptr;
    // The rate and channels SDP agreed on, where the factory's defaults may differ.
    if (info.clock_rate != 0) param.info.clock_rate = info.clock_rate;
    if (info.channel_count != 0) param.info.channel_count = info.channel_count;
    param.setting.encoder_fmtp = remote_fmtp;
    codec* instance = nullptr;
    result = registry.alloc_codec(info, instance);
    if (result != status::success) return nullptr;
    result = instance->init();
    // open runs only after init succeeds; either failure releases the instance so it is not left
    // allocated.
    if (result == status::success) result = instance->open(param);
    if (result != status::success) {
        registry.dealloc_codec(instance);
        return nullptr;
    }
    // new rather than make_unique, because the constructor is private.
    return std::unique_ptr<codec_session>(new codec_session(registry, *instance, info, param));
}

codec_session::codec_session(codec_registry& registry, codec& instance, const codec_info& info,
                             const codec_param& param)
    : registry_(registry), codec_(instance), info_(info), param_(param), parsed_(max_frames_per_packet)
{
}

codec_session::~codec_session()
{
    codec_.close();
    registry_.dealloc_codec(&codec_);
}

std::size_t codec_session::samples_per_frame() const
{
    // Example: 16000 Hz and 20 ms give 16000 * 20 / 1000 = 320; G.711 at 8000 Hz gives 160.
    return static_cast<std::size_t>(param_.info.clock_rate) * param_.info.frame_ms / 1000;
}

status codec_session::encode(std::span<const std::int16_t> pcm, std::vector<std::uint8_t>& packet)
{
    // Room for the largest packet a frame may become: 16-bit PCM never grows when encoded,
    // and Opus packets are at most 1275 bytes per frame.
    packet.resize(std::max<std::size_t>(pcm.size_bytes(), 1275));
    frame input;
    input.type = frame_type::audio;
    input.data = std::as_bytes(pcm).empty()
                     ? std::span<const std::uint8_t>()
                     : std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size_bytes());
    frame encoded;
    const status result = codec_.encode(input, packet, encoded);
    // Failure leaves the packet empty; success trims it to the bytes the codec wrote, such as 160
    // for a G.711 frame of 160 samples.
    packet.resize(result == status::success ? encoded.data.size() : 0);
    return result;
}

status codec_session::decode(std::span<const std::uint8_t> payload, std::uint32_t rtp_timestamp,
                             decoded_frames& frames)
{
    frames.samples.clear();
    frames.timestamps.clear();
    frames.samples_per_frame = 0;
    frames.channel_count = channel_count();
    // count goes in as the capacity, 48, and comes back as the number of frames found.
    std::size_t count = parsed_.size();
    status result = codec_.parse(payload, rtp_timestamp, count, parsed_.data());
    if (result != status::success) return result;
    if (count == 0) return status::bad_bitstream;
    for (std::size_t i = 0; i < count; ++i) {
        // A frame is never longer than 120 ms.
        pcm_bytes_.resize(static_cast<std::size_t>(clock_rate()) * channel_count() * 2 * 120 / 1000);
        frame pcm;
        // pcm.data points into pcm_bytes_, so its samples are copied out before the next decode
        // overwrites them.
        result = codec_.decode(parsed_[i], pcm_bytes_, pcm);
        if (result != status::success) break;
        if (pcm.type != frame_type::audio || pcm.data.empty()) {
            result = status::codec_failed;
            break;
        }
        const std::size_t samples = pcm.data.size() / 2;
        // Only the last frame may be shorter than the first.
        const std::size_t length = frames.samples_per_frame * channel_count();
        if (i == 0) {
            frames.samples_per_frame = samples / channel_count();
        } else if (samples > length || (samples < length && i + 1 < count)) {
            result = status::codec_failed;
            break;
        }
        const std::size_t at = frames.samples.size();
        frames.samples.resize(at + samples);
        std::memcpy(frames.samples.data() + at, pcm.data.data(), samples * 2);
        frames.timestamps.push_back(pcm.timestamp);
    }
    // Any failure discards the frames already copied, so the caller sees the whole packet or
    // nothing.
    if (result != status::success) {
        frames.samples.clear();
        frames.timestamps.clear();
        frames.samples_per_frame = 0;
    }
    return result;
}

status codec_session::conceal(std::vector<std::int16_t>& pcm)
{
    pcm.resize(samples_per_frame() * channel_count());
    frame out;
    const status result = codec_.recover(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(pcm.data()), pcm.size() * 2), out);
    // Failure or a non-audio frame counts as nothing filled, so the whole frame becomes silence;
    // got is also capped at pcm.size() below.
    const std::size_t got = result == status::success && out.type == frame_type::audio ? out.data.size() / 2 : 0;
    // Whatever the codec did not fill is silence.
    std::fill(pcm.begin() + static_cast<std::ptrdiff_t>(std::min(got, pcm.size())), pcm.end(), std::int16_t{0});
    return result;
}

}  // namespace media
