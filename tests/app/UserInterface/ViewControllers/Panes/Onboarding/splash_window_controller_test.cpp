// The first-run window: its layout, and the loading strip's timing on a manual clock.
#include "onboarding_fixture.h"

#include "UserInterface/ViewControllers/Panes/Onboarding/splash_view_controller.h"

namespace tavlo::test {
namespace {

using namespace std::chrono_literals;

// Each test runs on the fixture's window and manual clock, so the strip only moves when advance is
// called.
class SplashWindowTest : public OnboardingFixture {
protected:
    // Moves the clock by exactly this duration, and animations are then read at the new time
    // without any real waiting.
    void advance(std::chrono::microseconds duration) { clock->advance(duration); }
    // Finds the veil over the panes by its object name; null means no veil is showing.
    View* overlay() { return window->window()->findChild<View*>(QStringLiteral("loadingOverlay")); }
    // The strip's horizontal shift as drawn at the current clock time.
    double stripTranslation() { return window->loadingIndicator()->presentationState().translationX; }
};

TEST_F(SplashWindowTest, WindowHoldsTheStackUnderTheStripAndStartsAtTheFirstPane)
{
    Window* w = window->window();
    EXPECT_EQ(w->objectName(), "SplashWindow");
    const int width = w->width();
    const int height = w->height();
    EXPECT_EQ(window->windowWidth(), width);

    QWidget* stackView = stack().view();
    EXPECT_EQ(stackView->parentWidget(), w);
    // The loading track takes the top 30 px, so the stack starts at y 30 and is 30 px shorter than
    // the window.
    EXPECT_EQ(stackView->geometry(), QRect(0, 30, width, height - 30));
    auto* track = w->findChild<View*>(QStringLiteral("loadingTrack"));
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->geometry(), QRect(0, 0, width, 30));
    EXPECT_EQ(track->backgroundColor(), QColor(QStringLiteral("#DDDDDD")));
    EXPECT_EQ(window->loadingIndicator()->geometry(), track->geometry());
    EXPECT_EQ(window->loadingIndicator()->backgroundColor(), QColor(QStringLiteral("#77BE36")));

