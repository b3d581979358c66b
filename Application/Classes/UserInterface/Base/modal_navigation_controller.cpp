/*
 * Keeps a stack of view controllers inside one container view. A push slides the new pane up from
 * below and leaves an 82 pt strip of the previous pane showing at the top; a pop slides the top
 * pane away downwards. Every change goes through transition. It sends the will-appear calls,
 * computes start and end frames in bottom-left coordinates, and either places the views at once or
 * animates them on the clock. A fixed timer then snaps them into place and calls finish, which
 * sends the did-appear calls and moves the keyboard focus. adopt and release keep each pane's
 * back-reference to this controller in step with the stack.
 */
#include "UserInterface/Base/modal_navigation_controller.h"

#include "UserInterface/Base/geometry.h"
#include "UserInterface/Base/pane_keys.h"

#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>

// Empty defaults, so a delegate overrides only the calls it needs.
void ModalNavigationControllerDelegate::willShowViewController(ModalNavigationController*, PlainViewController*, bool) {}
void ModalNavigationControllerDelegate::didShowViewController(ModalNavigationController*, PlainViewController*, bool) {}

namespace {

// After a push, the covered pane stays visible in a strip of this height at the top of the
// container, and the new pane is this much shorter than the container.
constexpr double kVisibleStrip = 82.0;
constexpr double kGap = 12.0;

// The container: its subviews follow its size in proportion, as views that grow with their
// superview on every edge do.
class ModalContainerView : public QWidget {
public:
    // The frame's size is recorded first, so the first resize scales relative to it.
    explicit ModalContainerView(const QRect& frame) : lastSize_(frame.size()) { setGeometry(frame); }

    // Qt holds a hidden widget's resize events back until it is shown, without the old size:
    // the last size seen is kept here.
    void resizeEvent(QResizeEvent*) override
    {
        const QSize old = lastSize_;
        lastSize_ = size();
        // Skipped when the old size is empty, which would divide by zero, or unchanged.
        if (old.width() <= 0 || old.height() <= 0 || old == size()) return;
        const double sx = static_cast<double>(width()) / old.width();
        const double sy = static_cast<double>(height()) / old.height();
        for (QObject* child : children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            // Child windows keep their own geometry.
            if (!widget || widget->isWindow()) continue;
            const QRect g = widget->geometry();
            // Edges are scaled rather than origin and size; right()+1 is the exclusive edge.
            // Doubling the width maps x 10 with right 109 to x 20 and right round(220)-1 = 219,
            // which gives width 200.
            widget->setGeometry(QRect(QPoint(qRound(g.x() * sx), qRound(g.y() * sy)),
                                      QPoint(qRound((g.right() + 1) * sx) - 1, qRound((g.bottom() + 1) * sy) - 1)));
        }
    }

private:
    QSize lastSize_;
};

// Linear blend of each component: t 0 gives a, t 1 gives b.
QRectF lerp(const QRectF& a, const QRectF& b, double t)
{
    return QRectF(a.x() + (b.x() - a.x()) * t, a.y() + (b.y() - a.y()) * t, a.width() + (b.width() - a.width()) * t,
                  a.height() + (b.height() - a.height()) * t);
}

void detach(QWidget* view)
{
    // Hidden and unparented, so the view leaves the container without being deleted.
    if (!view) return;
    view->hide();
    view->setParent(nullptr);
}

}  // namespace

ModalNavigationController::ModalNavigationController(const QRect& frame, ViewControllerPtr root,
                                                     std::shared_ptr<AnimationClock> clock)
    : frame_(frame), clock_(clock ? std::move(clock) : AnimationClock::system())
{
    // A null root is replaced by an empty controller, so the stack is never empty. The pop methods
    // never remove the root.
    if (!root) root = std::make_shared<PlainViewController>();
    adopt(root.get());
    stack_.push_back(std::move(root));
    // The root's view is in place from the start, as callers read its frame at once.
    view();
}

ModalNavigationController::~ModalNavigationController()
{
    *alive_ = false;
    // The running animation is cancelled. A pending finish timer sees the expired alive_ and does
    // nothing.
    if (animation_) animation_->cancel();
    for (auto& viewController : stack_) {
        // The back-reference is cleared only where it still points at this controller.
        if (auto* pane = dynamic_cast<ViewController*>(viewController.get()); pane && pane->modalNavigationController() == this) {
            pane->setModalNavigationController(nullptr);
        }
    }
    stack_.clear();
}

void ModalNavigationController::adopt(PlainViewController* viewController)
{
    if (auto* pane = dynamic_cast<ViewController*>(viewController)) pane->setModalNavigationController(this);
    else if (auto* stack = dynamic_cast<NavigationController*>(viewController)) stack->setModalNavigationController(this);
}

