#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace media {

// Orders one stream's packets by sequence number for the 20 ms playout clock. It starts
// playing at the first packet and grows by itself: a tick that finds it empty plays
// concealment without moving on, so the next packet is still played and the delay rises by
// one frame. A delay that stays above what the arrivals need is cut by one packet per window.
class jitter_buffer {
public:
    enum class pull_result { packet, lost, empty };

    explicit jitter_buffer(std::size_t capacity = 50, std::size_t shrink_window = 50, std::size_t keep = 2);

    // False when the packet is late, a repeat, or was dropped to make room.
    bool put(std::uint16_t sequence, const std::uint8_t* payload, std::size_t length);
    // One packet per frame in sequence order: the packet, a gap (lost) or nothing yet.
    pull_result pull(std::vector<std::uint8_t>& payload);
    std::size_t depth() const { return packets_.size(); }
    void reset();

private:
    std::size_t capacity_;
    std::size_t shrink_window_;
    std::size_t keep_;
    bool started_ = false;
    std::uint64_t next_ = 0;  // extended sequence number of the next packet to play
    std::map<std::uint64_t, std::vector<std::uint8_t>> packets_;
    std::size_t pulls_in_window_ = 0;
    std::size_t least_depth_in_window_ = 0;
};

}  // namespace media
