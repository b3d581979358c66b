/*
 * Implements call_media over one media endpoint, mapping the agent's call ids to the endpoint's
 * streams and tracking which calls were started. open_call creates and records a stream,
 * start_call configures, starts and connects it, and end_call or a repeated open_call destroys it;
 * these three share one mutex. Volume, device and signal-level calls go straight to the endpoint
 * without that lock. When the endpoint reports its sound device unavailable, each call started at
 * that moment is passed to the registered no-sound handler under a second mutex.
 */
#include "core/agent/call_media.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "core/media/media_endpoint.h"

namespace vmccore {

namespace {

// One media stream per call; the call's id maps to the endpoint's stream.
class media_endpoint_calls final : public call_media {
public:
    // The endpoint gets a config whose device_unavailable callback points back at this object.
    explicit media_endpoint_calls(media::media_config config) : endpoint_(with_report(std::move(config))) {}
    ~media_endpoint_calls() override
    {
        // Streams still open are destroyed here, before the endpoint member itself is destroyed.
        for (const auto& [call, stream] : streams_) endpoint_.destroy_stream(stream);
    }

    std::uint16_t open_call(int call_id) override
    {
        std::lock_guard lock(mutex_);
        // Reopening an id first destroys its old stream, so one id never maps to two streams and
        // the reopened call no longer counts as started.
        drop(call_id);
        media::stream_id stream = -1;
        std::uint16_t port = 0;
        // On failure nothing is recorded and 0 is returned, which callers read as no port.
        if (endpoint_.create_stream(stream, port) != 0) return 0;
        streams_[call_id] = stream;
        return port;
    }

    int start_call(int call_id, const negotiated_audio& audio) override
    {
        std::lock_guard lock(mutex_);
        const auto it = streams_.find(call_id);
        // ENOENT for an id never opened or already ended.
        if (it == streams_.end()) return ENOENT;
        media::stream_params params;
        params.remote_address = audio.remote_address;
        params.remote_rtp_port = audio.remote_rtp_port;
        params.remote_rtcp_port = audio.remote_rtcp_port;
        params.format.payload_type = audio.payload_type;
        params.format.encoding = audio.codec;
        params.format.clock_rate = audio.clock_rate;
        params.format.channels = audio.channels;
        params.format.fmtp = audio.fmtp;
        // The steps run in order and stop at the first nonzero error; only when all three succeed
        // is the call marked started, so a partly set up stream stays open but is never reported
        // as without sound.
        int err = endpoint_.configure_stream(it->second, params);
        if (err == 0) err = endpoint_.start_stream(it->second);
        if (err == 0) err = endpoint_.connect_stream(it->second);
        if (err == 0) started_.insert(call_id);
        return err;
    }

    void end_call(int call_id) override
    {
        std::lock_guard lock(mutex_);
        drop(call_id);
    }

    int set_output_device_to_default() override { return endpoint_.set_output_device_to_default(); }
    int set_sound_volume(float level) override { return endpoint_.set_sound_level(level); }
    int set_input_volume(float level) override { return endpoint_.set_input_level(level); }
    int get_sound_volume(std::int32_t& percent) override
    {
        int value = 0;
        const int err = endpoint_.sound_volume_setting(value);
        // percent is written only on success; otherwise the caller's value is left as it was.
        if (err == 0) percent = value;
        return err;
    }
    int get_input_volume(std::int32_t& percent) override
    {
        int value = 0;
        const int err = endpoint_.input_volume_setting(value);
        if (err == 0) percent = value;
        return err;
    }
    int set_sound_volume_setting(std::int32_t percent, bool keep) override
    {
        return endpoint_.set_sound_volume_setting(percent, keep);
    }
    int set_input_volume_setting(std::int32_t percent, bool keep) override
    {
        return endpoint_.set_input_volume_setting(percent, keep);
    }
    int get_signal_level(std::uint32_t& transmit, std::uint32_t& receive) override
    {
        unsigned tx = 0;
        unsigned rx = 0;
        const int err = endpoint_.signal_levels(tx, rx);
        // Both levels are written only on success.
        if (err == 0) {
            transmit = tx;
            receive = rx;
        }
        return err;
    }

    void on_call_without_sound(no_sound_handler handler) override
    {
        std::lock_guard lock(report_mutex_);
        no_sound_ = std::move(handler);
    }

private:
    media::media_config with_report(media::media_config config)
    {
        config.device_unavailable = [this] { report_without_sound(); };
        return config;
    }

    // The started set is copied and mutex_ released before the handler runs, so the handler is not
    // called with mutex_ held; a call ended after the copy may still be reported.
    void report_without_sound()
    {
        std::set<int> started;
        {
            std::lock_guard lock(mutex_);
            started = started_;
        }
        // Held while telling, so that a handler replaced is never called afterwards.
        std::lock_guard lock(report_mutex_);
        if (no_sound_)
            for (const int call : started) no_sound_(call);
    }

    // The caller holds mutex_. The id is cleared from the started set even when it has no stream;
    // an unknown id otherwise changes nothing.
    void drop(int call_id)
    {
        started_.erase(call_id);
        const auto it = streams_.find(call_id);
        if (it == streams_.end()) return;
        endpoint_.destroy_stream(it->second);
        streams_.erase(it);
    }

    std::mutex mutex_;
    std::map<int, media::stream_id> streams_;
    std::set<int> started_;
    std::mutex report_mutex_;
    no_sound_handler no_sound_;
    // Last, so that it goes first: its media thread reports into the members above.
    media::media_endpoint endpoint_;
};

}  // namespace

// Only the base port and the device are set here; device_unavailable is filled in by the
// constructor and the rest of the config keeps its defaults.
std::shared_ptr<call_media> make_media_endpoint_calls(std::uint16_t rtp_base_port,
                                                      const media::sound_device_config& device)
{
    media::media_config config;
    config.rtp_base_port = rtp_base_port;
    config.device = device;
    return std::make_shared<media_endpoint_calls>(std::move(config));
}

}  // namespace vmccore
