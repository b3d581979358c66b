/*
 * Tests the preferences split-view pane, which is a toolbar above a navigation controller showing
 * the chosen preference pane. A choice is simulated by posting kDidSelectPreferenceFromList with
 * an entry from PreferencesManager, the same way the list posts it. Every choice must build a
 * fresh pane whose view is named after the entry's controller, from a PreferencesPaneRegistry
 * factory or a placeholder, and must release the previous pane. The toolbar's voice call button is
 * driven both by hand-made session notifications and by real calls through the fixture's
 * VoiceCallManager. Pixel probes check the toolbar colour and the button image.
 */
#include "preferences_fixture.h"

#include "Foundation/notification_names.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/split_view.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_about_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_be_added_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_delete_history_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_manager.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_move_account_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_nickname_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_notifications_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_registry.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_split_view_pane_view_controller.h"

#include "app/support/conversation_fakes.h"
#include "app/support/pixel_probe.h"

#include <QLabel>
#include <QPointer>
#include <QTest>

#include <typeinfo>

using namespace tavlo::test;

namespace {

class PreferencesPaneTest : public PreferencesFixture {
protected:
    PreferencesPaneTest()
    {
        // 600 by 600 leaves the pane under the toolbar taller than 400, which the first test
        // checks.
        pane.view()->resize(600, 600);
        pane.view()->setAttribute(Qt::WA_DontShowOnScreen);
        pane.view()->show();
        QApplication::processEvents();
    }

    void choose(int row)
    {
        UserInfo info;
        info.insert(QString::fromLatin1(PreferencesListNotificationSelectedPreferenceControllerKey),
                    PreferencesManager::sharedManager()->preferencesList().at(row));
        // Posted with no sender object and the entry under the same key the list uses.
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidSelectPreferenceFromList), {}, info);
    }
    QLabel* toolbarTitle() const { return pane.toolbarViewController()->titleLabel(); }
    QAbstractButton* callButton() const { return pane.toolbarViewController()->voiceCallButton(); }
    void postSession(std::int64_t status)
    {
        UserInfo info;
        info.insert(QString::fromLatin1(VoiceCallManagerNotificationSessionKey),
                    QVariant::fromValue(VoiceCallSession::sessionWithContact(ContactModel::modelForPublicKey(callerKey()), 1, status)));
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kVoiceCallManagerSessionDidUpdate), QVariant::fromValue(calls), info);
    }

    PreferencesSplitViewPaneViewController pane;
};

TEST_F(PreferencesPaneTest, it_opens_on_the_nickname_pane_under_the_toolbar)
{
    ASSERT_NE(pane.splitView(), nullptr);
    ASSERT_EQ(pane.splitView()->count(), 2);
    EXPECT_EQ(pane.splitView()->widget(0), pane.toolbarViewController()->view());
    EXPECT_EQ(pane.splitView()->widget(1), pane.displayedPreferenceViewController()->view());
    // No divider between the toolbar and the pane.
    EXPECT_EQ(pane.splitView()->dividerThickness(), 0);
    EXPECT_NE(dynamic_cast<PreferencesNicknameViewController*>(pane.displayedPane()), nullptr);
    // The shown pane sits inside the displayed navigation controller.
    EXPECT_EQ(pane.displayedPane()->navigationController(), pane.displayedPreferenceViewController().get());
    EXPECT_EQ(toolbarTitle()->text(), LanguageManager::stringForKey(QStringLiteral("PREFERENCES_NICKNAME_TITLE")));
    EXPECT_GT(pane.displayedPreferenceViewController()->view()->height(), 400);
}

