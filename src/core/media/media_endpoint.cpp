#include "core/media/media_endpoint.h"

#include <cerrno>

namespace media {

struct media_endpoint::impl {
    media_config config;
};

media_endpoint::media_endpoint(media_config config) : impl_(std::make_unique<impl>())
{
    impl_->config = std::move(config);
}

media_endpoint::~media_endpoint() = default;

int media_endpoint::create_stream(stream_id&, std::uint16_t&) { return ENOSYS; }
int media_endpoint::configure_stream(stream_id, const stream_params&) { return ENOSYS; }
int media_endpoint::start_stream(stream_id) { return ENOSYS; }
int media_endpoint::stop_stream(stream_id) { return ENOSYS; }
int media_endpoint::connect_stream(stream_id) { return ENOSYS; }
int media_endpoint::disconnect_stream(stream_id) { return ENOSYS; }
int media_endpoint::destroy_stream(stream_id) { return ENOSYS; }
int media_endpoint::local_rtp_port(stream_id, std::uint16_t&) const { return ENOSYS; }
int media_endpoint::stream_statistics(stream_id, stream_stats&) const { return ENOSYS; }
int media_endpoint::set_sound_level(double) { return ENOSYS; }
int media_endpoint::set_input_level(double) { return ENOSYS; }
int media_endpoint::sound_volume_setting(int& percent) const { percent = 100; return 0; }
int media_endpoint::input_volume_setting(int& percent) const { percent = 100; return 0; }
int media_endpoint::set_sound_volume_setting(int) { return ENOSYS; }
int media_endpoint::set_input_volume_setting(int) { return ENOSYS; }
int media_endpoint::signal_levels(unsigned& transmit, unsigned& receive) const { transmit = receive = 0; return 0; }
int media_endpoint::set_output_device_to_default() { return 0; }
int media_endpoint::set_sound_device(const sound_device_config& device) { impl_->config.device = device; return 0; }
bool media_endpoint::sound_device_open() const { return false; }
tick_stats media_endpoint::clock_statistics() const { return {}; }

}  // namespace media
