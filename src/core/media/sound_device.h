#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Bridge port 0's hold on the sound device: opens and closes the configured device and
// keeps its volume settings. PortAudio has no volume control, so the settings are a software
// gain applied here, on the samples. A kept setting outlives the device being closed; one
// that is not kept holds only while the device that is open now stays open. Used by the
// media thread only, under the engine's lock.
class sound_port {
public:
    explicit sound_port(sound_device_config config) : config_(std::move(config)) {}

    // Opening and closing a real device takes long (PortAudio scans every ALSA device), so
    // the engine does both outside its lock and hands the device over here.
    void attach(std::unique_ptr<sound_device> opened, unsigned frame_samples);
    std::unique_ptr<sound_device> detach();
    bool is_open() const { return device_ != nullptr; }
    void configure(const sound_device_config& config) { config_ = config; }
    const sound_device_config& config() const { return config_; }

    void capture(std::int16_t* frame);
    void play(const std::int16_t* frame);

    int output_volume() const { return output_volume_; }
    int input_volume() const { return input_volume_; }
    void set_output_volume(int percent, bool keep);
    void set_input_volume(int percent, bool keep);

private:
    sound_device_config config_;
    std::unique_ptr<sound_device> device_;
    unsigned frame_samples_ = 0;
    int output_volume_ = 100;
    int input_volume_ = 100;
    // What a device opened later starts with.
    int kept_output_volume_ = 100;
    int kept_input_volume_ = 100;
    std::vector<std::int16_t> scaled_;
};

// Multiplies in place by gain, clipping to 16 bits.
void apply_gain(std::int16_t* samples, std::size_t count, double gain);

}  // namespace media
