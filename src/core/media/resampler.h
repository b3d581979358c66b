#pragma once

#include <cstdint>
#include <vector>

struct SpeexResamplerState_;

namespace media {

// Mono sample-rate conversion on speexdsp, one frame at a time; a pass-through when both
// rates are equal.
class resampler {
public:
    resampler(unsigned from_rate, unsigned to_rate);
    ~resampler();
    resampler(const resampler&) = delete;
    resampler& operator=(const resampler&) = delete;

    bool valid() const { return from_ == to_ || state_ != nullptr; }
    // Converts all of in, appending to out.
    void process(const std::int16_t* in, std::size_t count, std::vector<std::int16_t>& out);

private:
    unsigned from_;
    unsigned to_;
    SpeexResamplerState_* state_ = nullptr;
};

}  // namespace media
