/*
 * Drives one loading cycle at a time on a display view. beginLoading builds three views and
 * schedules a slide-in and a first swing. runLoadingAnimationWithBounceDirection then reschedules
 * itself once per swing, reversing direction each time, until cancelLoading has set the flag. At
 * that point endLoadingAnimationWithBounceDirection swings back, fades the overlay and gives input
 * back, schedules the slide-out and removal, and returns the indicator to idle at once. Every
 * delayed step goes through after(), and each step holds its own Cycle and compares it with
 * cycle_, so the steps of an ended cycle cannot drive a new one.
 */
#include "UserInterface/Base/loading_indicator.h"

#include "UserInterface/Base/geometry.h"

#include <algorithm>

namespace {

const QString kAllAnimations = QStringLiteral("allAnimations");
const QString kOpacity = QStringLiteral("opacity");
const QString kTranslationX = QStringLiteral("transform.translation.x");
constexpr const char kBarGrey[] = "#DDDDDD";
constexpr const char kGreen[] = "#77BE36";

using Property = View::LayerProperty;

// Bundles a duration, timing curve and list of property values into one layer animation.
View::LayerAnimation animation(AnimationClock::Duration duration, TimingFunction timing, std::vector<View::LayerValue> values)
{
    return View::LayerAnimation{duration, timing, std::move(values)};
}

}  // namespace

std::unique_ptr<LoadingIndicator> LoadingIndicator::loadingIndicatorWithDelegate(LoadingIndicatorDelegate* delegate,
                                                                                 QWidget* displayedInView,
                                                                                 QWidget* andDisablesInteractionInView,
                                                                                 std::shared_ptr<AnimationClock> clock)
{
    return std::make_unique<LoadingIndicator>(delegate, displayedInView, andDisablesInteractionInView, std::move(clock));
}

LoadingIndicator::LoadingIndicator(LoadingIndicatorDelegate* delegate, QWidget* displayView, QWidget* interactionView,
                                   std::shared_ptr<AnimationClock> clock)
    : delegate_(delegate), displayView_(displayView), interactionView_(interactionView),
      clock_(clock ? std::move(clock) : AnimationClock::system())
{
}

LoadingIndicator::~LoadingIndicator()
{
    *alive_ = false;
    if (cycle_) {
        removeViews(*cycle_);
        setInteractionDisabled(false);
    }
    for (const auto& ending : endingCycles_) removeViews(*ending);
}

void LoadingIndicator::after(AnimationClock::Duration delay, std::function<void()> step)
{
    std::weak_ptr<bool> alive = alive_;
    clock_->schedule(delay, [alive, step = std::move(step)] {
        if (!alive.expired()) step();
    });
}

// With no interaction view left, nothing happens. A View has its own switch for this; any other
// widget is made transparent to mouse events.
void LoadingIndicator::setInteractionDisabled(bool disabled)
{
    QWidget* view = interactionView_.data();
    if (!view) return;
    if (auto* composite = dynamic_cast<View*>(view)) composite->setDisablesInteraction(disabled);
    else view->setAttribute(Qt::WA_TransparentForMouseEvents, disabled);
}

void LoadingIndicator::removeViews(const Cycle& cycle)
{
    // Each QPointer yields null once its view is gone, and deleting null does nothing, so views
    // deleted elsewhere are skipped.
    delete cycle.overlay.data();
    delete cycle.segment.data();
    delete cycle.bar.data();
}

void LoadingIndicator::beginLoading()
{
    QWidget* display = displayView_.data();
    // Views are built only on the first begin of a cycle. Without a display view, begin returns
    // before counting, so loadingCount_ stays 0.
    if (loadingCount_ == 0) {
        if (!display) return;
        auto cycle = std::make_shared<Cycle>();
        const double width = display->width();
        const double height = display->height();
        cycle->width = width;
        // Frames are bottom-left against the display's height. With height 200, the overlay frame
        // (0, 0, w, 170) becomes Qt rows 30 to 200. The bar at y 170 becomes rows 0 to 30, so the
        // bar sits at the top.
        auto make = [display, height](const QString& name, const QRectF& frame, const QColor& colour) {
            auto* view = new View(display);
            view->setObjectName(name);
            view->setBackgroundColor(colour);
            view->setGeometry(rectFromBottomLeft(frame, height));
            view->show();
            view->raise();
            return view;
        };
        QColor overlayColour = Qt::white;
        overlayColour.setAlphaF(0.6);
        cycle->overlay = make(QStringLiteral("loadingOverlay"), QRectF(0, 0, width, height - kBarHeight), overlayColour);
        cycle->overlay->setDisablesInteraction(true);
        cycle->bar = make(QStringLiteral("loadingIndicatorBackground"), QRectF(0, height - kBarHeight, width, kBarHeight),
                          QColor(kBarGrey));
        // Made last and raised, so the green segment is drawn above the grey bar.
        cycle->segment = make(QStringLiteral("loadingIndicator"), QRectF(0, height - kBarHeight, width, kBarHeight), QColor(kGreen));
        cycle_ = std::move(cycle);
    }
    // Only the first begin starts animations; later begins only raise the count.
    if (++loadingCount_ > 1) return;

    setInteractionDisabled(true);
    const std::shared_ptr<Cycle> cycle = cycle_;
    const double halfWidth = cycle->width * 0.5;
    // One animation object is shared by segment and bar, so both slide by the same 30 pt at the
    // same time.
    const auto slideIn = animation(kSlideDuration, TimingFunction::EaseInEaseOut, {{Property::TranslationY, kBarHeight, 0.0}});
    cycle->segment->addAnimation(kAllAnimations, slideIn, clock_);
    cycle->bar->addAnimation(kAllAnimations, slideIn, clock_);
    cycle->overlay->addAnimation(kOpacity, animation(kFadeDuration, TimingFunction::Linear, {{Property::Opacity, 0.0, 1.0}}), clock_);

    // After the slide-in, the segment shrinks to 0.2 of its width and moves half the width to the
    // left. The check skips this if the segment view has been deleted.
    after(kSlideDuration, [cycle, halfWidth, this] {
        if (!cycle->segment) return;
        cycle->segment->addAnimation(kAllAnimations,
                                     animation(kSwingDuration, TimingFunction::EaseInEaseOut,
                                               {{Property::ScaleX, 1.0, 0.2}, {Property::TranslationX, 0.0, -halfWidth}}),
                                     clock_);
    });
    // The bouncing starts at slide plus swing (87500 + 350000 = 437500 clock units), but only if
    // this cycle is still current. A cycle already ended has reset cycle_, so it never starts
    // bouncing.
    after(kSlideDuration + kSwingDuration, [cycle, this] {
        if (cycle_ == cycle) runLoadingAnimationWithBounceDirection(true);
    });
}

