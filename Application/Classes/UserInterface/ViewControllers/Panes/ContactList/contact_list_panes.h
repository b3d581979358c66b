#pragma once

#include "UserInterface/Base/navigation_controller.h"

#include <functional>

// The panes the contact list opens that are built elsewhere: the add-contact pane. Tests put
// their own factory in place.
struct ContactListPanes {
    std::function<ViewControllerPtr()> makeAddContactViewController;

    static ContactListPanes& shared();
    // Puts the default factories back.
    static void reset();
};
