/*
 * Wraps libopus as a codec factory for the media layer, built around one process-wide factory
 * object that keeps a pool of codec objects. opus_factory_init hands that factory to a
 * codec_registry. Allocation takes a released object from the free list or makes a new one, and
 * opus_codec_open sizes and initialises its encoder and decoder and applies the peer's fmtp.
 * opus_codec_parse tags each frame of a packet with a packet id, and opus_codec_decode decodes a
 * packet only when that id changes, then copies out each frame's slice. The factory mutex guards
 * the registry pointer, the default clock rate and both pool lists, while each codec object's
 * state belongs to whoever allocated it.
 */
#include "core/media/opus_codec.h"

#include <opus/opus.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/foundation/log.h"
#include "core/media/codec_registry.h"

namespace media {

namespace {

// Used wherever default_clock_rate is still 0: in init, enum_codecs and default_attr.
constexpr std::uint32_t opus_standard_clock_rate = 16000;
// 120 ms at 48000 Hz: the most one packet decodes to, per channel.
constexpr int decode_buffer_samples = 5760;

// Lengths are compared first, so strncasecmp compares exactly a.size() bytes and never runs past
// either view. For example, "OPUS" matches "opus" but "opus2" does not.
bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Leading decimal digits, as SDP values are read; saturates rather than wrapping.
std::uint32_t leading_unsigned(std::string_view text)
{
    // The value is capped at UINT32_MAX before each step, so value * 10 + 9 always fits in 64
    // bits. For example, "510000;x" gives 510000, "abc" gives 0 and "99999999999" gives
    // UINT32_MAX.
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), UINT32_MAX);
    }
    return static_cast<std::uint32_t>(value);
}

// libopus takes int sizes and rates, so larger size_t values are capped at INT_MAX instead of
// turning negative.
int clamp_int(std::size_t value)
{
    return static_cast<int>(std::min<std::size_t>(value, INT_MAX));
}

// Each virtual member forwards to the matching opus_codec_* function below. The fields are the
// state those functions share between open, parse, decode, encode and recover.
class opus_codec_object final : public codec {
public:
    explicit opus_codec_object(codec_factory& factory) : codec(factory) {}

    status init() override { return opus_codec_init(*this); }
    status open(const codec_param& param) override { return opus_codec_open(*this, param); }
    status close() override { return opus_codec_close(*this); }
    status modify(const codec_param& param) override { return opus_codec_modify(*this, param); }
    status parse(std::span<const std::uint8_t> packet, std::uint32_t rtp_timestamp, std::size_t& frame_count,
                 frame* frames) override
    {
        return opus_codec_parse(*this, packet, rtp_timestamp, frame_count, frames);
    }
    status encode(const frame& pcm, std::span<std::uint8_t> out, frame& encoded) override
    {
        return opus_codec_encode(*this, pcm, out, encoded);
    }
    status decode(const frame& input, std::span<std::uint8_t> out, frame& pcm) override
    {
        return opus_codec_decode(*this, input, out, pcm);
    }
    status recover(std::span<std::uint8_t> out, frame& pcm) override { return opus_codec_recover(*this, out, pcm); }

    // Released with the codec back to the factory, like a pool.
    void release_memory()
    {
        // encoder and decoder point into these buffers, so both pointers are cleared together with
        // them.
        encoder_memory.reset();
        decoder_memory.reset();
        encoder = nullptr;
        decoder = nullptr;
        decode_buffer = {};
        scratch = {};
    }

    // Set by open to 16 bits / 8, and divides every PCM byte count.
    std::uint8_t bytes_per_sample = 2;
    std::uint32_t clock_rate = 0;
    int channels = 1;
    bool enc_ready = false;
    OpusEncoder* encoder = nullptr;
    bool dec_ready = false;
    OpusDecoder* decoder = nullptr;
    std::vector<opus_int16> decode_buffer;
    // Bytes the current packet decoded to; 0 means the packet failed or has not been decoded yet.
    std::size_t dec_bytes = 0;
    std::size_t buffer_size = 0;
    // Samples per frame of the last decoded packet, at the codec's clock rate.
    int samples_per_frame = 0;
    // Packet id without its frame-index byte; a change means a new packet has to be decoded.
    std::uint32_t last_packet_id = 0;

