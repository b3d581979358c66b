/*
 * Tests for the two stack containers: ModalNavigationController, which slides each pushed pane up
 * over the pane below and leaves a strip of that pane showing, and NavigationController, which
 * shows only its top pane. RecordingPane and RecordingDelegate append one line per appearance or
 * delegate call to a shared log, so each test can check both frames and the order of calls. The
 * modal fixture drives animations through a ManualAnimationClock, so a transition moves only when
 * a test advances that clock. The last test checks releaseOnNextTurn, which keeps a pane alive
 * until the event loop next runs.
 */
#include "UserInterface/Base/geometry.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/view_controller.h"

#include <QCoreApplication>

#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A pane that writes down the appearance calls it receives.
class RecordingPane : public ViewController {
public:
    // log_ may be null, in which case note records nothing; name_ starts every entry, so the root
    // and a pushed pane can be told apart in one log.
    RecordingPane(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    void viewWillAppear(bool animated) override { note("willAppear", animated); }
    void viewDidAppear(bool animated) override { note("didAppear", animated); }
    void viewWillDisappear(bool animated) override { note("willDisappear", animated); }
    void viewDidDisappear(bool animated) override { note("didDisappear", animated); }

private:
    // Builds entries such as "pane willAppear animated" or "root didDisappear"; the word animated
    // is added only when the call said so, which lets tests tell animated transitions from
    // immediate ones.
    void note(const char* what, bool animated)
    {
        if (log_) log_->push_back(name_ + " " + what + (animated ? " animated" : ""));
    }
    std::string name_;
    std::vector<std::string>* log_;
};

// Records only that the delegate was called, not which pane or whether animated, so its lines show
// where delegate calls fall among the panes' appearance calls.
class RecordingDelegate : public ModalNavigationControllerDelegate {
public:
    explicit RecordingDelegate(std::vector<std::string>* log) : log_(log) {}
    void willShowViewController(ModalNavigationController*, PlainViewController*, bool) override { log_->push_back("delegate willShow"); }
    void didShowViewController(ModalNavigationController*, PlainViewController*, bool) override { log_->push_back("delegate didShow"); }

private:
    std::vector<std::string>* log_;
};

class ModalNavigationTest : public ::testing::Test {
protected:
    // Loading the container's view gives the root a willAppear; the log is cleared after that, so
    // each test sees only the calls its own steps cause.
    void SetUp() override
    {
        root = std::make_shared<RecordingPane>("root", &log);
        pane = std::make_shared<RecordingPane>("pane", &log);
        // The container is 300 by 400, and every frame asserted below is derived from these sizes;
        // the shared clock is passed in so tests step the animation by hand.
        stack = std::make_unique<ModalNavigationController>(QRect(0, 0, 300, 400), root, clock);
        stack->view();
        log.clear();
    }

    // Frames are read through bottomLeftFrame, where y counts up from the container's bottom: a
    // pane at y -330 with height 318 has its top edge at -12.
    QRectF frameOf(PlainViewController* viewController) { return bottomLeftFrame(viewController->view()); }
    // A pane counts as shown only if its view is loaded and is a direct child of the container's
    // view; isViewLoaded is checked first so view() is not called on a pane whose view was never
    // loaded.
    bool inContainer(PlainViewController* viewController)
    {
        return viewController->isViewLoaded() && viewController->view()->parentWidget() == stack->view();
    }

