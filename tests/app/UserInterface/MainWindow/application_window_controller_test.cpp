/*
 * Builds the main window through ApplicationWindowController, using placeholder panes and a voice
 * call manager whose SIP side and conversation log do nothing, then checks what the window shows
 * and posts. SetUp installs its manager as the shared one. The pane hooks record every bubble
 * preparation in bubbleCalls and read the current displayState. Tests steer the window with posted
 * notifications, toolbar presses and resizes, then read widgets, pixels and post counts.
 * PostCounter observes the window's notifications and is usually made just before the step under
 * test, so only that step's posts count. The last tests cover the saved frame: restoredFrame and
 * the frame string format as pure functions, and then a real save and reload through a defaults
 * file.
 */
#include "UserInterface/MainWindow/application_window_controller.h"

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "Core/voice_call_manager.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_table_cell_view.h"
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_pane_parts.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_split_view_pane_view_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_view_controller.h"
#include "app/support/app_wait.h"
#include "app/support/model_keys.h"
#include "app/support/pixel_probe.h"
#include "app/support/tool_tips.h"

#include <QMouseEvent>
#include <QScreen>
#include <QSplitterHandle>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_until;

// The SIP side of the call manager: every request is answered at once without error.
class QuietSIPService : public IVoiceCallSIPService {
public:
    void initializeClientToReceiveVoiceCallsForUser(const QString&) override {}
    void initiateVoiceCallForUser(const QString&, const QString&, SIPClientServiceHandlerWithCallIDAndError) override {}
    // Accept, reject and drop each answer with no error by handing the handler to runOnMain, so
    // the manager's completion runs on the main thread.
    void acceptIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { answer(handler); }
    void rejectIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { answer(handler); }
    void dropCurrentVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { answer(handler); }
    void setOutputDeviceToDefault() override {}
    void setSoundVolume(double) override {}
    void setInputVolume(double) override {}

private:
    static void answer(const SIPClientServiceHandlerWithError& handler)
    {
        runOnMain([handler] { handler(std::nullopt); });
    }
};

// A conversation log that ignores missed and completed sessions alike.
class NoConversations : public IVoiceCallConversations {
public:
    void recordVoiceCallEventForMissedSession(const VoiceCallSessionPtr&) override {}
    void recordVoiceCallEventForCompletedSession(const VoiceCallSessionPtr&) override {}
};

// Counts the posts of each name the main window deals in.
class PostCounter {
public:
    // Registers one observer per name on the default center, with callbacks that capture this and
    // key. Counts are read right after each press or post without waiting, so the tests rely on
    // delivery on the posting thread.
    PostCounter()
    {
        for (const char* name : {kDidShowConversationView, kDidHideConversationView, kDidResizeApplicationWindow,
                                 kShowVoiceCallBubbleView, kHideVoiceCallBubbleView}) {
            const QString key = QString::fromLatin1(name);
            NotificationCenter& center = NotificationCenter::defaultCenter();
            observers_.emplace_back(center, center.addObserver(key, {}, NotificationDelivery::PostingThread,
                                                               [this, key](const Notification&) { ++counts_[key]; }));
        }
    }
    // A name never posted counts as 0 and is not inserted into the map.
    int count(const char* name) const
    {
        auto found = counts_.find(QString::fromLatin1(name));
        return found == counts_.end() ? 0 : found->second;
    }
    // Clears the counts but keeps the observers registered.
    void reset() { counts_.clear(); }

private:
    std::map<QString, int> counts_;
    std::vector<ScopedNotificationObserver> observers_;
};

// What the window asked of the bubble.
struct BubbleCall {
    // The hook called: "receiving", "sending", "starting" or "ending".
    QString operation;
    // The contact passed in, or the session's contact for "starting"; empty for "ending".
    ContactModelPtr contact;
};

class MainWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The manager resolves a public key only to the current caller; any other key, or no
        // caller yet, gives an empty contact.
        VoiceCallManager::Options options;
        options.userName = [] { return QStringLiteral("default_user"); };
        options.contactForPublicKey = [this](const QString& key) {
            return caller && caller->publicKey() == key ? caller : ContactModelPtr();
        };
        options.defaults = nullptr;
        calls = VoiceCallManager::make(std::make_shared<QuietSIPService>(), std::make_shared<NoConversations>(), options);
        // Made shared so that the window built afterwards works with this manager; TearDown
        // replaces it with nullptr so no manager is left behind.
        calls->startReceivingVoiceCallsForUser();
        VoiceCallManager::replaceSharedManager(calls);
    }

    void TearDown() override
    {
        // The window goes first. Any session receiveCall left is then failed with 11, the number
        // given to onDidReceiveVoiceCall, and the wait lasts until the manager reports no session.
        controller.reset();
        if (calls->isCurrentlyInSession()) {
            calls->onVoiceCallDidFail(11);
            spin_until([&] { return !calls->isCurrentlyInSession(); });
        }
        VoiceCallManager::replaceSharedManager(nullptr);
    }

    void makeWindow(std::shared_ptr<UserDefaults> frameDefaults = nullptr)
    {
        // Placeholder panes with each bubble hook replaced by a recorder; displayState is read at
        // each call, so a test may change it after the window exists.
        MainWindowPanes panes = MainWindowPanes::placeholderPanes();
        panes.conversationDisplayState = [this](ViewController&) { return displayState; };
        panes.prepareForReceivingCallFromContact = [this](QWidget&, const ContactModelPtr& c) {
            bubbleCalls.push_back({QStringLiteral("receiving"), c});
        };
        panes.prepareForSendingCallToContact = [this](QWidget&, const ContactModelPtr& c) {
            bubbleCalls.push_back({QStringLiteral("sending"), c});
        };
        panes.prepareForStartingCall = [this](QWidget&, const VoiceCallSessionPtr& session) {
            bubbleCalls.push_back({QStringLiteral("starting"), session ? session->contact() : ContactModelPtr()});
        };
        panes.prepareForEndingCall = [this](QWidget&) { bubbleCalls.push_back({QStringLiteral("ending"), {}}); };
        // frameDefaults lets a test read and write the saved frame, and nullptr is passed by
        // default; the window must be exposed before any test draws or clicks it.
        controller = std::make_unique<ApplicationWindowController>(panes, std::move(frameDefaults));
        controller->showWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    }

    // A ringing incoming call, the manager's current session.
    void receiveCall()
    {
        // A fresh public key per call keeps contacts from earlier runs out, and
        // contactForPublicKey resolves this key to caller.
        caller = ContactModel::modelForPublicKey(std::optional<QString>(tavlo::test::fresh_public_key()));
        calls->onDidReceiveVoiceCall(11, *caller->publicKey());
        ASSERT_TRUE(spin_until([&] { return calls->isCurrentlyInSession(); }));
        // Let the manager's own update reach the window before the test counts anything.
        ASSERT_TRUE(spin_until([&] { return !bubbleCalls.empty(); }));
    }

    SidebarPaneToolbarViewController* toolbar() const { return controller->sidebarViewController()->toolbarViewController(); }
    // Index 1 of the main split view is the right pane, and index 1 of the sidebar's split view is
    // the content under the toolbar.
    QWidget* rightPane() const { return controller->splitView()->widget(1); }
    QWidget* sidebarContent() const { return controller->sidebarViewController()->splitView()->widget(1); }
    QWidget* contactListStack() const
    {
        return controller->sidebarViewController()->contactsListModalNavigationController()->view();
    }
    // The bubble is found by its object name among the window's children.
    QWidget* bubble() const { return controller->window()->findChild<QWidget*>(QStringLiteral("voiceCallBubbleView")); }
    void press(ToolbarButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    std::shared_ptr<VoiceCallManager> calls;
    ContactModelPtr caller;
    std::unique_ptr<ApplicationWindowController> controller;
    int displayState = 0;
    std::vector<BubbleCall> bubbleCalls;
};

