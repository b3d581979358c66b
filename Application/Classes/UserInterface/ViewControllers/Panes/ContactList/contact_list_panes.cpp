#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_panes.h"

#include "UserInterface/Base/view_controller.h"

#include <QWidget>

namespace {

class AddContactPlaceholder : public ViewController {
protected:
    void loadView() override
    {
        auto* view = new QWidget;
        view->setObjectName(QStringLiteral("AddContactViewController"));
        view->setAutoFillBackground(true);
        setView(view);
    }
};

ContactListPanes defaults()
{
    ContactListPanes panes;
    panes.makeAddContactViewController = [] { return std::make_shared<AddContactPlaceholder>(); };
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
