/*
 * Tests LoadingIndicator in a window that holds a display view, an interaction view inside it and
 * a button inside that. The indicator runs on a ManualAnimationClock, so the tests move time with
 * advance and check each step at exact instants. beginLoading adds a bar, its background and an
 * overlay under the display view and blocks input to the interaction view. A cancel lets the
 * current swing finish, then gives input back and removes the views once their exit has run.
 * Begins are counted, and overlapping begins share one set of views.
 */
#include "UserInterface/Base/loading_indicator.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class LoadingIndicatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(300, 200);
        display = new View(&window);
        display->setGeometry(0, 0, 300, 200);
        interaction = new View(display);
        interaction->setGeometry(0, 0, 300, 200);
        button = new QPushButton("press", interaction);
        button->setGeometry(100, 100, 80, 30);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The delegate is null; the clock is passed in so animations move only when the test calls
        // advance.
        indicator = LoadingIndicator::loadingIndicatorWithDelegate(nullptr, display, interaction, clock);
    }

    void click()
    {
        // Through the window, so Qt finds the widget under the point as for a real click.
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(140, 115));
    }
    // Searches every descendant of display for the bar by its object name.
    bool showing() const { return display->findChild<QWidget*>("loadingIndicator") != nullptr; }

    QWidget window;
    View* display = nullptr;
    View* interaction = nullptr;
    QPushButton* button = nullptr;
    int clicks = 0;
    std::shared_ptr<ManualAnimationClock> clock = std::make_shared<ManualAnimationClock>();
    std::unique_ptr<LoadingIndicator> indicator;
};

TEST_F(LoadingIndicatorTest, BeginShowsTheBarAndOverlayAndBlocksTheInteractionView)
{
    click();
    ASSERT_EQ(clicks, 1) << "the button takes clicks before loading";
    indicator->beginLoading();
    ASSERT_NE(indicator->loadingIndicator(), nullptr);
    // The bar is 30 px high across the 300 px width; the overlay covers the remaining 200 - 30 =
    // 170 px below it.
    EXPECT_EQ(indicator->loadingIndicatorBackground()->geometry(), QRect(0, 0, 300, 30)) << "the bar along the top";
    EXPECT_EQ(indicator->loadingIndicator()->geometry(), QRect(0, 0, 300, 30));
    EXPECT_EQ(indicator->loadingOverlay()->geometry(), QRect(0, 30, 300, 170));
    EXPECT_TRUE(indicator->loadingOverlay()->disablesInteraction());
    EXPECT_TRUE(interaction->disablesInteraction());
    EXPECT_EQ(indicator->loadingCount(), 1u);
    click();
    EXPECT_EQ(clicks, 1) << "clicks on the interaction view are ignored while loading";
}

TEST_F(LoadingIndicatorTest, TheSegmentShrinksThenSwingsFromEndToEnd)
{
    indicator->beginLoading();
    // Timeline: an 87.5 ms slide down from 30 px, then 350 ms of shrinking to 0.2 width at the
    // left end, then a swing to the other end every 350 ms, between -150 and 150.
    EXPECT_DOUBLE_EQ(indicator->loadingIndicator()->presentationState().translationY, 30.0) << "slides in from above";
    clock->advance(87500us);
    EXPECT_DOUBLE_EQ(indicator->loadingIndicator()->presentationState().translationY, 0.0);
    clock->advance(350ms);
    auto state = indicator->loadingIndicator()->presentationState();
    EXPECT_DOUBLE_EQ(state.scaleX, 0.2);
    EXPECT_DOUBLE_EQ(state.translationX, -150.0) << "at the left end";
    clock->advance(350ms);
    EXPECT_DOUBLE_EQ(indicator->loadingIndicator()->presentationState().translationX, 150.0) << "first swing to the right";
    clock->advance(350ms);
    EXPECT_DOUBLE_EQ(indicator->loadingIndicator()->presentationState().translationX, -150.0) << "and back";
    EXPECT_DOUBLE_EQ(indicator->loadingOverlay()->presentationState().opacity, 1.0);
}

TEST_F(LoadingIndicatorTest, PixelsShowTheGreenSegmentOnTheGreyBarOverAWhitishCover)
{
    display->setBackgroundColor(QColor("#000000"));
    interaction->setBackgroundColor(QColor("#000000"));
    indicator->beginLoading();
    // At 437.5 ms the segment is 0.2 of 300, i.e. 60 px wide, and moved 150 px left, so only its
    // right part shows near x = 10, while x = 200 shows the grey bar.
    clock->advance(87500us + 350ms);  // shrunk, at the left end: its right half shows
    const QImage image = display->grab().toImage();
    EXPECT_EQ(image.pixelColor(10, 15), QColor("#77BE36"));
    EXPECT_EQ(image.pixelColor(200, 15), QColor("#DDDDDD"));
    // 0.6 of 255 is 153; the tolerance allows for rounding when blending.
    const QColor cover = image.pixelColor(150, 170);
    EXPECT_NEAR(cover.red(), 153, 2) << "white at 0.6 over black";
    EXPECT_EQ(cover.red(), cover.blue());
}

