#pragma once

#include "UserInterface/Base/animation_clock.h"
#include "UserInterface/Base/view.h"

#include <QPointer>

#include <cstdint>
#include <memory>

// Kept by the indicator; it sends it nothing.
class LoadingIndicatorDelegate {
public:
    virtual ~LoadingIndicatorDelegate() = default;
};

// Shows that a pane is waiting: a 30 pt bar slides in along the top of the display view, a
// green segment on it shrinks and swings from end to end until the wait is cancelled, a
// translucent white overlay covers the rest of the display view, and the interaction view
// takes no mouse input meanwhile. A pane makes one when its view is built and uses it for
// every wait. All steps run on the indicator's clock.
class LoadingIndicator {
public:
    static constexpr AnimationClock::Duration kSlideDuration{87500};
    static constexpr AnimationClock::Duration kFadeDuration{175000};
    static constexpr AnimationClock::Duration kSwingDuration{350000};
    static constexpr double kBarHeight = 30.0;

    static std::unique_ptr<LoadingIndicator> loadingIndicatorWithDelegate(
        LoadingIndicatorDelegate* delegate, QWidget* displayedInView, QWidget* andDisablesInteractionInView,
        std::shared_ptr<AnimationClock> clock = AnimationClock::system());
    LoadingIndicator(LoadingIndicatorDelegate* delegate, QWidget* displayView, QWidget* interactionView,
                     std::shared_ptr<AnimationClock> clock = AnimationClock::system());
    // Takes its views away and gives the interaction view its input back.
    ~LoadingIndicator();
    LoadingIndicator(const LoadingIndicator&) = delete;
    LoadingIndicator& operator=(const LoadingIndicator&) = delete;

    // Starts a cycle; further calls during a cycle only count.
    void beginLoading();
    // Ends the running cycle at the end of the current swing (within 0.35 s), however many
    // begins it saw; when idle, ends the next cycle after its first swing.
    void cancelLoading();

    void runLoadingAnimationWithBounceDirection(bool direction);
    void endLoadingAnimationWithBounceDirection(bool direction);

    LoadingIndicatorDelegate* delegate() const { return delegate_; }
    QWidget* displayView() const { return displayView_.data(); }
    QWidget* interactionView() const { return interactionView_.data(); }
    // The views of the running cycle (null when idle).
    View* loadingIndicator() const { return cycle_ ? cycle_->segment.data() : nullptr; }
    View* loadingIndicatorBackground() const { return cycle_ ? cycle_->bar.data() : nullptr; }
    View* loadingOverlay() const { return cycle_ ? cycle_->overlay.data() : nullptr; }
    std::uint64_t loadingCount() const { return loadingCount_; }

private:
    // One cycle's views. A cycle ending while the next one begins keeps its own views, so
    // the old cycle's removal step takes away only its own.
    struct Cycle {
        QPointer<View> overlay;
        QPointer<View> bar;
        QPointer<View> segment;
        double width = 0.0;
    };
    void setInteractionDisabled(bool disabled);
    void after(AnimationClock::Duration delay, std::function<void()> step);
    static void removeViews(const Cycle& cycle);

    LoadingIndicatorDelegate* delegate_;
    QPointer<QWidget> displayView_;
    QPointer<QWidget> interactionView_;
    std::shared_ptr<AnimationClock> clock_;
    std::shared_ptr<Cycle> cycle_;
    std::vector<std::shared_ptr<Cycle>> endingCycles_;
    std::uint64_t loadingCount_ = 0;
    bool shouldCancelLoading_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
