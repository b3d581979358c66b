#pragma once

#include "UserInterface/Base/view_controller.h"

#include <QRect>

#include <memory>
#include <vector>

class QStackedLayout;
class NavigationController;

using ViewControllerPtr = std::shared_ptr<PlainViewController>;

// Told around every change of the pane on show; both do nothing unless overridden.
class NavigationControllerDelegate {
public:
    virtual ~NavigationControllerDelegate() = default;
    virtual void willShowViewController(NavigationController* navigationController, PlainViewController* viewController,
                                        bool animated);
    virtual void didShowViewController(NavigationController* navigationController, PlainViewController* viewController,
                                       bool animated);
};

// The ordinary stack of panes (first-run window, preferences, contact panes): shows the top
// pane filling its own view, and sets and clears the back-reference navigationController()
// of the ViewControllers it holds.
class NavigationController : public PlainViewController {
public:
    // `frame` is the view's geometry in its future parent (Qt coordinates). A null root
    // becomes an empty pane.
    NavigationController(const QRect& frame, ViewControllerPtr root);
    ~NavigationController() override;

    void pushViewController(ViewControllerPtr viewController, bool animated);
    // The popped pane; null (and no change) when only the root is left.
    ViewControllerPtr popViewControllerAnimated(bool animated);
    // The popped panes in stack order; empty when there was nothing above.
    std::vector<ViewControllerPtr> popToRootViewControllerAnimated(bool animated);
    std::vector<ViewControllerPtr> popToViewController(PlainViewController* viewController, bool animated);

    std::vector<ViewControllerPtr> viewControllers() const { return stack_; }
    PlainViewController* topViewController() const;
    PlainViewController* visibleViewController() const { return topViewController(); }

    // The modal stack this stack was pushed onto, if any.
    ModalNavigationController* modalNavigationController() const;
    void setModalNavigationController(ModalNavigationController* controller);

    void setDelegate(NavigationControllerDelegate* delegate) { delegate_ = delegate; }
    NavigationControllerDelegate* delegate() const { return delegate_; }

protected:
    void loadView() override;

private:
    void show(PlainViewController* from, PlainViewController* to, bool animated, const std::vector<ViewControllerPtr>& removed);
    void release(const ViewControllerPtr& viewController);

    QRect frame_;
    std::vector<ViewControllerPtr> stack_;
    QStackedLayout* layout_ = nullptr;
    NavigationControllerDelegate* delegate_ = nullptr;
    QPointer<ModalNavigationController> modalNavigationController_;
};
