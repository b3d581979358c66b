/*
 * Tests both G.711 laws through one table of encode and decode functions. Every 8-bit code must
 * survive decoding and re-encoding, and every seventh linear sample must come back within an error
 * that grows with its magnitude. Sessions from g711_factory_init must also carry a 20 ms tone and
 * split a long payload into 160-sample frames. They must conceal loss with repeats that fade to
 * silence, and refuse an empty payload.
 */
#include "core/media/g711_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/media/codec_registry.h"
#include "core/media/codec_session.h"
#include "core/media/codec_test_support.h"

namespace media {
namespace {

// Pairs a law's name and payload type with its functions, so each test runs once per law.
struct law {
    const char* name;
    std::uint8_t payload_type;
    std::uint8_t (*encode)(std::int16_t);
    std::int16_t (*decode)(std::uint8_t);
};
const law laws[] = {{"PCMU", pcmu_payload_type, linear_to_ulaw, ulaw_to_linear},
                    {"PCMA", pcma_payload_type, linear_to_alaw, alaw_to_linear}};

TEST(G711, EveryCodeSurvivesDecodingAndEncodingAgain)
{
    for (const law& l : laws) {
        SCOPED_TRACE(l.name);
        // 256 codes per law, all 8-bit values.
        for (int code = 0; code < 256; ++code) {
            // Mu-law has two zeros; the negative one comes back as the positive one.
            if (l.payload_type == pcmu_payload_type && code == 0x7F) {
                // 0x7F and 0xFF must both decode to zero, so encoding that zero gives 0xFF.
                EXPECT_EQ(l.encode(l.decode(0x7F)), 0xFF);
                continue;
            }
            // Every other code must come back as itself, so no two codes decode to the same
            // sample.
            EXPECT_EQ(l.encode(l.decode(static_cast<std::uint8_t>(code))), code) << "code " << code;
        }
    }
}

TEST(G711, SamplesComeBackWithinTheirSegmentsStep)
{
    // Known points of both laws.
    EXPECT_EQ(linear_to_ulaw(0), 0xFF);
    // Full-scale negative and positive samples land on these codes.
    EXPECT_EQ(linear_to_ulaw(-32768), 0x00);
    EXPECT_EQ(linear_to_ulaw(32767), 0x80);
    EXPECT_EQ(linear_to_alaw(0), 0xD5);
    EXPECT_EQ(linear_to_alaw(-1), 0x55);
    EXPECT_EQ(linear_to_alaw(32767), 0xAA);
    EXPECT_EQ(linear_to_alaw(-32768), 0x2A);
    for (const law& l : laws) {
        SCOPED_TRACE(l.name);
        // A step of 7 tries 9363 samples per law; ASSERT stops at the first failure.
        for (int sample = -32768; sample <= 32767; sample += 7) {
            const int back = l.decode(l.encode(static_cast<std::int16_t>(sample)));
            // Each law keeps about 4 bits of mantissa: the error stays below 1/16 of the
            // magnitude, plus the finest step near zero, plus the clipping near full scale.
            const double allowed = std::abs(sample) / 16.0 + 16 + (std::abs(sample) > 32000 ? 1024 : 0);
            ASSERT_LE(std::abs(back - sample), allowed) << "sample " << sample << " came back as " << back;
            // Only samples below -8 must stay negative; for the rest both sides are the same
            // expression, so any sign passes.
            ASSERT_EQ(back < 0, sample < -8 ? true : back < 0) << "sample " << sample;
        }
    }
}

TEST(G711, SessionsCarryAToneAndSplitLongPayloads)
{
    codec_registry registry;
    ASSERT_EQ(g711_factory_init(&registry), status::success);
    for (const law& l : laws) {
        SCOPED_TRACE(l.name);
        status result;
        auto session = codec_session::open(registry, *registry.find(l.payload_type), {}, result);
        ASSERT_TRUE(session) << status_text(result);
        // 160 samples at 8 kHz is 20 ms.
        EXPECT_EQ(session->samples_per_frame(), 160u);
        EXPECT_EQ(session->clock_rate(), 8000u);

        const auto pcm = media_test::tone(1000, 8000, 160);
        std::vector<std::uint8_t> packet;
        ASSERT_EQ(session->encode(pcm, packet), status::success);
        // One byte per sample: 160 samples make 160 bytes.
        ASSERT_EQ(packet.size(), 160u);
        decoded_frames frames;
        // 4000 becomes the timestamp of the first decoded frame.
        ASSERT_EQ(session->decode(packet, 4000, frames), status::success);
        ASSERT_EQ(frames.count(), 1u);
        double signal = 0;
        double noise = 0;
        const auto back = frames.frame(0);
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            signal += static_cast<double>(pcm[i]) * pcm[i];
            noise += static_cast<double>(back[i] - pcm[i]) * (back[i] - pcm[i]);
        }
        // The signal must be more than 1000 times the quantisation noise, over 30 dB.
        EXPECT_GT(10 * std::log10(signal / noise), 30.0);

        // 50 ms in one payload: two whole frames and a half one, stamped in order.
        std::vector<std::uint8_t> long_payload(400, l.encode(1000));
        ASSERT_EQ(session->decode(long_payload, 4000, frames), status::success);
        ASSERT_EQ(frames.count(), 3u);
        EXPECT_EQ(frames.samples_per_frame, 160u);
        EXPECT_EQ(frames.timestamps, (std::vector<std::uint32_t>{4000, 4160, 4320}));
        EXPECT_EQ(frames.frame(1).size(), 160u);
        EXPECT_EQ(frames.frame(2).size(), 80u);
        // The half frame still ends in the decoded value of the encoded sample.
        EXPECT_EQ(frames.frame(2)[79], l.decode(l.encode(1000)));

        // A lost frame repeats the last one heard, softer each time, then falls silent.
        std::vector<std::int16_t> concealed;
        // Starts above any int16 magnitude, so the first concealed frame passes the check for
        // getting quieter.
        int previous = 1 << 20;
        for (int lost = 1; lost <= 40; ++lost) {
            ASSERT_EQ(session->conceal(concealed), status::success);
            ASSERT_EQ(concealed.size(), 160u);
            int loudest = 0;
            for (std::int16_t s : concealed) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
            // Frames 1 to 5 must each be quieter than the one before, and frame 5 onward must be
            // silent.
            if (lost <= 5) {
                EXPECT_LT(loudest, previous) << "frame " << lost;
            }
            if (lost > 4) {
                EXPECT_EQ(loudest, 0);
            }
            // The floor of 1 keeps a silent frame 5 below a silent frame 4.
            previous = std::max(loudest, 1);
        }

        // An empty payload is refused as bad_bitstream.
        EXPECT_EQ(session->decode({}, 0, frames), status::bad_bitstream);
    }
}

}  // namespace
}  // namespace media
