// The Opus adapter against libopus called directly, side by side in one run: encoding and
// decoding 20 ms frames of 16000 Hz speech-like sound with the encoder set as the adapter
// sets it (VOIP, complexity 2, voice). Google Benchmark shows each side; the ratio printed
// at the end comes from rounds that time the two sides back to back, in turn, on the same
// frames, so that a busy machine slows both alike: the median of the rounds' ratios
// (target: within 5%).
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/media/audio_codecs.h"
#include "core/media/codec_registry.h"
#include "core/media/opus_codec.h"

namespace {

constexpr int clock_rate = 16000;
// 320 samples at 16000 Hz is one 20 ms frame; 250 frames make 5 s.
constexpr int frame_samples = 320;
constexpr int frame_count = 250;

// Five seconds of two gliding tones with noise: enough change that the encoder works as
// it would on a voice.
const std::vector<std::vector<std::int16_t>>& sound()
{
    static const std::vector<std::vector<std::int16_t>> frames = [] {
        // Built once on first call; the fixed seed 7 gives the same sound in every run.
        std::mt19937 random(7);
        std::normal_distribution<double> noise(0, 300);
        std::vector<std::vector<std::int16_t>> out(frame_count, std::vector<std::int16_t>(frame_samples));
        double phase_a = 0;
        double phase_b = 0;
        for (int f = 0; f < frame_count; ++f) {
            for (int i = 0; i < frame_samples; ++i) {
                const double t = static_cast<double>(f * frame_samples + i) / clock_rate;
                // The phase is accumulated sample by sample, so the wave stays continuous while
                // its frequency glides: 220 ± 80 Hz for one tone, 1300 ± 400 Hz for the other.
                phase_a += 2 * std::numbers::pi * (220 + 80 * std::sin(t * 3)) / clock_rate;
                phase_b += 2 * std::numbers::pi * (1300 + 400 * std::sin(t * 5)) / clock_rate;
                // 6000 + 2000 peaks plus noise with a standard deviation of 300 stay, at four
                // deviations, near 9,200, far below the int16 limit of 32,767.
                out[f][i] = static_cast<std::int16_t>(6000 * std::sin(phase_a) + 2000 * std::sin(phase_b) + noise(random));
            }
        }
        return out;
    }();
    return frames;
}

OpusEncoder* make_raw_encoder()
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(clock_rate, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(2));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    return encoder;
}

const std::vector<std::vector<std::uint8_t>>& packets()
{
    // Encoded once with a separate libopus encoder, so both decoders are fed the same packets.
    static const std::vector<std::vector<std::uint8_t>> out = [] {
        OpusEncoder* encoder = make_raw_encoder();
        std::vector<std::vector<std::uint8_t>> encoded;
        for (const auto& pcm : sound()) {
            // 1275 bytes is the largest Opus packet for one frame.
            std::vector<std::uint8_t> packet(1275);
            const int size = opus_encode(encoder, pcm.data(), frame_samples, packet.data(), 1275);
            // A negative (error) return from opus_encode leaves an empty packet.
            packet.resize(static_cast<std::size_t>(std::max(size, 0)));
            encoded.push_back(packet);
        }
        opus_encoder_destroy(encoder);
        return encoded;
    }();
    return out;
}

// An opened adapter codec from a registry of its own.
struct adapter {
    adapter()
    {
        // Registration must come first, since find, default_param and alloc_codec all work on the
        // registry's entries; the codec is opened with the default parameters.
        media::register_audio_codecs(&registry);
        info = *registry.find(media::opus_payload_type);
        registry.default_param(info, param);
        registry.alloc_codec(info, codec);
        codec->open(param);
    }
    ~adapter() { registry.dealloc_codec(codec); }

    media::codec_registry registry;
    media::codec_info info;
    media::codec_param param;
    media::codec* codec = nullptr;
};

void raw_encode(benchmark::State& state)
{
    OpusEncoder* encoder = make_raw_encoder();
    std::vector<std::uint8_t> out(1275);
    std::size_t f = 0;
    for (auto _ : state) {
        // Cycles through the 250 frames; encoder state carries on from one frame to the next.
        const auto& pcm = sound()[f++ % frame_count];
        benchmark::DoNotOptimize(opus_encode(encoder, pcm.data(), frame_samples, out.data(), 1275));
    }
    opus_encoder_destroy(encoder);
}

void adapter_encode(benchmark::State& state)
{
    adapter a;
    std::vector<std::uint8_t> out(1275);
    std::size_t f = 0;
    media::frame input;
    input.type = media::frame_type::audio;
    media::frame encoded;
    for (auto _ : state) {
        const auto& pcm = sound()[f++ % frame_count];
        // The 320 int16 samples are handed over as 640 bytes.
        input.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * 2);
        benchmark::DoNotOptimize(a.codec->encode(input, out, encoded));
    }
}

void raw_decode(benchmark::State& state)
{
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(clock_rate, 1, &error);
    // 5760 samples is 120 ms at 48 kHz, the largest frame opus_decode can return.
    std::vector<opus_int16> out(5760);
    std::size_t f = 0;
    for (auto _ : state) {
        const auto& packet = packets()[f++ % frame_count];
        benchmark::DoNotOptimize(
            opus_decode(decoder, packet.data(), static_cast<opus_int32>(packet.size()), out.data(), 5760, 0));
    }
    opus_decoder_destroy(decoder);
}

