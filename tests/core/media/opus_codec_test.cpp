/*
 * Exercises the Opus codec wrapper against libopus itself, from fmtp negotiation through packet
 * parsing, decoding, concealment and encoding, and then through the higher-level codec_session.
 * The opened_opus helper goes through registry setup in a fixed order: factory init, default
 * parameters, caller overrides, allocation, open. Its destructor hands the codec back to the
 * registry. Parse splits an Opus packet into frames whose bit_info holds a frame index and a
 * packet id. The tests check that decode runs libopus once per packet and serves the other frames
 * from that output. Raw libopus encoders and decoders from the test support code provide the
 * reference output that the wrapper's results are compared with.
 */
#include "core/media/opus_codec.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/media/audio_codecs.h"
#include "core/media/codec_registry.h"
#include "core/media/codec_session.h"
#include "core/media/codec_test_support.h"

namespace media {
namespace {

using media_test::join_packets;
using media_test::raw_opus_encoder;
using media_test::tone;

// 16 kHz mono with the Opus payload type, used by most tests; at the 20 ms frame length checked
// below this gives 320 samples, or 640 bytes, per frame.
const codec_info opus_16k{media_type::audio, opus_payload_type, "opus", 16000, 1};

// An Opus codec opened from a registry of its own, with the format parameters the other
// side asked for.
struct opened_opus {
    // Failures are recorded with EXPECT and construction carries on, so the open result is kept in
    // `opened` for each test to check. Clock rate and channel count are written after
    // default_param so the caller's values replace the defaults.
    explicit opened_opus(const fmtp_list& remote = {}, codec_info info = opus_16k, std::uint8_t channels = 1)
    {
        EXPECT_EQ(opus_factory_init(&registry), status::success);
        EXPECT_EQ(registry.default_param(info, param), status::success);
        param.info.clock_rate = info.clock_rate;
        param.info.channel_count = channels;
        // The remote side's fmtp goes to the encoder, because it describes what that side is
        // willing to receive.
        param.setting.encoder_fmtp = remote;
        EXPECT_EQ(registry.alloc_codec(info, instance), status::success);
        opened = instance->open(param);
    }
    ~opened_opus()
    {
        // Only a codec that was actually allocated is returned, so a failed setup leaves nothing
        // to release.
        if (instance) registry.dealloc_codec(instance);
    }

    // Reads back the settings the open codec applied to its encoder, so tests can see how fmtp was
    // turned into encoder controls.
    opus_encoder_settings settings()
    {
        opus_encoder_settings s;
        EXPECT_EQ(opus_codec_encoder_settings(*instance, s), status::success);
        return s;
    }

