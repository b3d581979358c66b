/*
 * Shows the main window once, when both the flow completion and the first contacts answer have
 * come, in either order, or when the timer armed by start fires. display sets displayed_ and
 * cancels the timer, so whichever path comes later does nothing.
 */
#include "Shell/startup_gate.h"

#include "Foundation/app_log.h"

StartupGate::StartupGate(std::function<void()> displayApplicationWindow, std::unique_ptr<IShellTimer> timer)
    : displayApplicationWindow_(std::move(displayApplicationWindow)),
      timer_(timer ? std::move(timer) : makeEventLoopShellTimer())
{
}

void StartupGate::start()
{
    // After the window is shown, start does not arm the timer again.
    if (displayed_) return;
    timer_->arm(kWindowDeadline, [this] {
        appLog(QStringLiteral("WARNING: The start-up did not finish in time; showing the main window"));
        display();
    });
}

void StartupGate::markApplicationFlowCompleted()
{
    hasCompletedApplicationFlow_ = true;
    if (hasLoadedGoogleContactsAtLeastOnce_) display();
}

void StartupGate::confirmGoogleContactsLoadedOnce()
{
    if (hasLoadedGoogleContactsAtLeastOnce_) return;
    hasLoadedGoogleContactsAtLeastOnce_ = true;
    if (hasCompletedApplicationFlow_) display();
}

void StartupGate::display()
{
    if (displayed_) return;
    displayed_ = true;
    timer_->cancel();
    if (displayApplicationWindow_) displayApplicationWindow_();
}
