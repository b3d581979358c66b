// The judge of what a sound server played: every sound of the program's lists, heard whole
// and as a loaded machine plays it (late, slowed by waits, with chunks lost), matches itself
// and every other sound of its list clearly less; silence matches none.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/acceptance/sound_likeness.h"

namespace {

using tavlo::test::kMessageSounds;
using tavlo::test::kRingtones;
using tavlo::test::sound_file;
using tavlo::test::sound_likeness;

// A way a sink may play a sound, in samples at 16 kHz: it comes `late`, its first `head` is
// never played, and after every `every` played it waits `wait` and loses `lost` of the sound.
// `seed` draws every cut at random instead (10-120 ms played, then a wait of 5-200 ms; one
// wait in four loses up to 20 ms).
struct playing {
    const char* name;  // of the test case
    const char* what;
    int late = 1600;
    int head = 0;
    int every = 0, wait = 0, lost = 0;
    unsigned seed = 0;
};

const playing kPlayings[] = {
    {"whole", "whole, late"},
    {"head_lost", "its first 40 ms lost", 1600, 640},
    {"waits", "a 40 ms wait every 70 ms", 1600, 0, 1120, 640},
    {"long_waits", "a 200 ms wait after each 30 ms", 1600, 0, 480, 3200},
    {"stutter", "a 10 ms wait every 20 ms", 1600, 0, 320, 160},
    {"losses", "10 ms lost to silence every 80 ms", 1600, 0, 1280, 160, 160},
    {"head_and_chunks_lost", "its first 30 ms lost, then 30 ms waits losing 10 ms every 50 ms", 1600, 480, 800, 480, 160},
    {"random", "waits and losses at random", 1600, 0, 0, 0, 0, 7},
    {"random_again", "waits and losses at random, again", 1600, 0, 0, 0, 0, 11},
};

void PrintTo(const playing& p, std::ostream* out) { *out << p.what; }

std::vector<float> heard_as(const std::vector<float>& sound, const playing& p)
{
    std::vector<float> heard(static_cast<std::size_t>(p.late), 0.0f);
    std::mt19937 random(p.seed);
    const auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    std::size_t at = static_cast<std::size_t>(p.head);
    while (at < sound.size()) {
        const int played = p.seed ? draw(160, 1920) : p.every ? p.every : static_cast<int>(sound.size());
        for (int i = 0; i < played && at < sound.size(); ++i) heard.push_back(sound[at++]);
        const int wait = p.seed ? draw(80, 3200) : p.wait;
        const int lost = p.seed ? (draw(0, 3) ? 0 : draw(0, std::min(wait, 320))) : p.lost;
        heard.insert(heard.end(), static_cast<std::size_t>(wait), 0.0f);
        at += static_cast<std::size_t>(lost);
    }
    heard.insert(heard.end(), 16000, 0.0f);
    return heard;
}

// One case a way of playing, so that the table's cases run side by side.
class sound_likeness_played : public testing::TestWithParam<playing> {};

TEST_P(sound_likeness_played, every_sound_matches_itself_and_the_others_of_its_list_clearly_less)
{
    const playing& p = GetParam();
    for (const auto& list : {kMessageSounds, kRingtones}) {
        std::vector<std::vector<float>> sounds;
        for (const auto& name : list) {
            sounds.push_back(sound_file(name));
            ASSERT_FALSE(sounds.back().empty()) << name;
        }
        for (std::size_t played = 0; played < list.size(); ++played) {
            SCOPED_TRACE(list[played] + ", " + p.what);
            const std::vector<float> heard = heard_as(sounds[played], p);
            const double own = sound_likeness(heard, sounds[played]);
            EXPECT_GT(own, 0.7);
            for (std::size_t other = 0; other < list.size(); ++other)
                if (other != played) {
                    EXPECT_LT(sound_likeness(heard, sounds[other]), own - 0.15) << "taken for " << list[other];
                }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(heard, sound_likeness_played, testing::ValuesIn(kPlayings),
                         [](const testing::TestParamInfo<playing>& info) { return std::string(info.param.name); });

TEST(sound_likeness, silence_whole_or_in_pieces_and_noise_match_no_sound)
{
    const std::vector<float> silence(32000, 0.0f);
    std::vector<float> hiss(32000, 0.0f), bursts(32000, 0.0f);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> quiet(-8e-5f, 8e-5f), loud(-0.3f, 0.3f);
    for (float& sample : hiss) sample = quiet(random);
    for (std::size_t i = 0; i < bursts.size(); ++i)
        if (i % 1280 < 480) bursts[i] = loud(random);
    for (const auto& list : {kMessageSounds, kRingtones})
        for (const auto& name : list) {
            SCOPED_TRACE(name);
            const std::vector<float> sound = sound_file(name);
            EXPECT_EQ(sound_likeness(silence, sound), -1);
            EXPECT_EQ(sound_likeness(hiss, sound), -1) << "a sink's own quiet is silence";
            EXPECT_LT(sound_likeness(bursts, sound), 0.3) << "bursts of noise between gaps";
        }
}

}  // namespace
