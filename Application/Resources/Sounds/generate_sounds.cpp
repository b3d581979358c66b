// Writes the application's sounds as 16-bit mono WAV files, from nothing but arithmetic:
// the same files on every build. Usage: tavlo_generate_sounds OUTPUT_DIRECTORY
// Each sound is written under its name with blanks as underscores.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int SampleRate = 16000;
constexpr double Pi = 3.14159265358979323846;

using Samples = std::vector<double>;

// A tone of several partials with a short attack and an exponential decay, added at a time.
struct Note {
    double start;     // seconds
    double length;    // seconds
    double frequency; // Hz
    double gain;
    double decay;     // per second; 0 holds the level
    int partials = 1;
    double vibrato = 0.0;  // Hz of frequency swing
};

void addNote(Samples& out, const Note& note)
{
    const auto first = static_cast<std::size_t>(note.start * SampleRate);
    const auto count = static_cast<std::size_t>(note.length * SampleRate);
    if (out.size() < first + count) out.resize(first + count, 0.0);
    double phase = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / SampleRate;
        const double attack = std::min(1.0, t / 0.005);
        const double release = std::min(1.0, (note.length - t) / 0.01);
        const double envelope = attack * release * std::exp(-note.decay * t);
        const double frequency = note.frequency + note.vibrato * std::sin(2.0 * Pi * 6.0 * t);
        phase += 2.0 * Pi * frequency / SampleRate;
        double value = 0.0;
        for (int p = 1; p <= note.partials; ++p) value += std::sin(phase * p) / p;
        out[first + i] += note.gain * envelope * value;
    }
}

void pad(Samples& out, double seconds)
{
    const auto size = static_cast<std::size_t>(seconds * SampleRate);
    if (out.size() < size) out.resize(size, 0.0);
}

bool writeWav(const std::string& path, const Samples& samples)
{
    std::ofstream file(path, std::ios::binary);
    if (!file) return false;
    auto u32 = [&](std::uint32_t v) {
        const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
        file.write(b, 4);
    };
    auto u16 = [&](std::uint16_t v) {
        const char b[2] = {char(v & 0xff), char((v >> 8) & 0xff)};
        file.write(b, 2);
    };
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    file.write("RIFF", 4);
    u32(36 + dataBytes);
    file.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(SampleRate);
    u32(SampleRate * 2);
    u16(2);
    u16(16);
    file.write("data", 4);
    u32(dataBytes);
    for (double s : samples) {
        const double clipped = std::max(-1.0, std::min(1.0, s));
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clipped * 32000.0))));
    }
    return static_cast<bool>(file);
}

// A message sound: a short figure of one to three notes, its pitch and colour taken from
// its place in the list.
Samples messageSound(int index)
{
    Samples out;
    const double base = 330.0 * std::pow(2.0, (index % 12) / 12.0) * (index % 2 ? 2.0 : 1.0);
    const int notes = 1 + index % 3;
    for (int n = 0; n < notes; ++n)
        addNote(out, {0.09 * n, 0.35, base * std::pow(2.0, (4.0 * n) / 12.0), 0.45, 9.0 + index, 1 + index % 4});
    pad(out, 0.5);
    return out;
}

// A ringtone: a phrase of its own repeated twice within three seconds, ending in silence so
// that a loop leaves a pause between rings.
Samples ringtone(int index)
{
    Samples out;
    const double base = 440.0 * std::pow(2.0, (index * 5 % 12) / 12.0);
    const int notes = 3 + index % 4;
    const double step = 0.11 + 0.02 * (index % 3);
    for (int phrase = 0; phrase < 2; ++phrase)
        for (int n = 0; n < notes; ++n) {
            const double interval = (index % 2 ? 3.0 : 7.0) * (n % 3);
            addNote(out, {phrase * 1.2 + n * step, step * 0.9, base * std::pow(2.0, interval / 12.0), 0.5, 3.0,
                          1 + index % 3, index % 5 == 0 ? 4.0 : 0.0});
        }
    pad(out, 3.0);
    return out;
}

// The dial tone: 425 Hz, one second on and three off.
Samples dialTone()
{
    Samples out;
    addNote(out, {0.0, 1.0, 425.0, 0.5, 0.0});
    pad(out, 4.0);
    return out;
}

std::string fileName(std::string name)
{
    for (char& c : name)
        if (c == ' ') c = '_';
    return name + ".wav";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    const char* messageSounds[] = {"Basso", "Tavlo", "Blow", "Bottle", "Frog", "Funk", "Glass", "Hero",
                                   "Morse", "Ping", "Pop", "Purr", "Sosumi", "Submarine", "Tink", "Tock"};
    const char* ringtones[] = {"50s Radio", "Cheap Phone", "Clock Chimes", "Conga", "Nightlife", "Old Vinyl",
                               "Rising", "Simple Beeps", "Sine Delay", "Spaceport", "Sunlight", "Telephone"};
    bool ok = true;
    for (int i = 0; i < 16; ++i) ok = writeWav(dir + fileName(messageSounds[i]), messageSound(i)) && ok;
    for (int i = 0; i < 12; ++i) ok = writeWav(dir + fileName(ringtones[i]), ringtone(i)) && ok;
    ok = writeWav(dir + fileName("Default"), dialTone()) && ok;
    if (!ok) {
        std::fprintf(stderr, "could not write the sounds to %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
