/*
 * Builds the fixed-size first-run window and drives its loading strip on an injected
 * AnimationClock. loadWindow must run first: it creates the navigation stack, the grey track and
 * the green indicator, and records the width the bounce steps use. beginLoading veils the pane and
 * starts a chain of scheduled steps, in which each bounce reschedules itself with the opposite
 * direction until cancelLoading has set the flag. The end step then restores the indicator, fades
 * and deletes the veil, and resets the count. Every scheduled step holds a weak_ptr to alive_, so
 * a step that fires after the controller is gone does nothing.
 */
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"

#include "UserInterface/Base/geometry.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/Base/window_names.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_view_controller.h"

#include <QString>

namespace {

const QString kAllAnimations = QStringLiteral("allAnimations");
const QString kOpacity = QStringLiteral("opacity");
const QString kTranslationX = QStringLiteral("transform.translation.x");
constexpr const char kTrackGrey[] = "#DDDDDD";
constexpr const char kGreen[] = "#77BE36";

using Property = View::LayerProperty;

// A function-local static, so the registry exists on first use. It holds only a weak_ptr, so it
// never keeps the controller alive, and lock() yields null once the last owner lets go.
std::weak_ptr<SplashWindowController>& applicationController()
{
    static std::weak_ptr<SplashWindowController> controller;
    return controller;
}

View::LayerAnimation animation(AnimationClock::Duration duration, TimingFunction timing, std::vector<View::LayerValue> values)
{
    return View::LayerAnimation{duration, timing, std::move(values)};
}

// View widgets use their own interaction flag. Any other widget gets WA_TransparentForMouseEvents,
// which passes mouse events to what lies beneath. A null widget, such as a pane already destroyed,
// is ignored.
void setInteractionDisabled(QWidget* view, bool disabled)
{
    if (!view) return;
    if (auto* composite = dynamic_cast<View*>(view)) composite->setDisablesInteraction(disabled);
    else view->setAttribute(Qt::WA_TransparentForMouseEvents, disabled);
}

}  // namespace

SplashView::SplashView(QWidget* parent) : View(parent)
{
    setBackgroundColor(QColor(Qt::white));
}

SplashWindowController::SplashWindowController(std::shared_ptr<AnimationClock> clock)
    : clock_(clock ? std::move(clock) : AnimationClock::system())
{
}

SplashWindowController::~SplashWindowController()
{
    *alive_ = false;
}

std::shared_ptr<SplashWindowController> SplashWindowController::applicationSplashWindowController()
{
    return applicationController().lock();
}

void SplashWindowController::setApplicationSplashWindowController(const std::shared_ptr<SplashWindowController>& controller)
{
    applicationController() = controller;
}

void SplashWindowController::showWindow()
{
    WindowController::showWindow();
    // The first pane answers the keyboard at once.
    if (navigationController_) PaneKeys::focusShownPane(navigationController_->view());
}

void SplashWindowController::loadWindow()
{
    auto* window = new Window();
    window->setObjectName(QString::fromLatin1(SplashWindowObjectName));
    window->setWindowTitle(QStringLiteral("Tavlo"));
    window->setFixedSize(kWindowWidth, kWindowHeight);

    loadingCount_ = 0;
    const int w = window->width();
    const int h = window->height();
    windowWidth_ = w;

    navigationController_ = std::make_shared<NavigationController>(QRect(0, 0, w, h), std::make_shared<SplashViewController>());
    QWidget* stack = navigationController_->view();
    stack->setParent(window);
    stack->setObjectName(QStringLiteral("navigationController"));
    // Rectangles are given from the bottom-left with the window height as reference. At 560 high,
    // the stack takes the lower 530 pixels and the track takes the top 30.
    stack->setGeometry(rectFromBottomLeft(QRectF(0, 0, w, h - kLoadingStripHeight), h));
    stack->show();

    auto* track = new View(window);
    track->setObjectName(QStringLiteral("loadingTrack"));
    track->setBackgroundColor(QColor(kTrackGrey));
    track->setGeometry(rectFromBottomLeft(QRectF(0, h - kLoadingStripHeight, w, kLoadingStripHeight), h));

    loadingIndicator_ = new View(window);
    loadingIndicator_->setObjectName(QStringLiteral("loadingIndicator"));
    loadingIndicator_->setBackgroundColor(QColor(kGreen));
    loadingIndicator_->setGeometry(track->geometry());
    loadingIndicator_->raise();
    setWindow(window);
}

