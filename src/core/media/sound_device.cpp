/*
 * Sound devices that the media thread pulls from and pushes to one frame at a time, plus
 * sound_port, which applies volume around them. make_sound_device chooses a device that captures
 * silence and discards playback, one that loops a WAV file as microphone and records playback to
 * another, or a PortAudio device. The PortAudio device opens separate output and input streams
 * whose callbacks run on PortAudio's thread and trade samples with the media thread through two
 * mutex-guarded rings, resampling per frame when the device rate differs from the codec clock.
 * open sets the frame size that capture and play rely on, so it must come first.
 */
#include "core/media/sound_device.h"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/foundation/log.h"
#include "core/media/resampler.h"
#include "core/media/wav_file.h"

namespace media {
namespace {

// capture writes frame_ zeros; frame_ stays 0 until open, so a capture before open writes nothing.
class null_device final : public sound_device {
public:
    bool open(unsigned, unsigned frame_samples) override
    {
        frame_ = frame_samples;
        return true;
    }
    void close() override {}
    void capture(std::int16_t* frame) override { std::fill(frame, frame + frame_, std::int16_t{0}); }
    void play(const std::int16_t*) override {}

private:
    unsigned frame_ = 0;
};

class wav_file_device final : public sound_device {
public:
    explicit wav_file_device(const sound_device_config& config) : config_(config) {}

    // The microphone file is read whole and converted to the clock rate once, here; an unreadable
    // input or an unopenable output file fails open. An empty input_wav leaves microphone_ empty,
    // so capture yields silence.
    bool open(unsigned clock_rate, unsigned frame_samples) override
    {
        frame_ = frame_samples;
        microphone_.clear();
        position_ = 0;
        if (!config_.input_wav.empty()) {
            wav_audio audio;
            if (!read_wav(config_.input_wav, audio)) {
                log_error("media: cannot read the microphone file %s", config_.input_wav.c_str());
                return false;
            }
            // Equal rates pass samples straight through; a converter that could not be set up, as
            // with a zero rate, appends nothing and leaves the microphone silent.
            resampler convert(audio.sample_rate, clock_rate);
            convert.process(audio.samples.data(), audio.samples.size(), microphone_);
        }
        if (!config_.output_wav.empty() && !speaker_.open(config_.output_wav, clock_rate)) {
            log_error("media: cannot write the speaker file %s", config_.output_wav.c_str());
            return false;
        }
        frames_since_header_ = 0;
        return true;
    }

    void close() override { speaker_.close(); }

    // The file loops: position_ wraps to 0 at its end, so a three-sample file gives 1, 2, 3, 1, 2,
    // and so on.
    void capture(std::int16_t* frame) override
    {
        for (unsigned i = 0; i < frame_; ++i) {
            if (microphone_.empty()) {
                frame[i] = 0;
                continue;
            }
            frame[i] = microphone_[position_];
            position_ = (position_ + 1) % microphone_.size();
        }
    }

    void play(const std::int16_t* frame) override
    {
        speaker_.write(frame, frame_);
        // About once a second, so a reader sees what was played while the call runs.
        if (++frames_since_header_ >= 50) {
            speaker_.update_header();
            frames_since_header_ = 0;
        }
    }

private:
    sound_device_config config_;
    unsigned frame_ = 0;
    std::vector<std::int16_t> microphone_;
    std::size_t position_ = 0;
    wav_writer speaker_;
    unsigned frames_since_header_ = 0;
};

// Samples waiting between PortAudio's callback thread and the media thread.
class sample_ring {
public:
    // Only while no callback runs.
    void reset(std::size_t capacity)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        buffer_.assign(capacity, 0);
        head_ = 0;
        size_ = 0;
    }

    // When full, each new sample evicts the oldest, so the ring keeps the latest capacity samples:
    // capacity 4 holding 1, 2, 3, 4 becomes 2, 3, 4, 5 after pushing 5. Before the first reset the
    // buffer is empty and pushes are discarded.
    void push(const std::int16_t* samples, std::size_t count)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (buffer_.empty()) return;
        for (std::size_t i = 0; i < count; ++i) {
            if (size_ == buffer_.size()) {  // overrun: the oldest go
                head_ = (head_ + 1) % buffer_.size();
                --size_;
            }
            buffer_[(head_ + size_) % buffer_.size()] = samples[i];
            ++size_;
        }
    }

    // Fills count samples, silence for what is missing.
    void pop(std::int16_t* samples, std::size_t count)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            // An underrun yields silence. size_ is 0 before any reset, so the modulo by an empty
            // buffer's size is never reached.
            if (size_ == 0) {
                samples[i] = 0;
                continue;
            }
            samples[i] = buffer_[head_];
            head_ = (head_ + 1) % buffer_.size();
            --size_;
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::int16_t> buffer_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// An empty name or "default" maps to PortAudio's default for the direction. Otherwise the first
// device whose name matches exactly and has channels in that direction wins; paNoDevice when none
// does.
PaDeviceIndex find_device(const std::string& name, bool input)
{
    if (name.empty() || name == "default") return input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info && name == info->name && (input ? info->maxInputChannels : info->maxOutputChannels) > 0) return i;
    }
    return paNoDevice;
}

