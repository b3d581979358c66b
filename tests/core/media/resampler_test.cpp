#include "core/media/resampler.h"

#include <gtest/gtest.h>

#include "core/media/audio_analysis.h"

namespace media {
namespace {

struct rate_case {
    unsigned from;
    unsigned to;
};

class Resampler : public ::testing::TestWithParam<rate_case> {};

// A stream converts one 20 ms frame per tick: a frame that came out short, even the first,
// would leave the stream a few samples behind and cost a concealed frame to catch up.
TEST_P(Resampler, EveryFrameConvertsToExactlyItsLengthAtTheOtherRate)
{
    const auto [from, to] = GetParam();
    resampler convert(from, to);
    ASSERT_TRUE(convert.valid());
    const auto input = test::tone(440, from, 1);
    const std::size_t in_frame = from / 50;
    for (std::size_t at = 0; at + in_frame <= input.size(); at += in_frame) {
        std::vector<std::int16_t> out;
        convert.process(&input[at], in_frame, out);
        ASSERT_EQ(out.size(), to / 50) << "frame " << at / in_frame;
    }
}

INSTANTIATE_TEST_SUITE_P(Media, Resampler,
                         ::testing::Values(rate_case{8000, 16000}, rate_case{16000, 8000}, rate_case{16000, 48000},
                                           rate_case{48000, 16000}, rate_case{16000, 16000}),
                         [](const auto& info) {
                             return std::to_string(info.param.from) + "To" + std::to_string(info.param.to);
                         });

}  // namespace
}  // namespace media