TEST_F(MainWindowTest, StartsWithTheContactListBesideTheConversationPane)
{
    // The counter is made before the window, so the first show of the conversation view is
    // counted, exactly once.
    PostCounter posts;
    makeWindow();
    EXPECT_EQ(posts.count(kDidShowConversationView), 1);
    EXPECT_EQ(controller->currentRightPaneViewController(), 0);
    EXPECT_EQ(rightPane(), controller->conversationViewController()->view());
    EXPECT_EQ(rightPane()->objectName(), "ConversationSplitViewPaneViewController");
    EXPECT_EQ(controller->splitView()->widget(0), controller->sidebarViewController()->view());
    EXPECT_EQ(sidebarContent(), contactListStack());
    EXPECT_NE(contactListStack()->findChild<QWidget*>("ContactListViewController"), nullptr);
    // The contacts button is selected (state 1) with tag 0, and preferences is unselected with tag
    // 1.
    EXPECT_EQ(toolbar()->contactsButton()->cell().buttonState(), 1u);
    EXPECT_EQ(toolbar()->preferencesButton()->cell().buttonState(), 0u);
    EXPECT_EQ(toolbar()->toolbarButtonGroup()->selectedButton(), toolbar()->contactsButton());
    EXPECT_EQ(SidebarPaneToolbarViewController::tagOfButton(toolbar()->contactsButton()), 0);
    EXPECT_EQ(SidebarPaneToolbarViewController::tagOfButton(toolbar()->preferencesButton()), 1);
    // The main divider is 2 pt and the sidebar divider 0; the sidebar's 400 width and the
    // toolbar's 47 height are values the later tests rely on.
    EXPECT_EQ(controller->splitView()->dividerThickness(), 2.0);
    EXPECT_EQ(controller->sidebarViewController()->splitView()->dividerThickness(), 0.0);
    EXPECT_EQ(controller->sidebarViewController()->view()->width(), 400);
    EXPECT_EQ(toolbar()->view()->height(), 47);
    EXPECT_FALSE(bubble()->isVisible());
}

TEST_F(MainWindowTest, PreferencesShowTheBubbleOnlyDuringACall)
{
    struct Case {
        const char* name;
        bool inCall;
    };
    // Each case builds its own window and, for a call, a ringing session; the counter starts after
    // that, so only the press's posts count.
    for (const Case& c : {Case{"without a call", false}, Case{"during a call", true}}) {
        SCOPED_TRACE(c.name);
        makeWindow();
        if (c.inCall) receiveCall();
        PostCounter posts;
        press(toolbar()->preferencesButton());
        EXPECT_EQ(controller->currentRightPaneViewController(), 1);
        EXPECT_EQ(rightPane(), controller->preferencesViewController()->view());
        EXPECT_EQ(sidebarContent(), controller->sidebarViewController()->preferencesListViewController()->view());
        EXPECT_EQ(posts.count(kDidHideConversationView), 1);
        EXPECT_EQ(posts.count(kShowVoiceCallBubbleView), c.inCall ? 1 : 0);
        EXPECT_EQ(bubble()->isVisible(), c.inCall);
        EXPECT_EQ(toolbar()->preferencesButton()->cell().buttonState(), 1u);
        EXPECT_EQ(toolbar()->contactsButton()->cell().buttonState(), 0u);
        // Resets the fixture for the next case; the framework still runs TearDown once more after
        // the loop ends.
        TearDown();
        SetUp();
    }
}

