// The media clock under a call's load: two endpoints with null devices in one Opus call over
// loopback RTP for a given time (ten minutes by default). Prints how late the 20 ms ticks
// ran (p50, p99, max, ticks later than 2 ms) and the resident memory every 30 s, which must
// stay flat.
//   bench_media_clock [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/media/media_endpoint.h"
#include "support/udp_port_pair.h"

namespace {

// Looks for the line that starts with "VmRSS:". atol skips the spaces after the label and stops at
// the " kB" unit, so the value is in KiB. Returns -1 if the file can't be read or has no such
// line.
long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Both directions of the call are configured with this one format, a 16 kHz Opus stream with a
// matching maxplaybackrate.
media::stream_format opus()
{
    media::stream_format format;
    format.payload_type = 19;
    format.encoding = "opus";
    format.clock_rate = 16000;
    format.fmtp = "maxplaybackrate=16000";
    return format;
}

void print(const char* name, const media::tick_stats& s)
{
    std::printf("%s: %llu ticks, lateness p50 %lld us, p99 %lld us, max %lld us, later than 2 ms: %llu\n", name,
                static_cast<unsigned long long>(s.ticks), static_cast<long long>(s.p50.count()),
                static_cast<long long>(s.p99.count()), static_cast<long long>(s.max.count()),
                static_cast<unsigned long long>(s.late_over_2ms));
}

}  // namespace

int main(int argc, char** argv)
{
    // A non-numeric argument makes atoi return 0; the loop then never runs and no RSS samples are
    // taken.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    media::media_config config;
    config.device.kind = media::sound_device_kind::null_device;
    config.rtp_base_port = tavlo::test::free_udp_pair();
    media::media_endpoint a(config);
    config.rtp_base_port = tavlo::test::free_udp_pair();
    media::media_endpoint b(config);
    media::stream_id a_id = 0, b_id = 0;
    std::uint16_t a_port = 0, b_port = 0;
    // The || short-circuits, so b's stream is not created when a's fails.
    if (a.create_stream(a_id, a_port) || b.create_stream(b_id, b_port)) {
        std::fprintf(stderr, "no RTP ports\n");
        return 1;
    }
    media::stream_params params;
    params.format = opus();
    // Each stream sends to the other endpoint's RTP port, which crosses the two streams over
    // loopback.
    params.remote_rtp_port = b_port;
    a.configure_stream(a_id, params);
    params.remote_rtp_port = a_port;
    b.configure_stream(b_id, params);
    for (auto [endpoint, id] : {std::pair{&a, a_id}, std::pair{&b, b_id}}) {
        endpoint->start_stream(id);
        endpoint->connect_stream(id);
    }
    std::printf("running %d s with two endpoints in one Opus call (null devices)\n", seconds);
    std::vector<long> memory;
    const auto start = std::chrono::steady_clock::now();
    // sleep_until targets start plus whole seconds, so time spent printing does not build up as
    // drift. Samples are taken every 30 s and at the final second: for 75 s, that is at 30, 60 and
    // 75.
    for (int elapsed = 0; elapsed < seconds; elapsed += 1) {
        std::this_thread::sleep_until(start + std::chrono::seconds(elapsed + 1));
        if ((elapsed + 1) % 30 == 0 || elapsed + 1 == seconds) {
            memory.push_back(resident_kib());
            std::printf("  %4d s: RSS %ld KiB\n", elapsed + 1, memory.back());
            std::fflush(stdout);
        }
    }
    print("endpoint a", a.clock_statistics());
    print("endpoint b", b.clock_statistics());
    media::stream_stats sa, sb;
    a.stream_statistics(a_id, sa);
    b.stream_statistics(b_id, sb);
    std::printf("a: sent %llu received %llu played %llu concealed %llu rtcp %llu/%llu\n",
                static_cast<unsigned long long>(sa.packets_sent), static_cast<unsigned long long>(sa.packets_received),
                static_cast<unsigned long long>(sa.frames_played), static_cast<unsigned long long>(sa.frames_concealed),
                static_cast<unsigned long long>(sa.rtcp_sent), static_cast<unsigned long long>(sa.rtcp_received));
    std::printf("b: sent %llu received %llu played %llu concealed %llu rtcp %llu/%llu\n",
                static_cast<unsigned long long>(sb.packets_sent), static_cast<unsigned long long>(sb.packets_received),
                static_cast<unsigned long long>(sb.frames_played), static_cast<unsigned long long>(sb.frames_concealed),
                static_cast<unsigned long long>(sb.rtcp_sent), static_cast<unsigned long long>(sb.rtcp_received));
    // The change needs a first and a last sample, so a run shorter than 30 s prints only its
    // single sample.
    if (memory.size() >= 2)
        std::printf("RSS first sample %ld KiB, last %ld KiB (change %+ld KiB)\n", memory.front(), memory.back(),
                    memory.back() - memory.front());
    return 0;
}