TEST_F(PreferencesPaneTest, each_choice_opens_a_new_pane_of_its_entry_and_titles_the_toolbar)
{
    const struct {
        int row;
        const char* viewName;
        // Marks entries with no registered factory; their pane is still a view named after the
        // controller.
        bool placeholder;
    } cases[] = {
        {0, "PreferencesNicknameViewController", false},
        {1, "PreferencesContactInformationViewController", false},
        {2, "PreferencesImportContactsViewController", true},
        {3, "PreferencesNotificationsViewController", false},
        {4, "PreferencesMoveAccountViewController", false},
        {5, "PreferencesBeAddedViewController", false},
        {6, "PreferencesDeleteHistoryViewController", false},
        {7, "PreferencesAboutViewController", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewName);
        const QVariantMap entry = PreferencesManager::sharedManager()->preferencesList().at(c.row);
        // QPointer turns null once the old view is deleted, without keeping it alive.
        QPointer<QWidget> before = pane.displayedPreferenceViewController()->view();
        choose(c.row);
        ViewController* shown = pane.displayedPane();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->view()->objectName(), QString::fromLatin1(c.viewName));
        EXPECT_EQ(PreferencesPaneRegistry::sharedRegistry().hasFactoryForName(QString::fromLatin1(c.viewName)), !c.placeholder);
        EXPECT_EQ(pane.splitView()->widget(1), pane.displayedPreferenceViewController()->view());
        EXPECT_TRUE(pane.displayedPreferenceViewController()->view()->isVisible());
        EXPECT_EQ(toolbarTitle()->text(), entry.value(QStringLiteral("toolbarTitle")).toString());
        // Release may happen only after queued events run, so the test waits up to 500 ms before
        // checking.
        spin_until([&] { return before.isNull(); }, std::chrono::milliseconds(500));
        EXPECT_TRUE(before.isNull()) << "the previous pane was not released";
    }
}

TEST_F(PreferencesPaneTest, choosing_the_same_row_again_gives_a_fresh_pane)
{
    choose(5);
    // Held weakly so the test itself does not keep the first controller alive.
    std::weak_ptr<PlainViewController> first = pane.displayedPreferenceViewController()->viewControllers().front();
    ViewController* firstPane = pane.displayedPane();
    choose(5);
    spin_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(first.expired());
    EXPECT_NE(pane.displayedPane(), nullptr);
    EXPECT_NE(dynamic_cast<PreferencesBeAddedViewController*>(pane.displayedPane()), nullptr);
    // If the first pane was freed, a new one could reuse its address, so either condition is
    // accepted.
    EXPECT_TRUE(first.expired() || pane.displayedPane() != firstPane);
}

TEST_F(PreferencesPaneTest, a_registered_factory_replaces_a_placeholder)
{
    class Later : public ViewController {};
    const QString name = QStringLiteral("PreferencesImportContactsViewController");
    // The registry is shared across tests; registering an empty factory below brings the
    // placeholder back.
    PreferencesPaneRegistry::sharedRegistry().registerPane(name, [] { return std::make_shared<Later>(); });
    choose(2);
    EXPECT_NE(dynamic_cast<Later*>(pane.displayedPane()), nullptr);
    PreferencesPaneRegistry::sharedRegistry().registerPane(name, {});
    choose(2);
    EXPECT_EQ(dynamic_cast<Later*>(pane.displayedPane()), nullptr);
    // With the factory removed, the placeholder view again carries the controller's name.
    EXPECT_EQ(pane.displayedPane()->view()->objectName(), name);
}

TEST_F(PreferencesPaneTest, the_toolbar_is_the_darkened_main_green)
{
    QImage bar = drawn(*pane.toolbarViewController()->view());
    // The drawn toolbar is exactly toolbarHeight tall.
    EXPECT_EQ(bar.height(), PreferencesSplitViewToolbarViewController::toolbarHeight);
    // "#77BE36" darkened by 0.05.
    EXPECT_TRUE(near(pixelAt(bar, 2, 2), QColor(0x6A, 0xB1, 0x29))) << describe(pixelAt(bar, 2, 2));
}

