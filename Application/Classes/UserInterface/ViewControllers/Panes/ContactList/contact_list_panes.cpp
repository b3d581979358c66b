/*
 * Keeps one process-wide set of pane factories, built by defaults(). reset() overwrites the shared
 * instance with a fresh default set, which undoes any factory a test put in place.
 */
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_panes.h"

#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_view_controller.h"

namespace {

ContactListPanes defaults()
{
    ContactListPanes panes;
    panes.makeAddContactViewController = [] { return std::make_shared<AddContactViewController>(); };
    return panes;
}

}  // namespace

ContactListPanes& ContactListPanes::shared()
{
    static ContactListPanes panes = defaults();
    return panes;
}

void ContactListPanes::reset()
{
    shared() = defaults();
}
