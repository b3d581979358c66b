/*
 * Turns codecs from the media layer's own registry into the stream_codec objects a stream drives.
 * registered_stream_codecs checks the negotiated format, looks it up in one process-wide registry
 * built on first use, stamps the negotiated payload type onto the found info and opens a
 * codec_session with the parsed fmtp. session_codec then wraps that session in mono terms: encode
 * hands back one packet, decode folds any channels into one, and conceal yields exactly one frame.
 */
#include "core/media/registered_codecs.h"

#include <algorithm>

#include "core/foundation/log.h"
#include "core/media/audio_codecs.h"
#include "core/media/codec_registry.h"
#include "core/media/codec_session.h"

namespace media {
namespace {

// The Opus factory exists once per process, so every endpoint shares one registry. It is
// never destroyed: at exit it would outlive the factories it would call.
codec_registry& shared_registry()
{
    // The lambda runs once, on the first call, and function-local static initialisation is
    // thread-safe. A failed registration is only logged; the registry is still returned, so later
    // lookups simply find fewer codecs.
    static codec_registry* const registry = [] {
        auto* made = new codec_registry;
        const status registered = register_audio_codecs(made);
        if (registered != status::success) log_error("media: codec registration failed: %s", status_text(registered));
        return made;
    }();
    return *registry;
}

// A registered codec as a stream drives it, mono.
class session_codec final : public stream_codec {
public:
    explicit session_codec(std::unique_ptr<codec_session> session) : session_(std::move(session)) {}

    unsigned clock_rate() const override { return session_->clock_rate(); }
    unsigned frame_samples() const override { return static_cast<unsigned>(session_->samples_per_frame()); }

    // Reads exactly frame_samples() samples from pcm and returns the packet length. It returns -1
    // when encoding fails, yields an empty packet or yields one larger than capacity; payload is
    // not written then.
    int encode(const std::int16_t* pcm, std::uint8_t* payload, std::size_t capacity) override
    {
        if (session_->encode(std::span<const std::int16_t>(pcm, frame_samples()), packet_) != status::success ||
            packet_.empty() || packet_.size() > capacity)
            return -1;
        std::copy(packet_.begin(), packet_.end(), payload);
        return static_cast<int>(packet_.size());
    }

    // Appends to pcm instead of replacing it and returns how many samples it added. Interleaved
    // samples are averaged per instant: with two channels the pair 100, -50 becomes 25. A trailing
    // partial group is dropped, and a channel count of 0 is taken as 1.
    int decode(const std::uint8_t* payload, std::size_t length, std::vector<std::int16_t>& pcm) override
    {
        if (session_->decode(std::span<const std::uint8_t>(payload, length), 0, frames_) != status::success ||
            frames_.count() == 0)
            return -1;
        const std::size_t before = pcm.size();
        const std::size_t channels = std::max<std::size_t>(frames_.channel_count, 1);
        for (std::size_t i = 0; i + channels <= frames_.samples.size(); i += channels) {
            int sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += frames_.samples[i + c];
            pcm.push_back(static_cast<std::int16_t>(sum / static_cast<int>(channels)));
        }
        return static_cast<int>(pcm.size() - before);
    }

    // The session may hand back fewer or more samples than a frame; the resize pads with silence
    // or trims, so pcm receives exactly frame_samples() samples.
    void conceal(std::int16_t* pcm) override
    {
        concealed_.clear();
        session_->conceal(concealed_);
        concealed_.resize(frame_samples(), 0);
        std::copy_n(concealed_.begin(), frame_samples(), pcm);
    }

private:
    std::unique_ptr<codec_session> session_;
    // Scratch buffers kept between calls so each frame reuses their storage.
    std::vector<std::uint8_t> packet_;
    decoded_frames frames_;
    std::vector<std::int16_t> concealed_;
};

}  // namespace

std::unique_ptr<stream_codec> registered_stream_codecs(const stream_format& format)
{
    // Payload types outside RTP's 7-bit range and formats with more than one channel are refused
    // before the registry is touched.
    if (format.payload_type < 0 || format.payload_type > 127 || format.channels > 1) return nullptr;
    codec_registry& registry = shared_registry();
    auto info = registry.find(format.encoding, format.clock_rate);
    if (!info) return nullptr;
    // The payload type the SDP negotiated, which for a dynamic one may differ from ours.
    info->payload_type = static_cast<std::uint8_t>(format.payload_type);
    status result = status::success;
    auto session = codec_session::open(registry, *info, parse_fmtp(format.fmtp), result);
    // A session that opens but is not mono, or reports zero samples per frame, is refused too,
    // since frame_samples() sizes every encode and conceal.
    if (!session || session->channel_count() != 1 || session->samples_per_frame() == 0) {
        log_error("media: cannot open the %s/%u codec: %s", format.encoding.c_str(), format.clock_rate,
                  status_text(result));
        return nullptr;
    }
    return std::make_unique<session_codec>(std::move(session));
}

}  // namespace media
