#pragma once

#include <cstdint>
#include <vector>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace media {

// speexdsp's acoustic echo canceller on the microphone of port 0, with the speaker frames
// as its reference. Only residual-echo suppression runs after it: the noise suppressor and
// gain control would take steady tones and quiet speech for noise.
class echo_canceller {
public:
    echo_canceller(unsigned clock_rate, unsigned frame_samples, unsigned tail_ms);
    ~echo_canceller();
    echo_canceller(const echo_canceller&) = delete;
    echo_canceller& operator=(const echo_canceller&) = delete;

    // Removes from the microphone frame (in place) the echo of what was played.
    void process(std::int16_t* microphone, const std::int16_t* played);
    void reset();

private:
    unsigned frame_;
    SpeexEchoState_* echo_ = nullptr;
    SpeexPreprocessState_* preprocess_ = nullptr;
    std::vector<std::int16_t> out_;
};

}  // namespace media
