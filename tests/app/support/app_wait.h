#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <thread>

namespace tavlo::test {

// Runs the main thread's event loop until the condition holds or the deadline passes, so
// work queued to the main queue gets done while a test waits for it.
template <typename Condition>
bool spin_until(Condition&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the main thread's event loop for a while; for checking that something does NOT
// happen within a window.
inline void spin_for(std::chrono::milliseconds duration)
{
    spin_until([] { return false; }, duration);
}

}  // namespace tavlo::test