    codec_registry registry;
    codec_param param;
    codec* instance = nullptr;
    // Starts as a failure so that `opened` reads success only if open ran and returned it.
    status opened = status::media_error;
};

// Copies samples in native byte order, two bytes each; 320 samples become 640 bytes.
std::vector<std::uint8_t> bytes_of(const std::vector<std::int16_t>& pcm)
{
    std::vector<std::uint8_t> bytes(pcm.size() * 2);
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    return bytes;
}

// An odd trailing byte is dropped: 641 bytes give 320 samples.
std::vector<std::int16_t> samples_of(std::span<const std::uint8_t> bytes)
{
    std::vector<std::int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

// Each fmtp string must yield the expected FEC, bitrate, bandwidth and DTX, with a codec opened
// without fmtp as the baseline. Bitrates below 6000, above 510000, negative or too large to parse
// leave the default. Values between 300000 and 510000 are clamped to 300000. A numeric prefix such
// as "24000kbps" is read as 24000. Key names match regardless of case.
TEST(OpusCodec, FormatParametersTheOtherSideAsksForSetTheEncoder)
{
    // Defaults with no remote fmtp: complexity 2, voice signal, FEC and DTX off, full band.
    const opus_encoder_settings plain = opened_opus().settings();
    ASSERT_EQ(plain.complexity, 2);
    ASSERT_EQ(plain.signal, OPUS_SIGNAL_VOICE);
    ASSERT_EQ(plain.inband_fec, 0);
    ASSERT_EQ(plain.dtx, 0);
    ASSERT_EQ(plain.max_bandwidth, OPUS_BANDWIDTH_FULLBAND);

    struct expected {
        int fec;
        int bitrate;
        int max_bandwidth;
        int dtx;
    };
    // The maxplaybackrate rows show the thresholds: up to 8000 is narrowband (0 included), up to
    // 12000 mediumband, 16000 wideband, 24000 superwideband, and above that fullband. With a
    // repeated key, the first value counts. A bare "useinbandfec" with no value leaves FEC off.
    const struct {
        const char* fmtp;
        expected want;
    } cases[] = {
        {"", {0, plain.bitrate, OPUS_BANDWIDTH_FULLBAND, 0}},
        // In-band FEC does not end the list: what follows it still counts.
        {"useinbandfec=1; maxaveragebitrate=24000", {1, 24000, OPUS_BANDWIDTH_FULLBAND, 0}},
        {"useinbandfec=1;usedtx=1;maxplaybackrate=8000", {1, plain.bitrate, OPUS_BANDWIDTH_NARROWBAND, 1}},
        {"maxaveragebitrate=24000;useinbandfec=1", {1, 24000, OPUS_BANDWIDTH_FULLBAND, 0}},
        {"maxaveragebitrate=5000", {0, plain.bitrate, OPUS_BANDWIDTH_FULLBAND, 0}},
        {"maxaveragebitrate=6000", {0, 6000, OPUS_BANDWIDTH_FULLBAND, 0}},
        // libopus caps one channel at 300000 bits/s.
        {"maxaveragebitrate=510000", {0, 300000, OPUS_BANDWIDTH_FULLBAND, 0}},
        {"maxaveragebitrate=128000", {0, 128000, OPUS_BANDWIDTH_FULLBAND, 0}},
        {"maxaveragebitrate=510001", {0, plain.bitrate, OPUS_BANDWIDTH_FULLBAND, 0}},
        {"maxaveragebitrate=99999999999999999999", {0, plain.bitrate, OPUS_BANDWIDTH_FULLBAND, 0}},
        {"maxaveragebitrate=24000kbps", {0, 24000, OPUS_BANDWIDTH_FULLBAND, 0}},
        {"maxaveragebitrate=-24000", {0, plain.bitrate, OPUS_BANDWIDTH_FULLBAND, 0}},
        {"maxplaybackrate=8000", {0, plain.bitrate, OPUS_BANDWIDTH_NARROWBAND, 0}},
        {"maxplaybackrate=0", {0, plain.bitrate, OPUS_BANDWIDTH_NARROWBAND, 0}},
        {"maxplaybackrate=8001", {0, plain.bitrate, OPUS_BANDWIDTH_MEDIUMBAND, 0}},
        {"maxplaybackrate=12000", {0, plain.bitrate, OPUS_BANDWIDTH_MEDIUMBAND, 0}},
        {"maxplaybackrate=16000", {0, plain.bitrate, OPUS_BANDWIDTH_WIDEBAND, 0}},
        {"maxplaybackrate=24000", {0, plain.bitrate, OPUS_BANDWIDTH_SUPERWIDEBAND, 0}},
        {"maxplaybackrate=48000", {0, plain.bitrate, OPUS_BANDWIDTH_FULLBAND, 0}},
        {"maxplaybackrate=12000;maxplaybackrate=96000", {0, plain.bitrate, OPUS_BANDWIDTH_MEDIUMBAND, 0}},
        {"usedtx=1", {0, plain.bitrate, OPUS_BANDWIDTH_FULLBAND, 1}},
        {"UseInbandFEC=1;MAXAVERAGEBITRATE=32000", {1, 32000, OPUS_BANDWIDTH_FULLBAND, 0}},
        {"stereo=1;sprop-maxcapturerate=16000;useinbandfec", {0, plain.bitrate, OPUS_BANDWIDTH_FULLBAND, 0}},
    };
    // Each case opens a fresh codec, so no setting carries over from the previous row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmtp);
        opened_opus opus(parse_fmtp(c.fmtp));
        ASSERT_EQ(opus.opened, status::success);
        const opus_encoder_settings got = opus.settings();
        EXPECT_EQ(got.inband_fec, c.want.fec);
        EXPECT_EQ(got.bitrate, c.want.bitrate);
        EXPECT_EQ(got.max_bandwidth, c.want.max_bandwidth);
        EXPECT_EQ(got.dtx, c.want.dtx);
    }
}

// Checks the default parameters for 16 kHz mono: 20 ms frames, PLC on, VAD off, and a decoder fmtp
// that only offers maxplaybackrate equal to the clock rate. The allocation table shows that any
// payload type and any case of the name are accepted, and that 8, 12, 24 and 48 kHz pass while
// 44100, 0, a wrong name or a non-audio type are rejected.
TEST(OpusCodec, DefaultsOfferMaxPlaybackRateOnlyAndAcceptTheOpusClockRates)
{
    codec_registry registry;
    ASSERT_EQ(opus_factory_init(&registry), status::success);
    // The factory is used directly here, bypassing the registry's lookup.
    codec_factory& factory = opus_factory_instance();
    codec_param param;
    ASSERT_EQ(opus_default_attr(factory, opus_16k, param), status::success);
    EXPECT_EQ(param.info.clock_rate, 16000u);
    EXPECT_EQ(param.info.channel_count, 1);
    EXPECT_EQ(param.info.average_bps, 20000u);
    EXPECT_EQ(param.info.max_bps, 32000u);
    EXPECT_EQ(param.info.max_rx_frame_size, 480);
    EXPECT_EQ(param.info.frame_ms, 20);
    EXPECT_EQ(param.info.pcm_bits_per_sample, 16);
    EXPECT_EQ(param.info.payload_type, opus_payload_type);
    EXPECT_EQ(param.setting.frames_per_packet, 1);
    EXPECT_TRUE(param.setting.plc);
    EXPECT_FALSE(param.setting.vad);
    EXPECT_EQ(param.setting.decoder_fmtp, (fmtp_list{{"maxplaybackrate", "16000"}}));

    const struct {
        codec_info info;
        status want;
    } cases[] = {
        {{media_type::audio, 19, "opus", 8000, 1}, status::success},
        {{media_type::audio, 19, "OPUS", 12000, 1}, status::success},
        {{media_type::audio, 96, "Opus", 24000, 1}, status::success},
        {{media_type::audio, 19, "opus", 48000, 2}, status::success},
        {{media_type::audio, 19, "opus", 44100, 1}, status::codec_unsupported},
        {{media_type::audio, 19, "opus", 0, 1}, status::codec_unsupported},
        {{media_type::audio, 19, "opu", 16000, 1}, status::codec_unsupported},
        {{media_type::none, 19, "opus", 16000, 1}, status::codec_unsupported},
    };
    for (const auto& c : cases) {
        // Failures are labelled with name and rate, e.g. "opus/44100".
        SCOPED_TRACE(c.info.encoding_name + "/" + std::to_string(c.info.clock_rate));
        EXPECT_EQ(opus_test_alloc(factory, c.info), c.want);
    }
}

// While the first registry lives, a second init still returns success but registers nothing there.
// Once the first registry is destroyed, the factory can be registered with another one.
TEST(OpusCodec, SecondInitWithAnotherRegistryChangesNothingUntilTheFirstGoes)
{
    auto first = std::make_unique<codec_registry>();
    ASSERT_EQ(opus_factory_init(first.get()), status::success);
    codec_registry second;
    EXPECT_EQ(opus_factory_init(&second), status::success);
    EXPECT_TRUE(first->find(opus_payload_type));
    EXPECT_FALSE(second.find(opus_payload_type));

    // Destroying the registry the factory was bound to is what frees it for the third.
    first.reset();
    codec_registry third;
    EXPECT_EQ(opus_factory_init(&third), status::success);
    // Lookup by name and clock rate, rather than by payload type as above.
    EXPECT_TRUE(third.find("opus", 16000));
}

// A released codec object comes back from the pool at the same address. Opening it again works,
// but a second open without a release in between is refused.
TEST(OpusCodec, ReleasedCodecObjectsAreReused)
{
    codec_registry registry;
    ASSERT_EQ(opus_factory_init(&registry), status::success);
    codec* first = nullptr;
    ASSERT_EQ(registry.alloc_codec(opus_16k, first), status::success);
    codec_param param;
    ASSERT_EQ(registry.default_param(opus_16k, param), status::success);
    ASSERT_EQ(first->open(param), status::success);
    ASSERT_EQ(registry.dealloc_codec(first), status::success);
    codec* again = nullptr;
    ASSERT_EQ(registry.alloc_codec(opus_16k, again), status::success);
    EXPECT_EQ(again, first);
    // Released, it opens afresh.
    EXPECT_EQ(again->open(param), status::success);
    EXPECT_EQ(again->open(param), status::invalid_operation);
    registry.dealloc_codec(again);
}

// Three 20 ms packets are joined into one packet of three frames. The wrapper's per-frame output,
// concatenated, must match what libopus decodes from the whole packet in one call.
TEST(OpusCodec, MultiFramePacketIsDecodedOnceAndServedFrameByFrame)
{
    raw_opus_encoder encoder(16000, 1);
    std::vector<std::vector<std::uint8_t>> packets;
    // Each tone starts at offset i * 320 so the waveform continues across packets.
    for (std::size_t i = 0; i < 3; ++i) packets.push_back(encoder.encode(tone(440, 16000, 320, i * 320)));
    const std::vector<std::uint8_t> packet = join_packets(packets);
    ASSERT_FALSE(packet.empty());

    // What libopus itself makes of the packet.
    int error = 0;
    OpusDecoder* raw = opus_decoder_create(16000, 1, &error);
    std::vector<std::int16_t> expected(960);
    // 960 samples is 3 frames of 320.
    ASSERT_EQ(opus_decode(raw, packet.data(), static_cast<opus_int32>(packet.size()), expected.data(), 960, 0), 960);
    opus_decoder_destroy(raw);

    opened_opus opus;
    ASSERT_EQ(opus.opened, status::success);
    frame frames[16];
    std::size_t count = 16;
    // This is 2^32 - 512, so frame timestamps wrap: frame 2 lands at 0xFFFFFE00 + 640, which is
    // 128 in 32 bits.
    const std::uint32_t timestamp = 0xFFFFFE00u;
    ASSERT_EQ(opus.instance->parse(packet, timestamp, count, frames), status::success);
    ASSERT_EQ(count, 3u);
    std::vector<std::int16_t> decoded;
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        // Every frame carries the whole packet, not just its own slice.
        EXPECT_EQ(frames[i].data.size(), packet.size());
        EXPECT_EQ(frames[i].timestamp, static_cast<std::uint32_t>(timestamp + 320 * i));
        // The low byte of bit_info is the frame index; the top 16 bits are the low 16 bits of the
        // packet timestamp, acting as the packet id.
        EXPECT_EQ(frames[i].bit_info & 0xFF, i);
        EXPECT_EQ(frames[i].bit_info >> 16, timestamp & 0xFFFF);
        std::vector<std::uint8_t> out(640);
        frame pcm;
        // The first frame's decode runs libopus on the whole packet; later frames with the same id
        // are served from that output.
        ASSERT_EQ(opus.instance->decode(frames[i], out, pcm), status::success);
        EXPECT_EQ(pcm.type, frame_type::audio);
        EXPECT_EQ(pcm.timestamp, frames[i].timestamp);
        ASSERT_EQ(pcm.data.size(), 640u);
        const auto samples = samples_of(pcm.data);
        decoded.insert(decoded.end(), samples.begin(), samples.end());
    }
    // A single decoder run for three frames confirms the cached output was used.
    EXPECT_EQ(opus_codec_decoder_runs(*opus.instance), 1u);
    EXPECT_EQ(decoded, expected);

