#include "core/media/resampler.h"

#include <speex/speex_resampler.h>

namespace media {

// Quality 5 is speexdsp's VoIP setting: good enough for speech at a few µs per frame.
resampler::resampler(unsigned from_rate, unsigned to_rate) : from_(from_rate), to_(to_rate)
{
    if (from_ != to_ && from_ > 0 && to_ > 0) {
        int error = 0;
        state_ = speex_resampler_init(1, from_, to_, 5, &error);
        // The filter's delay is kept (no skip_zeros): every frame then converts to exactly
        // its length at the other rate, and the stream never runs a few samples short.
        if (error != RESAMPLER_ERR_SUCCESS) state_ = nullptr;
    }
}

resampler::~resampler()
{
    if (state_) speex_resampler_destroy(state_);
}

void resampler::process(const std::int16_t* in, std::size_t count, std::vector<std::int16_t>& out)
{
    if (count == 0) return;
    if (from_ == to_) {
        out.insert(out.end(), in, in + count);
        return;
    }
    if (!state_) return;
    const std::size_t start = out.size();
    const std::size_t room = count * to_ / from_ + 16;
    out.resize(start + room);
    spx_uint32_t in_len = static_cast<spx_uint32_t>(count);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(room);
    speex_resampler_process_int(state_, 0, in, &in_len, out.data() + start, &out_len);
    out.resize(start + out_len);
}

}  // namespace media
