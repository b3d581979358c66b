// Mouth-to-ear latency through two endpoints over loopback RTP, without a real sound device:
// each endpoint's microphone is the same click train (a WAV file), each speaker a WAV file.
// The lag of the clicks in A's speaker behind B's microphone is the latency plus the offset
// between the two devices' starts; the other direction has the latency minus it, so their
// mean is the latency. Lags come from cross-correlating 1 kHz envelopes.
//   bench_media_latency [seconds] [opus|PCMU|PCMA]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/media/media_endpoint.h"
#include "core/media/wav_file.h"
#include "support/temp_dir.h"
#include "support/udp_port_pair.h"

namespace {

constexpr unsigned rate = 16000;
constexpr unsigned click_period_ms = 500;

std::vector<std::int16_t> click_train(double seconds)
{
    std::vector<std::int16_t> samples(static_cast<std::size_t>(rate * seconds), 0);
    const std::size_t period = rate * click_period_ms / 1000;
    for (std::size_t at = 0; at < samples.size(); at += period)
        for (std::size_t i = 0; i < 80 && at + i < samples.size(); ++i)  // 5 ms of 1 kHz
            samples[at + i] = static_cast<std::int16_t>(20000 * std::sin(2 * M_PI * 1000.0 * double(i) / rate));
    return samples;
}

// Mean absolute value per millisecond.
std::vector<double> envelope(const std::vector<std::int16_t>& samples)
{
    std::vector<double> out(samples.size() / 16, 0);
    for (std::size_t i = 0; i < out.size(); ++i)
        for (std::size_t j = 0; j < 16; ++j) out[i] += std::abs(samples[i * 16 + j]) / 16.0;
    return out;
}

// The lag in ms (within -period/2 .. +period/2 around 0, plus up to a period) at which
// `heard` best matches `said`.
int best_lag(const std::vector<double>& said, const std::vector<double>& heard)
{
    int best = 0;
    double best_score = -1;
    for (int lag = -int(click_period_ms) / 2; lag < int(click_period_ms); ++lag) {
        double score = 0;
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const long j = long(i) - lag;
            if (j >= 0 && std::size_t(j) < said.size()) score += said[std::size_t(j)] * heard[i];
        }
        if (score > best_score) {
            best_score = score;
            best = lag;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 6;
    const std::string codec = argc > 2 ? argv[2] : "opus";
    tavlo::test::temp_dir dir;
    const auto clicks = click_train(seconds + 5);
    {
        media::wav_writer writer;
        writer.open(dir.str() + "/clicks.wav", rate);
        writer.write(clicks.data(), clicks.size());
    }
    media::media_config config;
    config.device.kind = media::sound_device_kind::wav_file;
    config.device.input_wav = dir.str() + "/clicks.wav";
    config.device.output_wav = dir.str() + "/a.wav";
    config.rtp_base_port = tavlo::test::free_udp_pair();
    media::stream_format format;
    format.encoding = codec;
    format.payload_type = codec == "PCMU" ? 0 : codec == "PCMA" ? 8 : 19;
    format.clock_rate = codec == "opus" ? 16000 : 8000;
    if (codec == "opus") format.fmtp = "maxplaybackrate=16000";
    {
        media::media_endpoint a(config);
        config.device.output_wav = dir.str() + "/b.wav";
        config.rtp_base_port = tavlo::test::free_udp_pair();
        media::media_endpoint b(config);
        media::stream_id a_id = 0, b_id = 0;
        std::uint16_t a_port = 0, b_port = 0;
        a.create_stream(a_id, a_port);
        b.create_stream(b_id, b_port);
        media::stream_params params;
        params.format = format;
        params.remote_rtp_port = b_port;
        if (a.configure_stream(a_id, params) != 0) {
            std::fprintf(stderr, "codec %s not available\n", codec.c_str());
            return 1;
        }
        params.remote_rtp_port = a_port;
        b.configure_stream(b_id, params);
        a.start_stream(a_id);
        b.start_stream(b_id);
        a.connect_stream(a_id);
        b.connect_stream(b_id);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    media::wav_audio a_heard, b_heard;
    if (!media::read_wav(dir.str() + "/a.wav", a_heard) || !media::read_wav(dir.str() + "/b.wav", b_heard)) {
        std::fprintf(stderr, "no speaker files\n");
        return 1;
    }
    const auto said = envelope(clicks);
    const int a_lag = best_lag(said, envelope(a_heard.samples));
    const int b_lag = best_lag(said, envelope(b_heard.samples));
    std::printf("codec %s, %d s: lag B->A %d ms, A->B %d ms; mouth-to-ear latency %.1f ms (target under 80 ms)\n",
                codec.c_str(), seconds, a_lag, b_lag, (a_lag + b_lag) / 2.0);
    return 0;
}
