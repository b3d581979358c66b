#pragma once

#include "Models/contact_model.h"
#include "UserInterface/Base/window_names.h"

#include <functional>
#include <memory>

class WindowController;

// The three windows the application delegate owns, made through factories so that the
// program gets the real windows and tests get stand-ins. Each window's objectName says which
// one it is: "ApplicationWindow", "SplashWindow", "VoiceCallOverlayWindow".
struct ApplicationWindows {
    // The main window, made once when the start-up is complete.
    std::function<std::shared_ptr<WindowController>()> applicationWindowController;
    // The first-run window.
    std::function<std::shared_ptr<WindowController>()> splashWindowController;
    // The incoming-call overlay for one caller.
    std::function<std::shared_ptr<WindowController>(const ContactModelPtr& contact)> voiceCallOverlayWindowController;

    // The program's windows.
    static ApplicationWindows standard();
};