    // The capacity given bounds the frames returned.
    count = 2;
    ASSERT_EQ(opus.instance->parse(packet, timestamp, count, frames), status::success);
    EXPECT_EQ(count, 2u);
}

// Indexes 0 and 15 sit at one side of the sixteenth-frame boundary and 16, 20 and 23 past it. All
// must match the reference slice while the decoder still runs only once.
TEST(OpusCodec, FramesPastTheSixteenthOfAPacketComeFromTheirOwnPlace)
{
    // 2.5 ms frames: 24 of them make a 60 ms packet.
    raw_opus_encoder encoder(48000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY);
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t i = 0; i < 24; ++i) packets.push_back(encoder.encode(tone(1000, 48000, 120, i * 120)));
    const std::vector<std::uint8_t> packet = join_packets(packets);
    ASSERT_FALSE(packet.empty());
    int error = 0;
    OpusDecoder* raw = opus_decoder_create(48000, 1, &error);
    std::vector<std::int16_t> expected(2880);
    ASSERT_EQ(opus_decode(raw, packet.data(), static_cast<opus_int32>(packet.size()), expected.data(), 2880, 0), 2880);
    opus_decoder_destroy(raw);

    opened_opus opus({}, {media_type::audio, opus_payload_type, "opus", 48000, 1});
    ASSERT_EQ(opus.opened, status::success);
    // Capacity 48 is above the 24 frames, so count is limited by the packet.
    frame frames[48];
    std::size_t count = 48;
    ASSERT_EQ(opus.instance->parse(packet, 1000, count, frames), status::success);
    ASSERT_EQ(count, 24u);
    // Frame i covers reference samples i * 120 to i * 120 + 119; frame 16 covers 1920 to 2039.
    for (std::size_t i : {0u, 15u, 16u, 20u, 23u}) {
        SCOPED_TRACE(i);
        // 240 bytes is exactly one 120-sample frame.
        std::vector<std::uint8_t> out(240);
        frame pcm;
        ASSERT_EQ(opus.instance->decode(frames[i], out, pcm), status::success);
        EXPECT_EQ(samples_of(pcm.data),
                  std::vector<std::int16_t>(expected.begin() + static_cast<std::ptrdiff_t>(i * 120),
                                            expected.begin() + static_cast<std::ptrdiff_t>(i * 120 + 120)));
    }
    EXPECT_EQ(opus_codec_decoder_runs(*opus.instance), 1u);
}