TEST_F(MainWindowTest, ChoosingTheListAlreadyShownPostsNothing)
{
    makeWindow();
    PostCounter posts;
    press(toolbar()->contactsButton());
    EXPECT_EQ(posts.count(kDidShowConversationView), 0);
    EXPECT_EQ(toolbar()->contactsButton()->cell().buttonState(), 1u);
    EXPECT_EQ(sidebarContent(), contactListStack());

    // Pressing preferences twice must hide the conversation view only once.
    press(toolbar()->preferencesButton());
    press(toolbar()->preferencesButton());
    EXPECT_EQ(posts.count(kDidHideConversationView), 1);
    // A second press on the selected button leaves it selected.
    EXPECT_EQ(toolbar()->preferencesButton()->cell().buttonState(), 1u);

    // Going back to contacts posts the show once and restores both panes.
    press(toolbar()->contactsButton());
    EXPECT_EQ(posts.count(kDidShowConversationView), 1);
    EXPECT_EQ(rightPane(), controller->conversationViewController()->view());
    EXPECT_EQ(sidebarContent(), contactListStack());
}

TEST_F(MainWindowTest, ReturningToTheCallFromThePreferencesShowsTheContactsAgain)
{
    struct Case {
        const char* name;
        int displayState;
        bool bubbleStays;
    };
    for (const Case& c : {Case{"call screen shown", 1, false}, Case{"transcript shown", 0, true}}) {
        SCOPED_TRACE(c.name);
        makeWindow();
        receiveCall();
        press(toolbar()->preferencesButton());
        ASSERT_TRUE(bubble()->isVisible());
        // Set after the window exists, so the display state hook returns it when the preferences
        // call button post arrives; state 1 hides the bubble and state 0 keeps it shown.
        displayState = c.displayState;
        PostCounter posts;
        // The post stands for a press on the preferences call button and must bring back the
        // contact list and the conversation pane.
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidPressPreferencesVoiceCallButton));
        EXPECT_EQ(sidebarContent(), contactListStack());
        EXPECT_EQ(toolbar()->contactsButton()->cell().buttonState(), 1u);
        EXPECT_EQ(toolbar()->preferencesButton()->cell().buttonState(), 0u);
        EXPECT_EQ(controller->currentRightPaneViewController(), 0);
        EXPECT_EQ(rightPane(), controller->conversationViewController()->view());
        EXPECT_EQ(posts.count(kDidShowConversationView), 1);
        EXPECT_EQ(bubble()->isVisible(), c.bubbleStays);
        TearDown();
        SetUp();
    }
}

TEST_F(MainWindowTest, TheBubbleFollowsItsNotifications)
{
    makeWindow();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.post(QString::fromLatin1(kShowVoiceCallBubbleView));
    EXPECT_TRUE(bubble()->isVisible());
    // Over the panes, in the window's top right corner under the toolbar.
    const QRect frame = bubble()->geometry();
    // The bubble's right edge sits kVoiceCallBubbleMargin inside the window's last column, and its
    // top sits at 47, the toolbar height.
    EXPECT_EQ(frame.right(), controller->window()->width() - 1 - ApplicationWindowController::kVoiceCallBubbleMargin);
    EXPECT_EQ(frame.top(), 47);
    // After a resize to 1200 wide, the bubble must keep that margin: right = 1200 - 1 - margin.
    controller->window()->resize(1200, 800);
    EXPECT_EQ(bubble()->geometry().right(), 1200 - 1 - ApplicationWindowController::kVoiceCallBubbleMargin);
    center.post(QString::fromLatin1(kHideVoiceCallBubbleView));
    EXPECT_FALSE(bubble()->isVisible());
}

