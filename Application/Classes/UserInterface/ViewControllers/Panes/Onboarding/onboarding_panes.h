#pragma once

#include "UserInterface/Base/view_controller.h"

#include <functional>
#include <memory>

// The Google sign-in pane the address-book offer pushes, made through a factory so that tests
// can put a pane of their own in its place.
struct OnboardingPanes {
    std::function<std::shared_ptr<ViewController>()> makeGoogleAuthenticationViewController;

    static OnboardingPanes& shared();
};
