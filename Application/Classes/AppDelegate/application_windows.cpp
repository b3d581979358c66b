/*
 * Builds the window factories the application delegate uses and links the friend panes to the
 * first-run window's loading strip. The splash factory records each controller it makes as the
 * application's splash controller. The pane hooks look that controller up only when they are
 * called, so they do nothing until a splash window has been made. The main window is given the
 * standard panes and the standard user defaults, and each call for an overlay makes one for the
 * given contact.
 */
#include "AppDelegate/application_windows.h"

#include "Foundation/user_defaults.h"
#include "UserInterface/Base/window_controller.h"
#include "UserInterface/MainWindow/application_window_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/friends_panes.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_overlay_window_controller.h"

ApplicationWindows ApplicationWindows::standard()
{
    ApplicationWindows windows;
    registerFriendsPreferencesPanes();
    // The friend panes cannot link the first-run window (it links them); they reach its
    // loading strip through these.
    FriendsPanes::shared().beginSplashLoading = [] {
        // The controller is looked up on every call, so a hook that runs before any splash window
        // exists does nothing.
        if (auto controller = SplashWindowController::applicationSplashWindowController()) controller->beginLoading();
    };
    FriendsPanes::shared().cancelSplashLoading = [] {
        if (auto controller = SplashWindowController::applicationSplashWindowController()) controller->cancelLoading();
    };
    windows.applicationWindowController = [] {
        return std::make_shared<ApplicationWindowController>(MainWindowPanes::standardPanes(),
                                                             UserDefaults::standardUserDefaults());
    };
    windows.splashWindowController = [] {
        // The panes reach the window the application delegate keeps through this.
        auto controller = std::make_shared<SplashWindowController>();
        // It is recorded here so that the loading hooks set above can find this controller.
        SplashWindowController::setApplicationSplashWindowController(controller);
        return controller;
    };
    windows.voiceCallOverlayWindowController = [](const ContactModelPtr& contact) {
        return VoiceCallOverlayWindowController::controllerWithContact(contact);
    };
    return windows;
}