TEST_F(MainWindowTest, EachSessionStatusPreparesTheBubbleWithoutShowingIt)
{
    makeWindow();
    const ContactModelPtr contact =
        ContactModel::modelForPublicKey(std::optional<QString>(tavlo::test::fresh_public_key()));
    struct Case {
        std::optional<std::int64_t> status;
        const char* operation;  // nullptr: nothing happens
        bool withContact;
    };
    using S = VoiceCallSession;
    // Incoming maps to receiving, calling to sending and in progress to starting, each with the
    // contact; the four closing statuses map to ending with no contact. No session, or the bare
    // numbers 0 and 8, prepares nothing.
    const Case cases[] = {
        {S::VoiceCallStatusIncoming, "receiving", true}, {S::VoiceCallStatusCalling, "sending", true},
        {S::VoiceCallStatusInProgress, "starting", true}, {S::VoiceCallStatusEnded, "ending", false},
        {S::VoiceCallStatusCompleted, "ending", false},   {S::VoiceCallStatusRejected, "ending", false},
        {S::VoiceCallStatusFailed, "ending", false},      {std::nullopt, nullptr, false},
        {0, nullptr, false},                               {8, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status ? int(*c.status) : -1);
        bubbleCalls.clear();
        UserInfo info;
        if (c.status)
            info.insert(QString::fromLatin1(VoiceCallManagerNotificationSessionKey),
                        QVariant::fromValue(S::sessionWithContact(contact, 3, *c.status)));
        // The poster is the fixture's manager, wrapped in a QVariant as the notification object.
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kVoiceCallManagerSessionDidUpdate),
                                                 QVariant::fromValue(calls), info);
        if (!c.operation) {
            EXPECT_TRUE(bubbleCalls.empty());
            continue;
        }
        ASSERT_EQ(bubbleCalls.size(), 1u);
        EXPECT_EQ(bubbleCalls[0].operation, c.operation);
        EXPECT_EQ(bubbleCalls[0].contact, c.withContact ? contact : ContactModelPtr());
        // Preparing the bubble must never show it.
        EXPECT_FALSE(bubble()->isVisible());
    }

    // Updates of another manager are not the window's.
    bubbleCalls.clear();
    // A second manager, built with default options and never made shared, posts the same update.
    auto other = VoiceCallManager::make(std::make_shared<QuietSIPService>(), std::make_shared<NoConversations>());
    UserInfo info;
    info.insert(QString::fromLatin1(VoiceCallManagerNotificationSessionKey),
                QVariant::fromValue(S::sessionWithContact(contact, 3, S::VoiceCallStatusIncoming)));
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kVoiceCallManagerSessionDidUpdate),
                                             QVariant::fromValue(other), info);
    EXPECT_TRUE(bubbleCalls.empty());
}

TEST_F(MainWindowTest, ResizingWidensOnlyTheRightPaneAndPostsEachStep)
{
    makeWindow();
    QWidget* window = controller->window();
    const int rightBefore = rightPane()->width();
    const int widthBefore = window->width();
    PostCounter posts;
    // Each step is wider than the last. The right pane must take all the width gained while the
    // sidebar stays at 400, and it must match the window's height.
    const QSize steps[] = {{1100, 700}, {1250, 760}, {1400, 900}};
    int expected = 0;
    for (const QSize& step : steps) {
        window->resize(step);
        EXPECT_EQ(posts.count(kDidResizeApplicationWindow), ++expected);
        EXPECT_EQ(controller->sidebarViewController()->view()->width(), 400);
        // For example, if the window starts 1000 wide, the step to 1100 adds 100 to the right
        // pane's starting width.
        EXPECT_EQ(rightPane()->width(), rightBefore + step.width() - widthBefore);
        EXPECT_EQ(rightPane()->height(), step.height());
    }
    // Smaller than the minimum is refused.
    window->resize(300, 200);
    // The resize to 300 by 200 is held at kMinimumWindowSize; only the width is checked here.
    EXPECT_GE(window->width(), ApplicationWindowController::kMinimumWindowSize.width());
    EXPECT_EQ(controller->sidebarViewController()->view()->width(), 400);
    // The toolbar keeps its height as the sidebar grows.
    EXPECT_EQ(toolbar()->view()->height(), 47);
}

// Drags a divider with the left button held down.
void drag(QWidget* handle, int dx, int dy)
{
    // Presses at the handle's centre, moves by dx and dy, and releases there, sending each event
    // at once through sendEvent; the move event has no button of its own but holds the left button
    // down.
    const QPointF from(handle->width() / 2.0, handle->height() / 2.0);
    const QPointF to = from + QPointF(dx, dy);
    QMouseEvent press(QEvent::MouseButtonPress, from, handle->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &press);
    QMouseEvent move(QEvent::MouseMove, to, handle->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, handle->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &release);
}

