#pragma once

#include <chrono>
#include <thread>

namespace tavlo::test {

// Polls a condition until it holds or the deadline passes; tests wait for events this way
// instead of sleeping for a fixed time.
template <typename Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tavlo::test
