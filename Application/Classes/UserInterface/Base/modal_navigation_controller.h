#pragma once

#include "UserInterface/Base/animation_clock.h"
#include "UserInterface/Base/navigation_controller.h"

#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QRect>

#include <memory>
#include <vector>

class ModalNavigationController;

// Told around every transition of a modal stack; both do nothing unless overridden.
class ModalNavigationControllerDelegate {
public:
    virtual ~ModalNavigationControllerDelegate() = default;
    virtual void willShowViewController(ModalNavigationController* navigationController,
                                        PlainViewController* viewController, bool animated);
    virtual void didShowViewController(ModalNavigationController* navigationController,
                                       PlainViewController* viewController, bool animated);
};

// The sidebar's stack: a pushed pane slides up from the bottom over the pane below, which
// moves up so that its lowest 82 pt stay visible at the top; a popped pane slides down and
// out. Animated transitions take 0.2 s on the controller's clock.
class ModalNavigationController : public PlainViewController {
public:
    static constexpr AnimationClock::Duration kTransitionDuration{200000};

    // `frame` is the container view's geometry in its future parent (Qt coordinates). A null
    // root becomes an empty plain pane.
    ModalNavigationController(const QRect& frame, ViewControllerPtr root,
                              std::shared_ptr<AnimationClock> clock = AnimationClock::system());
    ~ModalNavigationController() override;

    void pushViewController(ViewControllerPtr viewController, bool animated);
    // The popped pane; null (and no change) when only the root is left.
    ViewControllerPtr popViewControllerAnimated(bool animated);
    std::vector<ViewControllerPtr> popToRootViewControllerAnimated(bool animated);
    std::vector<ViewControllerPtr> popToViewController(PlainViewController* viewController, bool animated);
    void setViewControllers(std::vector<ViewControllerPtr> viewControllers, bool animated);

    std::vector<ViewControllerPtr> viewControllers() const { return stack_; }
    PlainViewController* topViewController() const;
    PlainViewController* visibleViewController() const { return topViewController(); }
    // True from the start of an animated transition until its end; callers ignore a push or
    // pop request meanwhile.
    bool isAnimating() const { return animating_; }

    void setDelegate(ModalNavigationControllerDelegate* delegate) { delegate_ = delegate; }

protected:
    void loadView() override;

private:
    void transition(ViewControllerPtr from, ViewControllerPtr to, bool animated, bool push,
                    std::vector<QPointer<QWidget>> leaving);
    void finish(PlainViewController* from, PlainViewController* to, bool animated);
    void adopt(PlainViewController* viewController);
    static void release(PlainViewController* viewController);

    QRect frame_;
    std::shared_ptr<AnimationClock> clock_;
    std::vector<ViewControllerPtr> stack_;
    bool animating_ = false;
    ModalNavigationControllerDelegate* delegate_ = nullptr;
    std::shared_ptr<FrameAnimation> animation_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A 62 x 62 image button meant for modal stacks.
class ModalNavigationButton {
public:
    // Loads the image from the file.
    explicit ModalNavigationButton(const QString& imagePath);
    ~ModalNavigationButton();

    QPushButton* button() const { return button_.data(); }
    QImage buttonImage() const { return buttonImage_; }
    void setButtonImage(const QImage& image);

private:
    QPointer<QPushButton> button_;
    QImage buttonImage_;
};
