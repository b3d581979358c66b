#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace media {

enum class sound_device_kind { portaudio, null_device, wav_file };

struct sound_device_config {
    sound_device_kind kind = sound_device_kind::portaudio;
    // PortAudio device names; "default" is the system's default route.
    std::string input_device = "default";
    std::string output_device = "default";
    // WAV-file device: the microphone is read from input_wav (again from the start when it
    // ends; silence when empty), the speaker is written to output_wav (nothing when empty).
    std::string input_wav;
    std::string output_wav;
};

// One sound device as the media thread uses it: every 20 ms tick reads one frame from the
// microphone and writes one frame to the speaker, mono at the bridge's clock rate.
class sound_device {
public:
    virtual ~sound_device() = default;
    // Returns false when the device cannot be used.
    virtual bool open(unsigned clock_rate, unsigned frame_samples) = 0;
    virtual void close() = 0;
    // Fills one frame; silence for what the device could not deliver.
    virtual void capture(std::int16_t* frame) = 0;
    virtual void play(const std::int16_t* frame) = 0;
};

// The device of a configuration; never nullptr.
std::unique_ptr<sound_device> make_sound_device(const sound_device_config& config);

}  // namespace media
