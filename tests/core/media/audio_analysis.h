/*
 * Makes sine test signals, writes them to WAV files, and measures the audio that comes back. tone
 * and write_tone_wav build input; rms and analyse_tone judge output. analyse_tone splits the
 * samples into 20 ms frames and skips the silence before the first loud frame. It then counts loud
 * frames up to the end and estimates the frequency from rising zero crossings in those loud frames
 * only.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/media/wav_file.h"

namespace media::test {

inline std::vector<std::int16_t> tone(double frequency, unsigned rate, double seconds, double amplitude = 8000)
{
    // The count truncates rate × seconds, e.g. 44100 × 1.3 gives 57330 samples.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate)));
    return samples;
}

inline bool write_tone_wav(const std::string& path, double frequency, unsigned rate, double seconds)
{
    wav_writer writer;
    // When the file will not open nothing is written and false is returned; the results of write
    // and close are not checked.
    if (!writer.open(path, rate)) return false;
    const auto samples = tone(frequency, rate, seconds);
    writer.write(samples.data(), samples.size());
    writer.close();
    return true;
}

inline double rms(const std::int16_t* samples, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    // An empty range gives 0 instead of dividing by zero.
    return count ? std::sqrt(sum / double(count)) : 0;
}

struct tone_report {
    std::size_t frames = 0;          // 20 ms frames from the first audible one to the end
    std::size_t audible_frames = 0;  // of those, with the tone's level
    double frequency = 0;            // from rising zero crossings over the audible frames
    std::size_t first_audible = 0;   // sample index
};

// What arrived in a speaker file: how much of it carries audio, and at what frequency.
inline tone_report analyse_tone(const std::vector<std::int16_t>& samples, unsigned rate, double threshold = 1000)
{
    tone_report report;
    // rate / 50 samples is 20 ms: 320 at 16 kHz, 160 at 8 kHz.
    const std::size_t frame = rate / 50;
    // Stays at samples.size() when no frame is loud, so the second loop never runs and every field
    // but first_audible stays 0.
    std::size_t first = samples.size();
    // A partial frame at the end is never examined, here or below.
    for (std::size_t at = 0; at + frame <= samples.size(); at += frame)
        if (rms(&samples[at], frame) > threshold) {
            first = at;
            break;
        }
    report.first_audible = first;
    double crossings = 0;
    double counted_samples = 0;
    for (std::size_t at = first; at + frame <= samples.size(); at += frame) {
        ++report.frames;
        // Quiet frames after the first loud one still count in frames but add no crossings, so
        // dropouts lower audible_frames without skewing the frequency.
        if (rms(&samples[at], frame) <= threshold) continue;
        ++report.audible_frames;
        // Starting at 1 keeps i - 1 in range when the first frame is at 0; that frame checks one
        // pair fewer but still adds a full frame to counted_samples.
        for (std::size_t i = std::max<std::size_t>(at, 1); i < at + frame; ++i)
            if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
        counted_samples += double(frame);
    }
    // E.g. 440 Hz at 16 kHz: 100 loud frames give about 880 crossings over 32000 samples, and 880
    // × 16000 / 32000 = 440.
    if (counted_samples > 0) report.frequency = crossings * rate / counted_samples;
    return report;
}

}  // namespace media::test
