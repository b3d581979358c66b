/*
 * Tests the echo canceller. In the first test the speaker plays noise and the microphone hears a
 * half-level copy 30 ms later; over the last second the echo must fall by more than 15 dB. In the
 * second test the speaker is silent and a 440 Hz tone must pass through at its pitch and at no
 * less than 80 % of its level. process rewrites the microphone frame in place, given the speaker
 * frame played at the same time.
 */
#include "core/media/echo_canceller.h"

#include <gtest/gtest.h>

#include <random>

#include "core/media/audio_analysis.h"

namespace media {
namespace {

// The speaker's sound comes back into the microphone 30 ms later at half strength; after a
// few seconds of adaptation little of it is left.
TEST(EchoCanceller, RemovesTheSpeakersEchoFromTheMicrophone)
{
    const unsigned rate = 16000;
    const unsigned frame = 320;
    // Rate and frame size match the frames passed to process below.
    echo_canceller canceller(rate, frame, 200);
    // A fixed seed gives the same noise on every run.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<std::int16_t> played(rate * 6);
    // Clamping keeps the samples inside the int16 range.
    for (auto& sample : played) sample = static_cast<std::int16_t>(std::clamp(noise(random), -32000.0, 32000.0));
    // 16000 × 30 / 1000 = 480 samples, one and a half frames, so the echo straddles frame
    // boundaries.
    const std::size_t delay = rate * 30 / 1000;
    double echo_energy = 0;
    double left_energy = 0;
    for (std::size_t at = 0; at + frame <= played.size(); at += frame) {
        std::vector<std::int16_t> microphone(frame);
        // The microphone stays silent until the delay has passed.
        for (unsigned i = 0; i < frame; ++i) microphone[i] = at + i >= delay ? played[at + i - delay] / 2 : 0;
        const double before = test::rms(microphone.data(), frame);
        // The microphone is read again after this call, so what gets measured is what the
        // canceller left.
        canceller.process(microphone.data(), &played[at]);
        // With 96000 samples this is from 80000 on: the last 50 frames, after the filter has
        // adapted.
        if (at >= played.size() - rate) {  // the last second
            echo_energy += before * before;
            const double after = test::rms(microphone.data(), frame);
            left_energy += after * after;
        }
    }
    // The floor of 1 keeps the log finite when nothing is left; e.g. an energy ratio of 31.6 gives
    // 15 dB.
    const double reduction_db = 10 * std::log10(echo_energy / std::max(left_energy, 1.0));
    EXPECT_GT(reduction_db, 15) << "echo reduced by " << reduction_db << " dB only";
}

// With nothing played, the microphone passes through.
TEST(EchoCanceller, LeavesTheMicrophoneAloneWhenNothingPlays)
{
    const unsigned rate = 16000;
    const unsigned frame = 320;
    echo_canceller canceller(rate, frame, 200);
    const auto voice = test::tone(440, rate, 2);
    const std::vector<std::int16_t> silence(frame, 0);
    std::vector<std::int16_t> out;
    for (std::size_t at = 0; at + frame <= voice.size(); at += frame) {
        // A copy, because process writes into the microphone buffer.
        std::vector<std::int16_t> microphone(voice.begin() + long(at), voice.begin() + long(at + frame));
        canceller.process(microphone.data(), silence.data());
        out.insert(out.end(), microphone.begin(), microphone.end());
    }
    const auto report = test::analyse_tone(out, rate);
    // Every frame from the first audible one stays audible.
    EXPECT_EQ(report.audible_frames, report.frames);
    EXPECT_NEAR(report.frequency, 440, 440 * 0.02);
    // Compares the second second, samples 16000 to 31999, of the output with the same span of the
    // input.
    EXPECT_GT(test::rms(out.data() + rate, rate), 0.8 * test::rms(voice.data() + rate, rate));
}

}  // namespace
}  // namespace media
