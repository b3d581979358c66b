#pragma once

#include "UserInterface/ViewControllers/Panes/Friends/google_contacts_list_view_controller.h"

#include <memory>

// The summons list: Google contacts without a key, none ticked; continue has the registration
// server summon every ticked person. Abstract: the variants decide where it leads.
class InviteContactsViewController : public GoogleContactsListViewController {
public:
    ~InviteContactsViewController() override;

    const GoogleContactList& contacts() const { return contacts_; }
    void prepareTableView();
    void prepareAllObjectValues();
    void prepareSearchCache();

    void didPressSkipButton() override;
    void didPressContinueButton() override;
    // True from continue until the summons request answered.
    bool isInviting() const { return inviting_; }
    void beginLoading() override;
    void cancelLoading() override;

    // Hooks of the variants.
    virtual void onContinueButtonWasPressed();
    virtual void completeInviteFriends() = 0;
    virtual void handleConnectionError() = 0;

protected:
    explicit InviteContactsViewController(GoogleContactList contacts);
    void loadView() override;
    GoogleContactList entriesForEmptySearch() const override { return contacts_; }

private:
    GoogleContactList contacts_;
    bool inviting_ = false;
};

// The preferences variant: back to the root of the stack when done.
class PreferencesInviteContactsViewController : public InviteContactsViewController {
public:
    static std::shared_ptr<PreferencesInviteContactsViewController> controllerWithGoogleContacts(GoogleContactList contacts);
    explicit PreferencesInviteContactsViewController(GoogleContactList contacts);

    void completeInviteFriends() override;
    void handleConnectionError() override;
};
