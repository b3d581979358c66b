#include "core/media/media_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/foundation/log.h"
#include "core/media/echo_canceller.h"
#include "core/media/jitter_buffer.h"
#include "core/media/registered_codecs.h"
#include "core/media/resampler.h"
#include "core/media/rtp_packet.h"
#include "core/platform/loopback_port_guard.h"

namespace media {
namespace {

using clock = std::chrono::steady_clock;

constexpr unsigned frame_ms = 20;
// Concealment stops after this many frames without packets; silence follows.
constexpr unsigned max_concealed_run = 5;
constexpr std::size_t max_datagram = 1500;
// Tick lateness histogram: 10 µs buckets up to 200 ms.
constexpr std::size_t lateness_bucket_us = 10;
constexpr std::size_t lateness_buckets = 20000;
// Ports that may yet become a call's first source, per socket: a bound on the guards one
// intruder can make the endpoint keep.
constexpr std::size_t most_candidates = 16;

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// A socket on 127.0.0.1:port whose port no other user can hold on another address, from which
// it could send as the stream; -1 when the port is taken, here or there.
int bind_loopback(std::uint16_t port, loopback_port_guard& guard)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Stamped when sent, and never at reading when the stamp is missing (SO_TIMESTAMP would),
    // so that a datagram's stamp tells whether its port was held by then.
    const int stamps = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    guard = loopback_port_guard(fd);
    if (!guard.held() || ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps) != 0) {
        guard.release();
        ::close(fd);
        return -1;
    }
    return fd;
}

std::int64_t system_wall_clock_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The kernel's stamp of a datagram read with recvmsg; none when it has none.
std::optional<std::int64_t> arrival_ns(msghdr& message)
{
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPING) continue;
        scm_timestamping stamps{};
        std::memcpy(&stamps, CMSG_DATA(item), sizeof stamps);
        const timespec& software = stamps.ts[0];
        if (software.tv_sec == 0 && software.tv_nsec == 0) return std::nullopt;
        return static_cast<std::int64_t>(software.tv_sec) * 1'000'000'000LL + software.tv_nsec;
    }
    return std::nullopt;
}

// A port that a socket of this user held and shared when a datagram came from it, held by
// the endpoint since `held_since` (wall clock), until a later datagram proves who sends.
struct source_candidate {
    in_port_t port = 0;  // network order
    loopback_port_guard hold;
    std::int64_t held_since = 0;
};

unsigned peak_level(const std::int16_t* samples, std::size_t count)
{
    int peak = 0;
    for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(int(samples[i])));
    return static_cast<unsigned>(std::min(255, peak >> 7));
}

std::uint64_t ntp_now()
{
    const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_1970);
    const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970 - seconds);
    const std::uint64_t ntp_seconds = static_cast<std::uint64_t>(seconds.count()) + 2208988800ull;
    return ntp_seconds << 32 | (static_cast<std::uint64_t>(fraction.count()) << 32) / 1000000000ull;
}

struct stream {
    stream_id id = 0;
    int rtp_fd = -1;
    int rtcp_fd = -1;
    // Released after the sockets close (members outlive the destructor's body), or handed to
    // retired_guards first.
    loopback_port_guard rtp_guard;
    loopback_port_guard rtcp_guard;
    std::uint16_t local_port = 0;

    bool configured = false;
    bool started = false;
    bool connected = false;
    stream_format format;
    sockaddr_in remote_rtp{};
    sockaddr_in remote_rtcp{};
    // The source the peer's media actually comes from (see the class comment), and its port
    // held on every address for the call, so that no other user can take it over.
    std::optional<sockaddr_in> rtp_source;
    std::optional<sockaddr_in> rtcp_source;
    loopback_port_guard rtp_source_guard;
    loopback_port_guard rtcp_source_guard;
    std::vector<source_candidate> rtp_candidates;
    std::vector<source_candidate> rtcp_candidates;

