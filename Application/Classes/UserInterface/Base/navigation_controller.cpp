/*
 * Keeps a stack of shared panes and shows one at a time through a QStackedLayout inside a
 * container view that loadView builds lazily. Push and the pop methods first change the stack,
 * then force the view to load and call show. show tells the delegate and the panes about the
 * change in a fixed order, takes removed views out of the layout and focuses the new pane's keys.
 * A pane that is a ViewController gets a back-reference to this controller when it enters and
 * loses it when it leaves, but only if the reference still points here.
 */
#include "UserInterface/Base/navigation_controller.h"

#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/Base/view.h"

#include <QStackedLayout>

#include <algorithm>

void NavigationControllerDelegate::willShowViewController(NavigationController*, PlainViewController*, bool) {}
void NavigationControllerDelegate::didShowViewController(NavigationController*, PlainViewController*, bool) {}

namespace {

// Only ViewController panes carry the back-reference; for a plain PlainViewController this gives
// null and the pane is skipped.
ViewController* asPane(PlainViewController* viewController)
{
    return dynamic_cast<ViewController*>(viewController);
}

}  // namespace

NavigationController::NavigationController(const QRect& frame, ViewControllerPtr root) : frame_(frame)
{
    // From here on the stack always holds a root, so stack_.front() in loadView is valid and no
    // pop goes below it.
    if (!root) root = std::make_shared<PlainViewController>();
    if (auto* pane = asPane(root.get())) pane->setNavigationController(this);
    stack_.push_back(std::move(root));
}

NavigationController::~NavigationController()
{
    // The panes' views live inside ours; each pane deletes its own view first.
    for (auto& viewController : stack_) {
        // A pane that another controller has since taken over keeps its reference to that
        // controller.
        if (auto* pane = asPane(viewController.get()); pane && pane->navigationController() == this) {
            pane->setNavigationController(nullptr);
        }
    }
    stack_.clear();
}

void NavigationController::loadView()
{
    auto* container = new View();
    container->setObjectName(QStringLiteral("navigationView"));
    container->setGeometry(frame_);
    layout_ = new QStackedLayout(container);
    layout_->setContentsMargins(0, 0, 0, 0);
    setView(container);
    PlainViewController* root = stack_.front().get();
    layout_->addWidget(root->view());
    layout_->setCurrentWidget(root->view());
    root->viewWillAppear(false);
}

PlainViewController* NavigationController::topViewController() const
{
    return stack_.empty() ? nullptr : stack_.back().get();
}

ModalNavigationController* NavigationController::modalNavigationController() const
{
    return modalNavigationController_.data();
}

void NavigationController::setModalNavigationController(ModalNavigationController* controller)
{
    modalNavigationController_ = controller;
}

void NavigationController::pushViewController(ViewControllerPtr viewController, bool animated)
{
    if (!viewController) return;
    // A pane already anywhere in the stack is ignored, so no pane appears twice.
    if (std::find(stack_.begin(), stack_.end(), viewController) != stack_.end()) return;
    if (auto* pane = asPane(viewController.get())) pane->setNavigationController(this);
    // Forces loadView so that layout_ exists; on a first load this also adds the root's view.
    view();
    PlainViewController* from = topViewController();
    stack_.push_back(viewController);
    layout_->addWidget(viewController->view());
    // Nothing is removed on a push, so the previous pane's view stays in the layout under the new
    // one.
    show(from, viewController.get(), animated, {});
}

ViewControllerPtr NavigationController::popViewControllerAnimated(bool animated)
{
    if (stack_.size() < 2) return nullptr;
    view();
    ViewControllerPtr popped = stack_.back();
    stack_.pop_back();
    // The local shared pointer keeps the popped pane alive while show takes its view out.
    show(popped.get(), topViewController(), animated, {popped});
    // Released only after show, so during its disappear calls the pane still sees this controller.
    release(popped);
    return popped;
}

std::vector<ViewControllerPtr> NavigationController::popToRootViewControllerAnimated(bool animated)
{
    if (stack_.size() < 2) return {};
    return popToViewController(stack_.front().get(), animated);
}

std::vector<ViewControllerPtr> NavigationController::popToViewController(PlainViewController* viewController, bool animated)
{
    auto it = std::find_if(stack_.begin(), stack_.end(), [&](const ViewControllerPtr& p) { return p.get() == viewController; });
    // An unknown pane, or the pane already on top, pops nothing and gives an empty list.
    if (it == stack_.end() || it + 1 == stack_.end()) return {};
    view();
    std::vector<ViewControllerPtr> popped(it + 1, stack_.end());
    stack_.erase(it + 1, stack_.end());
    // Only the last popped pane gets the disappear calls; e.g. for stack A B C D and target B,
    // show goes from D to B and C gets none, though both views leave the layout.
    show(popped.back().get(), topViewController(), animated, popped);
    for (const auto& p : popped) release(p);
    return popped;
}

void NavigationController::show(PlainViewController* from, PlainViewController* to, bool animated,
                                const std::vector<ViewControllerPtr>& removed)
{
    if (delegate_) delegate_->willShowViewController(this, to, animated);
    to->viewWillAppear(animated);
    if (from) from->viewWillDisappear(animated);
    // Switches before removing, so the layout never has to choose another widget when its current
    // one is taken out.
    layout_->setCurrentWidget(to->view());
    for (const auto& gone : removed) {
        // A pane whose view was never loaded has nothing in the layout, and checking first avoids
        // loading it here.
        if (gone->isViewLoaded()) {
            layout_->removeWidget(gone->view());
            gone->view()->hide();
            // Without a parent, deleting this container no longer deletes the popped pane's view
            // along with it.
            gone->view()->setParent(nullptr);
        }
    }
    if (delegate_) delegate_->didShowViewController(this, to, animated);
    to->viewDidAppear(animated);
    if (from) from->viewDidDisappear(animated);
    // Focus moves to the shown pane so that its Return and Escape keys work at once.
    PaneKeys::focusShownPane(to->view());
}

void NavigationController::release(const ViewControllerPtr& viewController)
{
    if (auto* pane = asPane(viewController.get()); pane && pane->navigationController() == this) {
        pane->setNavigationController(nullptr);
    }
}
