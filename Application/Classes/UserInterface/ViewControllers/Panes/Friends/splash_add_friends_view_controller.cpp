/*
 * Gives the add-contacts list its first-run endings. Continue reports an onboarding step, the
 * summons list is pushed with the people to summon, and skip posts the notification that completes
 * onboarding. Every exit first stops the background search task so it does not outlive the pane's
 * use.
 */
#include "UserInterface/ViewControllers/Panes/Friends/splash_add_friends_view_controller.h"

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Core/analytics_provider.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/splash_invite_friends_view_controller.h"

std::shared_ptr<SplashAddFriendsViewController> SplashAddFriendsViewController::controllerWithFeed(GoogleContactsFeedPtr feed)
{
    return std::make_shared<SplashAddFriendsViewController>(std::move(feed));
}

SplashAddFriendsViewController::SplashAddFriendsViewController(GoogleContactsFeedPtr feed)
    : AddContactsViewController(std::move(feed))
{
}

// Only reports the onboarding step; the base carries on with the press.
void SplashAddFriendsViewController::onContinueButtonWasPressed() { AnalyticsProvider::sharedProvider()->setOnboardingState(14); }

void SplashAddFriendsViewController::openSummonFriendsViewWithSummonList(const GoogleContactList& summonList)
{
    stopBackgroundSearchTask();
    // The new summons list receives exactly the given contacts; without a navigation stack nothing
    // is pushed.
    if (NavigationController* stack = navigationController())
        stack->pushViewController(SplashInviteFriendsViewController::controllerWithGoogleContacts(summonList), true);
}

void SplashAddFriendsViewController::skipSummonFriendsView()
{
    stopBackgroundSearchTask();
    // Posting this notification ends onboarding for its observers; the pane itself is not popped
    // here.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidCompleteOnboarding));
}

void SplashAddFriendsViewController::handleConnectionError()
{
    if (NavigationController* stack = navigationController())
        stack->pushViewController(std::make_shared<ConnectionErrorViewController>(), true);
}