    std::unique_ptr<unsigned char[]> encoder_memory;
    std::unique_ptr<unsigned char[]> decoder_memory;
    // For PCM the caller hands over at an odd address.
    std::vector<opus_int16> scratch;
    // Distinguishes packets parsed one after another (the packet-id bits of bit_info).
    std::uint8_t parse_count = 0;
    // Counts opus_decode calls on the decode path only (recover does not add to it). It is reset
    // by open and read through opus_codec_decoder_runs.
    std::size_t decoder_runs = 0;
};

// Valid only for codecs made by this factory; every entry point here relies on that.
opus_codec_object& object(codec& instance)
{
    return static_cast<opus_codec_object&>(instance);
}

class opus_factory_object final : public codec_factory {
public:
    status test_alloc(const codec_info& info) override { return opus_test_alloc(*this, info); }
    status default_attr(const codec_info& info, codec_param& param) override
    {
        return opus_default_attr(*this, info, param);
    }
    status enum_codecs(std::size_t& count, codec_info* codecs) override
    {
        return opus_enum_codecs(*this, count, codecs);
    }
    status alloc_codec(const codec_info& info, codec*& made) override { return opus_alloc_codec(*this, info, made); }
    status dealloc_codec(codec* done) override { return opus_dealloc_codec(*this, done); }
    status destroy() override { return opus_factory_deinit(); }

    // Guards endpoint, default_clock_rate, objects and free_list. Codec objects are owned by
    // objects, and free_list points into it.
    std::mutex mutex;
    codec_registry* endpoint = nullptr;
    std::uint32_t default_clock_rate = 0;
    // Every codec object made, and those released for reuse.
    std::vector<std::unique_ptr<opus_codec_object>> objects;
    std::vector<opus_codec_object*> free_list;
};

// A function-local static, so the factory has exactly one instance for the whole process and its
// construction is thread-safe.
opus_factory_object& the_factory()
{
    static opus_factory_object factory;
    return factory;
}

}  // namespace

codec_factory& opus_factory_instance()
{
    return the_factory();
}

// Takes effect on the next enum_codecs or default_attr. A rate of 0 falls back to 16000.
void opus_set_default_clock_rate(std::uint32_t rate)
{
    std::lock_guard lock(the_factory().mutex);
    the_factory().default_clock_rate = rate;
}

status opus_factory_init(codec_registry* endpoint)
{
    opus_factory_object& factory = the_factory();
    {
        std::lock_guard lock(factory.mutex);
        // Calling init again while registered changes nothing and reports success.
        if (factory.endpoint) return status::success;
        if (!endpoint) return status::invalid_operation;
        factory.endpoint = endpoint;
        if (factory.default_clock_rate == 0) factory.default_clock_rate = opus_standard_clock_rate;
        factory.free_list.clear();
        factory.objects.clear();
    }
    log_debug("Init opus");
    log_debug("Init opus > DONE");
    // Registration runs without the factory lock, the same lock order deinit keeps. If it fails,
    // the endpoint is cleared so a later init can try again.
    const status result = endpoint->register_factory(factory);
    if (result != status::success) {
        std::lock_guard lock(factory.mutex);
        factory.endpoint = nullptr;
    }
    return result;
}

status opus_factory_deinit()
{
    opus_factory_object& factory = the_factory();
    codec_registry* endpoint;
    {
        std::lock_guard lock(factory.mutex);
        // The endpoint is cleared under the lock before unregistering, so a concurrent second
        // deinit returns success early.
        endpoint = factory.endpoint;
        if (!endpoint) return status::success;
        factory.endpoint = nullptr;
    }
    // The registry's lock is taken without ours: allocation takes them the other way round.
    const status result = endpoint->unregister_factory(factory);
    std::lock_guard lock(factory.mutex);
    factory.free_list.clear();
    factory.objects.clear();
    return result;
}