class portaudio_device final : public sound_device {
public:
    explicit portaudio_device(const sound_device_config& config) : config_(config) {}
    ~portaudio_device() override { close(); }

    // Pa_Initialize is paired with Pa_Terminate in close, and each failure path calls close so
    // PortAudio is not left initialised. An output device is required; a microphone is optional.
    bool open(unsigned clock_rate, unsigned frame_samples) override
    {
        frame_ = frame_samples;
        clock_rate_ = clock_rate;
        if (Pa_Initialize() != paNoError) {
            log_error("media: PortAudio cannot start");
            return false;
        }
        initialised_ = true;
        const PaDeviceIndex output = find_device(config_.output_device, false);
        const PaDeviceIndex input = find_device(config_.input_device, true);
        if (output == paNoDevice) {
            log_error("media: no sound output device \"%s\"", config_.output_device.c_str());
            close();
            return false;
        }
        // The bridge's rate first; else the device's own, converted here.
        const double rates[2] = {double(clock_rate), Pa_GetDeviceInfo(output)->defaultSampleRate};
        for (double rate : rates) {
            // If both rates are the same, that rate is simply tried twice. The output's try_open
            // sets device_rate_ and rebuilds the rings and resamplers, so the input stream opened
            // next at the same rate shares them.
            if (!try_open(output, false, rate, output_stream_)) continue;
            // Two streams rather than one duplex: some hosts (ALSA on PulseAudio) fail a
            // duplex stream's capture side and stop playback with it. A missing microphone
            // leaves the call one-way rather than silent.
            if (input != paNoDevice) try_open(input, true, rate, input_stream_);
            log_info("media: sound device open at %.0f Hz%s", rate, input_stream_ ? "" : " (no microphone)");
            return true;
        }
        log_error("media: the sound device cannot be opened");
        close();
        return false;
    }

    void close() override
    {
        // Streams are stopped and closed before Pa_Terminate. Pointers are nulled and initialised_
        // cleared, so a second call, including the destructor's, does nothing.
        for (PaStream** stream : {&input_stream_, &output_stream_}) {
            if (!*stream) continue;
            Pa_StopStream(*stream);
            Pa_CloseStream(*stream);
            *stream = nullptr;
        }
        if (initialised_) {
            Pa_Terminate();
            initialised_ = false;
        }
    }

    void capture(std::int16_t* frame) override
    {
        if (device_rate_ == clock_rate_) {
            captured_.pop(frame, frame_);
            return;
        }
        // One frame's worth at the device rate, truncated: 160 samples at 8000 Hz with a 48000 Hz
        // device pops 960.
        const std::size_t wanted = std::size_t(frame_) * device_rate_ / clock_rate_;
        device_frame_.resize(wanted);
        captured_.pop(device_frame_.data(), wanted);
        converted_.clear();
        from_device_->process(device_frame_.data(), wanted, converted_);
        // The resampler's output can run a few samples short or long of a frame, so it is padded
        // with silence or trimmed to exactly frame_.
        converted_.resize(frame_, 0);
        std::copy_n(converted_.begin(), frame_, frame);
    }

    void play(const std::int16_t* frame) override
    {
        if (device_rate_ == clock_rate_) {
            played_.push(frame, frame_);
            return;
        }
        converted_.clear();
        to_device_->process(frame, frame_, converted_);
        // Whatever the resampler produced is pushed unpadded; the ring absorbs the small length
        // differences between frames.
        played_.push(converted_.data(), converted_.size());
    }

private:
    bool try_open(PaDeviceIndex device, bool input, double rate, PaStream*& stream)
    {
        PaStreamParameters parameters{};
        parameters.device = device;
        parameters.channelCount = 1;
        parameters.sampleFormat = paInt16;
        // The host's "high" latency: its "low" one underruns as soon as the machine is busy.
        parameters.suggestedLatency = input ? Pa_GetDeviceInfo(device)->defaultHighInputLatency
                                            : Pa_GetDeviceInfo(device)->defaultHighOutputLatency;
        // Only the output open sets device_rate_, resets both rings to a second of samples and
        // rebuilds the resamplers; the input open relies on what it left.
        if (!input) {
            device_rate_ = static_cast<unsigned>(rate);
            // Room for a second each way: hosts deliver and take in bursts far larger than
            // a frame. Only a media thread that falls behind makes the rings fill.
            captured_.reset(device_rate_);
            played_.reset(device_rate_);
            from_device_ = std::make_unique<resampler>(device_rate_, clock_rate_);
            to_device_ = std::make_unique<resampler>(clock_rate_, device_rate_);
        }
        // One codec frame at the device rate per host buffer: 320 samples at 16000 Hz with a 48000
        // Hz device gives 960.
        const unsigned long per_buffer = std::size_t(frame_) * device_rate_ / clock_rate_;
        if (Pa_OpenStream(&stream, input ? &parameters : nullptr, input ? nullptr : &parameters, rate, per_buffer,
                          paClipOff, input ? &portaudio_device::capture_callback : &portaudio_device::play_callback,
                          this) != paNoError) {
            stream = nullptr;
            return false;
        }
        if (Pa_StartStream(stream) != paNoError) {
            Pa_CloseStream(stream);
            stream = nullptr;
            return false;
        }
        return true;
    }