void adapter_decode(benchmark::State& state)
{
    adapter a;
    // 640 bytes holds one 20 ms frame of 16-bit samples at 16000 Hz.
    std::vector<std::uint8_t> out(640);
    media::frame frames[16];
    media::frame pcm;
    std::size_t f = 0;
    for (auto _ : state) {
        const auto& packet = packets()[f % frame_count];
        // count goes in as the room in `frames` (16) and is reset each time, since the loop then
        // decodes `count` frames from what parse left there.
        std::size_t count = 16;
        // The timestamp advances 320 samples per packet.
        a.codec->parse(packet, static_cast<std::uint32_t>(f * frame_samples), count, frames);
        for (std::size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(a.codec->decode(frames[i], out, pcm));
        ++f;
    }
}

using bench_clock = std::chrono::steady_clock;

// Times `frames` frames of one side, continuing from frame `first`.
template <typename Step>
double time_frames(Step& step, std::size_t first, std::size_t frames)
{
    const auto start = bench_clock::now();
    for (std::size_t f = first; f < first + frames; ++f) step(f);
    // Returns nanoseconds per frame.
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count() / static_cast<double>(frames);
}

template <typename Raw, typename Ours>
void print_ratio(const char* kind, Raw raw, Ours ours)
{
    // 101 rounds (odd, so the median is one middle value) of 50 frames: round r covers frames r ×
    // 50 to r × 50 + 49, taken modulo 250, so 5,050 frames pass through each side.
    constexpr int rounds = 101;
    constexpr std::size_t frames_per_round = 50;
    std::vector<double> ratios;
    std::vector<double> raw_times;
    std::vector<double> our_times;
    for (int r = 0; r < rounds; ++r) {
        const std::size_t first = static_cast<std::size_t>(r) * frames_per_round;
        double raw_time;
        double our_time;
        // The order alternates by round so neither side always runs first with warmer caches or a
        // different clock speed.
        if (r % 2 == 0) {
            raw_time = time_frames(raw, first, frames_per_round);
            our_time = time_frames(ours, first, frames_per_round);
        } else {
            our_time = time_frames(ours, first, frames_per_round);
            raw_time = time_frames(raw, first, frames_per_round);
        }
        // Above 1 means the adapter is slower: 10,500 ns against 10,000 ns gives 1.050.
        ratios.push_back(our_time / raw_time);
        raw_times.push_back(raw_time);
        our_times.push_back(our_time);
    }
    const auto median = [](std::vector<double> v) {
        // nth_element on a copy puts the middle value at v.size() / 2, index 50 for 101 values.
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    std::printf("opus %s: adapter %.0f ns, libopus %.0f ns per frame (medians of %d paired rounds), ratio %.3f\n",
                kind, median(our_times), median(raw_times), rounds, median(ratios));
}

void paired_encode()
{
    OpusEncoder* encoder = make_raw_encoder();
    adapter a;
    std::vector<std::uint8_t> out(1275);
    media::frame input;
    input.type = media::frame_type::audio;
    media::frame encoded;
    auto raw = [&](std::size_t f) {
        const auto& pcm = sound()[f % frame_count];
        // Both sides write into the same `out` buffer, but each keeps its own encoder state.
        benchmark::DoNotOptimize(opus_encode(encoder, pcm.data(), frame_samples, out.data(), 1275));
    };
    auto ours = [&](std::size_t f) {
        const auto& pcm = sound()[f % frame_count];
        input.data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * 2);
        benchmark::DoNotOptimize(a.codec->encode(input, out, encoded));
    };
    print_ratio("encode", raw, ours);
    opus_encoder_destroy(encoder);
}

void paired_decode()
{
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(clock_rate, 1, &error);
    adapter a;
    std::vector<opus_int16> raw_out(5760);
    std::vector<std::uint8_t> out(640);
    media::frame frames[16];
    media::frame pcm;
    auto raw = [&](std::size_t f) {
        const auto& packet = packets()[f % frame_count];
        benchmark::DoNotOptimize(
            opus_decode(decoder, packet.data(), static_cast<opus_int32>(packet.size()), raw_out.data(), 5760, 0));
    };
    auto ours = [&](std::size_t f) {
        const auto& packet = packets()[f % frame_count];
        std::size_t count = 16;
        // The same parse-then-decode path as adapter_decode.
        a.codec->parse(packet, static_cast<std::uint32_t>(f * frame_samples), count, frames);
        for (std::size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(a.codec->decode(frames[i], out, pcm));
    };
    print_ratio("decode", raw, ours);
    opus_decoder_destroy(decoder);
}

}  // namespace

BENCHMARK(raw_encode);
BENCHMARK(adapter_encode);
BENCHMARK(raw_decode);
BENCHMARK(adapter_decode);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Both tables are built before any timing, so no benchmark pays for building them.
    sound();
    packets();
    benchmark::RunSpecifiedBenchmarks();
    // The paired rounds run after Google Benchmark, and their ratios are printed last.
    paired_encode();
    paired_decode();
    return 0;
}
