#include "app/acceptance/sound_likeness.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>

#include "Core/sound_manager.h"

namespace tavlo::test {

namespace {

constexpr float kQuiet = 1e-4f;  // at most 3 steps of 16 bits: what a waiting sink plays
constexpr int kGapLeast = 48;    // 3 ms of quiet part two pieces; a wave's crossing is shorter
constexpr int kLead = 160;       // quiet the sound may begin with before it is heard
constexpr int kHeadLost = 1600;  // the most of a sound's start that may not be heard: 0.1 s
constexpr int kSlack = 8;        // where a piece may begin before the end of the one before
constexpr int kBlock = 160;      // 10 ms, over which loudness is compared
constexpr double kAudible = 1e-3;     // a block quieter than this has no loudness worth comparing
constexpr double kLoudnessKept = 0.1;  // nepers the way to the sink may change a sound's loudness by

struct piece {
    int at = 0;
    int length = 0;
    int gap = 0;  // the quiet heard before it; 0 for the first
};

std::vector<piece> pieces_of(const std::vector<float>& heard, int wanted)
{
    std::vector<piece> pieces;
    const int size = static_cast<int>(heard.size());
    int gathered = 0, end = -1;
    for (int i = 0; i < size && gathered < wanted;) {
        while (i < size && std::fabs(heard[static_cast<std::size_t>(i)]) <= kQuiet) ++i;
        if (i == size) break;
        const int start = i;
        int last = i;
        for (; i < size && i - last < kGapLeast; ++i)
            if (std::fabs(heard[static_cast<std::size_t>(i)]) > kQuiet) last = i;
        const int length = std::min(last + 1 - start, wanted - gathered);
        pieces.push_back({start, length, end < 0 ? 0 : start - end});
        gathered += length;
        end = last + 1;
    }
    return pieces;
}

// The sound's energy before each sample; silence beyond both ends.
struct energy_before {
    std::vector<double> sums;
    explicit energy_before(const std::vector<float>& sound) : sums(sound.size() + 1, 0.0)
    {
        for (std::size_t i = 0; i < sound.size(); ++i) sums[i + 1] = sums[i] + double(sound[i]) * sound[i];
    }
    double operator()(int at) const
    {
        return sums[static_cast<std::size_t>(std::clamp(at, 0, static_cast<int>(sums.size()) - 1))];
    }
};

// The products of a piece with the sound at `count` starts from `first` on. The sound is
// padded with silence so that every start of the piece's range reads within it; eight starts
// go at once, each its own sum, so the loop runs on vector registers.
std::vector<double> products_of(const float* heard, int length, const std::vector<float>& padded, int pad, int first,
                                int count)
{
    std::vector<double> out(static_cast<std::size_t>(count));
    for (int at = 0; at < count; at += 8) {
        float sums[8] = {};
        const float* s = &padded[static_cast<std::size_t>(pad + first + at)];
        for (int i = 0; i < length; ++i) {
            const float h = heard[i];
            for (int j = 0; j < 8; ++j) sums[j] += h * s[i + j];
        }
        for (int j = 0; j < 8 && at + j < count; ++j) out[static_cast<std::size_t>(at + j)] = sums[j];
    }
    return out;
}

double rms(const float* samples, int length, int from = 0, int size = std::numeric_limits<int>::max())
{
    double sum = 0;
    for (int i = 0; i < length; ++i)
        if (from + i >= 0 && from + i < size) sum += double(samples[from + i]) * samples[from + i];
    return std::sqrt(sum / length);
}

// How far, in nepers, the loudness of the heard blocks strays from the sound's at one gain: a
// deviation found from the median, so that a block at the steep end of a note, which a
// resampler smears, does not weigh.
double loudness_spread(const std::vector<float>& heard, const std::vector<piece>& pieces, const std::vector<int>& at,
                       const std::vector<float>& sound)
{
    std::vector<double> ratios;
    for (std::size_t k = 0; k < pieces.size(); ++k)
        for (int block = 0; block + kBlock <= pieces[k].length; block += kBlock) {
            const double ours = rms(&heard[static_cast<std::size_t>(pieces[k].at + block)], kBlock);
            const double theirs = rms(sound.data(), kBlock, at[k] + block, static_cast<int>(sound.size()));
            if (ours > kAudible || theirs > kAudible)
                ratios.push_back(std::log(std::max(ours, kAudible) / std::max(theirs, kAudible)));
        }
    if (ratios.empty()) return 0;
    const auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    const double middle = median(ratios);
    for (double& r : ratios) r = std::fabs(r - middle);
    return 1.4826 * median(ratios);
}

}  // namespace

std::vector<float> samples_of(const QByteArray& bytes)
{
    std::vector<float> out(static_cast<std::size_t>(bytes.size() / 2));
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t value;
        std::memcpy(&value, bytes.constData() + 2 * i, 2);
        out[i] = static_cast<float>(value) / 32768.0f;
    }
    return out;
}

std::vector<float> sound_file(const std::string& name)
{
    QFile file(QStringLiteral(":") + SoundManager::urlForSoundNamed(QString::fromStdString(name)).path());
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray wav = file.readAll();
    qsizetype at = 12;
    while (at + 8 <= wav.size()) {
        std::uint32_t size;
        std::memcpy(&size, wav.constData() + at + 4, 4);
        if (wav.mid(at, 4) == "data") return samples_of(wav.mid(at + 8, size));
        at += 8 + size;
    }
    return {};
}