status opus_test_alloc(codec_factory& factory, const codec_info& info)
{
    // Accepts only audio named "opus" (in any case) at one of the five listed rates. Any other
    // name or rate gives codec_unsupported, and a foreign factory gives invalid_argument.
    if (&factory != &the_factory()) return status::invalid_argument;
    if (info.type != media_type::audio || !same_name(info.encoding_name, "opus")) return status::codec_unsupported;
    switch (info.clock_rate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 48000: return status::success;
    default: return status::codec_unsupported;
    }
}

status opus_enum_codecs(codec_factory& factory, std::size_t& count, codec_info* codecs)
{
    // The caller must offer room for at least one entry. Exactly one is reported: mono, at the
    // configured default rate.
    if (&factory != &the_factory() || !codecs || count < 1) return status::invalid_argument;
    log_debug("opus enum codecs");
    std::uint32_t rate;
    {
        std::lock_guard lock(the_factory().mutex);
        rate = the_factory().default_clock_rate ? the_factory().default_clock_rate : opus_standard_clock_rate;
    }
    codecs[0] = {media_type::audio, opus_payload_type, "opus", rate, 1};
    count = 1;
    return status::success;
}

status opus_default_attr(codec_factory& factory, const codec_info& info, codec_param& param)
{
    if (&factory != &the_factory()) return status::invalid_argument;
    // The struct is reset first, so only the values set below differ from codec_param's defaults.
    param = codec_param();
    {
        std::lock_guard lock(the_factory().mutex);
        param.info.clock_rate = the_factory().default_clock_rate ? the_factory().default_clock_rate
                                                                 : opus_standard_clock_rate;
    }
    param.info.channel_count = 1;
    param.info.average_bps = 20000;
    param.info.max_bps = 32000;
    param.info.max_rx_frame_size = 480;
    param.info.frame_ms = 20;
    param.info.pcm_bits_per_sample = 16;
    param.info.payload_type = info.payload_type;
    param.setting.frames_per_packet = 1;
    param.setting.vad = false;
    param.setting.plc = true;
    param.setting.cng = false;
    param.setting.penh = false;
    // Only settings that differ from what Opus assumes are offered. With the values above (plc on,
    // vad off, mono, 16000 Hz), the list is only maxplaybackrate=16000; at 48000 Hz it is empty.
    fmtp_list& offer = param.setting.decoder_fmtp;
    if (!param.setting.plc) offer.push_back({"useinbandfec", "0"});
    if (param.setting.vad) offer.push_back({"usedtx", "1"});
    if (param.info.channel_count == 2) offer.push_back({"stereo", "1"});
    if (param.info.clock_rate < 48000) offer.push_back({"maxplaybackrate", std::to_string(param.info.clock_rate)});
    return status::success;
}

// The codec_info is ignored. A released object is reused before a new one is made, and both ready
// flags are cleared so open will accept it.
status opus_alloc_codec(codec_factory& factory, const codec_info&, codec*& made)
{
    if (&factory != &the_factory()) return status::invalid_argument;
    opus_factory_object& f = the_factory();
    opus_codec_object* instance;
    {
        std::lock_guard lock(f.mutex);
        if (!f.free_list.empty()) {
            instance = f.free_list.back();
            f.free_list.pop_back();
        } else {
            f.objects.push_back(std::make_unique<opus_codec_object>(f));
            instance = f.objects.back().get();
        }
    }
    instance->enc_ready = false;
    instance->dec_ready = false;
    made = instance;
    return status::success;
}

status opus_dealloc_codec(codec_factory& factory, codec* done)
{
    if (&factory != &the_factory() || !done) return status::invalid_argument;
    opus_factory_object& f = the_factory();
    opus_codec_object& instance = object(*done);
    // An object that is still open is closed here first.
    if (instance.enc_ready || instance.dec_ready) {
        instance.enc_ready = false;
        instance.dec_ready = false;
        log_debug("OPUS codec closed");
    }
    // Its libopus state is freed, but the object itself stays owned by objects and returns to the
    // pool for the next alloc_codec.
    instance.release_memory();
    std::lock_guard lock(f.mutex);
    f.free_list.push_back(&instance);
    return status::success;
}