    std::unique_ptr<stream_codec> codec;
    std::unique_ptr<resampler> to_bridge;
    std::unique_ptr<resampler> to_codec;
    jitter_buffer buffer;
    std::vector<std::int16_t> decoded;  // at the bridge's rate, waiting to be played
    std::vector<std::int16_t> to_send;  // at the codec's rate, waiting to be encoded
    std::vector<std::int16_t> frame;    // what this tick played from the stream
    unsigned concealed_run = max_concealed_run;

    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    bool marker = true;
    std::uint32_t octets_sent = 0;
    std::uint32_t peer_ssrc = 0;
    std::uint16_t highest_sequence = 0;
    bool heard = false;
    clock::time_point next_rtcp{};

    stream_stats stats;

    ~stream()
    {
        if (rtp_fd >= 0) ::close(rtp_fd);
        if (rtcp_fd >= 0) ::close(rtcp_fd);
    }
};

}  // namespace

struct media_endpoint::impl {
    explicit impl(media_config c)
        : config(std::move(c)),
          frame_samples(config.clock_rate * frame_ms / 1000),
          device(config.device),
          microphone(frame_samples),
          speaker(frame_samples),
          played(frame_samples),
          lateness(lateness_buckets + 1)
    {
        if (!config.codecs) config.codecs = registered_stream_codecs;
        if (config.echo_canceller)
            echo = std::make_unique<echo_canceller>(config.clock_rate, frame_samples, config.echo_tail_ms);
        std::random_device seed;
        random.seed(seed());
    }

    media_config config;
    const unsigned frame_samples;

    mutable std::mutex lock;
    std::map<stream_id, std::unique_ptr<stream>> streams;
    // The guards of destroyed streams: their sockets stay bound while the media thread still
    // waits on them, so the guards go when it next comes round.
    std::vector<loopback_port_guard> retired_guards;
    stream_id last_id = 0;
    std::mt19937 random;

    sound_port device;
    bool device_failed = false;
    // Work on the device for the media thread to do outside the lock.
    bool device_opening = false;
    std::unique_ptr<sound_device> device_to_close;
    clock::time_point last_left{};
    std::unique_ptr<echo_canceller> echo;
    double sound_level = 1.0;
    double input_level = 1.0;
    unsigned transmit_level = 0;
    unsigned receive_level = 0;
    std::vector<std::int16_t> microphone;
    std::vector<std::int16_t> speaker;
    std::vector<std::int16_t> played;

    std::vector<std::uint64_t> lateness;
    std::uint64_t ticks = 0;
    std::uint64_t late_ticks = 0;
    clock::duration worst_lateness{0};

    int wake_fd = -1;
    std::atomic<bool> running{true};
    std::thread thread;

    stream* find(stream_id id)
    {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }

    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
    }

    void run();
    void open_or_close_device(std::unique_lock<std::mutex>& guard);
    void close_device();
    void tick(clock::time_point now);
    void manage_device(clock::time_point now);
    void play_stream(stream& s);
    void send_stream(stream& s, const std::int16_t* frame);
    void send_rtcp(stream& s, clock::time_point now);
    void receive(stream& s, bool rtcp);
    bool take_first_source(stream& s, bool rtcp, const sockaddr_in& from, std::optional<std::int64_t> arrival);
    std::int64_t wall_clock_ns() const { return config.wall_clock ? config.wall_clock() : system_wall_clock_ns(); }
};

