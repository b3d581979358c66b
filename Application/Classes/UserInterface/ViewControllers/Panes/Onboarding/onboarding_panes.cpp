/*
 * Builds the shared factory table once, on first call; its default makes a fresh
 * SplashGoogleAuthenticationViewController on each call.
 */
#include "UserInterface/ViewControllers/Panes/Onboarding/onboarding_panes.h"

#include "UserInterface/ViewControllers/Panes/Friends/google_authentication_view_controller.h"

OnboardingPanes& OnboardingPanes::shared()
{
    static OnboardingPanes panes{[]() -> std::shared_ptr<ViewController> {
        return std::make_shared<SplashGoogleAuthenticationViewController>();
    }};
    return panes;
}
