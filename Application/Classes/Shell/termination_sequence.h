#pragma once

#include "Shell/shell_timer.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

// The application's ordered shut-down on quit, SIGTERM or SIGINT: windows closed, the dock
// label "Quitting", the usage counters handed to the core (only when the main window was
// shown), then the user agent and the core stopped, the store saved meanwhile; the program
// ends when the stop completes. A watchdog ends it anyway when the stop never completes.
// Main thread only, apart from the watchdog. The steps' completions call back into the
// object, so it lives as long as the program.
class TerminationSequence {
public:
    static constexpr std::chrono::milliseconds kStopDeadline{35000};

    struct Steps {
        std::function<bool()> hasMainWindow;
        // Closes the first-run window and the main window.
        std::function<void()> closeWindows;
        std::function<void(const QString& label)> setDockBadgeLabel;
        std::function<void()> stopTrackingForegroundAndBackgroundTime;
        // Hands the usage counters to the core; the callback always comes, also on failure.
        std::function<void(std::function<void()> callback)> sendApplicationStatistics;
        // Stops the user agent, then the core; the completion comes on the main thread.
        std::function<void(std::function<void()> completion)> stop;
        std::function<void()> saveToPersistentStore;
        // The application may end now (leave the event loop).
        std::function<void()> reply;
        // The watchdog's end of the process; the default is std::_Exit(1).
        std::function<void()> exitNow;

        // The stop and the save over the shared SIPClientService and CoreDataManager; the
        // caller adds the windows, the dock, the usage counters and the reply.
        static Steps withSharedServices();
    };

    // A null watchdog timer means one on a thread of its own.
    explicit TerminationSequence(Steps steps, std::unique_ptr<IShellTimer> watchdog = nullptr);
    ~TerminationSequence();
    TerminationSequence(const TerminationSequence&) = delete;
    TerminationSequence& operator=(const TerminationSequence&) = delete;

    // Starts the shut-down; a later request only closes the windows and sets the label again.
    // Always answers "later": the end comes with the stop's completion.
    void applicationShouldTerminate();
    bool isTerminating() const { return terminating_; }

private:
    void runStop();

    Steps steps_;
    std::unique_ptr<IShellTimer> watchdog_;
    bool terminating_ = false;
    bool replied_ = false;
};
