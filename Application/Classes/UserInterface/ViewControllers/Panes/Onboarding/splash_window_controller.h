#pragma once

#include "UserInterface/Base/animation_clock.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/window_controller.h"

#include <QPointer>

#include <cstdint>
#include <memory>

// The white background of the onboarding panes.
class SplashView : public View {
public:
    explicit SplashView(QWidget* parent = nullptr);
};

// The first-run window: one navigation stack of onboarding panes under a loading strip that
// bounces along the top edge while a request is under way, with a white veil over the pane.
class SplashWindowController : public WindowController {
public:
    // The strip's height; the stack fills the rest of the window below it.
    static constexpr int kLoadingStripHeight = 30;
    static constexpr AnimationClock::Duration kStepDuration{350000};
    static constexpr AnimationClock::Duration kFadeDuration{175000};

    // The window's size; the panes are laid out for it.
    static constexpr int kWindowWidth = 480;
    static constexpr int kWindowHeight = 560;

    explicit SplashWindowController(std::shared_ptr<AnimationClock> clock = AnimationClock::system());
    ~SplashWindowController() override;

    // The controller the application delegate keeps for the first-run window: null on a launch
    // without onboarding, and still the closed window's controller after an onboarding.
    static std::shared_ptr<SplashWindowController> applicationSplashWindowController();
    static void setApplicationSplashWindowController(const std::shared_ptr<SplashWindowController>& controller);

    std::shared_ptr<NavigationController> navigationController() const { return navigationController_; }
    View* loadingIndicator() const { return loadingIndicator_; }
    View* loadingOverlay() const { return loadingOverlay_; }
    std::uint64_t loadingCount() const { return loadingCount_; }
    bool shouldCancelLoading() const { return shouldCancelLoading_; }
    double windowWidth() const { return windowWidth_; }

    // Starts the loading animation unless it runs already; later calls only count.
    void beginLoading();
    // Asks the running animation to end at its next bounce boundary; only sets a flag.
    void cancelLoading();

    // The steps of the animation, chained by the animation itself.
    void runLoadingAnimationWithBounceDirection(unsigned direction);
    void endLoadingAnimationWithBounceDirection(unsigned direction);
    // Shows the window with the focus in its first pane.
    void showWindow() override;

protected:
    void loadWindow() override;

private:
    std::shared_ptr<AnimationClock> clock_;
    std::shared_ptr<NavigationController> navigationController_;
    QPointer<View> loadingIndicator_;
    QPointer<View> loadingOverlay_;
    QPointer<QWidget> currentView_;
    std::uint64_t loadingCount_ = 0;
    double windowWidth_ = 0.0;
    bool shouldCancelLoading_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
