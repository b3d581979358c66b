#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/media/audio_analysis.h"
#include "core/media/l16_codec.h"
#include "core/media/media_endpoint.h"
#include "core/media/rtp_packet.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/udp_port_pair.h"
#include "support/wait.h"

extern char** environ;

namespace media {
namespace {

using namespace std::chrono_literals;

// A PulseAudio server of the test's own, in a private runtime folder, whose only sink is a
// null sink; its monitor is the default source, so what is played comes back as microphone.
class private_pulseaudio {
public:
    explicit private_pulseaudio(const std::string& folder) : socket_(folder + "/native")
    {
        const std::string null_sink = "module-null-sink sink_name=tavlo_null";
        const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
        std::vector<std::string> args{"pulseaudio",       "-n",           "--daemonize=no",       "--exit-idle-time=-1",
                                      "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
                                      "-L",               null_sink,      "-L",                   protocol};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~private_pulseaudio()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!tavlo::test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }

    // True once the server takes connections.
    bool ready()
    {
        if (pid_ <= 0) return false;
        return tavlo::test::wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    return true;  // it died; reported below
                }
                struct stat info {};
                return ::stat(socket_.c_str(), &info) == 0;
            },
            10s) &&
               pid_ > 0;
    }
    const std::string& socket() const { return socket_; }

private:
    std::string socket_;
    pid_t pid_ = -1;
};

// Through PortAudio on ALSA's pulse plugin into the null sink: the far side's tone is
// played, comes back from the sink's monitor as the microphone, and returns over RTP.
TEST(PortAudioDevice, PlaysAndRecordsThroughAPulseAudioNullSink)
{
    tavlo::test::temp_dir home;
    const std::string runtime = home.str() + "/run";
    ::mkdir(runtime.c_str(), 0700);
    tavlo::test::scoped_environment environment;
    environment.set("HOME", home.str().c_str());
    environment.set("XDG_RUNTIME_DIR", runtime.c_str());
    environment.set("PULSE_RUNTIME_PATH", runtime.c_str());
    private_pulseaudio pulse(runtime);
    if (!pulse.ready()) GTEST_SKIP() << "pulseaudio cannot start here; the PortAudio device is not tested";
    // PortAudio's device scan opens every ALSA plugin, and ALSA unloads them again while
    // some keep allocations that the leak checker then finds unreachable. Held loaded,
    // those allocations stay reachable from the plugins.
    for (const char* plugin : {"pcm_pulse", "ctl_pulse", "conf_pulse", "pcm_jack", "pcm_oss", "pcm_a52", "pcm_usb_stream",
                               "pcm_upmix", "pcm_vdownmix", "pcm_speex", "rate_speexrate", "rate_samplerate",
                               "rate_lavrate", "ctl_arcam_av", "ctl_oss"})
        ::dlopen(("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_" + std::string(plugin) + ".so").c_str(), RTLD_NOW | RTLD_NODELETE);
    const std::string server = "unix:" + pulse.socket();
    environment.set("PULSE_SERVER", server.c_str());
    environment.set("PULSE_SOURCE", "tavlo_null.monitor");
    environment.set("PULSE_SINK", "tavlo_null");
    std::ofstream(home.str() + "/.asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";

    media_config config;
    config.rtp_base_port = tavlo::test::free_udp_pair();
    config.device.kind = sound_device_kind::portaudio;
    config.codecs = test::l16_factory;
    // The monitor is an exact copy of what was played: a canceller would remove all of it.
    config.echo_canceller = false;
    media_endpoint endpoint(config);

    const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length);

    stream_id id = 0;
    std::uint16_t port = 0;
    ASSERT_EQ(endpoint.create_stream(id, port), 0);
    stream_params params;
    params.remote_rtp_port = ntohs(address.sin_port);
    params.format = test::l16_format();
    ASSERT_EQ(endpoint.configure_stream(id, params), 0);
    ASSERT_EQ(endpoint.start_stream(id), 0);
    ASSERT_EQ(endpoint.connect_stream(id), 0);
    // PortAudio scans every ALSA device first: seconds under a sanitizer.
    ASSERT_TRUE(tavlo::test::wait_until([&] { return endpoint.sound_device_open(); }, 30s))
        << "PortAudio found no usable device on the null sink";

    // Three seconds of 440 Hz, paced at 20 ms, while collecting what comes back.
    const auto voice = test::tone(440, 16000, 3);
    test::l16_codec codec(16000);
    std::vector<std::int16_t> returned;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // The sound server adds its own delay, longer on a busy machine: listen on after the end.
    const auto start = std::chrono::steady_clock::now();
    const auto listen_until = start + 5s;
    std::size_t frame = 0;
    for (auto now = start; now < listen_until; now = std::chrono::steady_clock::now()) {
        if (now >= start + frame * 20ms && (frame + 1) * 320 <= voice.size()) {
            std::vector<std::uint8_t> packet(rtp_layout::header_size + 640);
            rtp_header header;
            header.payload_type = 96;
            header.sequence = static_cast<std::uint16_t>(frame);
            header.timestamp = static_cast<std::uint32_t>(frame * 320);
            write_rtp_header(header, packet.data(), packet.size());
            codec.encode(&voice[frame * 320], packet.data() + rtp_layout::header_size, 640);
            ::sendto(peer, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++frame;
        }
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
            std::uint8_t data[2048];
            const auto n = ::recv(peer, data, sizeof data, 0);
            rtp_header header;
            const std::uint8_t* payload = nullptr;
            std::size_t payload_length = 0;
            if (n > 0 && read_rtp(data, static_cast<std::size_t>(n), header, payload, payload_length))
                codec.decode(payload, payload_length, returned);
        }
    }
    ::close(peer);
    const auto report = test::analyse_tone(returned, 16000, 500);
#if defined(TAVLO_TSAN)
    // Under ThreadSanitizer the sound server cannot keep pace and the tone comes back in
    // pieces: there this test watches the threads, and only asks that sound came back.
    EXPECT_GT(report.audible_frames, 0u) << "nothing came back from the null sink's monitor";
#else
    // At least 0.8 s of the three: a busy machine makes the sound server drop some.
    ASSERT_GT(report.audible_frames, 40u) << "the tone did not come back from the null sink's monitor: "
                                          << report.audible_frames << " of " << report.frames << " frames, "
                                          << returned.size() << " samples";
    EXPECT_NEAR(report.frequency, 440, 440 * 0.02);
#endif
}

}  // namespace
}  // namespace media
