#pragma once

#include "UserInterface/Base/navigation_controller.h"

#include <functional>

// The panes the contact list opens that are built elsewhere. The add-contact pane does not
// exist yet: until it does, the factory makes an empty pane named "AddContactViewController".
struct ContactListPanes {
    std::function<ViewControllerPtr()> makeAddContactViewController;

    static ContactListPanes& shared();
    // Puts the default factories back.
    static void reset();
};
