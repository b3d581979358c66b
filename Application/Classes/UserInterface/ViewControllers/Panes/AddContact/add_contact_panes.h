#pragma once

#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/ViewControllers/Pickers/google_contact_object_value.h"

#include <QString>

#include <functional>
#include <vector>

// The follow-up pane of adding a contact that lives with the friend panes: the
// single-invitation pane, made for one identity or for the ticked rows of the identity
// selection. Tests put their own factories in place.
struct AddContactPanes {
    std::function<ViewControllerPtr(const QString& identity)> makeInviteContactViewControllerWithIdentity;
    std::function<ViewControllerPtr(const std::vector<GoogleContactObjectValuePtr>& contacts)>
        makeInviteContactViewControllerWithContacts;

    static AddContactPanes& shared();
    // Puts the default factories back.
    static void reset();
};