TEST_F(LoadingIndicatorTest, OneCancelEndsACycleOfTwoBeginsAtTheEndOfTheFirstSwing)
{
    indicator->beginLoading();
    indicator->beginLoading();
    EXPECT_EQ(indicator->loadingCount(), 2u);
    // Two begins still leave one bar.
    EXPECT_EQ(display->findChildren<View*>("loadingIndicator").size(), 1);
    clock->advance(100ms);
    indicator->cancelLoading();
    // The cancel came at 100 ms, during the first swing; the end waits for that swing, which
    // finishes at 87.5 + 350 + 350 = 787.5 ms.
    clock->advance(687ms);
    EXPECT_TRUE(interaction->disablesInteraction()) << "still swinging at 0.787 s";
    clock->advance(1ms);
    EXPECT_FALSE(interaction->disablesInteraction()) << "the end starts about 0.79 s after the begin";
    EXPECT_EQ(indicator->loadingCount(), 0u);
    click();
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(showing()) << "the bar leaves 0.4375 s after the end began";
    // The bar goes 437.5 ms after the end began, at 787.5 + 437.5 = 1225 ms, so it still shows at
    // 1224 ms and is gone at 1225 ms.
    clock->advance(436ms);
    EXPECT_TRUE(showing());
    clock->advance(1ms);
    EXPECT_FALSE(showing());
    EXPECT_EQ(display->findChild<QWidget*>("loadingOverlay"), nullptr);
    EXPECT_EQ(display->findChild<QWidget*>("loadingIndicatorBackground"), nullptr);
}

TEST_F(LoadingIndicatorTest, TheSameIndicatorRunsTwoCyclesAndAnOverlappingOneKeepsItsViews)
{
    // Two full cycles on one indicator: 2 s after each cancel, both the input block and the views
    // are gone.
    for (int round = 0; round < 2; ++round) {
        indicator->beginLoading();
        EXPECT_TRUE(interaction->disablesInteraction()) << round;
        clock->advance(500ms);
        indicator->cancelLoading();
        clock->advance(2s);
        EXPECT_FALSE(interaction->disablesInteraction()) << round;
        EXPECT_FALSE(showing()) << round;
    }
    // A begin while the previous cycle's end still runs: the old removal step leaves the new
    // cycle's views alone.
    indicator->beginLoading();
    clock->advance(500ms);
    indicator->cancelLoading();
    // At 800 ms input is back, since the end began at 787.5 ms, but the bar stays until 1225 ms,
    // so the next begin overlaps the old exit.
    clock->advance(300ms);
    ASSERT_FALSE(interaction->disablesInteraction());
    ASSERT_TRUE(showing());
    indicator->beginLoading();
    // Past 1225 ms the old removal step has run; the bar must still be there, and only once.
    clock->advance(1s);
    EXPECT_TRUE(showing());
    EXPECT_NE(indicator->loadingIndicator(), nullptr);
    EXPECT_TRUE(interaction->disablesInteraction());
    EXPECT_EQ(display->findChildren<View*>("loadingIndicator").size(), 1);
}

TEST_F(LoadingIndicatorTest, ACancelWhileIdleEndsTheNextCycleAfterItsFirstSwing)
{
    // Nothing is loading yet; the cancel is kept anyway and ends the next cycle at 787.5 ms, after
    // its first swing.
    indicator->cancelLoading();
    indicator->beginLoading();
    clock->advance(787ms);
    EXPECT_TRUE(interaction->disablesInteraction());
    clock->advance(1ms);
    EXPECT_FALSE(interaction->disablesInteraction());
}

TEST_F(LoadingIndicatorTest, ReleasingTheIndicatorTakesItsViewsAwayAndGivesInputBack)
{
    indicator->beginLoading();
    clock->advance(500ms);
    // Released mid-cycle at 500 ms: the views go and input comes back at once, without advancing
    // the clock.
    indicator.reset();
    EXPECT_FALSE(showing());
    EXPECT_FALSE(interaction->disablesInteraction());
    clock->advance(5s);  // its pending steps do nothing
}

}  // namespace
