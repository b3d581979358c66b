#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The codec interface of the media layer: what a codec factory and a codec offer the codec
// registry, and the values they exchange. The media engine reaches codecs through
// codec_session (codec_session.h), which drives these operations for one stream.

namespace media {

// Results of codec operations. The distinctions matter to callers: a stream drops a codec
// that fails to open, conceals after codec_failed, and gives up on a frame that is too small.
enum class status {
    success,
    invalid_argument,
    out_of_memory,
    invalid_operation,
    not_supported,
    too_small,
    codec_unsupported,
    codec_failed,
    pcm_too_short,
    bad_bitstream,
    media_error,
};

const char* status_text(status value);

enum class media_type { none, audio };

// One codec as a factory offers it and SDP names it (rtpmap).
struct codec_info {
    media_type type = media_type::audio;
    std::uint8_t payload_type = 0;
    std::string encoding_name;
    std::uint32_t clock_rate = 0;
    std::uint8_t channel_count = 1;
};

// One SDP format parameter (a=fmtp), name and value as written.
struct fmtp_param {
    std::string name;
    std::string value;
    bool operator==(const fmtp_param&) const = default;
};
using fmtp_list = std::vector<fmtp_param>;

// Reads the text after the payload type of an a=fmtp line ("maxplaybackrate=16000;
// useinbandfec=1"): parameters separated by ';', names and values trimmed, a name without
// '=' kept with an empty value, empty items skipped. Never fails.
fmtp_list parse_fmtp(std::string_view text);
// The reverse, "name=value;name=value", for an SDP offer.
std::string format_fmtp(const fmtp_list& params);
// The value of the first parameter of that name (compared without regard to case), or null.
const std::string* find_fmtp(const fmtp_list& params, std::string_view name);

// What a stream asks of a codec when it opens it.
struct codec_param {
    struct info_part {
        std::uint32_t clock_rate = 0;
        std::uint8_t channel_count = 0;
        std::uint32_t average_bps = 0;
        std::uint32_t max_bps = 0;
        // Largest frame the decoder expects to receive, in bytes.
        std::uint16_t max_rx_frame_size = 0;
        std::uint16_t frame_ms = 0;
        std::uint8_t pcm_bits_per_sample = 0;
        std::uint8_t payload_type = 0;
    } info;
    struct setting_part {
        std::uint8_t frames_per_packet = 0;
        bool vad = false;
        bool plc = false;
        bool cng = false;
        bool penh = false;
        // What the other side asked of our encoder (its a=fmtp).
        fmtp_list encoder_fmtp;
        // What we offer for our decoder (our a=fmtp).
        fmtp_list decoder_fmtp;
    } setting;
};

enum class frame_type { none, audio };

// A frame going into or out of a codec operation. Input frames point at the caller's bytes;
// output frames point into the buffer the caller gave the operation.
struct frame {
    frame_type type = frame_type::none;
    std::span<const std::uint8_t> data;
    std::uint32_t timestamp = 0;
    // Set by parse; decode uses it to find the frame inside its packet.
    std::uint32_t bit_info = 0;
};

class codec_factory;

// One codec instance as a factory hands it out; used by one stream at a time.
class codec {
public:
    explicit codec(codec_factory& factory) : factory_(factory) {}
    virtual ~codec() = default;
    codec(const codec&) = delete;
    codec& operator=(const codec&) = delete;

    codec_factory& factory() const { return factory_; }

    virtual status init() = 0;
    virtual status open(const codec_param& param) = 0;
    virtual status close() = 0;
    virtual status modify(const codec_param& param) = 0;
    // Splits one RTP payload into frames; frame_count carries the capacity in and the
    // number of frames out. The frames point into the packet, which must outlive them.
    virtual status parse(std::span<const std::uint8_t> packet, std::uint32_t rtp_timestamp,
                         std::size_t& frame_count, frame* frames) = 0;
    // PCM in (16-bit samples as bytes), one encoded packet out, written into `out`.
    virtual status encode(const frame& pcm, std::span<std::uint8_t> out, frame& encoded) = 0;
    // One parsed frame in, its 16-bit PCM samples out, written into `out`.
    virtual status decode(const frame& input, std::span<std::uint8_t> out, frame& pcm) = 0;
    // A concealment frame for a lost one, at most `out.size()` bytes.
    virtual status recover(std::span<std::uint8_t> out, frame& pcm) = 0;

private:
    codec_factory& factory_;
};

// Makes codecs of the kinds it offers. Registered with a codec_registry, which asks it what
// it offers and calls destroy when it goes.
class codec_factory {
public:
    virtual ~codec_factory() = default;

    virtual status test_alloc(const codec_info& info) = 0;
    virtual status default_attr(const codec_info& info, codec_param& param) = 0;
    // Fills at most `count` entries of `codecs`; `count` becomes the number filled.
    virtual status enum_codecs(std::size_t& count, codec_info* codecs) = 0;
    virtual status alloc_codec(const codec_info& info, codec*& made) = 0;
    virtual status dealloc_codec(codec* done) = 0;
    virtual status destroy() = 0;
};

}  // namespace media
