#pragma once

#include "UserInterface/ViewControllers/Panes/Friends/add_contacts_view_controller.h"

// The first-run variant of the friends pane: it ends the first run or leads to its summons list.
class SplashAddFriendsViewController : public AddContactsViewController {
public:
    static std::shared_ptr<SplashAddFriendsViewController> controllerWithFeed(GoogleContactsFeedPtr feed);
    explicit SplashAddFriendsViewController(GoogleContactsFeedPtr feed);

    void onContinueButtonWasPressed() override;
    void openSummonFriendsViewWithSummonList(const GoogleContactList& summonList) override;
    void skipSummonFriendsView() override;
    void handleConnectionError() override;
};