void LoadingIndicator::cancelLoading()
{
    // Only a flag: it is read at the end of each swing and cleared when the cycle ends. Set while
    // idle, it stays set until the next cycle's first bounce ends.
    shouldCancelLoading_ = true;
}

void LoadingIndicator::runLoadingAnimationWithBounceDirection(bool direction)
{
    const std::shared_ptr<Cycle> cycle = cycle_;
    if (!cycle || !cycle->segment) return;
    const double halfWidth = cycle->width * 0.5;
    // With direction true the segment travels from -half to +half of the width, and with false the
    // reverse. Each step schedules the next with the direction flipped.
    cycle->segment->addAnimation(kTranslationX,
                                 animation(kSwingDuration, TimingFunction::EaseInEaseOut,
                                           {{Property::TranslationX, direction ? -halfWidth : halfWidth,
                                             direction ? halfWidth : -halfWidth}}),
                                 clock_);
    after(kSwingDuration, [cycle, direction, this] {
        if (cycle_ != cycle) return;
        // After a swing with direction true, the segment sits at +half. The end step gets false,
        // so its swing back starts from +half, where this one stopped.
        if (shouldCancelLoading_) endLoadingAnimationWithBounceDirection(!direction);
        else runLoadingAnimationWithBounceDirection(!direction);
    });
}

void LoadingIndicator::endLoadingAnimationWithBounceDirection(bool direction)
{
    const std::shared_ptr<Cycle> cycle = cycle_;
    if (!cycle) return;
    const double halfWidth = cycle->width * 0.5;
    if (cycle->segment) {
        cycle->segment->addAnimation(kAllAnimations,
                                     animation(kSwingDuration, TimingFunction::EaseInEaseOut,
                                               {{Property::ScaleX, 0.2, 1.0},
                                                {Property::TranslationX, direction ? -halfWidth : halfWidth, 0.0}}),
                                     clock_);
    }
    if (cycle->overlay) {
        cycle->overlay->addAnimation(kOpacity, animation(kFadeDuration, TimingFunction::Linear, {{Property::Opacity, 1.0, 0.0}}),
                                     clock_);
    }
    // Input is given back as the closing animation starts, not when the views are removed.
    setInteractionDisabled(false);

    // Kept in the list so the destructor can still remove this cycle's views if the indicator is
    // destroyed before the removal step runs.
    endingCycles_.push_back(cycle);
    // After the swing back, segment and bar slide out together. The x translation is also reset to
    // 0 for both.
    after(kSwingDuration, [cycle, this] {
        const auto slideOut = animation(kSlideDuration, TimingFunction::EaseInEaseOut,
                                        {{Property::TranslationY, 0.0, kBarHeight}, {Property::TranslationX, 0.0, 0.0}});
        if (cycle->segment) cycle->segment->addAnimation(kAllAnimations, slideOut, clock_);
        if (cycle->bar) cycle->bar->addAnimation(kAllAnimations, slideOut, clock_);
    });
    // The removal comes one slide after the slide-out starts. It deletes only this cycle's views
    // and drops the cycle from the list by pointer.
    after(kSlideDuration + kSwingDuration, [cycle, this] {
        removeViews(*cycle);
        endingCycles_.erase(std::remove(endingCycles_.begin(), endingCycles_.end(), cycle), endingCycles_.end());
    });

    // Idle again at once: a new begin starts a cycle of its own.
    cycle_.reset();
    // The count is cleared regardless of how many begins the cycle saw.
    loadingCount_ = 0;
    shouldCancelLoading_ = false;
}
