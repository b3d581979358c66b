/*
 * Drives speexdsp echo cancellation on fixed-size frames: the constructor builds the echo state
 * and a preprocessor tied to it, and process cancels, runs the preprocessor and copies the result
 * back over the microphone frame.
 */
#include "core/media/echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>

namespace media {

echo_canceller::echo_canceller(unsigned clock_rate, unsigned frame_samples, unsigned tail_ms)
    : frame_(frame_samples), out_(frame_samples)
{
    // Tail length in samples: 16000 Hz and 200 ms give 16 * 200 = 3200.
    const int tail = static_cast<int>(clock_rate / 1000 * tail_ms);
    echo_ = speex_echo_state_init(static_cast<int>(frame_), tail);
    if (!echo_) return;
    int rate = static_cast<int>(clock_rate);
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    preprocess_ = speex_preprocess_state_init(static_cast<int>(frame_), rate);
    // Without a preprocessor, process still cancels echo but skips the step after it.
    if (!preprocess_) return;
    int off = 0;
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &off);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
}

echo_canceller::~echo_canceller()
{
    if (preprocess_) speex_preprocess_state_destroy(preprocess_);
    if (echo_) speex_echo_state_destroy(echo_);
}

void echo_canceller::process(std::int16_t* microphone, const std::int16_t* played)
{
    // If the echo state was not built, the microphone frame passes through unchanged. Both
    // pointers must hold frame_ samples.
    if (!echo_) return;
    speex_echo_cancellation(echo_, microphone, played, out_.data());
    if (preprocess_) speex_preprocess_run(preprocess_, out_.data());
    std::copy(out_.begin(), out_.end(), microphone);
}

void echo_canceller::reset()
{
    if (echo_) speex_echo_state_reset(echo_);
}

}  // namespace media
