/*
 * Paints View's background and runs its keyed layer animations. addAnimation stores each animation
 * with its start time and an increasing order number, then starts a repaint loop.
 * presentationState replays the stored animations in that order to get the current offset, scale
 * and opacity. paintBackground draws the colour through that transform. The loop re-arms itself
 * one frame at a time while any animation is within its duration. Finished animations stay stored,
 * so their end values persist. ToolbarView adds a 2 px line along its bottom.
 */
#include "UserInterface/Base/view.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace {

constexpr const char kDarkGreen[] = "#44753B";

}  // namespace

View::View(QWidget* parent) : QWidget(parent) {}

// A pending repaint callback holds only a weak reference to alive_. That reference expires when
// this object's members are destroyed, so a callback firing after destruction returns early.
View::~View()
{
    *alive_ = false;
}

void View::setBackgroundColor(std::optional<QColor> color)
{
    backgroundColor_ = std::move(color);
    update();
}

void View::setDisablesInteraction(bool disables)
{
    disablesInteraction_ = disables;
    // Qt keeps mouse events from the widget and all its children while this is set and hands
    // them to whatever lies below.
    setAttribute(Qt::WA_TransparentForMouseEvents, disables);
}

void View::addAnimation(const QString& key, LayerAnimation animation, std::shared_ptr<AnimationClock> clock)
{
    // Each call sets the one clock that all of this view's animations are read against. A null
    // clock means the system clock.
    clock_ = clock ? std::move(clock) : AnimationClock::system();
    // QHash::insert replaces an entry under the same key. The new entry gets a fresh order number,
    // so it now applies after all the others.
    animations_.insert(key, RunningAnimation{std::move(animation), clock_->now(), animationOrder_++});
    update();
    // update paints the first frame now, and scheduleRepaint keeps the following frames coming.
    scheduleRepaint();
}

void View::removeAllAnimations()
{
    animations_.clear();
    update();
}

bool View::hasAnimation(const QString& key) const
{
    return animations_.contains(key);
}

View::LayerState View::presentationState() const
{
    LayerState state;
    // With no animations the defaults come back: no offset, scale 1 and opacity 1. clock_ is only
    // set by addAnimation, so it is never read here before that.
    if (animations_.isEmpty()) return state;
    std::vector<const RunningAnimation*> ordered;
    for (const auto& running : animations_) ordered.push_back(&running);
    // QHash has no set order, so the animations are sorted by when they were added. Later ones
    // overwrite the properties they share with earlier ones.
    std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->order < b->order; });
    const auto now = clock_->now();
    for (const RunningAnimation* running : ordered) {
        const auto& animation = running->animation;
        // Progress is elapsed time over duration and is passed on unclamped. With a 200 ms
        // duration, 50 ms in gives 0.25 and 300 ms in gives 1.5. A zero or negative duration goes
        // straight to 1.
        const double progress = animation.duration.count() <= 0
                                    ? 1.0
                                    : static_cast<double>((now - running->begin).count()) / static_cast<double>(animation.duration.count());
        const double eased = applyTimingFunction(animation.timing, progress);
        for (const LayerValue& value : animation.values) {
            // A linear blend by the eased progress: from 0 to 40 at an eased value of 0.25 gives
            // 10.
            const double current = value.from + (value.to - value.from) * eased;
            switch (value.property) {
            case LayerProperty::TranslationX: state.translationX = current; break;
            case LayerProperty::TranslationY: state.translationY = current; break;
            case LayerProperty::ScaleX: state.scaleX = current; break;
            case LayerProperty::Opacity: state.opacity = current; break;
            }
        }
    }
    return state;
}

void View::scheduleRepaint()
{
    // At most one callback is outstanding at a time, and none before a clock has been set.
    if (repaintScheduled_ || !clock_) return;
    repaintScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    clock_->schedule(FrameAnimation::kFrameInterval, [this, alive] {
        if (alive.expired()) return;
        repaintScheduled_ = false;
        update();
        const auto now = clock_->now();
        // The loop keeps going while any animation is still inside its duration. Once all are
        // past, the last frame painted shows their end values and the loop stops.
        const bool running = std::any_of(animations_.cbegin(), animations_.cend(),
                                         [&](const RunningAnimation& r) { return now - r.begin < r.animation.duration; });
        if (running) scheduleRepaint();
    });
}

void View::paintBackground(QPainter& painter, const QRect& rect)
{
    QColor color = backgroundColor_.value_or(defaultBackgroundColor());
    // With no animations the colour fills only the damaged rect.
    if (animations_.isEmpty()) {
        painter.fillRect(rect, color);
        return;
    }
    const LayerState state = presentationState();
    painter.save();
    // Opacity values outside 0–1 are clamped.
    painter.setOpacity(std::clamp(state.opacity, 0.0, 1.0));
    // y grows upwards for the layer, downwards for the painter.
    painter.translate(state.translationX, -state.translationY);
    // The scale is taken about the widget's centre: translate there, scale, then translate back.
    // The whole widget rect is filled because the transform moves the painted area.
    const QPointF centre = QRectF(QWidget::rect()).center();
    painter.translate(centre);
    painter.scale(state.scaleX, 1.0);
    painter.translate(-centre);
    painter.fillRect(QWidget::rect(), color);
    painter.restore();
}

void View::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    paintBackground(painter, event->rect());
}

ToolbarView::ToolbarView(QWidget* parent) : View(parent) {}

void ToolbarView::paintEvent(QPaintEvent* event)
{
    View::paintEvent(event);
    QPainter painter(this);
    // The 2 px line always sits on the widget's bottom two rows, spanning the damaged columns.
    painter.fillRect(QRect(event->rect().x(), height() - 2, event->rect().width(), 2), QColor(kDarkGreen));
}
