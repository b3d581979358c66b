/*
 * Runs the shut-down steps, skipping any that are null. The first request arms a watchdog; stop's
 * completion calls finish, which cancels it, saves and replies at most once. When the stop never
 * completes, the watchdog calls exitNow from its own thread.
 */
#include "Shell/termination_sequence.h"

#include "Foundation/app_log.h"
#include "Core/core_data_manager.h"
#include "Core/sip_client_service.h"

#include <cstdlib>

TerminationSequence::Steps TerminationSequence::Steps::withSharedServices()
{
    Steps steps;
    steps.stop = [](std::function<void()> completion) {
        SIPClientService::sharedService()->stopWithCompletionHandler(
            [completion = std::move(completion)] { completion(); });
    };
    steps.saveToPersistentStore = [] { CoreDataManager::sharedManager()->saveToPersistentStore(); };
    return steps;
}

TerminationSequence::TerminationSequence(Steps steps, std::unique_ptr<IShellTimer> watchdog)
    : steps_(std::move(steps)), watchdog_(watchdog ? std::move(watchdog) : makeThreadShellTimer())
{
    // Without an exitNow, the watchdog ends the process with status 1 through std::_Exit, which
    // runs no atexit handlers.
    if (!steps_.exitNow) steps_.exitNow = [] { std::_Exit(1); };
}

TerminationSequence::~TerminationSequence() { watchdog_->cancel(); }

void TerminationSequence::applicationShouldTerminate()
{
    // Read before closeWindows runs, so it tells whether the window was shown when quit was asked
    // for.
    const bool mainWindowShown = steps_.hasMainWindow && steps_.hasMainWindow();
    if (steps_.closeWindows) steps_.closeWindows();
    if (steps_.setDockBadgeLabel) steps_.setDockBadgeLabel(QStringLiteral("Quitting"));
    if (terminating_) return;
    terminating_ = true;

    // Copied, so the watchdog's lambda does not reach through this from its own thread.
    auto exitNow = steps_.exitNow;
    watchdog_->arm(kStopDeadline, [exitNow] {
        appLog(QStringLiteral("ERROR: The services did not stop in time; ending the program"));
        exitNow();
    });

    if (steps_.stopTrackingForegroundAndBackgroundTime) steps_.stopTrackingForegroundAndBackgroundTime();
    if (mainWindowShown && steps_.sendApplicationStatistics)
        steps_.sendApplicationStatistics([this] { runStop(); });
    else
        runStop();
    // Saves at once, while the stop is still running; finish saves again afterwards.
    if (steps_.saveToPersistentStore) steps_.saveToPersistentStore();
}

void TerminationSequence::runStop()
{
    auto finish = [this] {
        // replied_ makes a second completion do nothing.
        if (replied_) return;
        replied_ = true;
        watchdog_->cancel();
        // What the stop still reported (the answers to the last messages sent) is written
        // before the program ends.
        if (steps_.saveToPersistentStore) steps_.saveToPersistentStore();
        if (steps_.reply) steps_.reply();
    };
    if (steps_.stop)
        steps_.stop(finish);
    else
        finish();
}
