#include "core/agent/call_media.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace vmccore {

namespace {

int bind_loopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Holds each call's RTP and RTCP ports so that the SDP names ports that are ours, and
// carries no audio: the signalling works while no media layer is linked in.
class port_holding_media final : public call_media {
public:
    explicit port_holding_media(std::uint16_t base) : base_(base) {}
    ~port_holding_media() override
    {
        for (auto& [id, fds] : calls_) close_pair(fds);
    }

    std::uint16_t open_call(int call_id) override
    {
        std::lock_guard lock(mutex_);
        if (const auto it = calls_.find(call_id); it != calls_.end()) close_pair(it->second);
        calls_.erase(call_id);
        // The agent's own pair sits at the base; calls take the even ports above it.
        for (unsigned port = base_ + 2u; port + 1 <= 65535u; port += 2) {
            const int rtp = bind_loopback(static_cast<std::uint16_t>(port));
            if (rtp < 0) continue;
            const int rtcp = bind_loopback(static_cast<std::uint16_t>(port + 1));
            if (rtcp < 0) {
                ::close(rtp);
                continue;
            }
            calls_[call_id] = {rtp, rtcp};
            return static_cast<std::uint16_t>(port);
        }
        return 0;
    }
    int start_call(int call_id, const negotiated_audio&) override
    {
        std::lock_guard lock(mutex_);
        return calls_.count(call_id) ? 0 : ENOENT;
    }
    void end_call(int call_id) override
    {
        std::lock_guard lock(mutex_);
        if (const auto it = calls_.find(call_id); it != calls_.end()) {
            close_pair(it->second);
            calls_.erase(it);
        }
    }
    int set_output_device_to_default() override { return ENOTSUP; }
    int set_sound_volume(float) override { return ENOTSUP; }
    int set_input_volume(float) override { return ENOTSUP; }
    int get_sound_volume(std::int32_t&) override { return ENOTSUP; }
    int get_input_volume(std::int32_t&) override { return ENOTSUP; }

private:
    static void close_pair(std::pair<int, int>& fds)
    {
        ::close(fds.first);
        ::close(fds.second);
    }

    const std::uint16_t base_;
    std::mutex mutex_;
    std::map<int, std::pair<int, int>> calls_;
};

}  // namespace

std::shared_ptr<call_media> make_default_call_media(std::uint16_t rtp_base_port)
{
    return std::make_shared<port_holding_media>(rtp_base_port);
}

}  // namespace vmccore