status opus_codec_init(codec&)
{
    return status::success;
}

// Accepts any parameter and changes nothing, so the encoder keeps the settings open gave it.
status opus_codec_modify(codec&, const codec_param&)
{
    return status::success;
}

status opus_codec_open(codec& instance, const codec_param& param)
{
    opus_codec_object& opus = object(instance);
    // A codec that is already open must be closed before it can be opened again.
    if (opus.enc_ready || opus.dec_ready) return status::invalid_operation;
    // Samples cross as 16-bit PCM and the decode buffer is sized for it.
    if (param.info.pcm_bits_per_sample != 16) return status::invalid_argument;

    log_debug("Clock rate is %d", static_cast<int>(param.info.clock_rate));
    opus.clock_rate = param.info.clock_rate;
    opus.channels = param.info.channel_count;
    // The rate is handed to libopus as is; rates it does not accept make encoder init fail below.
    const int rate = clamp_int(param.info.clock_rate);

    const int encoder_size = opus_encoder_get_size(opus.channels);
    if (encoder_size <= 0) {
        log_error("Unable to init encoder : %d", OPUS_BAD_ARG);
        return status::invalid_argument;
    }
    // The codec owns the encoder's memory, sized by libopus for this channel count, and encoder
    // points into it.
    opus.encoder_memory = std::make_unique<unsigned char[]>(static_cast<std::size_t>(encoder_size));
    opus.encoder = reinterpret_cast<OpusEncoder*>(opus.encoder_memory.get());
    int error = opus_encoder_init(opus.encoder, rate, opus.channels, OPUS_APPLICATION_VOIP);
    if (error != OPUS_OK) {
        log_error("Unable to init encoder : %d", error);
        return status::invalid_argument;
    }
    opus_encoder_ctl(opus.encoder, OPUS_SET_COMPLEXITY(2));
    opus_encoder_ctl(opus.encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));

    // Every parameter the other side asked for is applied, whatever its place in the list.
    for (const fmtp_param& p : param.setting.encoder_fmtp) {
        // The value is read as leading digits, so "1; x" counts as 1 and a non-numeric value as 0.
        const std::uint32_t value = leading_unsigned(p.value);
        const int setting = clamp_int(value);
        if (same_name(p.name, "useinbandfec")) {
            opus_encoder_ctl(opus.encoder, OPUS_SET_INBAND_FEC(setting));
        } else if (same_name(p.name, "maxaveragebitrate")) {
            // Bitrates outside 6000 to 510000 leave the encoder's own bitrate in place.
            if (value >= 6000 && value <= 510000) opus_encoder_ctl(opus.encoder, OPUS_SET_BITRATE(setting));
        } else if (same_name(p.name, "maxplaybackrate")) {
            // Each rate maps to the narrowest band that covers it. For example, 16000 gives
            // wideband and 20000 gives super-wideband; above 48000 the band is left unchanged.
            if (value <= 8000) {
                opus_encoder_ctl(opus.encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_NARROWBAND));
            } else if (value <= 12000) {
                opus_encoder_ctl(opus.encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_MEDIUMBAND));
            } else if (value <= 16000) {
                opus_encoder_ctl(opus.encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
            } else if (value <= 24000) {
                opus_encoder_ctl(opus.encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_SUPERWIDEBAND));
            } else if (value <= 48000) {
                opus_encoder_ctl(opus.encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
            }
        } else if (same_name(p.name, "usedtx")) {
            opus_encoder_ctl(opus.encoder, OPUS_SET_DTX(setting));
        }
    }
    opus.enc_ready = true;

    // Always 2 here, because open accepts only 16-bit PCM.
    opus.bytes_per_sample = static_cast<std::uint8_t>(param.info.pcm_bits_per_sample / 8);
    // Room for every channel: a stereo packet decodes to twice the samples.
    opus.decode_buffer.assign(static_cast<std::size_t>(decode_buffer_samples) * static_cast<std::size_t>(opus.channels), 0);
    opus.buffer_size = opus.decode_buffer.size() * sizeof(opus_int16);
    opus.dec_bytes = 0;
    opus.samples_per_frame = 0;
    opus.last_packet_id = 0;
    opus.decoder_runs = 0;

    const int decoder_size = opus_decoder_get_size(opus.channels);
    // At least one byte is allocated. A non-positive size from libopus is then reported as
    // OPUS_BAD_ARG rather than initialising an empty buffer.
    opus.decoder_memory = std::make_unique<unsigned char[]>(static_cast<std::size_t>(std::max(decoder_size, 1)));
    opus.decoder = reinterpret_cast<OpusDecoder*>(opus.decoder_memory.get());
    error = decoder_size > 0 ? opus_decoder_init(opus.decoder, rate, opus.channels) : OPUS_BAD_ARG;
    if (error != OPUS_OK) {
        log_error("Unable to init decoder : %d", error);
        return status::invalid_argument;
    }
    opus.dec_ready = true;
    return status::success;
}