void SplashWindowController::beginLoading()
{
    Window* window = this->window();
    // Only the first call after loadWindow or after an end step takes the count from 0 to 1. Every
    // later call returns here, so a second overlay is never stacked.
    if (++loadingCount_ > 1) return;

    const double width = window->width();
    const double height = window->height();
    QColor veil = Qt::white;
    veil.setAlphaF(0.6);
    loadingOverlay_ = new View(window);
    loadingOverlay_->setObjectName(QStringLiteral("loadingOverlay"));
    loadingOverlay_->setBackgroundColor(veil);
    loadingOverlay_->setDisablesInteraction(true);
    loadingOverlay_->setGeometry(rectFromBottomLeft(QRectF(0, 0, width, height - kLoadingStripHeight), height));
    loadingOverlay_->show();
    loadingOverlay_->raise();

    PlainViewController* visible = navigationController_ ? navigationController_->visibleViewController() : nullptr;
    // Remembered so that the end step re-enables this same view even if the stack has moved on.
    // QPointer makes it null if the view is destroyed.
    currentView_ = visible ? visible->view() : nullptr;
    setInteractionDisabled(currentView_.data(), true);

    if (loadingIndicator_) {
        // The first step shrinks the indicator to a fifth of its width and moves it half a window
        // left. At 480 wide it ends at -240, exactly where the first bounce, in direction 1,
        // starts.
        loadingIndicator_->addAnimation(kAllAnimations,
                                        animation(kStepDuration, TimingFunction::EaseInEaseOut,
                                                  {{Property::ScaleX, 1.0, 0.2}, {Property::TranslationX, 0.0, -0.5 * width}}),
                                        clock_);
    }
    std::weak_ptr<bool> alive = alive_;
    clock_->schedule(kStepDuration, [this, alive] {
        if (!alive.expired()) runLoadingAnimationWithBounceDirection(1);
    });
    loadingOverlay_->addAnimation(kOpacity, animation(kFadeDuration, TimingFunction::Linear, {{Property::Opacity, 0.0, 1.0}}),
                                  clock_);
}

void SplashWindowController::cancelLoading()
{
    shouldCancelLoading_ = true;
}

void SplashWindowController::runLoadingAnimationWithBounceDirection(unsigned direction)
{
    // Direction 1 moves the indicator from -half to +half, and direction 0 moves it back. At 480
    // wide that is -240 to 240, then 240 to -240, so each step starts where the last one ended.
    const double half = windowWidth_ / 2.0;
    if (loadingIndicator_) {
        loadingIndicator_->addAnimation(kTranslationX,
                                        animation(kStepDuration, TimingFunction::EaseInEaseOut,
                                                  {{Property::TranslationX, direction ? -half : half, direction ? half : -half}}),
                                        clock_);
    }
    std::weak_ptr<bool> alive = alive_;
    clock_->schedule(kStepDuration, [this, alive, direction] {
        if (alive.expired()) return;
        // The cancel flag is read only here, when a bounce finishes, so the end step always starts
        // from where this bounce stopped.
        const unsigned opposite = direction ? 0U : 1U;
        if (shouldCancelLoading_) endLoadingAnimationWithBounceDirection(opposite);
        else runLoadingAnimationWithBounceDirection(opposite);
    });
}

void SplashWindowController::endLoadingAnimationWithBounceDirection(unsigned direction)
{
    // Slides back to the centre while growing to full width. After a direction-1 bounce ends at
    // +240, this is called with 0 and moves from 240 to 0.
    const double half = windowWidth_ / 2.0;
    if (loadingIndicator_) {
        loadingIndicator_->addAnimation(kAllAnimations,
                                        animation(kStepDuration, TimingFunction::EaseInEaseOut,
                                                  {{Property::ScaleX, 0.2, 1.0}, {Property::TranslationX, direction ? -half : half, 0.0}}),
                                        clock_);
    }
    // A copy of the pointer, so the deferred delete removes this overlay and not one a later
    // beginLoading makes. If the overlay is already gone, data() is null and delete does nothing.
    QPointer<View> overlay = loadingOverlay_;
    if (overlay) {
        overlay->addAnimation(kOpacity, animation(kFadeDuration, TimingFunction::Linear, {{Property::Opacity, 1.0, 0.0}}), clock_);
    }
    setInteractionDisabled(currentView_.data(), false);
    // The delete waits a full step, twice the fade duration, so the fade finishes before the
    // overlay disappears.
    clock_->schedule(kStepDuration, [overlay] { delete overlay.data(); });

    loadingCount_ = 0;
    shouldCancelLoading_ = false;
}