void media_endpoint::impl::run()
{
    // The clock must tick on time on a busy machine, as a sound card's would: ask for
    // real-time scheduling at a modest priority, as audio engines do. Without the privilege
    // the thread keeps the ordinary policy.
    sched_param priority{};
    priority.sched_priority = std::min(10, sched_get_priority_max(SCHED_FIFO));
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0)
        log_debug("media: the media thread runs without real-time priority");
    std::vector<pollfd> fds;
    std::vector<std::pair<stream_id, bool>> owners;
    clock::time_point deadline = clock::now() + std::chrono::milliseconds(frame_ms);
    while (running.load()) {
        fds.clear();
        owners.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        bool idle = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            retired_guards.clear();
            idle = streams.empty() && !device.is_open() && !device_opening && !device_to_close;
            for (auto& [id, s] : streams) {
                fds.push_back({s->rtp_fd, POLLIN, 0});
                owners.emplace_back(id, false);
                fds.push_back({s->rtcp_fd, POLLIN, 0});
                owners.emplace_back(id, true);
            }
        }
        if (idle) {
            // No call and no sound: the clock stops until a stream comes, so an idle
            // program does not wake fifty times a second.
            if (::ppoll(fds.data(), 1, nullptr, nullptr) > 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(wake_fd, &count, sizeof count);
            }
            deadline = clock::now() + std::chrono::milliseconds(frame_ms);
            continue;
        }
        const auto now = clock::now();
        if (now < deadline) {
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
            timespec timeout{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
            const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
            if (ready > 0) {
                if (fds[0].revents) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const auto n = ::read(wake_fd, &count, sizeof count);
                }
                std::lock_guard<std::mutex> guard(lock);
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (!(fds[i].revents & POLLIN)) continue;
                    // The stream may have gone (and its descriptor been reused) meanwhile.
                    stream* s = find(owners[i - 1].first);
                    if (s && (owners[i - 1].second ? s->rtcp_fd : s->rtp_fd) == fds[i].fd) receive(*s, owners[i - 1].second);
                }
            }
            continue;
        }
        const auto late = now - deadline;
        {
            std::unique_lock<std::mutex> guard(lock);
            ++ticks;
            const auto us = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::microseconds>(late).count());
            ++lateness[std::min(us / lateness_bucket_us, lateness_buckets)];
            if (late > std::chrono::milliseconds(2)) ++late_ticks;
            worst_lateness = std::max(worst_lateness, late);
            tick(now);
            open_or_close_device(guard);
        }
        deadline += std::chrono::milliseconds(frame_ms);
        // After a stall (a suspended machine) start afresh rather than run a burst of ticks.
        if (clock::now() - deadline > std::chrono::milliseconds(200)) deadline = clock::now() + std::chrono::milliseconds(frame_ms);
    }
}

void media_endpoint::impl::manage_device(clock::time_point now)
{
    const bool wanted = std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s.second->connected; });
    if (wanted) {
        last_left = now;
        // Tried once per spell of calls; after a failure the calls go on without sound.
        if (!device.is_open() && !device_failed) device_opening = true;
        return;
    }
    device_failed = false;
    if (device.is_open() && now - last_left >= config.device_close_delay) close_device();
}

void media_endpoint::impl::close_device()
{
    auto old = device.detach();
    if (old) device_to_close = std::move(old);
}

void media_endpoint::impl::open_or_close_device(std::unique_lock<std::mutex>& guard)
{
    if (device_to_close) {
        auto old = std::move(device_to_close);
        guard.unlock();
        old->close();
        old.reset();
        guard.lock();
    }
    if (!device_opening) return;
    device_opening = false;
    const sound_device_config wanted = device.config();
    guard.unlock();
    auto opened = make_sound_device(wanted);
    const bool ok = opened->open(config.clock_rate, frame_samples);
    guard.lock();
    const bool still_wanted = std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s.second->connected; });
    if (!ok) {
        device_failed = true;
        if (config.device_unavailable) {
            guard.unlock();
            config.device_unavailable();
            guard.lock();
        }
        return;
    }
    // Unless the calls left or the configuration changed meanwhile.
    if (still_wanted && !device.is_open() && device.config().kind == wanted.kind &&
        device.config().output_device == wanted.output_device && device.config().input_device == wanted.input_device &&
        device.config().input_wav == wanted.input_wav && device.config().output_wav == wanted.output_wav) {
        device.attach(std::move(opened), frame_samples);
        if (echo) echo->reset();
        std::fill(played.begin(), played.end(), std::int16_t{0});
        last_left = clock::now();
        return;
    }
    guard.unlock();
    opened->close();
    opened.reset();
    guard.lock();
}