TEST_F(MainWindowTest, DraggingTheDividersLeavesTheSidebarAndItsToolbarAsTheyAre)
{
    makeWindow();
    // Dragging right by 120 and back by 60 must leave the sidebar at 400, and a vertical drag must
    // leave the toolbar at 47.
    drag(controller->splitView()->handle(1), 120, 0);
    EXPECT_EQ(controller->sidebarViewController()->view()->width(), 400);
    drag(controller->splitView()->handle(1), -60, 0);
    EXPECT_EQ(controller->sidebarViewController()->view()->width(), 400);
    drag(controller->sidebarViewController()->splitView()->handle(1), 0, 150);
    EXPECT_EQ(toolbar()->view()->height(), 47);

    // The rules as the split views' delegates give them.
    EXPECT_EQ(controller->constrainMinCoordinate(10, 0), 400);
    EXPECT_EQ(controller->constrainMaxCoordinate(900, 0), 400);
    // Only the sidebar may collapse, and only the right pane and the sidebar content change size
    // when sizes change.
    EXPECT_TRUE(controller->canCollapseSubview(controller->sidebarViewController()->view()));
    EXPECT_FALSE(controller->canCollapseSubview(rightPane()));
    EXPECT_FALSE(controller->shouldAdjustSizeOfSubview(controller->sidebarViewController()->view()));
    EXPECT_TRUE(controller->shouldAdjustSizeOfSubview(rightPane()));
    SidebarSplitViewPaneViewController* sidebar = controller->sidebarViewController();
    EXPECT_EQ(sidebar->constrainMinCoordinate(0, 0), 47);
    EXPECT_EQ(sidebar->constrainMaxCoordinate(500, 0), 47);
    // An empty effective rect leaves no area to grab on the sidebar divider.
    EXPECT_TRUE(sidebar->effectiveRectForDrawnRect(QRect(0, 47, 400, 0), 0).isEmpty());
    EXPECT_FALSE(sidebar->canCollapseSubview(toolbar()->view()));
    EXPECT_FALSE(sidebar->shouldAdjustSizeOfSubview(toolbar()->view()));
    EXPECT_TRUE(sidebar->shouldAdjustSizeOfSubview(sidebarContent()));
}

TEST_F(MainWindowTest, ToolbarIsGreenAndTheDividerIsDrawn)
{
    makeWindow();
    using tavlo::test::describe;
    using tavlo::test::near;
    using tavlo::test::pixelAt;
    const QImage drawn = tavlo::test::drawn(*controller->window());
    // Between and beside the buttons the toolbar is the main green.
    for (QPoint at : {QPoint(2, 2), QPoint(200, 23), QPoint(395, 44)}) {
        SCOPED_TRACE(describe(pixelAt(drawn, at.x(), at.y())));
        EXPECT_TRUE(near(pixelAt(drawn, at.x(), at.y()), QColor("#77BE36")));
    }
    // The 2 pt divider right of the sidebar: darker green beside the toolbar, the dark green
    // line under it, then light grey.
    const QColor darkerGreen = QColor::fromRgbF(QColor("#77BE36").redF() - 0.1f, QColor("#77BE36").greenF() - 0.1f,
                                                QColor("#77BE36").blueF() - 0.1f);
    // Both columns of the 2 pt divider, x 400 and 401, are probed beside the toolbar, at its
    // bottom row y 46, and down among the panes at y 300.
    for (int x : {400, 401}) {
        EXPECT_TRUE(near(pixelAt(drawn, x, 20), darkerGreen)) << describe(pixelAt(drawn, x, 20));
        EXPECT_TRUE(near(pixelAt(drawn, x, 46), QColor("#44753B"))) << describe(pixelAt(drawn, x, 46));
        EXPECT_TRUE(near(pixelAt(drawn, x, 300), QColor::fromRgbF(0.87f, 0.87f, 0.87f)))
            << describe(pixelAt(drawn, x, 300));
    }
    // The right pane starts after the divider.
    EXPECT_EQ(rightPane()->geometry().left(), 402);
    // A selected button's picture is brighter than when it is not selected.
    auto brightness = [this](ToolbarButton* button) {
        // Redraws the whole window each time and sums qGray over the button's area in window
        // coordinates, so the sums before and after a press cover the same pixels.
        const QImage image = tavlo::test::drawn(*controller->window());
        const QRect area(button->mapTo(controller->window(), QPoint(0, 0)), button->size());
        qint64 sum = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) sum += qGray(image.pixel(x, y));
        return sum;
    };
    const qint64 contactsOn = brightness(toolbar()->contactsButton());
    const qint64 preferencesOff = brightness(toolbar()->preferencesButton());
    // Pressing preferences swaps the selection, brightening that button and dimming contacts.
    press(toolbar()->preferencesButton());
    EXPECT_GT(brightness(toolbar()->preferencesButton()), preferencesOff);
    EXPECT_LT(brightness(toolbar()->contactsButton()), contactsOn);
}

}  // namespace