// Only the ready flags are cleared. Encoder and decoder memory stay allocated until dealloc, and
// reopening allocates them afresh.
status opus_codec_close(codec& instance)
{
    opus_codec_object& opus = object(instance);
    opus.enc_ready = false;
    opus.dec_ready = false;
    log_debug("OPUS codec closed");
    return status::success;
}

status opus_codec_parse(codec& instance, std::span<const std::uint8_t> packet, std::uint32_t rtp_timestamp,
                        std::size_t& frame_count, frame* frames)
{
    opus_codec_object& opus = object(instance);
    // A null frames array means no capacity, so nothing is written. Empty, oversized or
    // unparseable packets also give zero frames, with success rather than an error.
    const std::size_t capacity = frames ? frame_count : 0;
    frame_count = 0;
    if (packet.empty() || packet.size() > INT_MAX) return status::success;
    // An Opus packet holds at most 48 frames, which is as many as opus_packet_parse can report.
    const unsigned char* sizes_data[48];
    opus_int16 sizes[48];
    unsigned char toc;
    const int count = opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()), &toc, sizes_data,
                                        sizes, nullptr);
    if (count <= 0) return status::success;
    // Samples per frame at the codec's rate; for example, a 20 ms packet at 16000 Hz gives 320.
    const int samples = opus_packet_get_samples_per_frame(packet.data(), clamp_int(opus.clock_rate));
    // The id puts the timestamp's low 16 bits in bits 16 to 31 and the parse counter in bits 8 to
    // 15, with the frame index in the low byte. For example, timestamp 0x12345 on the fifth parse,
    // frame 1, gives 0x23450501. The counter wraps from 255 to 0.
    const std::uint32_t packet_id =
        static_cast<std::uint32_t>(rtp_timestamp & 0xFFFF) << 16 | static_cast<std::uint32_t>(++opus.parse_count) << 8;
    // Frames beyond the caller's capacity are dropped.
    const std::size_t n = std::min(static_cast<std::size_t>(count), capacity);
    for (std::size_t i = 0; i < n; ++i) {
        frame& f = frames[i];
        f.type = frame_type::audio;
        // Every frame carries the whole packet: it is decoded once, on its first frame.
        f.data = packet;
        f.bit_info = packet_id | static_cast<std::uint32_t>(i);
        // Timestamps step by one frame each: three 320-sample frames at timestamp 1000 get 1000,
        // 1320 and 1640.
        f.timestamp = rtp_timestamp + static_cast<std::uint32_t>(i) * static_cast<std::uint32_t>(samples);
    }
    frame_count = n;
    return status::success;
}

namespace {

// Marks the output as carrying no audio and reports codec_failed.
status empty_frame(frame& pcm)
{
    pcm.type = frame_type::none;
    pcm.data = {};
    return status::codec_failed;
}

}  // namespace