void media_endpoint::impl::tick(clock::time_point now)
{
    manage_device(now);

    device.capture(microphone.data());
    // Only a real device has a path from speaker to microphone; a file or null device has
    // none, and cancelling there would only colour the microphone's signal.
    if (echo && device.is_open() && device.config().kind == sound_device_kind::portaudio)
        echo->process(microphone.data(), played.data());
    apply_gain(microphone.data(), frame_samples, input_level);
    transmit_level = peak_level(microphone.data(), frame_samples);

    std::vector<int> mix(frame_samples, 0);
    for (auto& [id, s] : streams) {
        if (!s->started) continue;
        play_stream(*s);
        if (s->connected)
            for (unsigned i = 0; i < frame_samples; ++i) mix[i] += s->frame[i];
    }
    for (unsigned i = 0; i < frame_samples; ++i)
        speaker[i] = static_cast<std::int16_t>(std::clamp(mix[i], -32768, 32767));
    apply_gain(speaker.data(), frame_samples, sound_level);
    receive_level = peak_level(speaker.data(), frame_samples);
    if (device.is_open()) {
        device.play(speaker.data());
        played = speaker;
    }

    static const std::vector<std::int16_t> silence(4096, 0);
    for (auto& [id, s] : streams) {
        if (!s->started) continue;
        // A stream off the bridge still sends (silence): the core's tunnels close when idle.
        send_stream(*s, s->connected ? microphone.data() : silence.data());
        if (now >= s->next_rtcp) send_rtcp(*s, now);
    }
}

void media_endpoint::impl::play_stream(stream& s)
{
    std::vector<std::uint8_t> payload;
    std::vector<std::int16_t> pcm;
    while (s.decoded.size() < frame_samples) {
        pcm.clear();
        const auto result = s.buffer.pull(payload);
        int made = 0;
        if (result == jitter_buffer::pull_result::packet) {
            made = s.codec->decode(payload.data(), payload.size(), pcm);
            if (made > 0) {
                s.stats.frames_played += std::max(1u, static_cast<unsigned>(made) / s.codec->frame_samples());
                s.concealed_run = 0;
            }
        }
        if (made <= 0) {
            if (result == jitter_buffer::pull_result::empty && s.concealed_run >= max_concealed_run) {
                s.decoded.resize(frame_samples, 0);
                break;
            }
            pcm.assign(s.codec->frame_samples(), 0);
            s.codec->conceal(pcm.data());
            ++s.stats.frames_concealed;
            ++s.concealed_run;
        }
        s.to_bridge->process(pcm.data(), pcm.size(), s.decoded);
        if (result == jitter_buffer::pull_result::empty) {
            s.decoded.resize(std::max<std::size_t>(s.decoded.size(), frame_samples), 0);
            break;
        }
    }
    std::copy_n(s.decoded.begin(), frame_samples, s.frame.begin());
    s.decoded.erase(s.decoded.begin(), s.decoded.begin() + frame_samples);
    // A multi-frame packet may leave a little over; never let that grow without bound.
    if (s.decoded.size() > 6 * std::size_t(frame_samples)) s.decoded.clear();
}

void media_endpoint::impl::send_stream(stream& s, const std::int16_t* frame)
{
    s.to_codec->process(frame, frame_samples, s.to_send);
    const unsigned codec_frame = s.codec->frame_samples();
    std::array<std::uint8_t, max_datagram> packet{};
    while (s.to_send.size() >= codec_frame) {
        rtp_header header;
        header.marker = s.marker;
        header.payload_type = static_cast<std::uint8_t>(s.format.payload_type);
        header.sequence = s.sequence;
        header.timestamp = s.timestamp;
        header.ssrc = s.ssrc;
        const std::size_t at = write_rtp_header(header, packet.data(), packet.size());
        const int length = s.codec->encode(s.to_send.data(), packet.data() + at, packet.size() - at);
        s.to_send.erase(s.to_send.begin(), s.to_send.begin() + codec_frame);
        s.timestamp += codec_frame;
        if (length <= 0) continue;
        ++s.sequence;
        s.marker = false;
        const auto sent = ::sendto(s.rtp_fd, packet.data(), at + static_cast<std::size_t>(length), 0,
                                   reinterpret_cast<const sockaddr*>(&s.remote_rtp), sizeof s.remote_rtp);
        if (sent > 0) {
            ++s.stats.packets_sent;
            s.octets_sent += static_cast<std::uint32_t>(length);
        }
    }
}

