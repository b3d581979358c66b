#include "core/media/sound_device.h"

#include <algorithm>

namespace media {
namespace {
class null_device final : public sound_device {
public:
    bool open(unsigned, unsigned frame_samples) override { frame_ = frame_samples; return true; }
    void close() override {}
    void capture(std::int16_t* frame) override { std::fill(frame, frame + frame_, std::int16_t{0}); }
    void play(const std::int16_t*) override {}
private:
    unsigned frame_ = 0;
};
}  // namespace

std::unique_ptr<sound_device> make_sound_device(const sound_device_config&) { return std::make_unique<null_device>(); }

}  // namespace media
