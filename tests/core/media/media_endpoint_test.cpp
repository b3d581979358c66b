#include "core/media/media_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/media/audio_analysis.h"
#include "core/media/l16_codec.h"
#include "core/media/rtp_packet.h"
#include "core/platform/loopback_port_guard.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/udp_port_pair.h"
#include "support/wait.h"

namespace media {
namespace {

using namespace std::chrono_literals;
using tavlo::test::wait_until;

// A plain UDP socket on a loopback address, standing in for a peer or an intruder.
class udp_socket {
public:
    // Root may make it another user's (a socket belongs to the file-system user that makes it).
    explicit udp_socket(const char* address = "127.0.0.1", std::uint16_t port = 0, uid_t owner = ::geteuid())
    {
        const uid_t before = static_cast<uid_t>(::setfsuid(owner));
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::setfsuid(before);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        local.sin_port = htons(port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    // The core's end of a call tunnel: its port shared among the user's sockets and held on
    // every address, as the core's tunnels hold theirs.
    static std::unique_ptr<udp_socket> tunnel()
    {
        auto socket = std::make_unique<udp_socket>();
        socket->guard_ = loopback_port_guard(socket->fd_);
        EXPECT_TRUE(socket->guard_.held());
        return socket;
    }
    ~udp_socket() { ::close(fd_); }

    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }

    void send_to(std::uint16_t port, const std::vector<std::uint8_t>& data) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The next datagram within the deadline, empty when none came.
    std::vector<std::uint8_t> receive(std::chrono::milliseconds deadline) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return {};
        std::vector<std::uint8_t> data(2048);
        const auto n = ::recv(fd_, data.data(), data.size(), 0);
        data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return data;
    }

private:
    int fd_ = -1;
    loopback_port_guard guard_;
    bool bound_ = false;
    std::uint16_t port_ = 0;
};

std::vector<std::uint8_t> l16_packet(std::uint16_t sequence, std::uint8_t payload_type = 96)
{
    std::vector<std::uint8_t> packet(rtp_layout::header_size + 640, 0);
    rtp_header header;
    header.payload_type = payload_type;
    header.sequence = sequence;
    header.timestamp = 320u * sequence;
    header.ssrc = 0x1234;
    write_rtp_header(header, packet.data(), packet.size());
    return packet;
}

media_config test_config(sound_device_config device = {sound_device_kind::null_device, "default", "default", "", ""})
{
    media_config config;
    config.rtp_base_port = tavlo::test::free_udp_pair();
    config.device = std::move(device);
    config.codecs = test::l16_factory;
    return config;
}

stream_stats stats_of(const media_endpoint& endpoint, stream_id id)
{
    stream_stats stats;
    endpoint.stream_statistics(id, stats);
    return stats;
}

struct started_stream {
    stream_id id = 0;
    std::uint16_t port = 0;
};

started_stream start_stream(media_endpoint& endpoint, std::uint16_t remote_rtp, std::uint16_t remote_rtcp = 0,
                            stream_format format = test::l16_format())
{
    started_stream s;
    EXPECT_EQ(endpoint.create_stream(s.id, s.port), 0);
    stream_params params;
    params.remote_rtp_port = remote_rtp;
    params.remote_rtcp_port = remote_rtcp;
    params.format = std::move(format);
    EXPECT_EQ(endpoint.configure_stream(s.id, params), 0);
    EXPECT_EQ(endpoint.start_stream(s.id), 0);
    EXPECT_EQ(endpoint.connect_stream(s.id), 0);
    return s;
}

std::uint64_t datagrams_read(const media_endpoint& endpoint, stream_id id)
{
    const stream_stats stats = stats_of(endpoint, id);
    return stats.packets_received + stats.packets_refused;
}

// Sends the call's packets from `peer` one at a time, each once the endpoint has read the one
// before, as the core's tunnel forwards them 20 ms apart, until `count` more are heard; the
// first from a port not yet proved is not. False when they are not heard.
bool heard_from(const udp_socket& peer, const media_endpoint& endpoint, const started_stream& s, std::uint64_t count,
                std::uint16_t first_sequence = 100)
{
    const std::uint64_t wanted = stats_of(endpoint, s.id).packets_received + count;
    for (std::uint16_t i = 0; i < count + 3; ++i) {
        const std::uint64_t read = datagrams_read(endpoint, s.id);
        peer.send_to(s.port, l16_packet(static_cast<std::uint16_t>(first_sequence + i)));
        if (!wait_until([&] { return datagrams_read(endpoint, s.id) > read; }, 5s)) return false;
        if (stats_of(endpoint, s.id).packets_received >= wanted) return true;
    }
    return false;
}

// The peer is the address and port of the SDP when it sends from there (two agents side
// by side); through the core's tunnels it sends from a socket of its own, so the first
// source of the call's payload type becomes the peer.
struct foreign_source_case {
    const char* name;
    bool peer_sends_from_announced_port;
};

class ForeignSources : public ::testing::TestWithParam<foreign_source_case> {};

TEST_P(ForeignSources, RtpFromALocalPortOtherThanTheCallsPeerIsDropped)
{
    media_endpoint endpoint(test_config());
    udp_socket announced;
    const auto tunnel = udp_socket::tunnel();
    udp_socket intruder;
    udp_socket other_host("127.0.0.2");
    ASSERT_TRUE(other_host.bound());
    const udp_socket& peer = GetParam().peer_sends_from_announced_port ? announced : *tunnel;
    const auto s = start_stream(endpoint, announced.port());

    ASSERT_TRUE(heard_from(peer, endpoint, s, 10)) << "received " << stats_of(endpoint, s.id).packets_received;
    const stream_stats before = stats_of(endpoint, s.id);

    for (std::uint16_t i = 10; i < 20; ++i) {
        intruder.send_to(s.port, l16_packet(i));
        other_host.send_to(s.port, l16_packet(i));
    }
    ASSERT_TRUE(wait_until([&] { return stats_of(endpoint, s.id).packets_refused == before.packets_refused + 20; }, 5s))
        << "refused " << stats_of(endpoint, s.id).packets_refused - before.packets_refused << " of 20";
    EXPECT_EQ(stats_of(endpoint, s.id).packets_received, 10u);
}

INSTANTIATE_TEST_SUITE_P(Media, ForeignSources,
                         ::testing::Values(foreign_source_case{"FromTheSdpPort", true},
                                           foreign_source_case{"ThroughATunnelSocket", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MediaEndpoint, NothingFromAnotherHostBecomesThePeer)
{
    media_endpoint endpoint(test_config());
    udp_socket announced;
    udp_socket other_host("127.0.0.2");
    const auto tunnel = udp_socket::tunnel();
    const auto s = start_stream(endpoint, announced.port());
    for (std::uint16_t i = 0; i < 5; ++i) other_host.send_to(s.port, l16_packet(i));
    ASSERT_TRUE(wait_until([&] { return stats_of(endpoint, s.id).packets_refused == 5; }, 5s));
    // Nor does a packet of another payload type.
    tunnel->send_to(s.port, l16_packet(5, 0));
    ASSERT_TRUE(wait_until([&] { return stats_of(endpoint, s.id).packets_refused == 6; }, 5s));
    EXPECT_TRUE(heard_from(*tunnel, endpoint, s, 3));
}

// Sockets other than the core's tunnel send the call's payload type before it does, each from
// a new socket, as one who reads the stream's port in /proc/net/udp can: none may become the
// peer, or its audio would play in the call, or, when its socket is gone, the call would hear
// nothing at all.
struct early_sender_case {
    const char* name;
    bool other_users;  // root only
    bool shared;       // its port held as the core's tunnels hold theirs
    enum { stays_open, closes_at_once, closes_once_read } closing;
};

class EarlySenders : public ::testing::TestWithParam<early_sender_case> {};

std::size_t open_descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST_P(EarlySenders, NeverBecomeThePeerAndTheTunnelIsHeard)
{
    const early_sender_case& c = GetParam();
    if (c.other_users && ::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
    media_endpoint endpoint(test_config());
    udp_socket announced;
    const auto tunnel = udp_socket::tunnel();
    const auto s = start_stream(endpoint, announced.port());
    const std::size_t descriptors = open_descriptors();
    std::vector<std::unique_ptr<udp_socket>> open;
    constexpr std::uint16_t rounds = 40;
    for (std::uint16_t i = 0; i < rounds; ++i) {
        auto sender = c.shared ? udp_socket::tunnel()
                               : std::make_unique<udp_socket>("127.0.0.1", 0, c.other_users ? tavlo::test::other_user : ::geteuid());
        ASSERT_TRUE(sender->bound());
        const std::uint64_t read = datagrams_read(endpoint, s.id);
        sender->send_to(s.port, l16_packet(i));
        if (c.closing == early_sender_case::closes_once_read) {
            ASSERT_TRUE(wait_until([&] { return datagrams_read(endpoint, s.id) > read; }, 5s));
        }
        if (c.closing == early_sender_case::stays_open) open.push_back(std::move(sender));
    }
    ASSERT_TRUE(wait_until([&] { return datagrams_read(endpoint, s.id) >= rounds; }, 5s));
    EXPECT_EQ(stats_of(endpoint, s.id).packets_received, 0u) << "an early sender became the peer";
    open.clear();
    // Ports held in the hope of a second datagram that never comes are few.
    EXPECT_LE(open_descriptors(), descriptors + 16);
    EXPECT_TRUE(heard_from(*tunnel, endpoint, s, 5)) << "the tunnel's audio is not heard";
}

INSTANTIATE_TEST_SUITE_P(
    Media, EarlySenders,
    ::testing::Values(
        early_sender_case{"AnotherUsersSocketClosedAsSoonAsItSent", true, false, early_sender_case::closes_at_once},
        early_sender_case{"AnotherUsersSocketStillOpen", true, false, early_sender_case::stays_open},
        early_sender_case{"ThisUsersSocketClosedAsSoonAsItSent", false, false, early_sender_case::closes_at_once},
        early_sender_case{"ThisUsersSocketThatDoesNotShareItsPort", false, false, early_sender_case::stays_open},
        early_sender_case{"ThisUsersSharedSocketClosedAsSoonAsItSent", false, true, early_sender_case::closes_at_once},
        early_sender_case{"ThisUsersSharedSocketClosedOnceItWasRead", false, true, early_sender_case::closes_once_read}),
    [](const auto& info) { return std::string(info.param.name); });

// The wall clock in nanoseconds, read `ahead` of the kernel's stamps.
std::int64_t wall_clock_ahead(std::chrono::nanoseconds ahead)
{
    const auto read = std::chrono::system_clock::now().time_since_epoch() + ahead;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(read).count();
}

// The wall clock read an hour ahead when the tunnel's port was first held and was set right
// since: the kernel's stamps on the tunnel's datagrams all look older than the hold.
TEST(MediaEndpoint, AWallClockSetBackWhileTheTunnelIsProvedDoesNotKeepItOut)
{
    media_config config = test_config();
    auto reads = std::make_shared<std::atomic<int>>(0);
    config.wall_clock = [reads] { return wall_clock_ahead(reads->fetch_add(1) == 0 ? 1h : 0h); };
    media_endpoint endpoint(config);
    udp_socket announced;
    const auto tunnel = udp_socket::tunnel();
    const auto s = start_stream(endpoint, announced.port());
    EXPECT_TRUE(heard_from(*tunnel, endpoint, s, 5)) << "heard " << stats_of(endpoint, s.id).packets_received;
    EXPECT_GE(reads->load(), 2) << "the clock was read again";
}

// A media thread that reads each datagram a while after the kernel stamped it (a loaded
// machine) sees the tunnel's datagrams as older than the hold for as long as it lags; a clock
// read 100 ms ahead of the stamps is that lag, held for the whole call. The tunnel, sending
// every 20 ms, is still taken once it has sent past the hold.
TEST(MediaEndpoint, AReaderThatLagsTheTunnelStillTakesIt)
{
    media_config config = test_config();
    config.wall_clock = [] { return wall_clock_ahead(100ms); };
    media_endpoint endpoint(config);
    udp_socket announced;
    const auto tunnel = udp_socket::tunnel();
    const auto s = start_stream(endpoint, announced.port());
    std::uint16_t sequence = 100;
    const bool heard = wait_until([&] {
        tunnel->send_to(s.port, l16_packet(sequence++));
        std::this_thread::sleep_for(20ms);
        return stats_of(endpoint, s.id).packets_received >= 5;
    }, 5s);
    EXPECT_TRUE(heard) << "heard " << stats_of(endpoint, s.id).packets_received << " of " << sequence - 100;
}

// Keeps the calling thread, and the threads it starts, from reading who owns sockets: no
// netlink socket (the kernel's socket diagnostics) and no file opened (/proc/net), as in a
// sandbox. The filter compares system call numbers of this build's architecture only.
bool deny_socket_owner_reading()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where the owners of a socket cannot be read, the core's tunnel still becomes the peer: the
// kernel's bind rule says that no other user holds its port, and an intruder is still refused.
TEST(MediaEndpoint, TheTunnelBecomesThePeerWhereSocketOwnersCannotBeRead)
{
    const media_config config = test_config();
    std::unique_ptr<media_endpoint> endpoint;
    bool denied = false;
    // The media thread inherits the filter of the thread that starts it.
    std::thread([&] {
        denied = deny_socket_owner_reading();
        endpoint = std::make_unique<media_endpoint>(config);
    }).join();
    ASSERT_TRUE(denied) << "the filter is installed";
    udp_socket announced;
    const auto tunnel = udp_socket::tunnel();
    const auto s = start_stream(*endpoint, announced.port());
    EXPECT_TRUE(heard_from(*tunnel, *endpoint, s, 5)) << "the tunnel's audio is heard";
    if (::geteuid() != 0) return;
    udp_socket intruder("127.0.0.1", 0, tavlo::test::other_user);
    ASSERT_TRUE(intruder.bound());
    const auto other = start_stream(*endpoint, announced.port());
    for (std::uint16_t i = 0; i < 5; ++i) intruder.send_to(other.port, l16_packet(i));
    ASSERT_TRUE(wait_until([&] { return stats_of(*endpoint, other.id).packets_refused >= 5; }, 5s));
    EXPECT_EQ(stats_of(*endpoint, other.id).packets_received, 0u) << "the other user's audio was taken";
}

TEST(MediaEndpoint, SendsRtcpToTheAnnouncedPortAndHearsItOnRtpPlusOne)
{
    auto config = test_config();
    config.rtcp_interval = 200ms;
    media_endpoint endpoint(config);
    udp_socket rtp;
    udp_socket rtcp;  // an a=rtcp: port, not RTP + 1
    const auto s = start_stream(endpoint, rtp.port(), rtcp.port());
    for (int i = 0; i < 3; ++i) {
        const auto report = rtcp.receive(2s);
        ASSERT_FALSE(report.empty()) << "no RTCP report " << i;
        EXPECT_TRUE(is_rtcp(report.data(), report.size()));
        EXPECT_EQ(report[1], rtp_layout::rtcp_sr);
    }
    std::vector<std::uint8_t> receiver_report{0x80, rtp_layout::rtcp_rr, 0, 1, 0, 0, 0x12, 0x34};
    rtcp.send_to(static_cast<std::uint16_t>(s.port + 1), receiver_report);
    ASSERT_TRUE(wait_until([&] { return stats_of(endpoint, s.id).rtcp_received == 1; }, 5s));
}

// The core closes a call's tunnels after 30 s without traffic; RTCP keeps its tunnel up.
TEST(MediaEndpoint, RtcpReportsComeAtLeastEveryFiveSeconds)
{
    media_endpoint endpoint(test_config());
    udp_socket rtp;
    udp_socket rtcp;
    start_stream(endpoint, rtp.port(), rtcp.port());
    ASSERT_FALSE(rtcp.receive(2s).empty()) << "no report when the stream starts";
    const auto first = std::chrono::steady_clock::now();
    ASSERT_FALSE(rtcp.receive(6s).empty()) << "no second report";
    EXPECT_LE(std::chrono::steady_clock::now() - first, 5s);
}

TEST(MediaEndpoint, StreamsTakeFreePairsFromTheBasePortOnLoopback)
{
    auto config = test_config();
    media_endpoint endpoint(config);
    // The base pair is half taken, as the agent's own pair is.
    udp_socket squatter("127.0.0.1", config.rtp_base_port);
    ASSERT_TRUE(squatter.bound());
    started_stream first;
    started_stream second;
    ASSERT_EQ(endpoint.create_stream(first.id, first.port), 0);
    ASSERT_EQ(endpoint.create_stream(second.id, second.port), 0);
    EXPECT_GT(first.port, config.rtp_base_port);
    EXPECT_EQ((first.port - config.rtp_base_port) % 2, 0);
    EXPECT_GT(second.port, first.port);
    EXPECT_NE(first.id, second.id);
    // Both ports of each pair are ours, on 127.0.0.1.
    for (const std::uint16_t port : {first.port, std::uint16_t(first.port + 1), second.port, std::uint16_t(second.port + 1)})
        EXPECT_FALSE(udp_socket("127.0.0.1", port).bound()) << port;
    ASSERT_EQ(endpoint.destroy_stream(first.id), 0);
    // Freed once the media thread has left the wait that still holds the socket.
    EXPECT_TRUE(wait_until([&] { return udp_socket("127.0.0.1", first.port).bound(); }, 10s));
}

// Anyone holding a stream's port on another address could send to the core's tunnels as the
// stream, with 127.0.0.1 as the source (IP_PKTINFO).
TEST(MediaEndpoint, NoOtherUserCanHoldAStreamsPortsOnAnyAddressWhileItLives)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    media_endpoint endpoint(test_config());
    started_stream s;
    ASSERT_EQ(endpoint.create_stream(s.id, s.port), 0);
    std::vector<tavlo::test::port_grab> grabs;
    for (const char* address : {"127.0.0.2", "0.0.0.0", "::", "::ffff:127.0.0.2"})
        for (const bool shared : {false, true}) grabs.push_back({address, shared, shared, false});
    for (const std::uint16_t port : {s.port, std::uint16_t(s.port + 1)}) {
        const auto results = tavlo::test::grab_as_other_user(port, grabs);
        ASSERT_EQ(results.size(), grabs.size()) << "the other user's process ran";
        for (std::size_t i = 0; i < grabs.size(); ++i)
            EXPECT_EQ(results[i], EADDRINUSE) << port << " at " << describe(grabs[i]) << ": " << results[i];
    }
    ASSERT_EQ(endpoint.destroy_stream(s.id), 0);
    const auto free_elsewhere = [&] {
        const auto results = tavlo::test::grab_as_other_user(s.port, {{"127.0.0.2"}, {"0.0.0.0"}});
        return results == std::vector<int>{0, 0};
    };
    EXPECT_TRUE(wait_until(free_elsewhere, 10s)) << "the ports are free again once the stream is gone";
}

TEST(MediaEndpoint, APairAnotherUserHoldsOnAnotherAddressIsSkipped)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
    for (const unsigned held : {0u, 1u}) {
        SCOPED_TRACE(held == 0 ? "RTP port held" : "RTCP port held");
        auto config = test_config();
        const udp_socket other("127.0.0.2", static_cast<std::uint16_t>(config.rtp_base_port + held),
                               tavlo::test::other_user);
        ASSERT_TRUE(other.bound());
        media_endpoint endpoint(config);
        started_stream s;
        ASSERT_EQ(endpoint.create_stream(s.id, s.port), 0);
        EXPECT_GT(s.port, config.rtp_base_port);
        EXPECT_EQ((s.port - config.rtp_base_port) % 2, 0);
        // Nothing of the skipped pair is kept.
        EXPECT_TRUE(udp_socket("127.0.0.1", config.rtp_base_port).bound());
        EXPECT_TRUE(udp_socket("127.0.0.1", static_cast<std::uint16_t>(config.rtp_base_port + 1)).bound());
    }
}

TEST(MediaEndpoint, RefusesWhatItCannotUse)
{
    media_endpoint endpoint(test_config());
    stream_id id = 0;
    std::uint16_t port = 0;
    ASSERT_EQ(endpoint.create_stream(id, port), 0);
    struct bad_case {
        const char* name;
        stream_id id;
        stream_params params;
        int expected;
    };
    stream_params good;
    good.remote_rtp_port = 5000;
    good.format = test::l16_format();
    auto with = [&](auto change) {
        stream_params p = good;
        change(p);
        return p;
    };
    const std::vector<bad_case> cases{
        {"unknown stream", id + 100, good, ENOENT},
        {"no remote port", id, with([](stream_params& p) { p.remote_rtp_port = 0; }), EINVAL},
        {"unreadable address", id, with([](stream_params& p) { p.remote_address = "localhost"; }), EINVAL},
        {"payload type above 127", id, with([](stream_params& p) { p.format.payload_type = 128; }), EINVAL},
        {"unknown codec", id, with([](stream_params& p) { p.format.encoding = "G729"; }), ENOTSUP},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoint.configure_stream(c.id, c.params), c.expected) << c.name;
    EXPECT_EQ(endpoint.start_stream(id), EINVAL) << "a stream with no far side";
    EXPECT_EQ(endpoint.connect_stream(id + 100), ENOENT);
    EXPECT_EQ(endpoint.destroy_stream(id + 100), ENOENT);
    EXPECT_EQ(endpoint.set_sound_level(-1), EINVAL);
}

TEST(MediaEndpoint, TheSoundDeviceOpensWithTheFirstCallAndClosesAboutASecondAfterTheLast)
{
    media_endpoint endpoint(test_config());
    udp_socket peer;
    const auto s = start_stream(endpoint, peer.port());
    ASSERT_TRUE(wait_until([&] { return endpoint.sound_device_open(); }, 10s));
    const auto left = std::chrono::steady_clock::now();
    ASSERT_EQ(endpoint.destroy_stream(s.id), 0);
    EXPECT_TRUE(endpoint.sound_device_open());
    ASSERT_TRUE(wait_until([&] { return !endpoint.sound_device_open(); }, 10s));
    const auto closed_after = std::chrono::steady_clock::now() - left;
    EXPECT_GE(closed_after, 950ms);
    // About a second: neither at once nor held for a later event; past the second, the margin is
    // a loaded machine's scheduler's.
    EXPECT_LE(closed_after, 3500ms);
}

struct tone_case {
    const char* name;
    stream_format format;  // L16 is the tests' own codec; the others are the registered ones
    double speaker_level;  // what set_sound_level gives both sides
    double input_level = 1.0;  // and set_input_level
};

stream_format format_of(int payload_type, const char* encoding, unsigned clock_rate, const char* fmtp = "")
{
    stream_format format;
    format.payload_type = payload_type;
    format.encoding = encoding;
    format.clock_rate = clock_rate;
    format.fmtp = fmtp;
    return format;
}

class TonesBetweenEndpoints : public ::testing::TestWithParam<tone_case> {};

// Two endpoints over loopback RTP, each with a WAV file as microphone and another as
// speaker: each file must get the other side's tone.
TEST_P(TonesBetweenEndpoints, ArriveAtTheFarFileInFrequencyAndWhole)
{
    tavlo::test::temp_dir dir;
    const unsigned rate = 16000;
    ASSERT_TRUE(test::write_tone_wav(dir.str() + "/440.wav", 440, 44100, 1.3));
    ASSERT_TRUE(test::write_tone_wav(dir.str() + "/1000.wav", 1000, rate, 2.7));
    sound_device_config a_device{sound_device_kind::wav_file, "", "", dir.str() + "/440.wav", dir.str() + "/a_out.wav"};
    sound_device_config b_device{sound_device_kind::wav_file, "", "", dir.str() + "/1000.wav", dir.str() + "/b_out.wav"};
    {
        auto a_config = test_config(a_device);
        auto b_config = test_config(b_device);
        if (GetParam().format.encoding != "L16") a_config.codecs = b_config.codecs = nullptr;
        media_endpoint a(a_config);
        media_endpoint b(b_config);
        for (auto* endpoint : {&a, &b}) {
            ASSERT_EQ(endpoint->set_sound_level(GetParam().speaker_level), 0);
            ASSERT_EQ(endpoint->set_input_level(GetParam().input_level), 0);
        }
        started_stream a_stream;
        started_stream b_stream;
        ASSERT_EQ(a.create_stream(a_stream.id, a_stream.port), 0);
        ASSERT_EQ(b.create_stream(b_stream.id, b_stream.port), 0);
        stream_params to_b;
        to_b.remote_rtp_port = b_stream.port;
        to_b.format = GetParam().format;
        stream_params to_a = to_b;
        to_a.remote_rtp_port = a_stream.port;
        ASSERT_EQ(a.configure_stream(a_stream.id, to_b), 0);
        ASSERT_EQ(b.configure_stream(b_stream.id, to_a), 0);
        for (auto [endpoint, id] : {std::pair{&a, a_stream.id}, std::pair{&b, b_stream.id}}) {
            ASSERT_EQ(endpoint->start_stream(id), 0);
            ASSERT_EQ(endpoint->connect_stream(id), 0);
        }
        // Four seconds of audio each way.
        ASSERT_TRUE(wait_until([&] { return stats_of(b, b_stream.id).packets_received >= 200 &&
                                            stats_of(a, a_stream.id).packets_received >= 200; }, 10s));
        unsigned transmit = 0;
        unsigned receive = 0;
        a.signal_levels(transmit, receive);
        EXPECT_EQ(transmit > 0, GetParam().input_level > 0);
        a.destroy_stream(a_stream.id);
        b.destroy_stream(b_stream.id);
        int volume = 0;
        a.sound_volume_setting(volume);
        EXPECT_EQ(volume, 100) << "bridge levels are not the device's volume setting";
    }
    for (const auto& [file, frequency] : {std::pair{"/a_out.wav", 1000.0}, std::pair{"/b_out.wav", 440.0}}) {
        wav_audio heard;
        ASSERT_TRUE(read_wav(dir.str() + file, heard)) << file;
        ASSERT_EQ(heard.sample_rate, rate);
        const auto report = test::analyse_tone(heard.samples, rate);
        if (GetParam().speaker_level == 0.0 || GetParam().input_level == 0.0) {
            EXPECT_EQ(report.audible_frames, 0u) << file << " should be silent";
            continue;
        }
        ASSERT_GT(report.frames, 150u) << file;
        // The last frames may be cut by the end of the call.
        const double present = double(report.audible_frames) / double(report.frames - 2);
        EXPECT_GE(present, 0.95) << file << ": " << report.audible_frames << " of " << report.frames;
        EXPECT_NEAR(report.frequency, frequency, frequency * 0.02) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Media, TonesBetweenEndpoints,
                         ::testing::Values(tone_case{"AtTheBridgeRate", test::l16_format(16000), 1.0},
                                           tone_case{"ResampledTo8kHz", test::l16_format(8000), 1.0},
                                           tone_case{"MutedSpeaker", test::l16_format(16000), 0.0},
                                           tone_case{"MutedMicrophone", test::l16_format(16000), 1.0, 0.0},
                                           tone_case{"Opus", format_of(19, "opus", 16000, "maxplaybackrate=16000"), 1.0},
                                           tone_case{"PCMU", format_of(0, "PCMU", 8000), 1.0},
                                           tone_case{"PCMA", format_of(8, "PCMA", 8000), 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });


TEST(MediaEndpoint, TheClockStopsWhileThereIsNoCallAndRunsDuringOne)
{
    media_endpoint endpoint(test_config());
    const auto ticks = [&] { return endpoint.clock_statistics().ticks; };
    // An idle program must not wake fifty times a second for a clock nothing listens to.
    EXPECT_FALSE(wait_until([&] { return ticks() > 0; }, 300ms)) << ticks() << " ticks without a call";

    udp_socket peer;
    const auto s = start_stream(endpoint, peer.port());
    ASSERT_TRUE(wait_until([&] { return ticks() >= 5; }, 10s));
    ASSERT_EQ(endpoint.destroy_stream(s.id), 0);
    // Once the device has closed after the last call, the clock stops again.
    ASSERT_TRUE(wait_until([&] { return !endpoint.sound_device_open(); }, 10s));
    const auto stopped = ticks();
    EXPECT_FALSE(wait_until([&] { return ticks() > stopped + 1; }, 300ms));
}

}  // namespace
}  // namespace media
