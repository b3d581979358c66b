#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/media/sound_device.h"

// What the agent's calls need of the media layer: a local RTP port for the call's SDP, the
// negotiated stream once the call is established, the end of the call, and the sound
// device's levels. Calls are told apart by the agent's call id.
namespace vmccore {

// The audio stream both sides agreed on.
struct negotiated_audio {
    std::uint16_t local_rtp_port = 0;  // RTCP on the next port
    std::string remote_address;        // dotted IPv4, the core's tunnel
    std::uint16_t remote_rtp_port = 0;
    std::uint16_t remote_rtcp_port = 0;
    int payload_type = -1;
    std::string codec;  // encoding name as the SDP writes it ("opus", "PCMU", "PCMA")
    std::uint32_t clock_rate = 0;
    std::uint8_t channels = 1;
    std::string fmtp;  // the peer's format parameters, "" when none
};

class call_media {
public:
    virtual ~call_media() = default;

    // Sockets for a new call; 0 when none can be had. The port goes into the call's SDP.
    virtual std::uint16_t open_call(int call_id) = 0;
    // The call is established: audio starts flowing and is connected to the sound device.
    virtual int start_call(int call_id, const negotiated_audio& audio) = 0;
    // The call is over (also for a call that never started); its sockets are released.
    virtual void end_call(int call_id) = 0;

    virtual int set_output_device_to_default() = 0;
    // Bridge levels toward the speaker and from the microphone: 1.0 unchanged, 0.0 mute.
    virtual int set_sound_volume(float level) = 0;
    virtual int set_input_volume(float level) = 0;
    // The device's volume settings, as percentages.
    virtual int get_sound_volume(std::int32_t& percent) = 0;
    virtual int get_input_volume(std::int32_t& percent) = 0;
    // Sets a volume setting for the device open now and, kept, for devices opened later.
    virtual int set_sound_volume_setting(std::int32_t percent, bool keep) = 0;
    virtual int set_input_volume_setting(std::int32_t percent, bool keep) = 0;
    // The bridge's levels at the sound device (0 to 255): what the microphone sends to the
    // calls and what the calls send to the speaker.
    virtual int get_signal_level(std::uint32_t& transmit, std::uint32_t& receive) = 0;

    // Told, from any thread, of each started call that the sound device could not be opened
    // for; nothing is told once it is replaced by an empty handler.
    using no_sound_handler = std::function<void(int call_id)>;
    virtual void on_call_without_sound(no_sound_handler handler) { (void)handler; }
};

// The media layer's endpoint as the calls use it: codecs of its own registration (Opus, then
// PCMU and PCMA), a bridge whose port 0 is the given sound device, and RTP pairs taken from
// rtp_base_port upward (the agent holds the base pair itself, so calls get the pairs above).
std::shared_ptr<call_media> make_media_endpoint_calls(std::uint16_t rtp_base_port,
                                                      const media::sound_device_config& device);

}  // namespace vmccore