TEST_F(PreferencesPaneTest, the_call_button_follows_the_call_and_the_bubble)
{
    // Hidden while there is no call.
    EXPECT_FALSE(callButton()->isVisible());
    const struct {
        std::int64_t status;
        bool visible;
    } statuses[] = {{1, true}, {4, false}, {2, true}, {5, false}, {3, true}, {6, false}, {3, true}, {7, false}};
    for (const auto& s : statuses) {
        postSession(s.status);
        EXPECT_EQ(callButton()->isVisible(), s.visible) << "status " << s.status;
    }
    // Without a session nothing changes; the bubble notifications show and hide it.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kShowVoiceCallBubbleView));
    EXPECT_TRUE(callButton()->isVisible());
    // A session update without session info leaves the button as the bubble notification set it.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kVoiceCallManagerSessionDidUpdate), QVariant::fromValue(calls));
    EXPECT_TRUE(callButton()->isVisible());
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kHideVoiceCallBubbleView));
    EXPECT_FALSE(callButton()->isVisible());
}

TEST_F(PreferencesPaneTest, a_real_call_shows_the_button_and_its_press_posts_until_the_call_ends)
{
    NotificationRecorder recorder({QString::fromLatin1(kDidPressPreferencesVoiceCallButton)});
    QTest::mouseClick(callButton(), Qt::LeftButton);
    // Neither a click nor a direct call posts while there is no call.
    pane.toolbarViewController()->didPressVoiceChatButton();
    EXPECT_EQ(recorder.posted().size(), 0u) << "no call, no post";

    receiveCall();
    // Visibility follows the call manager's update, so the test waits for it.
    ASSERT_TRUE(spin_until([&] { return callButton()->isVisible(); }));
    QTest::mouseClick(callButton(), Qt::LeftButton);
    ASSERT_EQ(recorder.posted().size(), 1u);
    EXPECT_FALSE(recorder.posted()[0].object.isValid());
    // The press is posted with neither sender nor user info.
    EXPECT_TRUE(recorder.posted()[0].userInfo.isEmpty());

    endCall();
    ASSERT_TRUE(spin_until([&] { return !callButton()->isVisible(); }));
    // After the call ends, even the direct call posts nothing, so the count stays at 1.
    pane.toolbarViewController()->didPressVoiceChatButton();
    EXPECT_EQ(recorder.posted().size(), 1u);
}

TEST_F(PreferencesPaneTest, a_toolbar_made_during_a_call_shows_the_button)
{
    receiveCall();
    PreferencesSplitViewToolbarViewController toolbar;
    // view() is called only to create the toolbar's view before the button is inspected.
    toolbar.view();
    // The toolbar is never shown, so visibility is judged relative to its own view.
    EXPECT_TRUE(toolbar.voiceCallButton()->isVisibleTo(toolbar.view()));
    endCall();
    PreferencesSplitViewToolbarViewController later;
    later.view();
    EXPECT_FALSE(later.voiceCallButton()->isVisibleTo(later.view()));
}

TEST_F(PreferencesPaneTest, the_call_button_draws_its_image)
{
    // The bubble notification makes the button visible so that it paints.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kShowVoiceCallBubbleView));
    QApplication::processEvents();
    const QImage button = drawn(*callButton());
    ASSERT_FALSE(button.isNull());
    EXPECT_EQ(pane.toolbarViewController()->voiceCallButton()->cell().imagePath(), QStringLiteral("preferences-voice-call"));
    // The white disc fills the button; the green handset sits inside it.
    EXPECT_TRUE(near(pixelAt(button, button.width() / 2, 3), Qt::white, 40)) << describe(pixelAt(button, button.width() / 2, 3));
    bool green = false;
    for (int y = 0; y < button.height(); ++y)
        for (int x = 0; x < button.width(); ++x) green = green || near(pixelAt(button, x, y), QColor(0x77, 0xBE, 0x36), 6);
    EXPECT_TRUE(green);
}

}  // namespace
