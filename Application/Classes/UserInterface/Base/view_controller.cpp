#include "UserInterface/Base/view_controller.h"

#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/view.h"

PlainViewController::PlainViewController() = default;

PlainViewController::~PlainViewController()
{
    delete view_.data();
}

QWidget* PlainViewController::view()
{
    if (view_.isNull() && !loadingView_) {
        loadingView_ = true;
        loadView();
        loadingView_ = false;
        if (view_.isNull()) setView(new QWidget());
    }
    return view_.data();
}

void PlainViewController::setView(QWidget* view)
{
    if (view_.data() == view) return;
    delete view_.data();
    view_ = view;
}

void PlainViewController::loadView()
{
    setView(new View());
}

void PlainViewController::viewWillAppear(bool) {}
void PlainViewController::viewDidAppear(bool) {}
void PlainViewController::viewWillDisappear(bool) {}
void PlainViewController::viewDidDisappear(bool) {}

ViewController::ViewController() = default;
ViewController::~ViewController() = default;

void ViewController::setNavigationController(NavigationController* controller)
{
    navigationController_ = controller;
}

NavigationController* ViewController::navigationController() const
{
    return navigationController_.data();
}

ModalNavigationController* ViewController::modalNavigationController() const
{
    return modalNavigationController_.data();
}

void ViewController::setModalNavigationController(ModalNavigationController* controller)
{
    modalNavigationController_ = controller;
}

void ViewController::setModalNavigationButton(std::shared_ptr<ModalNavigationButton> button)
{
    modalNavigationButton_ = std::move(button);
}