void media_endpoint::impl::send_rtcp(stream& s, clock::time_point now)
{
    rtcp_report report;
    report.ssrc = s.ssrc;
    report.ntp_time = ntp_now();
    report.rtp_time = s.timestamp;
    report.packets_sent = static_cast<std::uint32_t>(s.stats.packets_sent);
    report.octets_sent = s.octets_sent;
    if (s.heard) {
        report.has_block = true;
        report.source_ssrc = s.peer_ssrc;
        report.highest_sequence = s.highest_sequence;
    }
    std::array<std::uint8_t, 256> packet{};
    const std::size_t length = write_rtcp_sender_report(report, "tavlo@127.0.0.1", packet.data(), packet.size());
    if (length > 0 && ::sendto(s.rtcp_fd, packet.data(), length, 0, reinterpret_cast<const sockaddr*>(&s.remote_rtcp),
                               sizeof s.remote_rtcp) > 0)
        ++s.stats.rtcp_sent;
    s.next_rtcp = now + config.rtcp_interval;
}

void media_endpoint::impl::receive(stream& s, bool rtcp)
{
    std::array<std::uint8_t, max_datagram> data{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(scm_timestamping))> control{};
    for (;;) {
        sockaddr_in from{};
        iovec part{data.data(), data.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const auto n = ::recvmsg(rtcp ? s.rtcp_fd : s.rtp_fd, &message, 0);
        if (n < 0) return;
        const std::size_t length = static_cast<std::size_t>(n);
        if (!s.configured || !s.started) continue;
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            ++s.stats.packets_refused;
            continue;
        }
        const sockaddr_in& announced = rtcp ? s.remote_rtcp : s.remote_rtp;
        const std::optional<sockaddr_in>& source = rtcp ? s.rtcp_source : s.rtp_source;
        const bool known = same_endpoint(from, announced) || (source && same_endpoint(from, *source));
        if (rtcp) {
            if (!is_rtcp(data.data(), length) || (!known && !take_first_source(s, rtcp, from, arrival_ns(message)))) {
                ++s.stats.packets_refused;
                continue;
            }
            ++s.stats.rtcp_received;
            continue;
        }
        rtp_header header;
        const std::uint8_t* payload = nullptr;
        std::size_t payload_length = 0;
        if (!read_rtp(data.data(), length, header, payload, payload_length) ||
            header.payload_type != s.format.payload_type ||
            (!known && !take_first_source(s, rtcp, from, arrival_ns(message)))) {
            ++s.stats.packets_refused;
            continue;
        }
        ++s.stats.packets_received;
        if (!s.heard || static_cast<std::int16_t>(header.sequence - s.highest_sequence) > 0) s.highest_sequence = header.sequence;
        s.heard = true;
        s.peer_ssrc = header.ssrc;
        s.buffer.put(header.sequence, payload, payload_length);
    }
}

// The first source is a port that a socket of this user holds, shared as the core's tunnels
// share theirs (loopback_port_guard::sharing). Those binds cannot tell that the socket which
// sent this datagram is the one holding the port now: its sender may have closed, and
// another user's socket have held the port and closed, in between. So the port is held from
// then on, and only a datagram from it stamped later makes it the source: the kernel stamps
// a datagram while its sender still holds the port, and while the hold lasts only this
// user's sockets can.
bool media_endpoint::impl::take_first_source(stream& s, bool rtcp, const sockaddr_in& from,
                                             std::optional<std::int64_t> arrival)
{
    std::optional<sockaddr_in>& source = rtcp ? s.rtcp_source : s.rtp_source;
    if (source) return false;
    std::vector<source_candidate>& candidates = rtcp ? s.rtcp_candidates : s.rtp_candidates;
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const source_candidate& c) { return c.port == from.sin_port; });
    if (found != candidates.end()) {
        if (arrival && *arrival > found->held_since) {
            source = from;
            (rtcp ? s.rtcp_source_guard : s.rtp_source_guard) = std::move(found->hold);
            candidates.clear();
            return true;
        }
        // Sent before the hold: a reader that lags the tunnel reads many of those, and the ones
        // stamped after the hold still come. Only a wall clock set back since moves the mark
        // (the hold has lasted at least until now).
        const std::int64_t now = wall_clock_ns();
        if (now < found->held_since) found->held_since = now;
        return false;
    }
    loopback_port_guard hold = loopback_port_guard::sharing(ntohs(from.sin_port));
    if (!hold.held()) return false;
    // Ports whose holder closed between the two binds never prove themselves; one who keeps
    // closing them there fills the list, so a random place, not the oldest, gives way, and the
    // tunnel's candidate most likely lives to its next datagram.
    if (candidates.size() >= most_candidates)
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(random() % candidates.size()));
    candidates.push_back({from.sin_port, std::move(hold), wall_clock_ns()});
    return false;
}

