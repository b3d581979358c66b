#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_panes.h"

#include "UserInterface/Base/view.h"
#include "UserInterface/Base/view_controller.h"

namespace {

class InviteContactPlaceholder : public ViewController {
protected:
    void loadView() override
    {
        auto* view = new View;
        view->setObjectName(QStringLiteral("InviteContactViewController"));
        view->setBackgroundColor(QColor(0xEF, 0xEF, 0xEF));
        setView(view);
    }
};

AddContactPanes defaults()
{
    AddContactPanes panes;
    panes.makeInviteContactViewControllerWithIdentity = [](const QString&) {
        return std::make_shared<InviteContactPlaceholder>();
    };
    panes.makeInviteContactViewControllerWithContacts = [](const std::vector<GoogleContactObjectValuePtr>&) {
        return std::make_shared<InviteContactPlaceholder>();
    };
    return panes;
}

}  // namespace

AddContactPanes& AddContactPanes::shared()
{
    static AddContactPanes panes = defaults();
    return panes;
}

void AddContactPanes::reset()
{
    shared() = defaults();
}
