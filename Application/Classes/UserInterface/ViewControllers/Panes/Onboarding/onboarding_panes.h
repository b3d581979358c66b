#pragma once

#include "UserInterface/Base/view_controller.h"

#include <functional>
#include <memory>

// The panes of the first run that live in other libraries, made through factories so that
// the onboarding builds without them: each default makes an empty pane named after the class.
struct OnboardingPanes {
    // The Google sign-in pane pushed by the address-book offer.
    std::function<std::shared_ptr<ViewController>()> makeGoogleAuthenticationViewController;
    // The friend panes that follow the sign-in.
    std::function<std::shared_ptr<ViewController>()> makeAddFriendsViewController;
    std::function<std::shared_ptr<ViewController>()> makeInviteFriendsViewController;

    static OnboardingPanes& shared();
};