void ModalNavigationController::release(PlainViewController* viewController)
{
    // A navigation stack keeps its reference to the modal stack it was pushed onto.
    if (auto* pane = dynamic_cast<ViewController*>(viewController)) pane->setModalNavigationController(nullptr);
}

void ModalNavigationController::loadView()
{
    // The container takes the stored frame, and the root fills it. Only viewWillAppear is sent
    // here, with no matching viewDidAppear.
    auto* container = new ModalContainerView(frame_);
    container->setObjectName(QStringLiteral("modalNavigationView"));
    setView(container);
    PlainViewController* root = stack_.front().get();
    QWidget* rootView = root->view();
    rootView->setParent(container);
    rootView->setGeometry(container->rect());
    rootView->show();
    root->viewWillAppear(false);
}

PlainViewController* ModalNavigationController::topViewController() const
{
    return stack_.empty() ? nullptr : stack_.back().get();
}

void ModalNavigationController::pushViewController(ViewControllerPtr viewController, bool animated)
{
    if (!viewController) return;
    // Called before each change so the container and root view exist before frames are computed.
    view();
    adopt(viewController.get());
    ViewControllerPtr from = stack_.back();
    stack_.push_back(viewController);
    transition(from, viewController, animated, true, {});
}

ViewControllerPtr ModalNavigationController::popViewControllerAnimated(bool animated)
{
    // With only the root left, nothing is popped and null is returned.
    if (stack_.size() < 2) return nullptr;
    view();
    ViewControllerPtr popped = stack_.back();
    stack_.pop_back();
    transition(popped, stack_.back(), animated, false, {});
    release(popped.get());
    return popped;
}

std::vector<ViewControllerPtr> ModalNavigationController::popToRootViewControllerAnimated(bool animated)
{
    if (stack_.size() < 2) return {};
    return popToViewController(stack_.front().get(), animated);
}

std::vector<ViewControllerPtr> ModalNavigationController::popToViewController(PlainViewController* viewController, bool animated)
{
    auto it = std::find_if(stack_.begin(), stack_.end(), [&](const ViewControllerPtr& p) { return p.get() == viewController; });
    // Nothing happens when the target is not in the stack or is already on top.
    if (it == stack_.end() || it + 1 == stack_.end()) return {};
    view();
    std::vector<ViewControllerPtr> popped(it + 1, stack_.end());
    stack_.erase(it + 1, stack_.end());
    // Every removed pane's view leaves the container, not only the one on top.
    std::vector<QPointer<QWidget>> leaving;
    // All popped panes except the topmost, which transition moves itself. Only views already
    // loaded are collected, so none is created just to be removed.
    for (std::size_t i = 0; i + 1 < popped.size(); ++i) {
        if (popped[i]->isViewLoaded()) leaving.emplace_back(popped[i]->view());
    }
    transition(popped.back(), stack_.back(), animated, false, std::move(leaving));
    for (const auto& p : popped) release(p.get());
    return popped;
}

void ModalNavigationController::setViewControllers(std::vector<ViewControllerPtr> viewControllers, bool animated)
{
    // Null entries are dropped, and an empty result leaves the stack unchanged.
    viewControllers.erase(std::remove(viewControllers.begin(), viewControllers.end(), nullptr), viewControllers.end());
    if (viewControllers.empty()) return;
    view();
    ViewControllerPtr from = stack_.back();
    ViewControllerPtr toPtr = viewControllers.back();
    PlainViewController* to = toPtr.get();
    // A target already below the old top is animated as a pop, otherwise as a push. With [A,B,C],
    // setting [A,B] pops to B, while [A,B,C,D] pushes D.
    const bool wasBelowTop = std::find_if(stack_.begin(), stack_.end() - 1,
                                          [&](const ViewControllerPtr& p) { return p.get() == to; }) != stack_.end() - 1;
    stack_ = std::move(viewControllers);
    // When the top is unchanged, the new stack is stored but no appear or disappear calls are
    // sent.
    if (from.get() == to) return;
    transition(from, toPtr, animated, !wasBelowTop, {});
}

