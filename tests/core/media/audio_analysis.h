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
    std::vector<std::int16_t> samples(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate)));
    return samples;
}

inline bool write_tone_wav(const std::string& path, double frequency, unsigned rate, double seconds)
{
    wav_writer writer;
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
    return count ? std::sqrt(sum / double(count)) : 0;
}

struct tone_report {
    std::size_t frames = 0;          // 20 ms frames from the first audible one to the end
    std::size_t audible_frames = 0;  // of those, with the tone's level
    double frequency = 0;            // the strongest frequency in the audible frames
    std::size_t first_audible = 0;   // sample index
};

// What arrived in a speaker file: how much of it carries audio, and at what frequency.
inline tone_report analyse_tone(const std::vector<std::int16_t>& samples, unsigned rate, double threshold = 1000)
{
    tone_report report;
    const std::size_t frame = rate / 50;
    std::size_t first = samples.size();
    for (std::size_t at = 0; at + frame <= samples.size(); at += frame)
        if (rms(&samples[at], frame) > threshold) {
            first = at;
            break;
        }
    report.first_audible = first;
    std::vector<double> audible;
    for (std::size_t at = first; at + frame <= samples.size(); at += frame) {
        ++report.frames;
        if (rms(&samples[at], frame) <= threshold) continue;
        ++report.audible_frames;
        audible.insert(audible.end(), samples.begin() + long(at), samples.begin() + long(at + frame));
    }
    // The strongest frequency of what was audible (Goertzel power, coarse then fine), which
    // dropouts and codec noise do not move the way they move a count of zero crossings.
    const auto power = [&](double f) {
        const double k = 2 * std::cos(2 * M_PI * f / rate);
        double s1 = 0, s2 = 0;
        for (double x : audible) {
            const double s0 = x + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - k * s1 * s2;
    };
    if (audible.empty()) return report;
    double best = 0, best_power = -1;
    for (double f = 100; f <= 4000; f += 4) {
        const double p = power(f);
        if (p > best_power) best_power = p, best = f;
    }
    for (double f = best - 4; f <= best + 4; f += 0.25) {
        const double p = power(f);
        if (p > best_power) best_power = p, best = f;
    }
    report.frequency = best;
    return report;
}

}  // namespace media::test
