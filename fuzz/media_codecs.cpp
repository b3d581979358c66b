// Hostile SDP format parameters and RTP payloads from a peer: whatever the other side asks
// of our encoder and whatever it sends, the codecs open or refuse cleanly, decode within
// their buffers and conceal afterwards.
// Input: one byte choosing the codec and clock rate, one byte of fmtp length, the fmtp text,
// then payloads, each led by its length byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "core/media/audio_codecs.h"
#include "core/media/codec_registry.h"
#include "core/media/codec_session.h"
#include "core/media/opus_codec.h"

namespace {

// The first input byte modulo 5 picks one of these entries.
const media::codec_info choices[] = {
    {media::media_type::audio, 19, "opus", 16000, 1}, {media::media_type::audio, 19, "opus", 48000, 2},
    {media::media_type::audio, 19, "opus", 8000, 1},  {media::media_type::audio, 0, "PCMU", 8000, 1},
    {media::media_type::audio, 8, "PCMA", 8000, 1},
};

void decode_payloads(media::codec_session& session, std::span<const std::uint8_t> rest)
{
    media::decoded_frames frames;
    std::vector<std::int16_t> concealed;
    std::uint32_t timestamp = 0;
    while (!rest.empty()) {
        // Each length byte is clamped to what remains; for example, the bytes {5, a, b} give a
        // payload of min(5, 2) = 2 bytes.
        const std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 1);
        const auto payload = rest.subspan(1, length);
        rest = rest.subspan(1 + length);
        const media::status result = session.decode(payload, timestamp, frames);
        // A success must yield between 1 and 48 frames, none of them empty; a failure must yield
        // none.
        if (result == media::status::success) {
            if (frames.count() == 0 || frames.count() > 48) std::abort();
            for (std::size_t i = 0; i < frames.count(); ++i) {
                if (frames.frame(i).empty()) std::abort();
            }
        } else if (frames.count() != 0) {
            std::abort();
        }
        // When concealment succeeds it must produce exactly one frame of samples for every
        // channel.
        if (session.conceal(concealed) == media::status::success &&
            concealed.size() != session.samples_per_frame() * session.channel_count()) {
            std::abort();
        }
        // The timestamp advances by 320 per payload, whatever the codec.
        timestamp += 320;
    }
}

}  // namespace

// Seeds: the offer's own parameters and a few of our own packets, for each codec.
void write_seeds()
{
    const char* fmtps[] = {"maxplaybackrate=16000", "useinbandfec=1;maxaveragebitrate=24000;usedtx=1"};
    for (std::size_t c = 0; c < std::size(choices); ++c) {
        media::codec_registry registry;
        media::register_audio_codecs(&registry);
        media::status result;
        // The session is opened with empty parameters; the fmtp strings only go into the seeds.
        auto session = media::codec_session::open(registry, choices[c], {}, result);
        if (!session) std::abort();
        for (std::size_t f = 0; f < std::size(fmtps); ++f) {
            std::string seed;
            seed += static_cast<char>(c);
            seed += static_cast<char>(std::string_view(fmtps[f]).size());
            seed += fmtps[f];
            for (std::size_t n = 0; n < 3; ++n) {
                std::vector<std::int16_t> pcm(session->samples_per_frame() * session->channel_count());
                for (std::size_t i = 0; i < pcm.size(); ++i) {
                    // This builds a repeating ramp with values from −8000 up to 7996 that changes
                    // from packet to packet.
                    pcm[i] = static_cast<std::int16_t>(((n * pcm.size() + i) * 97 % 4000) * 4 - 8000);
                }
                std::vector<std::uint8_t> packet;
                session->encode(pcm, packet);
                // Packets are cut to 255 bytes so that their size fits the one length byte.
                packet.resize(std::min<std::size_t>(packet.size(), 255));
                seed += static_cast<char>(packet.size());
                seed.append(packet.begin(), packet.end());
            }
            tavlo::fuzz::write_seed("codec" + std::to_string(c) + "_fmtp" + std::to_string(f), seed);
        }
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const media::codec_info& info = choices[data[0] % std::size(choices)];
    // The fmtp length is clamped to the bytes after the first two, so short inputs still parse.
    const std::size_t fmtp_length = std::min<std::size_t>(data[1], size - 2);
    const std::string_view fmtp_text(reinterpret_cast<const char*>(data + 2), fmtp_length);
    const std::span<const std::uint8_t> rest(data + 2 + fmtp_length, size - 2 - fmtp_length);

    media::codec_registry registry;
    if (media::register_audio_codecs(&registry) != media::status::success) std::abort();
    media::status result;
    auto session = media::codec_session::open(registry, info, media::parse_fmtp(fmtp_text), result);
    // Parameters that the codec refuses end the input quietly.
    if (!session) return 0;
    decode_payloads(*session, rest);

    // Frames as the engine would never make them: any bit info against any payload.
    if (info.encoding_name == "opus" && rest.size() >= 4) {
        // A codec allocated directly bypasses the session, so the frames below reach the decoder
        // unchecked.
        media::codec* instance = nullptr;
        media::codec_param param;
        registry.default_param(info, param);
        param.info.clock_rate = info.clock_rate;
        param.info.channel_count = info.channel_count;
        if (registry.alloc_codec(info, instance) != media::status::success) std::abort();
        if (instance->open(param) == media::status::success) {
            std::vector<std::uint8_t> out(11520 * 2);
            media::frame input;
            input.type = media::frame_type::audio;
            input.data = rest.subspan(4);
            // The first four payload bytes become bit_info in big-endian order, and the rest is
            // the frame data.
            input.bit_info = static_cast<std::uint32_t>(rest[0] << 24 | rest[1] << 16 | rest[2] << 8 | rest[3]);
            media::frame pcm;
            for (int i = 0; i < 3; ++i) {
                if (instance->decode(input, out, pcm) == media::status::success && pcm.data.size() > out.size()) {
                    std::abort();
                }
                // Only the low byte moves, by 7 per round and wrapping; for example, 0xFC becomes
                // 0x03, while the upper 24 bits stay the same.
                input.bit_info = (input.bit_info & ~0xFFu) | ((input.bit_info + 7) & 0xFFu);
            }
        }
        // The instance is freed whether or not open succeeded.
        registry.dealloc_codec(instance);
    }
    return 0;
}