void ModalNavigationController::transition(ViewControllerPtr fromPtr, ViewControllerPtr toPtr, bool animated, bool push,
                                           std::vector<QPointer<QWidget>> leaving)
{
    PlainViewController* from = fromPtr.get();
    PlainViewController* to = toPtr.get();
    QWidget* container = view();
    const double height = container->height();
    const double width = container->width();
    QWidget* toView = to->view();
    QWidget* fromView = from->view();

    // Order: the delegate's will-show, then the incoming pane's will-appear, then the outgoing
    // pane's will-disappear.
    if (delegate_) delegate_->willShowViewController(this, to, animated);
    to->viewWillAppear(animated);
    from->viewWillDisappear(animated);

    const QRectF fromFrame = bottomLeftFrame(fromView);
    QRectF toStart;
    QRectF toEnd;
    QRectF fromEnd;
    if (push) {
        const double x = container->geometry().x();
        // Example for height 600 and a push. The new pane starts at y -530 with height 518, so its
        // top sits 12 pt below the container, and it rises to y 0. The old pane moves up to y 518,
        // leaving its bottom 82 pt showing.
        toStart = QRectF(x, kVisibleStrip - kGap - height, width, height - kVisibleStrip);
        toEnd = QRectF(x, 0, width, height - kVisibleStrip);
        fromEnd = QRectF(fromFrame.x(), height - kVisibleStrip, fromFrame.width(), fromFrame.height());
    } else {
        // On a pop, the incoming pane starts where it already is when it is in the container, else
        // it covers the container. The outgoing pane ends with its top 12 pt below the bottom
        // edge.
        toStart = toView->parentWidget() == container ? bottomLeftFrame(toView) : QRectF(0, 0, width, height);
        toEnd = QRectF(toStart.x(), -kGap, toStart.width(), toStart.height());
        fromEnd = QRectF(fromFrame.x(), -kGap - fromFrame.height(), fromFrame.width(), fromFrame.height());
    }
    auto place = [container](QWidget* widget, const QRectF& frame) {
        widget->setGeometry(rectFromBottomLeft(frame, container->height()));
    };
    auto attach = [container](QWidget* widget) {
        if (widget->parentWidget() != container) widget->setParent(container);
        widget->show();
        widget->raise();
    };
    // The extra views of a multi-level pop leave at once, without animation.
    for (auto& other : leaving) detach(other.data());

    if (!animated) {
        // Unanimated: a push attaches the new view and leaves the old one where it is; a pop
        // detaches the old one.
        if (push) attach(toView);
        else detach(fromView);
        place(toView, toEnd);
        finish(from, to, false);
        return;
    }

    animating_ = true;
    if (push) attach(toView);
    else if (toView->parentWidget() != container) attach(toView);
    place(toView, toStart);
    // A running transition is cancelled, so the newer one alone drives the frames from now on.
    if (animation_) animation_->cancel();
    QPointer<QWidget> fromGuard(fromView);
    QPointer<QWidget> toGuard(toView);
    animation_ = FrameAnimation::start(clock_, kTransitionDuration, TimingFunction::EaseOut,
                                       [=](double eased) {
                                           // The outgoing pane is moved only while it is still in
                                           // the container.
                                           if (fromGuard && fromGuard->parentWidget() == container) {
                                               place(fromGuard, lerp(fromFrame, fromEnd, eased));
                                           }
                                           if (toGuard) place(toGuard, lerp(toStart, toEnd, eased));
                                       });
    // The end is a fixed timer, not the animation's own completion. Both panes are held until
    // it has run.
    std::weak_ptr<bool> alive = alive_;
    // The captured shared pointers keep both panes alive until this runs. It clears animating_,
    // snaps both views to their end frames, detaches the outgoing view on a pop and calls finish.
    clock_->schedule(kTransitionDuration, [this, alive, fromPtr, toPtr, push, fromGuard, toGuard, fromEnd, toEnd, place] {
        if (alive.expired()) return;
        animating_ = false;
        if (animation_) animation_->cancel();
        if (push) {
            if (fromGuard) place(fromGuard, fromEnd);
        } else {
            detach(fromGuard.data());
        }
        if (toGuard) place(toGuard, toEnd);
        finish(fromPtr.get(), toPtr.get(), true);
    });
}

void ModalNavigationController::finish(PlainViewController* from, PlainViewController* to, bool animated)
{
    // Order: the delegate's did-show, then the incoming pane's did-appear, then the outgoing
    // pane's did-disappear.
    if (delegate_) delegate_->didShowViewController(this, to, animated);
    to->viewDidAppear(animated);
    from->viewDidDisappear(animated);
    // The keyboard goes with the pane that came up.
    if (to->isViewLoaded()) PaneKeys::focusShownPane(to->view());
}

// The button is made without a parent, as a flat 62 by 62 square.
ModalNavigationButton::ModalNavigationButton(const QString& imagePath) : button_(new QPushButton())
{
    button_->setObjectName(QStringLiteral("button"));
    button_->setFlat(true);
    button_->setGeometry(0, 0, 62, 62);
    setButtonImage(QImage(imagePath));
}

ModalNavigationButton::~ModalNavigationButton()
{
    // Deleted here only if it never got a parent; once parented, the parent deletes it.
    if (button_ && !button_->parentWidget()) delete button_.data();
}

void ModalNavigationButton::setButtonImage(const QImage& image)
{
    buttonImage_ = image;
    // The icon is drawn at the button's full 62 by 62 size.
    button_->setIcon(QIcon(QPixmap::fromImage(image)));
    button_->setIconSize(QSize(62, 62));
}