media_endpoint::media_endpoint(media_config config) : impl_(std::make_unique<impl>(std::move(config)))
{
    impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl_->thread = std::thread([this] { impl_->run(); });
}

media_endpoint::~media_endpoint()
{
    impl_->running = false;
    impl_->wake();
    impl_->thread.join();
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->streams.clear();
    impl_->close_device();
    if (impl_->device_to_close) impl_->device_to_close->close();
    ::close(impl_->wake_fd);
}

int media_endpoint::create_stream(stream_id& id, std::uint16_t& local_rtp_port)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto s = std::make_unique<stream>();
    for (unsigned port = impl_->config.rtp_base_port; port > 0 && port + 1 <= 65535; port += 2) {
        s->rtp_fd = bind_loopback(static_cast<std::uint16_t>(port), s->rtp_guard);
        if (s->rtp_fd < 0) continue;
        s->rtcp_fd = bind_loopback(static_cast<std::uint16_t>(port + 1), s->rtcp_guard);
        if (s->rtcp_fd >= 0) {
            s->local_port = static_cast<std::uint16_t>(port);
            break;
        }
        ::close(s->rtp_fd);
        s->rtp_fd = -1;
        s->rtp_guard.release();
    }
    if (s->local_port == 0) return EADDRINUSE;
    s->frame.assign(impl_->frame_samples, 0);
    s->ssrc = impl_->random();
    s->sequence = static_cast<std::uint16_t>(impl_->random());
    s->timestamp = impl_->random();
    do {
        id = ++impl_->last_id;
        if (impl_->last_id == std::numeric_limits<stream_id>::max()) impl_->last_id = 0;
    } while (impl_->streams.count(id));
    s->id = id;
    local_rtp_port = s->local_port;
    impl_->streams.emplace(id, std::move(s));
    impl_->wake();
    return 0;
}

int media_endpoint::configure_stream(stream_id id, const stream_params& params)
{
    if (params.remote_rtp_port == 0 || params.format.payload_type < 0 || params.format.payload_type > 127) return EINVAL;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    if (::inet_pton(AF_INET, params.remote_address.c_str(), &remote.sin_addr) != 1) return EINVAL;
    std::lock_guard<std::mutex> guard(impl_->lock);
    stream* s = impl_->find(id);
    if (!s) return ENOENT;
    if (s->started) return EBUSY;
    auto codec = impl_->config.codecs(params.format);
    if (!codec || codec->clock_rate() == 0 || codec->frame_samples() == 0) return ENOTSUP;
    auto to_bridge = std::make_unique<resampler>(codec->clock_rate(), impl_->config.clock_rate);
    auto to_codec = std::make_unique<resampler>(impl_->config.clock_rate, codec->clock_rate());
    if (!to_bridge->valid() || !to_codec->valid()) return ENOTSUP;
    s->codec = std::move(codec);
    s->to_bridge = std::move(to_bridge);
    s->to_codec = std::move(to_codec);
    s->format = params.format;
    s->remote_rtp = remote;
    s->remote_rtp.sin_port = htons(params.remote_rtp_port);
    s->remote_rtcp = remote;
    const unsigned rtcp_port = params.remote_rtcp_port ? params.remote_rtcp_port : params.remote_rtp_port + 1u;
    s->remote_rtcp.sin_port = htons(static_cast<std::uint16_t>(rtcp_port));
    s->rtp_source.reset();
    s->rtcp_source.reset();
    s->rtp_source_guard.release();
    s->rtcp_source_guard.release();
    s->rtp_candidates.clear();
    s->rtcp_candidates.clear();
    s->buffer.reset();
    s->decoded.clear();
    s->to_send.clear();
    s->configured = true;
    return 0;
}

int media_endpoint::start_stream(stream_id id)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    stream* s = impl_->find(id);
    if (!s) return ENOENT;
    if (!s->configured) return EINVAL;
    if (!s->started) {
        s->started = true;
        s->marker = true;
        s->next_rtcp = clock::now();
    }
    return 0;
}