    // Runs on PortAudio's thread and only touches the ring, which takes its own lock. A null input
    // buffer is skipped, and the stream is always told to continue.
    static int capture_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                                PaStreamCallbackFlags, void* user)
    {
        if (input) static_cast<portaudio_device*>(user)->captured_.push(static_cast<const std::int16_t*>(input), frames);
        return paContinue;
    }

    static int play_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                             PaStreamCallbackFlags, void* user)
    {
        // On underrun the ring fills the rest of the host buffer with silence.
        static_cast<portaudio_device*>(user)->played_.pop(static_cast<std::int16_t*>(output), frames);
        return paContinue;
    }

    sound_device_config config_;
    bool initialised_ = false;
    PaStream* output_stream_ = nullptr;
    PaStream* input_stream_ = nullptr;
    unsigned frame_ = 0;
    unsigned clock_rate_ = 0;
    unsigned device_rate_ = 0;
    sample_ring captured_;
    sample_ring played_;
    std::unique_ptr<resampler> from_device_;
    std::unique_ptr<resampler> to_device_;
    std::vector<std::int16_t> device_frame_;
    std::vector<std::int16_t> converted_;
};

}  // namespace

// A kind the switch does not list also falls through to the silent device.
std::unique_ptr<sound_device> make_sound_device(const sound_device_config& config)
{
    switch (config.kind) {
    case sound_device_kind::wav_file:
        return std::make_unique<wav_file_device>(config);
    case sound_device_kind::portaudio:
        return std::make_unique<portaudio_device>(config);
    case sound_device_kind::null_device:
        break;
    }
    return std::make_unique<null_device>();
}

// An exact gain of 1.0 leaves the samples untouched. Otherwise each is rounded and saturated:
// 20000 at gain 2.0 gives 40000, clamped to 32767.
void apply_gain(std::int16_t* samples, std::size_t count, double gain)
{
    if (gain == 1.0) return;
    for (std::size_t i = 0; i < count; ++i) {
        const long v = std::lround(samples[i] * gain);
        samples[i] = static_cast<std::int16_t>(std::clamp(v, -32768L, 32767L));
    }
}

// scaled_ is sized here to the frame so play can copy into it without growing it.
void sound_port::attach(std::unique_ptr<sound_device> opened, unsigned frame_samples)
{
    device_ = std::move(opened);
    frame_samples_ = frame_samples;
    scaled_.resize(frame_samples);
}

// Puts back the kept volumes, dropping any temporary ones set while the device was attached, and
// leaves the port without a device.
std::unique_ptr<sound_device> sound_port::detach()
{
    output_volume_ = kept_output_volume_;
    input_volume_ = kept_input_volume_;
    return std::move(device_);
}

// With keep, the level becomes both the current and the kept one; without keep it changes the
// current level only while a device is attached, until detach restores the kept one.
void sound_port::set_output_volume(int percent, bool keep)
{
    if (keep) kept_output_volume_ = percent;
    // Without a device, a setting that is not kept has nothing to apply to.
    if (keep || device_) output_volume_ = percent;
}

void sound_port::set_input_volume(int percent, bool keep)
{
    if (keep) kept_input_volume_ = percent;
    if (keep || device_) input_volume_ = percent;
}

// Without a device the frame is silence, sized by the last attach.
void sound_port::capture(std::int16_t* frame)
{
    if (!device_) {
        std::fill(frame, frame + frame_samples_, std::int16_t{0});
        return;
    }
    device_->capture(frame);
    apply_gain(frame, frame_samples_, input_volume_ / 100.0);
}

// The frame is copied into scaled_ so the gain never alters the caller's samples; at 100 percent
// the gain is exactly 1.0 and is skipped.
void sound_port::play(const std::int16_t* frame)
{
    if (!device_) return;
    std::copy(frame, frame + frame_samples_, scaled_.begin());
    apply_gain(scaled_.data(), frame_samples_, output_volume_ / 100.0);
    device_->play(scaled_.data());
}

}  // namespace media
