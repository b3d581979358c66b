/*
 * Tests the rolling clock-offset window and the peer_device record. The window keeps the last ten
 * samples and gives their mean, truncated toward zero and computed without overflow. peer_device
 * mirrors that mean in clock_offset on each add. insert_peer_device adds a device with default
 * fields to an id-ordered map, or returns the existing one unchanged.
 */
#include "core/communicator/peer_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

TEST(clock_offset_window_test, mean_follows_the_last_ten_samples)
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct window_case {
        const char* name;
        std::vector<std::int64_t> samples;
        std::int64_t mean;
    };
    // In "mixed extremes" each max+min pair sums to -1, so the exact mean is -0.5, which truncates
    // to 0. Ten copies of max would overflow a plain 64-bit sum, so the expected max shows the
    // mean is not taken from such a sum. {-1, -2} averages -1.5 and truncates to -1.
    const window_case cases[] = {
        {"one sample", {250}, 250},
        {"signed", {10, -30}, -10},
        {"halves truncate up from below", {1, 2}, 1},
        {"halves truncate towards zero", {-1, -2}, -1},
        {"ten negative", std::vector<std::int64_t>(10, -5000), -5000},
        // 1..12: the first two have left the ring, the mean of 3..12 is 7.5.
        {"oldest drop out", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 7},
        {"a burst leaves after ten more", {1000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"extremes do not overflow", std::vector<std::int64_t>(10, max), max},
        {"extremes below", std::vector<std::int64_t>(12, min), min},
        {"mixed extremes", {max, min, max, min}, 0},
    };
    for (const auto& c : cases) {
        clock_offset_window window;
        for (auto s : c.samples) window.add(s);
        EXPECT_EQ(c.mean, window.mean()) << c.name;
        // The size is capped at ten, so the twelve-sample cases report 10.
        EXPECT_EQ(std::min<std::size_t>(c.samples.size(), 10), window.size()) << c.name;
    }
}

TEST(clock_offset_window_test, device_offset_tracks_the_window)
{
    peer_device device;
    EXPECT_TRUE(device.clock_offsets.empty());
    EXPECT_EQ(0, device.clock_offset);
    device.add_clock_offset(-3000);
    device.add_clock_offset(-1000);
    // (-3000 + -1000) ÷ 2 = -2000: clock_offset follows the window after each add.
    EXPECT_EQ(-2000, device.clock_offset);
    EXPECT_EQ(2u, device.clock_offsets.size());
}

TEST(peer_device_test, insert_keeps_a_known_device_untouched)
{
    peer_device_map devices;
    // insert_peer_device returns a reference and an inserted flag; a new entry starts offline,
    // never seen, with no connection and no enabled route.
    auto [first, inserted] = insert_peer_device(devices, 0x20);
    ASSERT_TRUE(inserted);
    EXPECT_EQ(time_never, first.last_seen);
    EXPECT_EQ(time_never, first.last_ack);
    EXPECT_EQ(time_never, first.last_request_sent);
    EXPECT_EQ(time_never, first.last_request_received);
    EXPECT_EQ(time_never, first.last_online_attempt);
    EXPECT_TRUE(first.offline);
    EXPECT_EQ(0u, first.connection_id);
    EXPECT_EQ(peer_device::none, first.last_notification);
    EXPECT_FALSE(first.routes.has_enabled_ep());

    first.last_seen = 123;
    first.connection_id = 9;
    first.routes.fixed[2] = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("203.0.113.1"), 7);
    first.add_clock_offset(500);

    auto [again, inserted_again] = insert_peer_device(devices, 0x20);
    EXPECT_FALSE(inserted_again);
    // The same address and unchanged fields show that a second insert neither copies nor resets
    // the device.
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(123, again.last_seen);
    EXPECT_EQ(9u, again.connection_id);
    EXPECT_EQ(500, again.clock_offset);
    EXPECT_EQ(first.routes.fixed[2], again.routes.fixed[2]);

    insert_peer_device(devices, 0xFFFFFFFF);
    insert_peer_device(devices, 1);
    std::vector<std::uint32_t> order;
    for (const auto& [id, device] : devices) order.push_back(id);
    // The map iterates in ascending id, so 0xFFFFFFFF comes last; ids compare as unsigned values.
    EXPECT_EQ((std::vector<std::uint32_t>{1, 0x20, 0xFFFFFFFF}), order);
}

}  // namespace