// A one-frame packet is decoded, then a frame with the same packet id but index 5 is asked for. It
// must fail and leave an empty frame instead of returning samples from the earlier decode.
TEST(OpusCodec, FrameIndexBeyondTheDecodedPacketFailsInsteadOfReadingOldSamples)
{
    raw_opus_encoder encoder(16000, 1);
    const auto packet = encoder.encode(tone(440, 16000, 320));
    opened_opus opus;
    frame frames[16];
    std::size_t count = 16;
    ASSERT_EQ(opus.instance->parse(packet, 640, count, frames), status::success);
    ASSERT_EQ(count, 1u);
    std::vector<std::uint8_t> out(640);
    frame pcm;
    ASSERT_EQ(opus.instance->decode(frames[0], out, pcm), status::success);
    // Same packet id, an index the packet does not have.
    frame stray = frames[0];
    // The index byte was 0, so this gives index 5 with the id bits unchanged.
    stray.bit_info |= 5;
    EXPECT_EQ(opus.instance->decode(stray, out, pcm), status::codec_failed);
    EXPECT_EQ(pcm.type, frame_type::none);
    EXPECT_TRUE(pcm.data.empty());
}

// Unparseable or empty input gives zero frames while parse still reports success. Forcing those
// bytes into decode fails for index 0 and 1 alike. An output one byte short of a 20 ms frame
// reports too_small.
TEST(OpusCodec, BadPacketsFailWithAnEmptyFrameAndOutputTooSmallIsSaid)
{
    opened_opus opus;
    std::vector<std::uint8_t> out(640);
    frame pcm;
    // Preset to audio so the checks below show that a failed decode resets the type to none.
    pcm.type = frame_type::audio;

    // A packet libopus will not parse gives no frames.
    const std::vector<std::uint8_t> junk{0x03, 0xFF};
    frame frames[16];
    std::size_t count = 16;
    ASSERT_EQ(opus.instance->parse(junk, 0, count, frames), status::success);
    EXPECT_EQ(count, 0u);
    count = 16;
    ASSERT_EQ(opus.instance->parse({}, 0, count, frames), status::success);
    EXPECT_EQ(count, 0u);

    // Handed to the decoder anyway, it fails with an empty frame, and so do its other frames.
    frame bad;
    bad.type = frame_type::audio;
    bad.data = junk;
    // Arbitrary upper bits serve as the packet id; the low byte, the index, is 0.
    bad.bit_info = 0x12340100;
    EXPECT_EQ(opus.instance->decode(bad, out, pcm), status::codec_failed);
    EXPECT_EQ(pcm.type, frame_type::none);
    // Index 1 of the same bad packet fails as well; no cached output exists for it.
    bad.bit_info |= 1;
    EXPECT_EQ(opus.instance->decode(bad, out, pcm), status::codec_failed);

    raw_opus_encoder encoder(16000, 1);
    const auto good = encoder.encode(tone(440, 16000, 320));
    count = 16;
    ASSERT_EQ(opus.instance->parse(good, 320, count, frames), status::success);
    // 639 bytes is one short of the 640 that 320 samples need.
    std::vector<std::uint8_t> small(639);
    EXPECT_EQ(opus.instance->decode(frames[0], small, pcm), status::too_small);
}