status opus_codec_decode(codec& instance, const frame& input, std::span<std::uint8_t> out, frame& pcm)
{
    opus_codec_object& opus = object(instance);
    // The output buffer is checked before the ready flag, so an empty output gives
    // invalid_argument even on a closed codec.
    if (out.empty()) return status::invalid_argument;
    if (!opus.dec_ready) return status::invalid_operation;
    const std::uint32_t packet_id = input.bit_info & ~0xFFu;
    const std::size_t index = input.bit_info & 0xFFu;

    // A bit_info of 0 marks a frame that parse did not tag, and such a frame is always decoded
    // afresh.
    if (packet_id != opus.last_packet_id || input.bit_info == 0) {
        opus.last_packet_id = packet_id;
        // dec_bytes is cleared before decoding. If the decode fails, the later frames of the same
        // packet find 0 and return empty rather than stale samples.
        opus.dec_bytes = 0;
        if (input.data.empty() || input.data.size() > INT_MAX) {
            log_info("Failed to decode frame (err=%d)", OPUS_INVALID_PACKET);
            return empty_frame(pcm);
        }
        opus.samples_per_frame = opus_packet_get_samples_per_frame(input.data.data(), clamp_int(opus.clock_rate));
        ++opus.decoder_runs;
        const int decoded = opus_decode(opus.decoder, input.data.data(), static_cast<opus_int32>(input.data.size()),
                                        opus.decode_buffer.data(), decode_buffer_samples, 0);
        if (decoded <= 0) {
            log_info("Failed to decode frame (err=%d)", decoded);
            return empty_frame(pcm);
        }
        // The byte count covers every channel; for example, 960 mono samples give 1920 bytes.
        opus.dec_bytes = static_cast<std::size_t>(decoded) * static_cast<std::size_t>(opus.channels) *
                         opus.bytes_per_sample;
    }
    if (opus.dec_bytes == 0) return empty_frame(pcm);

    const std::size_t length = static_cast<std::size_t>(opus.bytes_per_sample) *
                               static_cast<std::size_t>(opus.samples_per_frame) * static_cast<std::size_t>(opus.channels);
    // The output must hold a whole frame: 640 bytes for 320 mono samples.
    if (out.size() < length) return status::too_small;
    // A frame index beyond what the packet decoded to (another packet under the same id)
    // must not read past the samples.
    if (length == 0 || (index + 1) * length > opus.dec_bytes) return empty_frame(pcm);
    std::memcpy(out.data(), reinterpret_cast<const std::uint8_t*>(opus.decode_buffer.data()) + index * length, length);
    pcm.type = frame_type::audio;
    pcm.data = out.first(length);
    pcm.timestamp = input.timestamp;
    pcm.bit_info = input.bit_info;
    return status::success;
}

status opus_codec_encode(codec& instance, const frame& pcm, std::span<std::uint8_t> out, frame& encoded)
{
    opus_codec_object& opus = object(instance);
    // Cleared first, so any failure leaves no encoded data behind.
    encoded.data = {};
    if (!opus.enc_ready) return status::invalid_operation;
    // Samples per channel come from the PCM byte length, so 640 bytes of mono PCM give 320
    // samples. libopus rejects lengths that are not a valid Opus frame size, and that error is
    // mapped to a status below.
    const std::size_t samples = pcm.data.size() / opus.bytes_per_sample / static_cast<std::size_t>(opus.channels);
    const opus_int16* input = reinterpret_cast<const opus_int16*>(pcm.data.data());
    if (reinterpret_cast<std::uintptr_t>(input) % alignof(opus_int16) != 0) {
        // The scratch buffer takes the whole 16-bit samples the input holds, so a trailing odd
        // byte is dropped.
        opus.scratch.resize(pcm.data.size() / sizeof(opus_int16));
        std::memcpy(opus.scratch.data(), pcm.data.data(), opus.scratch.size() * sizeof(opus_int16));
        input = opus.scratch.data();
    }
    const int result = opus_encode(opus.encoder, input, clamp_int(samples), out.data(), clamp_int(out.size()));
    if (result < 0) {
        log_error("Impossible to encode packet %d", result);
        return opus_error_to_status(result);
    }
    encoded.type = frame_type::audio;
    encoded.data = out.first(static_cast<std::size_t>(result));
    encoded.timestamp = pcm.timestamp;
    // Encoded frames carry no packet id.
    encoded.bit_info = 0;
    return status::success;
}

