/*
 * Gives the summons list its first-run endings. Continue reports the user type and an onboarding
 * step, completion posts the notification that completes onboarding, and a connection error pushes
 * the error pane.
 */
#include "UserInterface/ViewControllers/Panes/Friends/splash_invite_friends_view_controller.h"

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Core/analytics_provider.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/Base/navigation_controller.h"

std::shared_ptr<SplashInviteFriendsViewController> SplashInviteFriendsViewController::controllerWithGoogleContacts(
    GoogleContactList contacts)
{
    return std::make_shared<SplashInviteFriendsViewController>(std::move(contacts));
}

SplashInviteFriendsViewController::SplashInviteFriendsViewController(GoogleContactList contacts)
    : InviteContactsViewController(std::move(contacts))
{
}

void SplashInviteFriendsViewController::onContinueButtonWasPressed()
{
    // Both reports run before the rows are gathered and the request is sent, so they are sent even
    // if the request later fails.
    AnalyticsProvider::sharedProvider()->setUserType(1);
    AnalyticsProvider::sharedProvider()->setOnboardingState(15);
}

void SplashInviteFriendsViewController::completeInviteFriends()
{
    // The search stops before the notification, since observers may tear the first-run window
    // down.
    stopBackgroundSearchTask();
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidCompleteOnboarding));
}

void SplashInviteFriendsViewController::handleConnectionError()
{
    // Without a navigation stack, the connection error has no visible effect.
    if (NavigationController* stack = navigationController())
        stack->pushViewController(std::make_shared<ConnectionErrorViewController>(), true);
}