    EXPECT_NE(dynamic_cast<SplashViewController*>(top()), nullptr);
    // A fresh window has no pending loads and so no veil.
    EXPECT_EQ(window->loadingCount(), 0u);
    EXPECT_EQ(overlay(), nullptr);
}

// Two begins and one cancel: one animation, ended at the next bounce boundary, after which a
// begin starts afresh. A cancel with nothing running lets the next one make one bounce only.
TEST_F(SplashWindowTest, CancelEndsTheStripAtTheNextBounceBoundary)
{
    struct Case {
        const char* name;
        int begins;
        bool cancelFirst;
    };
    // Both cases follow the same timeline, because the cancel only takes effect once the slide-in
    // and one bounce have run.
    for (const Case& c : {Case{"two begins, one cancel", 2, false}, Case{"cancel before begin", 1, true}}) {
        SCOPED_TRACE(c.name);
        if (c.cancelFirst) window->cancelLoading();
        for (int i = 0; i < c.begins; ++i) window->beginLoading();
        if (!c.cancelFirst) window->cancelLoading();
        EXPECT_EQ(window->loadingCount(), static_cast<std::uint64_t>(c.begins));
        View* veil = overlay();
        ASSERT_NE(veil, nullptr);
        EXPECT_EQ(veil->geometry(), QRect(0, 30, window->window()->width(), window->window()->height() - 30));

        // The slide-in and one bounce run whatever the cancel says.
        advance(349ms);
        // At 349 ms the 350 ms slide-in has not ended, so the count still holds.
        EXPECT_EQ(window->loadingCount(), static_cast<std::uint64_t>(c.begins));
        advance(1ms);
        // At 350 ms the slide-in ends with the strip shifted left by half the window width, e.g.
        // -300 for a 600 px window.
        EXPECT_NEAR(stripTranslation(), -window->windowWidth() / 2, 0.5);
        advance(349ms);
        // At 699 ms the bounce has 1 ms left, so the cancel is still pending.
        EXPECT_TRUE(window->shouldCancelLoading());
        advance(1ms);
        EXPECT_EQ(window->loadingCount(), 0u) << "the end resets the count at once";
        EXPECT_FALSE(window->shouldCancelLoading());
        EXPECT_NEAR(stripTranslation(), window->windowWidth() / 2, 0.5) << "the end starts where the bounce stopped";

        // The veil fades and goes after the end's 0.35 s; the strip is back at full width.
        EXPECT_EQ(overlay(), veil);
        advance(350ms);
        // Events are processed so the veil's removal takes effect before the lookup.
        QApplication::processEvents();
        EXPECT_EQ(overlay(), nullptr);
        EXPECT_NEAR(stripTranslation(), 0.0, 0.5);
        EXPECT_NEAR(window->loadingIndicator()->presentationState().scaleX, 1.0, 1e-6);

        window->beginLoading();
        EXPECT_EQ(window->loadingCount(), 1u);
        EXPECT_NE(overlay(), nullptr) << "a begin after the end starts a new animation";
        window->cancelLoading();
        // Two seconds covers a new slide-in, one bounce and the end, so the next case starts with
        // nothing running.
        advance(2s);
        QApplication::processEvents();
        EXPECT_EQ(window->loadingCount(), 0u);
    }
}

TEST_F(SplashWindowTest, WithoutCancelTheStripShuttlesBetweenTheHalves)
{
    window->beginLoading();
    const double half = window->windowWidth() / 2;
    // Skips the slide-in, so each later 350 ms step ends one bounce.
    advance(350ms);
    for (int bounce = 0; bounce < 6; ++bounce) {
        advance(350ms);
        // Even bounces end on the right (+half) and odd ones on the left, e.g. +300 and -300 for a
        // 600 px window.
        EXPECT_NEAR(stripTranslation(), bounce % 2 == 0 ? half : -half, 0.5) << "bounce " << bounce;
        // While shuttling, the strip is scaled to a fifth of its width.
        EXPECT_NEAR(window->loadingIndicator()->presentationState().scaleX, 0.2, 1e-6);
        EXPECT_EQ(window->loadingCount(), 1u);
    }
    window->beginLoading();
    EXPECT_EQ(window->loadingCount(), 2u) << "a begin while running only counts";
    window->cancelLoading();
    // The cancel comes at a bounce boundary, so the end starts at the next one, 350 ms later.
    advance(350ms);
    EXPECT_EQ(window->loadingCount(), 0u);
}

// The pane visible at the start takes no clicks while loading and gets them back at the end,
// also when another pane was pushed meanwhile.
TEST_F(SplashWindowTest, LoadingBlocksThePaneVisibleAtItsStart)
{
    for (bool pushMeanwhile : {false, true}) {
        SCOPED_TRACE(pushMeanwhile ? "pane pushed meanwhile" : "same pane");
        QWidget* first = top()->view();
        window->beginLoading();
        // The begin makes the pane visible at that moment ignore the mouse.
        EXPECT_TRUE(first->testAttribute(Qt::WA_TransparentForMouseEvents));
        auto pushed = std::make_shared<ViewController>();
        if (pushMeanwhile) stack().pushViewController(pushed, false);
        window->cancelLoading();
        // 700 ms is the slide-in plus one bounce, so the end has started and the pane takes clicks
        // again.
        advance(700ms);
        EXPECT_FALSE(first->testAttribute(Qt::WA_TransparentForMouseEvents));
        if (pushMeanwhile) {
            // A pane pushed while loading is not blocked.
            EXPECT_FALSE(pushed->view()->testAttribute(Qt::WA_TransparentForMouseEvents));
            stack().popViewControllerAnimated(false);
        }
        // Lets the end and its veil finish before the next case.
        advance(1s);
        QApplication::processEvents();
    }
}

TEST_F(SplashWindowTest, ApplicationControllerIsTheOneTheDelegateKeeps)
{
    EXPECT_EQ(SplashWindowController::applicationSplashWindowController(), window);
    window->close();
    // The stored controller outlives its window's closing; only the setter clears it.
    EXPECT_EQ(SplashWindowController::applicationSplashWindowController(), window) << "kept after the window closes";
    SplashWindowController::setApplicationSplashWindowController(nullptr);
    EXPECT_EQ(SplashWindowController::applicationSplashWindowController(), nullptr);
}

}  // namespace
}  // namespace tavlo::test
