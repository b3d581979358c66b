/*
 * Keeps one process-wide AddContactPanes whose two factories both build an
 * InviteContactViewController, one from a single identity and one from a list of contacts; tests
 * overwrite the factories, and reset() restores these defaults.
 */
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_panes.h"

#include "UserInterface/ViewControllers/Panes/Friends/invite_contact_view_controller.h"

namespace {

AddContactPanes defaults()
{
    AddContactPanes panes;
    panes.makeInviteContactViewControllerWithIdentity = [](const QString& identity) -> ViewControllerPtr {
        return std::make_shared<InviteContactViewController>(identity);
    };
    panes.makeInviteContactViewControllerWithContacts =
        [](const std::vector<GoogleContactObjectValuePtr>& contacts) -> ViewControllerPtr {
        return std::make_shared<InviteContactViewController>(contacts);
    };
    return panes;
}

}  // namespace

AddContactPanes& AddContactPanes::shared()
{
    // Built from the defaults on the first call. reset() assigns new contents into this same
    // object, so references taken from shared() stay valid.
    static AddContactPanes panes = defaults();
    return panes;
}

void AddContactPanes::reset()
{
    shared() = defaults();
}