int media_endpoint::stop_stream(stream_id id)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    stream* s = impl_->find(id);
    if (!s) return ENOENT;
    s->started = false;
    s->buffer.reset();
    s->decoded.clear();
    s->to_send.clear();
    s->concealed_run = max_concealed_run;
    return 0;
}

int media_endpoint::connect_stream(stream_id id)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    stream* s = impl_->find(id);
    if (!s) return ENOENT;
    s->connected = true;
    return 0;
}

int media_endpoint::disconnect_stream(stream_id id)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    stream* s = impl_->find(id);
    if (!s) return ENOENT;
    s->connected = false;
    return 0;
}

int media_endpoint::destroy_stream(stream_id id)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    const auto found = impl_->streams.find(id);
    if (found == impl_->streams.end()) return ENOENT;
    impl_->retired_guards.push_back(std::move(found->second->rtp_guard));
    impl_->retired_guards.push_back(std::move(found->second->rtcp_guard));
    impl_->streams.erase(found);
    impl_->wake();
    return 0;
}

int media_endpoint::local_rtp_port(stream_id id, std::uint16_t& port) const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    const stream* s = impl_->find(id);
    if (!s) return ENOENT;
    port = s->local_port;
    return 0;
}

int media_endpoint::stream_statistics(stream_id id, stream_stats& stats) const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    const stream* s = impl_->find(id);
    if (!s) return ENOENT;
    stats = s->stats;
    return 0;
}

int media_endpoint::set_sound_level(double level)
{
    if (!std::isfinite(level) || level < 0.0) return EINVAL;
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->sound_level = level;
    return 0;
}

int media_endpoint::set_input_level(double level)
{
    if (!std::isfinite(level) || level < 0.0) return EINVAL;
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->input_level = level;
    return 0;
}

int media_endpoint::sound_volume_setting(int& percent) const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    percent = impl_->device.output_volume();
    return 0;
}

int media_endpoint::input_volume_setting(int& percent) const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    percent = impl_->device.input_volume();
    return 0;
}

int media_endpoint::set_sound_volume_setting(int percent, bool keep)
{
    if (percent < 0) return EINVAL;
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->device.set_output_volume(percent, keep);
    return 0;
}

int media_endpoint::set_input_volume_setting(int percent, bool keep)
{
    if (percent < 0) return EINVAL;
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->device.set_input_volume(percent, keep);
    return 0;
}

int media_endpoint::signal_levels(unsigned& transmit, unsigned& receive) const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    transmit = impl_->transmit_level;
    receive = impl_->receive_level;
    return 0;
}

int media_endpoint::set_output_device_to_default()
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    sound_device_config config = impl_->device.config();
    if (config.output_device == "default") return 0;
    config.output_device = "default";
    impl_->device.configure(config);
    // Reopened on the default route at the next tick.
    impl_->close_device();
    impl_->device_failed = false;
    return 0;
}

int media_endpoint::set_sound_device(const sound_device_config& device)
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->device.configure(device);
    impl_->close_device();
    impl_->device_failed = false;
    return 0;
}

bool media_endpoint::sound_device_open() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->device.is_open();
}

tick_stats media_endpoint::clock_statistics() const
{
    std::lock_guard<std::mutex> guard(impl_->lock);
    tick_stats stats;
    stats.ticks = impl_->ticks;
    stats.late_over_2ms = impl_->late_ticks;
    stats.max = std::chrono::duration_cast<std::chrono::microseconds>(impl_->worst_lateness);
    const auto at_fraction = [&](double fraction) {
        const std::uint64_t wanted = static_cast<std::uint64_t>(std::ceil(fraction * double(impl_->ticks)));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < impl_->lateness.size(); ++i) {
            seen += impl_->lateness[i];
            if (seen >= wanted && wanted > 0) return std::chrono::microseconds(std::int64_t(i * lateness_bucket_us));
        }
        return std::chrono::microseconds(0);
    };
    stats.p50 = at_fraction(0.5);
    stats.p99 = at_fraction(0.99);
    return stats;
}

}  // namespace media