// After five decoded 20 ms frames, recover must produce a full 640-byte frame whose peak exceeds
// 500. A 17-sample request must be rejected.
TEST(OpusCodec, LostFramesAreConcealed)
{
    opened_opus opus;
    raw_opus_encoder encoder(16000, 1);
    frame frames[16];
    std::vector<std::uint8_t> out(640);
    frame pcm;
    for (std::uint32_t i = 0; i < 5; ++i) {
        const auto packet = encoder.encode(tone(440, 16000, 320, i * 320));
        std::size_t count = 16;
        // Each packet's timestamp is i * 320, one frame after the last.
        ASSERT_EQ(opus.instance->parse(packet, i * 320, count, frames), status::success);
        ASSERT_EQ(opus.instance->decode(frames[0], out, pcm), status::success);
    }
    ASSERT_EQ(opus.instance->recover(out, pcm), status::success);
    EXPECT_EQ(pcm.type, frame_type::audio);
    ASSERT_EQ(pcm.data.size(), 640u);
    const auto concealed = samples_of(pcm.data);
    // Concealment continues the tone rather than falling silent.
    int loudest = 0;
    for (std::int16_t s : concealed) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
    EXPECT_GT(loudest, 500);

    // A concealment length libopus cannot make is an invalid argument.
    std::vector<std::uint8_t> odd(2 * 17);
    EXPECT_EQ(opus.instance->recover(odd, pcm), status::invalid_argument);
}

