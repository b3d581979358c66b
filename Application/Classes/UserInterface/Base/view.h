#pragma once

#include "UserInterface/Base/animation_clock.h"

#include <QColor>
#include <QHash>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

// The base of the composite views: a widget that paints its background colour (white when
// none is set) and can refuse all mouse input for itself and everything inside it.
//
// Like a layer, its painted background can be moved, stretched and faded by keyed
// animations without its frame changing; the animations keep their end state.
class View : public QWidget {
public:
    explicit View(QWidget* parent = nullptr);
    ~View() override;

    // Unset means white.
    std::optional<QColor> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<QColor> color);

    // While set, the view and its subviews take no mouse events; they go to what lies below.
    bool disablesInteraction() const { return disablesInteraction_; }
    void setDisablesInteraction(bool disables);

    enum class LayerProperty { TranslationX, TranslationY, ScaleX, Opacity };
    struct LayerValue {
        LayerProperty property;
        double from;
        double to;
    };
    struct LayerAnimation {
        AnimationClock::Duration duration{0};
        TimingFunction timing = TimingFunction::EaseInEaseOut;
        std::vector<LayerValue> values;
    };
    // The painted background's offset (y upwards), horizontal scale about the centre and
    // opacity as they stand now.
    struct LayerState {
        double translationX = 0.0;
        double translationY = 0.0;
        double scaleX = 1.0;
        double opacity = 1.0;
    };

    // Starts an animation now on the clock, replacing the one under the same key. A property
    // that several animations drive takes the value of the one added last.
    void addAnimation(const QString& key, LayerAnimation animation, std::shared_ptr<AnimationClock> clock);
    void removeAllAnimations();
    bool hasAnimation(const QString& key) const;
    LayerState presentationState() const;

protected:
    // Fills with the background colour; subclasses paint over it.
    void paintEvent(QPaintEvent* event) override;
    // The colour used when none is set.
    virtual QColor defaultBackgroundColor() const { return Qt::white; }
    void paintBackground(QPainter& painter, const QRect& rect);

private:
    struct RunningAnimation {
        LayerAnimation animation;
        AnimationClock::Duration begin{0};
        std::uint64_t order = 0;
    };
    void scheduleRepaint();

    std::optional<QColor> backgroundColor_;
    bool disablesInteraction_ = false;
    std::shared_ptr<AnimationClock> clock_;
    QHash<QString, RunningAnimation> animations_;
    std::uint64_t animationOrder_ = 0;
    bool repaintScheduled_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A view with a dark green line along its bottom edge, under the toolbars.
class ToolbarView : public View {
public:
    explicit ToolbarView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
