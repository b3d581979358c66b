#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/agent/agent_clock.h"
#include "core/agent/call_media.h"
#include "core/agent/pending_messages.h"

class IClientNotify;
class IClientUtil;
class random_source;

namespace vmccore {

struct agent_options {
    timeout_settings timeouts;
    // When an unanswered MESSAGE or WHISPER goes out again, counted from its first sending,
    // and when its retransmission ends.
    std::vector<std::chrono::milliseconds> retransmit_at{std::chrono::milliseconds(500), std::chrono::milliseconds(1500),
                                                         std::chrono::milliseconds(3500), std::chrono::milliseconds(7500)};
    std::chrono::milliseconds give_up_at{10000};
    // MESSAGE and WHISPER requests the core has and has not answered, at most; later ones
    // wait in the agent, in their order, and go as answers come. A burst sent at once would
    // overrun the sockets' queues between the two applications, and what is sent again
    // after a loss arrives after what was written later.
    std::size_t messages_in_flight = 16;
    // How long a stop waits for the answers to messages the core has (and for the messages
    // still waiting their turn), so that a quit right after sending does not leave a
    // delivered message looking failed.
    std::chrono::milliseconds answers_at_stop{2500};
    // What that schedule runs on; none: the steady clock.
    std::shared_ptr<agent_clock> clock;
    // Logs the start line and headers of every datagram (never a body).
    bool trace = false;
    // The sound device of the calls' media endpoint.
    media::sound_device_config sound_device;
    // The calls' media; none: the media layer's endpoint on that device, with RTP pairs above
    // the agent's own.
    std::shared_ptr<call_media> media;
    // Where the SIP port is drawn from when none is given; none: libsodium's generator.
    random_source* port_random = nullptr;
};

// Thrown by the agent's start when its RTP pair, or every SIP port it tried, is held by
// someone else on another address, so that it could not keep them from other users.
class sip_ports_held : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why GetInstance made no agent.
enum class agent_start_failure { none, ports_held, other };

// Status returned by every operation when the agent's SIP thread is gone.
inline constexpr int agent_not_running = -2;

// The application's SIP user agent on the loopback link to the chat core. One SIP thread owns
// the stack; every operation is carried out there and returns its status (0 for success).
// The SIP socket is bound to 127.0.0.1 and connected to the core's port: the kernel refuses
// every datagram from elsewhere before the agent reads it. With no port given, the port is
// drawn from the whole unprivileged range, then left to the system.
class CPJSipClient {
public:
    // The process-wide agent: made on first use (nullptr when it cannot start, with the
    // reason in `failure` when given), the arguments of later calls ignored.
    static CPJSipClient* GetInstance(std::uint16_t localSipPort, std::uint16_t communicatorPort,
                                     std::uint16_t rtpPort, IClientNotify* notify, IClientUtil* util,
                                     agent_start_failure* failure = nullptr);
    static void DestroyInstance();
    static CPJSipClient* CurrentInstance();

    // Throws sip_ports_held when others hold the ports it needs, std::runtime_error when the
    // stack cannot start otherwise (an RTP port bound here already, say).
    CPJSipClient(std::uint16_t localSipPort, std::uint16_t communicatorPort, std::uint16_t rtpPort,
                 IClientNotify* notify, IClientUtil* util, agent_options options = {});
    virtual ~CPJSipClient();
    CPJSipClient(const CPJSipClient&) = delete;
    CPJSipClient& operator=(const CPJSipClient&) = delete;

    bool AddAccount(const std::string& user);
    int SendRegister(const std::string& user, bool doRegister);
    int SendSubscribe(const std::string& user, const std::string& contactPublicKey, bool subscribe);
    int SendTextMessage(const std::string& text, const std::string& contactPublicKey, const std::string& user,
                        std::uint64_t messageId, bool relayAllowed, std::uint64_t customCode,
                        const std::vector<std::string>& imageIds, const std::vector<std::string>& imageKeys,
                        const std::vector<std::uint32_t>& imageSizes, std::uint16_t whisperTimeout,
                        std::int64_t createdTime);
    int SendOptions(const std::string& user);

    // Calls, at most four at a time. MakeCall reports OnCallRinging as the INVITE leaves and
    // yields the call id (0 to 3); a call that cannot be placed returns an error and leaves
    // callId at -1. Every call ends with exactly one OnCallEnded, a local hang-up included.
    int MakeCall(const std::string& user, const std::string& contactPublicKey, std::int32_t& callId);
    int AcceptCall(std::int64_t callId);
    int RejectCall(std::int64_t callId);
    int HangupCall(std::int64_t callId);
    bool GetCallerForCall(std::int64_t callId, std::string& caller);

    // Sound: the setters adjust the bridge's levels toward the speaker and from the
    // microphone; the getters read the device's volume settings (percent).
    int SetOutputDeviceToDefault();
    int SetSoundVolume(float level);
    int SetInputVolume(float level);
    int GetSoundVolume(std::int32_t& volume);
    int GetInputVolume(std::int32_t& volume);
    // The device's volume settings (percent) for the device open now, the current call's;
    // kept, also for the calls that start later.
    int SetOutputVolumeSetting(std::int32_t volume, bool keep);
    int SetInputVolumeSetting(std::int32_t volume, bool keep);
    // The bridge's current levels at the sound device (0 to 255): transmit is the
    // microphone's signal going to the calls, receive the calls' signal going to the speaker.
    int GetSignalLevel(std::uint32_t& transmitLevel, std::uint32_t& receiveLevel);

    // From the moment the core begins to stop, nothing new from its port is taken as a
    // peer's request: each is refused with 503 (which a peer's core keeps a message for and
    // sends again) and reaches nobody, since the core that vouches for its port is going.
    // The answers to the agent's own requests still count. Any thread; the stop begins with
    // it, and a host that stops the core beside the agent calls it before the core's stop.
    void StopTakingRequests();

    // The port the SIP socket is bound to.
    std::uint16_t BoundSipPort() const;
    // The first port of the RTP pair the agent holds.
    std::uint16_t RtpPort() const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace vmccore