// Loss concealment: decoding a null packet asks libopus to synthesise audio for a frame that never
// arrived. The frame length comes from the output size, so 640 bytes of mono output request 320
// samples.
status opus_codec_recover(codec& instance, std::span<std::uint8_t> out, frame& pcm)
{
    opus_codec_object& opus = object(instance);
    if (!opus.dec_ready) return status::invalid_operation;
    const std::size_t samples = out.size() / opus.bytes_per_sample / static_cast<std::size_t>(opus.channels);
    opus_int16* target = reinterpret_cast<opus_int16*>(out.data());
    const bool aligned = reinterpret_cast<std::uintptr_t>(target) % alignof(opus_int16) == 0;
    // libopus writes 16-bit samples, so an unaligned output is filled by way of scratch and copied
    // over after decoding.
    if (!aligned) {
        opus.scratch.resize(samples * static_cast<std::size_t>(opus.channels));
        target = opus.scratch.data();
    }
    const int result = opus_decode(opus.decoder, nullptr, 0, target, clamp_int(samples), 0);
    if (result < 0) {
        log_error("Failed to recover opus frame %d", result);
        return status::invalid_argument;
    }
    const std::size_t size =
        static_cast<std::size_t>(result) * static_cast<std::size_t>(opus.channels) * opus.bytes_per_sample;
    if (!aligned) std::memcpy(out.data(), opus.scratch.data(), size);
    // A concealment that produced no samples is reported as a frame with no audio, not as an
    // error.
    if (size == 0) {
        pcm.type = frame_type::none;
        pcm.data = {};
    } else {
        pcm.type = frame_type::audio;
        pcm.data = out.first(size);
    }
    return status::success;
}

// Maps libopus error codes onto the media layer's statuses; codes not listed here become
// media_error.
status opus_error_to_status(int opus_error)
{
    switch (opus_error) {
    case OPUS_BAD_ARG: return status::invalid_argument;
    case OPUS_BUFFER_TOO_SMALL: return status::pcm_too_short;
    case OPUS_INTERNAL_ERROR: return status::codec_failed;
    case OPUS_INVALID_PACKET: return status::bad_bitstream;
    case OPUS_UNIMPLEMENTED: return status::not_supported;
    case OPUS_INVALID_STATE: return status::invalid_operation;
    case OPUS_ALLOC_FAIL: return status::codec_failed;
    default: return status::media_error;
    }
}

// Reads back the encoder's current settings, such as those fmtp applied in open. The codec must be
// open.
status opus_codec_encoder_settings(codec& instance, opus_encoder_settings& settings)
{
    opus_codec_object& opus = object(instance);
    if (!opus.enc_ready) return status::invalid_operation;
    opus_encoder_ctl(opus.encoder, OPUS_GET_BITRATE(&settings.bitrate));
    opus_encoder_ctl(opus.encoder, OPUS_GET_MAX_BANDWIDTH(&settings.max_bandwidth));
    opus_encoder_ctl(opus.encoder, OPUS_GET_INBAND_FEC(&settings.inband_fec));
    opus_encoder_ctl(opus.encoder, OPUS_GET_DTX(&settings.dtx));
    opus_encoder_ctl(opus.encoder, OPUS_GET_COMPLEXITY(&settings.complexity));
    opus_encoder_ctl(opus.encoder, OPUS_GET_SIGNAL(&settings.signal));
    return status::success;
}

// The number of packets this codec decoded since it was last opened.
std::size_t opus_codec_decoder_runs(codec& instance)
{
    return object(instance).decoder_runs;
}

}  // namespace media
