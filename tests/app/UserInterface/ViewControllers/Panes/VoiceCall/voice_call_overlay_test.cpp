/*
 * Tests the incoming-call overlay window controller on the shared call-screen fixture. Each
 * controller is made for one caller contact, and each test calls window() or showWindow() before
 * reading the controller's outlets. The tests check four things: the caller's name is shown as
 * plain text, the window stays on top and shows without taking the focus, the answer and ignore
 * buttons reach the call manager as accept and reject commands recorded by the sip stub, and a
 * press after the call ended records nothing more.
 */
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_overlay_window_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/image_resources.h"
#include "app/UserInterface/ViewControllers/Panes/VoiceCall/call_screens_fixture.h"
#include "app/support/pixel_probe.h"

#include <QLabel>
#include <QTest>

namespace {

using namespace tavlo::test;

using VoiceCallOverlayTest = CallScreensFixture;

TEST_F(VoiceCallOverlayTest, an_overlay_is_made_for_each_caller)
{
    const ContactModelPtr ada = contact(QStringLiteral("Ada"));
    // The angle brackets would render as bold in a rich-text label, which the plain-text format
    // check below relies on.
    const ContactModelPtr grace = contact(QStringLiteral("<b>Grace</b>"));
    auto first = VoiceCallOverlayWindowController::controllerWithContact(ada);
    auto second = VoiceCallOverlayWindowController::controllerWithContact(grace);
    EXPECT_EQ(first->contact(), ada);
    EXPECT_EQ(second->contact(), grace);
    // Both windows are built before any outlet is read, and the later inequality check needs two
    // separate windows.
    first->window();
    second->window();
    EXPECT_EQ(first->contactNameLabel()->text(), QStringLiteral("Ada"));
    // A name from outside is shown as it is written.
    EXPECT_EQ(second->contactNameLabel()->text(), QStringLiteral("<b>Grace</b>"));
    EXPECT_EQ(second->contactNameLabel()->textFormat(), Qt::PlainText);
    // One controller per caller means one window per caller, never a shared one.
    EXPECT_NE(first->window(), second->window());
    EXPECT_EQ(first->avatarImageView()->image().toImage(),
              ImageResources::imageNamed(QStringLiteral("blank-avatar")).toImage());
    // The two buttons must carry different styles, 5 for answer and 6 for ignore.
    EXPECT_EQ(first->answerButton()->buttonStyle(), 5);
    EXPECT_EQ(first->ignoreButton()->buttonStyle(), 6);
    // Each outlet must be found among the window's children under this exact object name, so
    // renaming one of these widgets fails this loop.
    for (const char* outlet : {"view", "avatarImageView", "contactNameLabel", "answerButton", "ignoreButton"})
        EXPECT_NE(first->window()->findChild<QWidget*>(QLatin1String(outlet)), nullptr) << outlet;
}

TEST_F(VoiceCallOverlayTest, the_window_floats_above_others_on_a_dark_background)
{
    auto overlay = VoiceCallOverlayWindowController::controllerWithContact(contact());
    Window* window = overlay->window();
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    overlay->showWindow();
    EXPECT_TRUE(window->isVisible());
    const QImage drawn = tavlo::test::drawn(*window);
    // The pixel at (4, 4) lies inside the window, clear of the controls, so it reads the
    // background colour.
    EXPECT_TRUE(near(pixelAt(drawn, 4, 4), QColor(0x2C, 0x2C, 0x2C))) << describe(pixelAt(drawn, 4, 4));
    overlay->close();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(VoiceCallOverlayTest, the_overlay_shows_without_taking_the_focus)
{
    // It shows only while the application is inactive and closes when it becomes active:
    // an overlay that took the focus would close itself at once. (The offscreen platform
    // activates every window it shows, so the X server acceptance checks the focus itself.)
    auto overlay = VoiceCallOverlayWindowController::controllerWithContact(contact());
    overlay->showWindow();
    Window* window = overlay->window();
    ASSERT_TRUE(window->isVisible());
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus)) << "a click on it keeps the focus away too";
    overlay->close();
}

TEST_F(VoiceCallOverlayTest, answer_and_ignore_go_to_the_call_manager)
{
    // Call 60 is what the stub must record for both the answer and the ignore click below.
    const ContactModelPtr caller = receiveCall(60);
    auto overlay = VoiceCallOverlayWindowController::controllerWithContact(caller);
    overlay->showWindow();
    QTest::mouseClick(overlay->answerButton(), Qt::LeftButton);
    EXPECT_EQ(sip->read(sip->accepted), std::vector<std::int64_t>{60});
    QTest::mouseClick(overlay->ignoreButton(), Qt::LeftButton);
    EXPECT_EQ(sip->read(sip->rejected), std::vector<std::int64_t>{60});
    // Ending call 60 leaves the overlay open with no call behind it, which is the case the next
    // press tests.
    event([&] { manager->onVoiceCallDidEnd(60); });
    // A click that comes after the call ended does nothing.
    EXPECT_NO_THROW(overlay->didPressAnswerButton());
    // The count stays at one: the earlier click's 60 only, and nothing from the late press.
    EXPECT_EQ(sip->read(sip->accepted).size(), 1u);
    overlay->close();
}

}  // namespace
