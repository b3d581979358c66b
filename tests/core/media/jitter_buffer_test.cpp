#include "core/media/jitter_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace media {
namespace {

using result = jitter_buffer::pull_result;

// Each step either puts a packet (its sequence number) or pulls one frame and names what
// the frame must be: the packet of that sequence number, a gap, or nothing.
struct step {
    enum { put, pull } kind;
    int sequence;         // put: the packet; pull: the expected packet, or -1
    result expected = result::packet;
    bool accepted = true;  // put: whether the buffer keeps it
};

struct jitter_case {
    const char* name;
    std::vector<step> steps;
};

step put(int sequence, bool accepted = true) { return {step::put, sequence, result::packet, accepted}; }
step plays(int sequence) { return {step::pull, sequence, result::packet}; }
step gap() { return {step::pull, -1, result::lost}; }
step nothing() { return {step::pull, -1, result::empty}; }

class JitterBuffer : public ::testing::TestWithParam<jitter_case> {};

TEST_P(JitterBuffer, PlaysPacketsInOrder)
{
    jitter_buffer buffer(8, 0);  // no shrinking here
    std::vector<std::uint8_t> payload;
    int index = 0;
    for (const auto& s : GetParam().steps) {
        ++index;
        if (s.kind == step::put) {
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(s.sequence >> 8), static_cast<std::uint8_t>(s.sequence)};
            EXPECT_EQ(buffer.put(static_cast<std::uint16_t>(s.sequence), bytes, 2), s.accepted) << "step " << index;
            continue;
        }
        const auto got = buffer.pull(payload);
        ASSERT_EQ(got, s.expected) << "step " << index;
        if (got == result::packet) {
            ASSERT_EQ(payload.size(), 2u);
            EXPECT_EQ(static_cast<std::uint16_t>(payload[0] << 8 | payload[1]), static_cast<std::uint16_t>(s.sequence))
                << "step " << index;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Media, JitterBuffer,
    ::testing::Values(
        jitter_case{"Reordered", {put(10), put(12), put(11), plays(10), plays(11), plays(12), nothing()}},
        jitter_case{"LossIsAGapThenPlayGoesOn", {put(1), put(3), plays(1), gap(), plays(3)}},
        jitter_case{"LateAndRepeatedPacketsAreRefused", {put(5), plays(5), put(5, false), put(4, false), put(6), put(6, false), plays(6)}},
        // An empty buffer does not move on: the packet that was merely late still plays.
        jitter_case{"UnderrunWaitsForTheLatePacket", {put(7), plays(7), nothing(), nothing(), put(8), plays(8)}},
        jitter_case{"SequenceNumbersWrap", {put(65534), put(65535), put(0), put(1), plays(65534), plays(65535), plays(0), plays(1)}},
        jitter_case{"ARestartedSenderIsFollowed", {put(100), plays(100), put(20000), plays(20000)}},
        // Past its capacity the oldest go and play resumes from what is left.
        jitter_case{"OverflowDropsTheOldest", {put(1), put(2), put(3), put(4), put(5), put(6), put(7), put(8), put(9), plays(2)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A delay that the arrivals no longer need is given back one frame per window.
TEST(JitterBufferDelay, ShrinksWhenPacketsWaitLongerThanNeeded)
{
    jitter_buffer buffer(50, 10, 2);
    std::vector<std::uint8_t> payload;
    const std::uint8_t byte = 0;
    std::uint16_t sequence = 0;
    for (int i = 0; i < 6; ++i) buffer.put(sequence++, &byte, 1);
    std::size_t plays = 0;
    for (int tick = 0; tick < 60; ++tick) {
        buffer.put(sequence++, &byte, 1);
        if (buffer.pull(payload) == result::packet) ++plays;
    }
    EXPECT_LE(buffer.depth(), 3u);
    EXPECT_GE(plays, 56u);
}

}  // namespace
}  // namespace media
