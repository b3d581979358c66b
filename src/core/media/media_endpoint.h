#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/media/sound_device.h"
#include "core/media/stream_codec.h"

namespace media {

struct media_config {
    // Calls take RTP/RTCP pairs from here upward (RTCP on RTP + 1), skipping pairs in use.
    std::uint16_t rtp_base_port = 4001;
    // The conference bridge: mono, 20 ms frames.
    unsigned clock_rate = 16000;
    bool echo_canceller = true;
    unsigned echo_tail_ms = 200;
    // The sound device closes this long after the last stream leaves it.
    std::chrono::milliseconds device_close_delay{1000};
    // The core closes a call's tunnels after 30 s without traffic, RTCP's included.
    std::chrono::milliseconds rtcp_interval{4000};
    sound_device_config device;
    // Called on the media thread, outside the endpoint's lock, when the sound device a call
    // wants cannot be opened: the calls go on without sound until they all end.
    std::function<void()> device_unavailable;
    // Empty: the codecs of the media layer's own registration.
    stream_codec_factory codecs;
    // Nanoseconds since 1970 on the clock the kernel stamps datagrams with; empty: the
    // system's. Tests set it to play a clock set back.
    std::function<std::int64_t()> wall_clock;
};

// The far side of a call's audio and what was negotiated with it.
struct stream_params {
    std::string remote_address = "127.0.0.1";
    std::uint16_t remote_rtp_port = 0;
    // From a=rtcp: when the SDP had one; 0 means the RTP port + 1.
    std::uint16_t remote_rtcp_port = 0;
    stream_format format;
};

using stream_id = int;

struct stream_stats {
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    // Datagrams refused because they came from anywhere but the call's peer.
    std::uint64_t packets_refused = 0;
    std::uint64_t frames_played = 0;
    std::uint64_t frames_concealed = 0;
    std::uint64_t rtcp_sent = 0;
    std::uint64_t rtcp_received = 0;
};

// How late the media clock's 20 ms ticks ran, for the benchmarks.
struct tick_stats {
    std::uint64_t ticks = 0;
    std::uint64_t late_over_2ms = 0;
    std::chrono::microseconds p50{0};
    std::chrono::microseconds p99{0};
    std::chrono::microseconds max{0};
};

// The media engine of the SIP user agent: a conference bridge whose port 0 is the sound
// device and one RTP stream per call, all driven by one media thread on a 20 ms clock. Every
// operation may be called from any thread (the agent's SIP thread) and returns 0 or an errno
// value: EINVAL for bad arguments, ENOENT for an unknown stream, EADDRINUSE when no port pair
// is free, ENOTSUP for a format no codec handles.
//
// RTP and RTCP sockets are bound to 127.0.0.1 and take datagrams only from 127.0.0.1 and only
// from the call's peer: the address and port of its SDP, or, since the core's tunnels send
// from sockets of their own, the first source that sends the call's payload type from a port
// a socket of this user holds, shared as the core's tunnels share theirs, and no other user
// holds on any address (the kernel's answer): the port is held from its first datagram on,
// and a later one, sent while the hold lasted, makes it the peer for the call. Their ports
// are held against other users on every address (loopback_port_guard), so that nobody else
// can send to the core's tunnels as the stream; a pair that cannot be held is skipped.
class media_endpoint {
public:
    explicit media_endpoint(media_config config = {});
    ~media_endpoint();
    media_endpoint(const media_endpoint&) = delete;
    media_endpoint& operator=(const media_endpoint&) = delete;

    // Binds the next free RTP/RTCP pair for a new call; its port goes into the local SDP.
    int create_stream(stream_id& id, std::uint16_t& local_rtp_port);
    // The negotiated far side and format; may be called again (a new answer) while stopped.
    int configure_stream(stream_id id, const stream_params& params);
    int start_stream(stream_id id);
    int stop_stream(stream_id id);
    // Connects the stream with bridge port 0 in both directions (and with every other
    // connected stream), opening the sound device with the first such stream.
    int connect_stream(stream_id id);
    int disconnect_stream(stream_id id);
    // Stops, disconnects and closes the stream's sockets.
    int destroy_stream(stream_id id);
    int local_rtp_port(stream_id id, std::uint16_t& port) const;
    int stream_statistics(stream_id id, stream_stats& stats) const;

    // Bridge levels of port 0: what goes to the speaker and what comes from the microphone;
    // 1.0 leaves the signal as it is, 0.0 mutes it.
    int set_sound_level(double level);
    int set_input_level(double level);
    // The sound device's volume settings as a percentage (100 by default). They are a
    // software gain applied by the device layer, not the system mixer's volume. A kept
    // setting also holds for the device opened later; one that is not kept changes only the
    // device open now (nothing when none is) and ends when it closes.
    int sound_volume_setting(int& percent) const;
    int input_volume_setting(int& percent) const;
    int set_sound_volume_setting(int percent, bool keep = true);
    int set_input_volume_setting(int percent, bool keep = true);
    // Port 0's current signal levels (0 to 255), what it sends to the calls and receives.
    int signal_levels(unsigned& transmit, unsigned& receive) const;

    // Plays on the system's default output from the next time the device opens (now, when it
    // is open).
    int set_output_device_to_default();
    int set_sound_device(const sound_device_config& device);
    bool sound_device_open() const;

    tick_stats clock_statistics() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace media
