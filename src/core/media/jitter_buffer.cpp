/*
 * Implements jitter_buffer by storing each payload under a 64-bit extended sequence number
 * measured from next_; pull hands the payloads back in that order, one per tick, and reports gaps
 * as lost. A jump beyond restart_distance starts a new numbering block, overflow drops the oldest
 * packet, and each shrink window may discard one packet to cut delay.
 */
#include "core/media/jitter_buffer.h"

#include <algorithm>
#include <cstdint>

namespace media {
namespace {
// A jump this far from the playout point is a new source or a restarted sender.
constexpr std::int64_t restart_distance = 3000;
}

jitter_buffer::jitter_buffer(std::size_t capacity, std::size_t shrink_window, std::size_t keep)
    : capacity_(std::max<std::size_t>(capacity, 1)), shrink_window_(shrink_window), keep_(keep)
{
}

void jitter_buffer::reset()
{
    started_ = false;
    packets_.clear();
    pulls_in_window_ = 0;
}

bool jitter_buffer::put(std::uint16_t sequence, const std::uint8_t* payload, std::size_t length)
{
    if (!started_) {
        started_ = true;
        // Starting in the second 65536 block, e.g. sequence 100 gives next_ 65636, keeps extended
        // numbers unsigned.
        next_ = 1u << 16 | sequence;  // room below for a few reordered early packets
        least_depth_in_window_ = SIZE_MAX;
    }
    // The 16-bit difference wraps, so next_ low bits 65535 and sequence 2 give delta 3.
    const std::int16_t delta = static_cast<std::int16_t>(sequence - static_cast<std::uint16_t>(next_));
    if (delta > restart_distance || delta < -restart_distance) {
        packets_.clear();
        // Moves to the next 64K block so extended numbers stay above older ones; the retry then
        // finds delta 0.
        next_ = (next_ & ~std::uint64_t{0xffff}) + (1u << 16) + sequence;
        return put(sequence, payload, length);
    }
    if (delta < 0) return false;
    const std::uint64_t extended = next_ + static_cast<std::uint64_t>(delta);
    if (packets_.count(extended)) return false;
    packets_.emplace(extended, std::vector<std::uint8_t>(payload, payload + length));
    while (packets_.size() > capacity_) {
        const bool dropping_new = packets_.begin()->first == extended;
        packets_.erase(packets_.begin());
        next_ = packets_.empty() ? next_ : packets_.begin()->first;
        if (dropping_new) return false;
    }
    return true;
}

jitter_buffer::pull_result jitter_buffer::pull(std::vector<std::uint8_t>& payload)
{
    if (!started_ || packets_.empty()) {
        // An empty tick zeroes the window's minimum, so that window never shrinks the delay.
        least_depth_in_window_ = 0;
        return pull_result::empty;
    }
    least_depth_in_window_ = std::min(least_depth_in_window_, packets_.size());
    if (shrink_window_ > 0 && ++pulls_in_window_ >= shrink_window_) {
        // Every tick of the window found more than needed waiting: play one frame less late.
        if (least_depth_in_window_ > keep_ && least_depth_in_window_ != SIZE_MAX) {
            next_ = packets_.begin()->first + 1;
            packets_.erase(packets_.begin());
        }
        pulls_in_window_ = 0;
        least_depth_in_window_ = SIZE_MAX;
        if (packets_.empty()) return pull_result::empty;
    }
    auto first = packets_.begin();
    // A gap advances next_ without taking the queued packet, which still plays on a later tick.
    if (first->first != next_) {
        ++next_;
        return pull_result::lost;
    }
    payload.swap(first->second);
    packets_.erase(first);
    ++next_;
    return pull_result::packet;
}

}  // namespace media