int heard_length(const std::vector<float>& heard)
{
    int sum = 0;
    for (const piece& p : pieces_of(heard, std::numeric_limits<int>::max())) sum += p.length;
    return sum;
}

double sound_likeness(const std::vector<float>& heard, const std::vector<float>& sound)
{
    const std::vector<piece> pieces = pieces_of(heard, kComparedLength);
    double heardEnergy = 0;
    for (const piece& p : pieces)
        for (int i = p.at; i < p.at + p.length; ++i) heardEnergy += double(heard[static_cast<std::size_t>(i)]) * heard[static_cast<std::size_t>(i)];
    if (pieces.empty() || sound.empty() || heardEnergy <= 0) return -1;
    const energy_before energy(sound);
    const int end = static_cast<int>(sound.size());

    // Where each piece may begin in the sound, and its product with the sound there.
    const std::size_t count = pieces.size();
    const int pad = kLead + kComparedLength + 16;
    std::vector<float> padded(static_cast<std::size_t>(pad), 0.0f);
    padded.insert(padded.end(), sound.begin(), sound.end());
    padded.resize(padded.size() + static_cast<std::size_t>(pad), 0.0f);
    std::vector<int> lowest(count), highest(count);
    std::vector<std::vector<double>> products(count);
    for (std::size_t k = 0; k < count; ++k) {
        lowest[k] = k == 0 ? -kLead : std::max(-kLead, lowest[k - 1] + pieces[k - 1].length - kSlack);
        highest[k] = k == 0 ? kHeadLost : std::min(end, highest[k - 1] + pieces[k - 1].length + pieces[k].gap + kSlack);
        highest[k] = std::max(highest[k], lowest[k]);
        products[k] = products_of(&heard[static_cast<std::size_t>(pieces[k].at)], pieces[k].length, padded, pad,
                                  lowest[k], highest[k] - lowest[k] + 1);
    }

    // The likeness is the pieces' product with the sound over the root of the energy heard
    // times the energy of the stretch of the sound they span. The lining up with the best
    // likeness also has the most product less `weight` times the stretch's energy, when the
    // weight is half that likeness times the root of the energy heard over the stretch's; so
    // the weight is found again from each lining up until the likeness stops growing.
    double best = -1, correlation = -1;
    double weight = 0.5 * std::sqrt(heardEnergy / std::max(energy(kComparedLength), 1e-12));
    std::vector<std::vector<double>> value(count);
    std::vector<std::vector<int>> from(count);
    for (int round = 0; round < 6; ++round) {
        for (std::size_t k = 0; k < count; ++k) {
            const int length = pieces[k].length;
            value[k].assign(products[k].size(), 0.0);
            from[k].assign(products[k].size(), -1);
            // The piece before may end up to its gap before this one begins, or overlap it by kSlack.
            std::deque<int> window;  // candidates of the piece before, by falling worth
            const auto worth = [&](int before) {
                return value[k - 1][static_cast<std::size_t>(before - lowest[k - 1])] +
                       weight * energy(before + pieces[k - 1].length);
            };
            int next = k == 0 ? 0 : lowest[k - 1];
            for (int at = lowest[k]; at <= highest[k]; ++at) {
                const std::size_t i = static_cast<std::size_t>(at - lowest[k]);
                value[k][i] = products[k][i] - weight * (energy(at + length) - energy(at));
                if (k == 0) continue;
                const int previous = pieces[k - 1].length;
                for (; next <= std::min(highest[k - 1], at - previous + kSlack); ++next) {
                    while (!window.empty() && worth(window.back()) <= worth(next)) window.pop_back();
                    window.push_back(next);
                }
                while (!window.empty() && window.front() < at - previous - pieces[k].gap - kSlack) window.pop_front();
                if (window.empty()) {
                    value[k][i] = -std::numeric_limits<double>::infinity();
                    continue;
                }
                value[k][i] += worth(window.front()) - weight * energy(at);
                from[k][i] = window.front();
            }
        }
        std::vector<int> at(count);
        const auto last = std::max_element(value[count - 1].begin(), value[count - 1].end()) - value[count - 1].begin();
        if (!std::isfinite(value[count - 1][static_cast<std::size_t>(last)])) break;
        at[count - 1] = lowest[count - 1] + static_cast<int>(last);
        for (std::size_t k = count - 1; k > 0; --k) at[k - 1] = from[k][static_cast<std::size_t>(at[k] - lowest[k])];
        double sum = 0;
        for (std::size_t k = 0; k < count; ++k) sum += products[k][static_cast<std::size_t>(at[k] - lowest[k])];
        const double spanned = energy(at[count - 1] + pieces[count - 1].length) - energy(at[0]);
        const double likeness = spanned > 0 ? sum / std::sqrt(heardEnergy * spanned) : -1;
        if (likeness <= correlation + 1e-6) break;
        correlation = likeness;
        // Each lining up found is judged with its loudness too; the best counts.
        const double judged = likeness * std::exp(-std::max(0.0, loudness_spread(heard, pieces, at, sound) - kLoudnessKept));
        if (judged > best) best = judged;
        if (likeness <= 0) break;
        weight = 0.5 * likeness * std::sqrt(heardEnergy / spanned);
    }
    return best;
}

}  // namespace tavlo::test
