#pragma once

#include "UserInterface/ViewControllers/Panes/Friends/invite_contacts_view_controller.h"

// The first-run variant of the summons list: it ends the first run.
class SplashInviteFriendsViewController : public InviteContactsViewController {
public:
    static std::shared_ptr<SplashInviteFriendsViewController> controllerWithGoogleContacts(GoogleContactList contacts);
    explicit SplashInviteFriendsViewController(GoogleContactList contacts);

    void onContinueButtonWasPressed() override;
    void completeInviteFriends() override;
    void handleConnectionError() override;
};
