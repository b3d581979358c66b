#pragma once

#include "Shell/shell_timer.h"

#include <chrono>
#include <functional>
#include <memory>

// Opens the main window exactly once: when both the start-up chain and the first answer of
// the Google contacts have come, or when the deadline after the start of the main flow runs
// out, whichever is first. A Google fetch that never answers or a start-up step that never
// completes so no longer leaves the program without a window. Main thread only.
class StartupGate {
public:
    static constexpr std::chrono::milliseconds kWindowDeadline{15000};

    // A null timer means one on the event loop of the calling thread.
    explicit StartupGate(std::function<void()> displayApplicationWindow, std::unique_ptr<IShellTimer> timer = nullptr);

    // At the start of the main flow (not during the first-run sequence): arms the deadline.
    void start();
    // The end of the start-up chain (hasCompletedApplicationFlow).
    void markApplicationFlowCompleted();
    // The first Google answer, success or failure; later ones change nothing.
    void confirmGoogleContactsLoadedOnce();

    bool hasCompletedApplicationFlow() const { return hasCompletedApplicationFlow_; }
    bool hasLoadedGoogleContactsAtLeastOnce() const { return hasLoadedGoogleContactsAtLeastOnce_; }
    bool hasDisplayedApplicationWindow() const { return displayed_; }

private:
    void display();

    std::function<void()> displayApplicationWindow_;
    std::unique_ptr<IShellTimer> timer_;
    bool hasCompletedApplicationFlow_ = false;
    bool hasLoadedGoogleContactsAtLeastOnce_ = false;
    bool displayed_ = false;
};