// Known libopus error codes map to specific statuses, with internal and allocation errors both
// becoming codec_failed. Anything else, including 0 and positive values, becomes media_error.
TEST(OpusCodec, OpusErrorsMapToStatuses)
{
    const struct {
        int opus;
        status want;
    } cases[] = {
        {OPUS_BAD_ARG, status::invalid_argument},
        {OPUS_BUFFER_TOO_SMALL, status::pcm_too_short},
        {OPUS_INTERNAL_ERROR, status::codec_failed},
        {OPUS_INVALID_PACKET, status::bad_bitstream},
        {OPUS_UNIMPLEMENTED, status::not_supported},
        {OPUS_INVALID_STATE, status::invalid_operation},
        {OPUS_ALLOC_FAIL, status::codec_failed},
        {-8, status::media_error},
        {-1000, status::media_error},
        {0, status::media_error},
        {7, status::media_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opus);
        EXPECT_EQ(opus_error_to_status(c.opus), c.want);
    }
}

// A 20 ms frame encodes, and the input timestamp is copied to the output. A frame length libopus
// rejects, or an empty output buffer, surfaces as invalid_argument through the error map.
TEST(OpusCodec, EncodeErrorsComeThroughTheMap)
{
    opened_opus opus;
    const auto pcm = bytes_of(tone(440, 16000, 320));
    frame input;
    input.type = frame_type::audio;
    input.data = pcm;
    input.timestamp = 77;
    frame encoded;
    // 1275 bytes is the largest single Opus frame payload.
    std::vector<std::uint8_t> out(1275);
    ASSERT_EQ(opus.instance->encode(input, out, encoded), status::success);
    EXPECT_EQ(encoded.type, frame_type::audio);
    EXPECT_EQ(encoded.timestamp, 77u);
    EXPECT_FALSE(encoded.data.empty());

    // 7 ms is no Opus frame length.
    input.data = std::span<const std::uint8_t>(pcm).first(112 * 2);
    EXPECT_EQ(opus.instance->encode(input, out, encoded), status::invalid_argument);
    // No room at all.
    input.data = pcm;
    EXPECT_EQ(opus.instance->encode(input, std::span<std::uint8_t>(out).first(0), encoded), status::invalid_argument);
}