TEST(MainWindowFrameTest, TheSavedFrameComesBackOnAScreenAndNoSmallerThanTheMinimum)
{
    // Two screens side by side: 1920 by 1050 at the origin, and 1280 by 1000 starting at x 1920.
    const QList<QRect> screens = {QRect(0, 0, 1920, 1050), QRect(1920, 0, 1280, 1000)};
    struct Case {
        const char* what;
        std::optional<QRect> saved;
        QRect expected;
    };
    // With nothing saved, 1000 by 700 is centred on the first screen at ((1920-1000)/2,
    // (1050-700)/2) = (460, 175). A frame off every screen is centred the same way, so 900 by 600
    // lands at (510, 225). An oversized frame shrinks to its screen, and 300 by 200 grows to 800
    // by 500 at its corner. A bottom at 1300 moves up to 1050 - 600 = 450. A frame 120 on the
    // first screen and 880 on the second moves to x 1920.
    const Case cases[] = {
        {"nothing saved: the standard size in the middle", std::nullopt, QRect(460, 175, 1000, 700)},
        {"on the first screen", QRect(100, 80, 1200, 800), QRect(100, 80, 1200, 800)},
        {"on the second screen", QRect(2000, 100, 900, 600), QRect(2000, 100, 900, 600)},
        {"on a screen since removed", QRect(5000, 5000, 900, 600), QRect(510, 225, 900, 600)},
        {"title bar above every screen", QRect(100, -500, 900, 600), QRect(510, 225, 900, 600)},
        {"larger than its screen", QRect(100, 50, 2500, 1400), QRect(0, 0, 1920, 1050)},
        {"smaller than the minimum", QRect(100, 100, 300, 200), QRect(100, 100, 800, 500)},
        {"hanging over the bottom", QRect(100, 700, 900, 600), QRect(100, 450, 900, 600)},
        {"mostly on the second screen", QRect(1800, 100, 1000, 700), QRect(1920, 100, 1000, 700)},
    };
    for (const Case& each : cases)
        EXPECT_EQ(ApplicationWindowController::restoredFrame(each.saved, screens), each.expected) << each.what;

    // Negative coordinates parse, and stringFromFrame and frameFromString round-trip a frame.
    EXPECT_EQ(ApplicationWindowController::frameFromString(QStringLiteral("-20,30,900,600")), QRect(-20, 30, 900, 600));
    EXPECT_EQ(ApplicationWindowController::frameFromString(ApplicationWindowController::stringFromFrame(QRect(1, 2, 3, 4))),
              QRect(1, 2, 3, 4));
    // Empty text, too few or too many fields, non-numbers, a zero width and a negative height each
    // give no frame.
    for (const char* broken : {"", "1,2,3", "a,b,c,d", "1,2,0,600", "1,2,900,-1", "1,2,3,4,5"})
        EXPECT_EQ(ApplicationWindowController::frameFromString(QString::fromLatin1(broken)), std::nullopt) << broken;
}

