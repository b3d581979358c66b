#include "core/communicator/peer_device.h"

std::int64_t clock_offset_window::add(std::int64_t sample_us)
{
    samples_[next_] = sample_us;
    next_ = (next_ + 1) % capacity;
    if (count_ < capacity) ++count_;

    // Offsets come from peers' timestamps: a wide sum cannot overflow whatever they claim.
    __extension__ __int128 sum = 0;
    for (std::size_t i = 0; i < count_; ++i) sum += samples_[i];
    mean_ = static_cast<std::int64_t>(sum / static_cast<__int128>(count_));
    return mean_;
}

std::pair<peer_device&, bool> insert_peer_device(peer_device_map& devices, std::uint32_t device_id)
{
    auto [position, inserted] = devices.try_emplace(device_id);
    return {position->second, inserted};
}