// A 120 ms stereo packet, decoded frame by frame, must total 5760 samples per channel × 2 channels
// × 2 bytes. Encoding 20 ms of stereo must produce a packet of 960 samples per channel.
TEST(OpusCodec, StereoIsDecodedAndEncodedWithinItsBuffers)
{
    const codec_info stereo{media_type::audio, opus_payload_type, "opus", 48000, 2};
    opened_opus opus({}, stereo, 2);
    ASSERT_EQ(opus.opened, status::success);
    raw_opus_encoder encoder(48000, 2);
    // 120 ms of stereo: 5760 samples per channel.
    std::vector<std::int16_t> pcm(5760 * 2);
    const auto left = tone(440, 48000, 5760);
    // Left and right are interleaved and carry the same tone.
    for (std::size_t i = 0; i < 5760; ++i) pcm[2 * i] = pcm[2 * i + 1] = left[i];
    // Forces one 120 ms frame size so the whole input goes out as one packet.
    opus_encoder_ctl(encoder.get(), OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_120_MS));
    const auto packet = encoder.encode(pcm);
    ASSERT_FALSE(packet.empty());
    frame frames[48];
    std::size_t count = 48;
    ASSERT_EQ(opus.instance->parse(packet, 0, count, frames), status::success);
    ASSERT_GE(count, 1u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Each output buffer can hold the full 120 ms, so no frame fails as too_small whatever its
        // length.
        std::vector<std::uint8_t> out(5760 * 4);
        frame decoded;
        ASSERT_EQ(opus.instance->decode(frames[i], out, decoded), status::success);
        total += decoded.data.size();
    }
    EXPECT_EQ(total, 5760u * 4);

    // 20 ms of stereo in: 960 samples of each channel, no more read.
    const auto all = bytes_of(pcm);
    // 960 samples × 2 channels × 2 bytes = 3840 bytes.
    const std::vector<std::uint8_t> twenty_ms(all.begin(), all.begin() + 960 * 2 * 2);
    frame input;
    input.type = frame_type::audio;
    input.data = twenty_ms;
    std::vector<std::uint8_t> out(1275);
    frame encoded;
    ASSERT_EQ(opus.instance->encode(input, out, encoded), status::success);
    ASSERT_FALSE(encoded.data.empty());
    // libopus counts samples per channel, so 960 here means 20 ms at 48 kHz.
    EXPECT_EQ(opus_packet_get_nb_samples(encoded.data.data(), static_cast<opus_int32>(encoded.data.size()), 48000), 960);
}