    std::vector<std::string> log;
    std::shared_ptr<ManualAnimationClock> clock = std::make_shared<ManualAnimationClock>();
    std::shared_ptr<RecordingPane> root;
    std::shared_ptr<RecordingPane> pane;
    std::unique_ptr<ModalNavigationController> stack;
};

TEST_F(ModalNavigationTest, TheRootFillsTheContainerAndKnowsItsStack)
{
    EXPECT_EQ(root->view()->geometry(), QRect(0, 0, 300, 400));
    EXPECT_EQ(root->modalNavigationController(), stack.get());
    EXPECT_EQ(stack->topViewController(), root.get());
    EXPECT_EQ(stack->visibleViewController(), root.get());

    // A second container with its own log shows what loading a stack does to a root nothing has
    // cleared: one willAppear, not animated, and no didAppear.
    std::vector<std::string> rootLog;
    auto another = std::make_shared<RecordingPane>("root", &rootLog);
    ModalNavigationController fresh(QRect(0, 0, 100, 100), another, clock);
    fresh.view();
    EXPECT_EQ(rootLog, (std::vector<std::string>{"root willAppear"})) << "the root is told it will appear, and nothing more";
}

TEST_F(ModalNavigationTest, AnAnimatedPushSlidesThePaneUpOverAStripOfThePaneBelow)
{
    RecordingDelegate delegate(&log);
    stack->setDelegate(&delegate);
    stack->pushViewController(pane, true);
    EXPECT_TRUE(stack->isAnimating());
    EXPECT_EQ(pane->modalNavigationController(), stack.get());
    EXPECT_TRUE(inContainer(pane.get()));
    // The pushed pane is 318 high, leaving 400 - 318 = 82 of the pane below; it starts at y 70 -
    // 400 = -330, so its top edge is at -330 + 318 = -12.
    EXPECT_EQ(frameOf(pane.get()), QRectF(0, 70 - 400, 300, 318)) << "starts with its top edge 12 pt below the bottom";

    // 100 ms is half of the 200 ms transition: a linear slide would put the pane at y -165 here,
    // and easing out puts it above that but not yet at 0.
    clock->advance(100ms);
    EXPECT_TRUE(stack->isAnimating());
    const double y = frameOf(pane.get()).y();
    EXPECT_GT(y, (70.0 - 400.0) / 2.0) << "eased out: more than halfway after half the time";
    EXPECT_LT(y, 0.0);

    // 199 ms in total still leaves the transition running; the last 1 ms ends it, so it lasts
    // exactly 200 ms on this clock.
    clock->advance(99ms);
    EXPECT_TRUE(stack->isAnimating());
    clock->advance(1ms);
    EXPECT_FALSE(stack->isAnimating());
    EXPECT_EQ(frameOf(pane.get()), QRectF(0, 0, 300, 318));
    // The root is moved up by the pane's height, 318, so its bottom 82 pt remain below the pane.
    EXPECT_EQ(frameOf(root.get()), QRectF(0, 318, 300, 400)) << "its lowest 82 pt stay visible";
    // The delegate's willShow comes before both will-calls and its didShow before both did-calls;
    // in each phase the incoming pane is told before the outgoing one.
    EXPECT_EQ(log, (std::vector<std::string>{"delegate willShow", "pane willAppear animated", "root willDisappear animated",
                                             "delegate didShow", "pane didAppear animated", "root didDisappear animated"}));
}

TEST_F(ModalNavigationTest, AnAnimatedPopSlidesThePaneDownAndOut)
{
    stack->pushViewController(pane, true);
    clock->advance(200ms);
    log.clear();

    // The pop hands back the removed pane as a shared pointer, so the caller can keep it alive
    // after the stack lets go.
    const auto popped = stack->popViewControllerAnimated(true);
    EXPECT_EQ(popped, pane);
    EXPECT_TRUE(stack->isAnimating());
    EXPECT_EQ(pane->modalNavigationController(), nullptr) << "a popped pane loses its back-reference at once";
    EXPECT_TRUE(inContainer(pane.get())) << "it stays until the transition ends";
    clock->advance(200ms);
    EXPECT_FALSE(stack->isAnimating());
    EXPECT_FALSE(inContainer(pane.get()));
    // After a pop the root rests at y -12, the same as after the unanimated pop below, while a
    // push without animation leaves the root at y 0.
    EXPECT_EQ(frameOf(root.get()).y(), -12);
    EXPECT_EQ(stack->viewControllers().size(), 1u);
    // On the way back the uncovered pane is told before the leaving one in each phase; no delegate
    // is set here, so only pane calls appear.
    EXPECT_EQ(log, (std::vector<std::string>{"root willAppear animated", "pane willDisappear animated",
                                             "root didAppear animated", "pane didDisappear animated"}));
}

TEST_F(ModalNavigationTest, WithoutAnimationEverythingHappensAtOnce)
{
    // Without animation the push and the pop complete inside the call: the root is not moved up
    // and nothing is left pending on the clock.
    stack->pushViewController(pane, false);
    EXPECT_FALSE(stack->isAnimating());
    EXPECT_EQ(frameOf(pane.get()), QRectF(0, 0, 300, 318));
    EXPECT_EQ(frameOf(root.get()), QRectF(0, 0, 300, 400)) << "the pane below keeps its frame";
    EXPECT_EQ(stack->popViewControllerAnimated(false), pane);
    EXPECT_FALSE(inContainer(pane.get()));
    EXPECT_EQ(frameOf(root.get()).y(), -12);
    EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(ModalNavigationTest, PoppingTheRootAloneChangesNothing)
{
    // With only the root on the stack, each pop form returns nothing, starts no transition and
    // sends no appearance calls.
    EXPECT_EQ(stack->popViewControllerAnimated(true), nullptr);
    EXPECT_TRUE(stack->popToRootViewControllerAnimated(true).empty());
    EXPECT_TRUE(stack->popToViewController(root.get(), true).empty());
    EXPECT_FALSE(stack->isAnimating());
    EXPECT_EQ(root->view()->geometry(), QRect(0, 0, 300, 400));
    EXPECT_TRUE(log.empty());
}

TEST_F(ModalNavigationTest, PoppingSeveralPanesTakesAllTheirViewsAway)
{
    auto third = std::make_shared<RecordingPane>("third", &log);
    stack->pushViewController(pane, false);
    stack->pushViewController(third, false);
    // popToRoot returns the removed panes bottom to top; the pane under the top leaves the
    // container at once, while the top one stays until its 200 ms slide ends.
    const auto popped = stack->popToRootViewControllerAnimated(true);
    ASSERT_EQ(popped.size(), 2u);
    EXPECT_EQ(popped[0], pane);
    EXPECT_EQ(popped[1], third);
    EXPECT_FALSE(inContainer(pane.get()));
    clock->advance(200ms);
    EXPECT_FALSE(inContainer(third.get()));
    EXPECT_EQ(pane->modalNavigationController(), nullptr);
    EXPECT_EQ(third->modalNavigationController(), nullptr);
}

TEST_F(ModalNavigationTest, ANavigationStackPushedOntoItKeepsItsReference)
{
    // The inner stack is sized to the 318 pt a pushed pane gets, and it sets pane's
    // navigationController back-reference itself.
    auto inner = std::make_shared<NavigationController>(QRect(0, 0, 300, 318), pane);
    stack->pushViewController(inner, false);
    EXPECT_EQ(inner->modalNavigationController(), stack.get());
    EXPECT_EQ(pane->navigationController(), inner.get());
    // Unlike a plain pane, which loses its back-reference when popped, this NavigationController
    // still has it afterwards, as asserted below.
    stack->popViewControllerAnimated(false);
    EXPECT_EQ(inner->modalNavigationController(), stack.get());
}

TEST_F(ModalNavigationTest, SettingTheStackPopsToAPaneBelowAndPushesAnyOther)
{
    stack->pushViewController(pane, false);
    // A list ending with a pane already below the top pops down to it, animated here, so the
    // popped pane leaves only after the clock advances 200 ms.
    stack->setViewControllers({root}, true);
    clock->advance(200ms);
    EXPECT_FALSE(inContainer(pane.get())) << "a pane that was below the top is popped to";
    EXPECT_EQ(frameOf(root.get()).y(), -12);

    auto other = std::make_shared<RecordingPane>("other", &log);
    // A list ending with a pane not on the stack pushes it; with animated false it is in place at
    // once, at the pushed frame.
    stack->setViewControllers({root, other}, false);
    EXPECT_TRUE(inContainer(other.get()));
    EXPECT_EQ(frameOf(other.get()), QRectF(0, 0, 300, 318));
    EXPECT_EQ(other->modalNavigationController(), nullptr) << "setting the stack sets no back-references";
}

TEST(ModalNavigation, ANullRootIsAnEmptyPlainPane)
{
    // A null root is replaced by a plain pane that is not a ViewController, so the stack still has
    // one member, and that pane fills the container.
    ModalNavigationController stack(QRect(0, 0, 200, 100), nullptr);
    ASSERT_EQ(stack.viewControllers().size(), 1u);
    PlainViewController* root = stack.topViewController();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dynamic_cast<ViewController*>(root), nullptr);
    EXPECT_EQ(root->view()->geometry(), QRect(0, 0, 200, 100));
}

TEST(ModalNavigation, ThePaneViewsFollowTheContainersSize)
{
    auto root = std::make_shared<ViewController>();
    ModalNavigationController stack(QRect(0, 0, 300, 400), root);
    // After the shown container is resized, the root's view must already have the new size, with
    // no further call.
    stack.view()->show();
    stack.view()->resize(600, 800);
    EXPECT_EQ(root->view()->geometry(), QRect(0, 0, 600, 800));
}

TEST(Navigation, PushAndPopSetAndClearTheBackReference)
{
    std::vector<std::string> log;
    auto root = std::make_shared<RecordingPane>("root", &log);
    auto first = std::make_shared<RecordingPane>("first", &log);
    auto second = std::make_shared<RecordingPane>("second", &log);
    // NavigationController sets the root's back-reference on construction; loading its view then
    // gives the root one willAppear.
    NavigationController stack(QRect(0, 0, 300, 400), root);
    EXPECT_EQ(root->navigationController(), &stack);
    stack.view();
    EXPECT_EQ(log, (std::vector<std::string>{"root willAppear"}));
    log.clear();

    stack.pushViewController(first, true);
    EXPECT_EQ(first->navigationController(), &stack);
    EXPECT_EQ(stack.visibleViewController(), first.get());
    // Only the top pane is visible relative to the container; the pane below is hidden.
    EXPECT_TRUE(first->view()->isVisibleTo(stack.view()));
    EXPECT_FALSE(root->view()->isVisibleTo(stack.view()));
    EXPECT_EQ(log, (std::vector<std::string>{"first willAppear animated", "root willDisappear animated",
                                             "first didAppear animated", "root didDisappear animated"}));
    stack.pushViewController(second, false);

    // A pop clears the back-reference of the pane it returns, and the pane below becomes visible
    // again.
    EXPECT_EQ(stack.popViewControllerAnimated(false), second);
    EXPECT_EQ(second->navigationController(), nullptr);
    EXPECT_EQ(stack.visibleViewController(), first.get());

    stack.pushViewController(second, false);
    const auto popped = stack.popToRootViewControllerAnimated(false);
    ASSERT_EQ(popped.size(), 2u);
    EXPECT_EQ(popped[0], first);
    EXPECT_EQ(popped[1], second);
    EXPECT_EQ(first->navigationController(), nullptr);
    EXPECT_EQ(stack.visibleViewController(), root.get());
    EXPECT_TRUE(root->view()->isVisibleTo(stack.view()));

    // With only the root left, pops return nothing, as in the modal stack.
    EXPECT_EQ(stack.popViewControllerAnimated(false), nullptr);
    EXPECT_TRUE(stack.popToRootViewControllerAnimated(false).empty());
}

TEST(Navigation, PopToAPaneRemovesOnlyThePanesAboveIt)
{
    auto root = std::make_shared<ViewController>();
    auto first = std::make_shared<ViewController>();
    auto second = std::make_shared<ViewController>();
    NavigationController stack(QRect(0, 0, 300, 400), root);
    stack.pushViewController(first, false);
    stack.pushViewController(second, false);
    // Popping to the current top or to null removes nothing; popping to a lower pane returns only
    // the panes above it, and the target keeps its back-reference.
    EXPECT_TRUE(stack.popToViewController(second.get(), false).empty()) << "the top itself";
    EXPECT_TRUE(stack.popToViewController(nullptr, false).empty());
    const auto popped = stack.popToViewController(first.get(), false);
    ASSERT_EQ(popped.size(), 1u);
    EXPECT_EQ(popped[0], second);
    EXPECT_EQ(first->navigationController(), &stack);
    EXPECT_EQ(stack.viewControllers().size(), 2u);
}

}  // namespace

// A pane dropped from its own handler lives until the next turn; meanwhile the application
// object owns it, so one still waiting at the very end goes with the application object
// instead of inside Qt's final clearing of its event queue (which deadlocked).
TEST(Navigation, APaneReleasedOnTheNextTurnIsHeldByTheApplicationObjectUntilThen)
{
    auto pane = std::make_shared<PlainViewController>();
    // A weak_ptr watches the pane without owning it, so the test can see when the last owner lets
    // go.
    const std::weak_ptr<PlainViewController> watched = pane;
    const qsizetype before = QCoreApplication::instance()->children().size();
    releaseOnNextTurn(std::move(pane));
    EXPECT_FALSE(watched.expired());
    // After the call the application object has one more child, which holds the pane until events
    // are processed.
    EXPECT_EQ(QCoreApplication::instance()->children().size(), before + 1);
    // Running the event loop once deletes that child, which drops the pane and brings the child
    // count back.
    QCoreApplication::processEvents();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(QCoreApplication::instance()->children().size(), before);
}
