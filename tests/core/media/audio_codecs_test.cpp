/*
 * Tests register_audio_codecs and the fmtp helpers. By default a registry gets opus at payload
 * type 19, then PCMU and PCMA. A configuration is rejected only for its iLBC mode, and a rejected
 * one registers nothing. A second registry beside the first gets only the two G.711 codecs, yet
 * both can open sessions. Codecs unknown by name, or by clock rate, fail to open with
 * codec_unsupported. describe turns a codec list into one line per codec, so the order and every
 * field are compared in one string.
 */
#include "core/media/audio_codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/media/codec_registry.h"
#include "core/media/codec_session.h"

namespace media {
namespace {

// Each line is "type name/rate/channels", e.g. "0 PCMU/8000/1".
std::string describe(const std::vector<codec_info>& codecs)
{
    std::string text;
    for (const codec_info& info : codecs) {
        text += std::to_string(info.payload_type) + " " + info.encoding_name + "/" + std::to_string(info.clock_rate) +
                "/" + std::to_string(info.channel_count) + "\n";
    }
    return text;
}

TEST(AudioCodecs, OfferOpusFirstThenPcmuAndPcmaAndNothingElse)
{
    codec_registry registry;
    ASSERT_EQ(register_audio_codecs(&registry), status::success);
    // The expected string fixes the order: opus first, then PCMU, then PCMA.
    EXPECT_EQ(describe(registry.codecs()), "19 opus/16000/1\n0 PCMU/8000/1\n8 PCMA/8000/1\n");

    codec_param opus;
    // Opus decodes with maxplaybackrate=16000 by default.
    ASSERT_EQ(registry.default_param(*registry.find(19), opus), status::success);
    EXPECT_EQ(format_fmtp(opus.setting.decoder_fmtp), "maxplaybackrate=16000");
    // Both G.711 laws default to no fmtp and 20 ms frames.
    for (std::uint8_t pt : {0, 8}) {
        codec_param g711;
        ASSERT_EQ(registry.default_param(*registry.find(pt), g711), status::success);
        EXPECT_TRUE(g711.setting.decoder_fmtp.empty());
        EXPECT_EQ(g711.info.frame_ms, 20);
    }
    // Neither payload type 9 nor speex at 16 kHz is registered, by number or by name.
    EXPECT_FALSE(registry.find(9));
    EXPECT_FALSE(registry.find("speex", 16000));
}

TEST(AudioCodecs, ConfigurationIsCheckedForItsIlbcModeOnly)
{
    const struct {
        unsigned mode;
        status want;
    } cases[] = {{20, status::success}, {30, status::success}, {25, status::invalid_argument}, {0, status::invalid_argument}};
    // Only modes 20 and 30 pass; a speex quality of 99 never causes a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        codec_registry registry;
        audio_codec_config config;
        config.ilbc.mode = c.mode;
        config.speex.quality = 99;
        EXPECT_EQ(register_audio_codecs(&registry, &config), c.want);
        // A rejected configuration leaves the registry empty rather than half filled.
        EXPECT_EQ(registry.codecs().size(), c.want == status::success ? 3u : 0u);
    }
    // A null registry is refused with invalid_argument.
    EXPECT_EQ(register_audio_codecs(nullptr), status::invalid_argument);
}

TEST(AudioCodecs, ASecondRegistryBesideTheFirstGetsG711Only)
{
    codec_registry first;
    ASSERT_EQ(register_audio_codecs(&first), status::success);
    codec_registry second;
    ASSERT_EQ(register_audio_codecs(&second), status::success);
    // Opus is absent from the second registry; only G.711 is registered again.
    EXPECT_EQ(describe(second.codecs()), "0 PCMU/8000/1\n8 PCMA/8000/1\n");
    // Both hand out G.711 codecs of their own.
    status result;
    auto a = codec_session::open(first, *first.find(0), {}, result);
    auto b = codec_session::open(second, *second.find(8), {}, result);
    EXPECT_TRUE(a && b);
}

TEST(AudioCodecs, UnknownCodecsDoNotOpen)
{
    codec_registry registry;
    ASSERT_EQ(register_audio_codecs(&registry), status::success);
    status result = status::success;
    // An unknown encoding name is refused.
    EXPECT_FALSE(codec_session::open(registry, {media_type::audio, 97, "speex", 16000, 1}, {}, result));
    EXPECT_EQ(result, status::codec_unsupported);
    // A known name at the wrong clock rate is refused too, so the match uses the rate as well as
    // the name.
    EXPECT_FALSE(codec_session::open(registry, {media_type::audio, 0, "PCMU", 16000, 1}, {}, result));
    EXPECT_EQ(result, status::codec_unsupported);
}

TEST(FormatParameters, ReadAsWrittenInAnFmtpLine)
{
    // The cases show that spaces around names and values are trimmed, empty items are skipped,
    // only the first '=' splits, a bare name gets an empty value, and an empty name is kept.
    const struct {
        const char* text;
        fmtp_list want;
    } cases[] = {
        {"", {}},
        {"maxplaybackrate=16000", {{"maxplaybackrate", "16000"}}},
        {"maxplaybackrate=16000; useinbandfec=1", {{"maxplaybackrate", "16000"}, {"useinbandfec", "1"}}},
        {" a = 1 ;; b=2; ", {{"a", "1"}, {"b", "2"}}},
        {"usedtx", {{"usedtx", ""}}},
        {"x==y;=3", {{"x", "=y"}, {"", "3"}}},
        {";;;", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_fmtp(c.text), c.want);
    }
    // Formatting joins pairs with ';' and adds no spaces.
    EXPECT_EQ(format_fmtp({{"maxplaybackrate", "16000"}, {"useinbandfec", "1"}}), "maxplaybackrate=16000;useinbandfec=1");
    // The lookup ignores case and takes the first match, so "1" from UseInbandFEC wins over the
    // later "0".
    const fmtp_list params{{"UseInbandFEC", "1"}, {"useinbandfec", "0"}};
    ASSERT_TRUE(find_fmtp(params, "useinbandfec"));
    EXPECT_EQ(*find_fmtp(params, "useinbandfec"), "1");
    EXPECT_FALSE(find_fmtp(params, "usedtx"));
}

}  // namespace
}  // namespace media