// A session opened at 48 kHz stereo keeps both values. Its frame size is 960 samples per channel,
// and a decoded frame holds 1920 interleaved samples.
TEST(OpusCodec, SessionOpensAtTheClockRateAndChannelsAgreed)
{
    codec_registry registry;
    ASSERT_EQ(register_audio_codecs(&registry), status::success);
    status result;
    auto session = codec_session::open(registry, {media_type::audio, 111, "opus", 48000, 2}, {}, result);
    ASSERT_TRUE(session) << status_text(result);
    EXPECT_EQ(session->clock_rate(), 48000u);
    EXPECT_EQ(session->channel_count(), 2);
    EXPECT_EQ(session->samples_per_frame(), 960u);
    std::vector<std::uint8_t> packet;
    // 1920 samples is 960 per channel, one frame.
    ASSERT_EQ(session->encode(std::vector<std::int16_t>(960 * 2, 100), packet), status::success);
    decoded_frames frames;
    ASSERT_EQ(session->decode(packet, 0, frames), status::success);
    ASSERT_EQ(frames.count(), 1u);
    EXPECT_EQ(frames.samples_per_frame, 960u);
    EXPECT_EQ(frames.frame(0).size(), 1920u);
}

// One session encodes a 1000 Hz tone with a bitrate limit and another decodes it. Timestamps pass
// through, the tone's frequency survives within 20 Hz, concealment yields one 320-sample frame,
// and unparseable bytes fail.
TEST(OpusCodec, SessionCarriesAToneThroughEncodeAndDecode)
{
    codec_registry registry;
    ASSERT_EQ(register_audio_codecs(&registry), status::success);
    status result;
    auto sender = codec_session::open(registry, opus_16k, parse_fmtp("maxaveragebitrate=24000"), result);
    ASSERT_TRUE(sender) << status_text(result);
    auto receiver = codec_session::open(registry, opus_16k, {}, result);
    ASSERT_TRUE(receiver) << status_text(result);
    EXPECT_EQ(sender->samples_per_frame(), 320u);
    EXPECT_EQ(sender->payload_type(), opus_payload_type);
    // The remote fmtp is kept as given, while decoder_fmtp still holds the default offer.
    EXPECT_EQ(sender->param().setting.encoder_fmtp, (fmtp_list{{"maxaveragebitrate", "24000"}}));
    EXPECT_EQ(sender->param().setting.decoder_fmtp, (fmtp_list{{"maxplaybackrate", "16000"}}));

    std::vector<std::int16_t> heard;
    std::vector<std::uint8_t> packet;
    decoded_frames frames;
    for (std::uint32_t i = 0; i < 50; ++i) {
        ASSERT_EQ(sender->encode(tone(1000, 16000, 320, i * 320), packet), status::success);
        ASSERT_FALSE(packet.empty());
        ASSERT_EQ(receiver->decode(packet, i * 320, frames), status::success);
        ASSERT_EQ(frames.count(), 1u);
        EXPECT_EQ(frames.timestamps[0], i * 320);
        const auto f = frames.frame(0);
        // Only frames 10 to 49 are measured, 40 frames or 12800 samples.
        if (i >= 10) heard.insert(heard.end(), f.begin(), f.end());
    }
    EXPECT_NEAR(media_test::zero_crossing_frequency(heard, 16000), 1000, 20);

    std::vector<std::int16_t> concealed;
    EXPECT_EQ(receiver->conceal(concealed), status::success);
    EXPECT_EQ(concealed.size(), 320u);

    // At session level these bytes give bad_bitstream and no frames, whereas the codec's parse
    // above reported success with zero frames for the same input.
    EXPECT_EQ(receiver->decode(std::vector<std::uint8_t>{0x03, 0xFF}, 0, frames), status::bad_bitstream);
    EXPECT_EQ(frames.count(), 0u);
}

}  // namespace
}  // namespace media