TEST_F(MainWindowTest, TheWindowOpensWhereItWasLeftAndOnTheScreenWhenThatPlaceIsGone)
{
    QTemporaryDir folder;
    // The defaults file lives in a temporary folder.
    auto defaults = std::make_shared<UserDefaults>(folder.filePath(QStringLiteral("defaults.ini")));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Placed 11 below the screen's top at the minimum width and 20 more than the minimum height,
    // which must fit inside the available area.
    const QRect placed(screen.left(), screen.top() + 11, ApplicationWindowController::kMinimumWindowSize.width(),
                       ApplicationWindowController::kMinimumWindowSize.height() + 20);
    ASSERT_TRUE(screen.contains(placed)) << "the screen is too small for the test";

    makeWindow(defaults);
    controller->window()->setGeometry(placed);
    // The new geometry may take effect later, so the test waits for it before closing the window.
    ASSERT_TRUE(spin_until([&] { return controller->window()->geometry() == placed; }));
    // Destroying the controller is expected to store the frame, and synchronize writes it to the
    // file.
    controller.reset();
    ASSERT_TRUE(defaults->synchronize());

    // The next run reads the file afresh.
    auto reread = std::make_shared<UserDefaults>(defaults->path());
    makeWindow(reread);
    const QRect restored = controller->window()->geometry();
    EXPECT_EQ(restored.size(), placed.size());
    // The window system may nudge a window whose frame would leave the screen by the frame's width.
    EXPECT_LE((restored.topLeft() - placed.topLeft()).manhattanLength(), 4)
        << "placed at " << restored.x() << "," << restored.y() << ", left at " << placed.x() << "," << placed.y();
    controller.reset();

    // A frame far from every screen is written straight under ApplicationWindowFrameKey; the
    // window must still open with its top left corner on the screen.
    reread->setString(QStringLiteral("40000,40000,900,600"), QString::fromLatin1(ApplicationWindowFrameKey));
    makeWindow(reread);
    const QRect shown = controller->window()->geometry();
    EXPECT_TRUE(screen.intersects(shown)) << "placed at " << shown.x() << "," << shown.y();
    EXPECT_TRUE(screen.contains(shown.topLeft())) << "placed at " << shown.x() << "," << shown.y();
}

// A button that shows only a picture says what it does when the pointer rests on it.
TEST_F(MainWindowTest, EveryButtonWithOnlyAPictureHasAToolTip)
{
    makeWindow();
    // iconButtonsWithoutToolTip lists the offending buttons, so an empty list passes and a failure
    // names them.
    EXPECT_EQ(tavlo::test::iconButtonsWithoutToolTip(*controller->window()), QStringList()) << "sidebar toolbar";
    ContactListTableCellView pending(QStringLiteral("ContactPendingCell"));
    EXPECT_EQ(tavlo::test::iconButtonsWithoutToolTip(pending), QStringList()) << "request row";
    QWidget toolbar;
    // Parts not in the main window are built alone, each on a bare parent widget.
    ConversationPaneParts::standardFactories().makeCallButton(&toolbar);
    EXPECT_EQ(tavlo::test::iconButtonsWithoutToolTip(toolbar), QStringList()) << "conversation toolbar";
    VoiceCallViewController call;
    EXPECT_EQ(tavlo::test::iconButtonsWithoutToolTip(*call.view()), QStringList()) << "call screen";
    QWidget preferencesToolbar;
    // The parent widget owns the button, so it needs no delete.
    new PreferencesVoiceCallButton(&preferencesToolbar);
    EXPECT_EQ(tavlo::test::iconButtonsWithoutToolTip(preferencesToolbar), QStringList()) << "preferences toolbar";
}
