#pragma once

#include <chrono>
#include <functional>
#include <memory>

// A one-shot timer the shell's deadlines run on, so tests can drive them on a clock of their
// own. Arming again replaces the earlier deadline; a cancelled or replaced deadline never
// fires.
class IShellTimer {
public:
    virtual ~IShellTimer() = default;
    virtual void arm(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    virtual void cancel() = 0;
};

// Fires on the thread that armed it, through its event loop.
std::unique_ptr<IShellTimer> makeEventLoopShellTimer();
// Fires on a thread of its own, so it fires even while the main thread is stuck.
std::unique_ptr<IShellTimer> makeThreadShellTimer();
