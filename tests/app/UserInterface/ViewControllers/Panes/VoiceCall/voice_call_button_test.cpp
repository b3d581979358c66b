/*
 * Tests VoiceCallButton, which turns an integer status into a look: whether the cell's state is
 * locked, the cell state, enabled and hidden. In the table, status 0 is hidden and disabled, 1 is
 * shown but disabled, 2 is enabled and unpressed, and 3 is enabled and locked pressed. Other
 * values are stored but leave the look unchanged, and setAlwaysShowInSession(true) keeps the
 * current status against later ones. Further tests show that clicks toggle the cell unless it is
 * locked, and that the pressed state uses the highlighted image.
 */
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_button.h"

#include "app/support/pixel_probe.h"

#include <gtest/gtest.h>

#include <QTest>

namespace {

// The four properties compared for each status; expectLook also requires isChecked() to equal a
// cell state of 1.
struct Look {
    bool locked;
    unsigned state;
    bool enabled;
    bool hidden;
};

Look lookOf(const VoiceCallButton& button)
{
    return {button.cell().isStateLocked(), button.cell().buttonState(), button.isEnabled(), button.isHidden()};
}

void expectLook(const VoiceCallButton& button, const Look& expected)
{
    const Look look = lookOf(button);
    EXPECT_EQ(look.locked, expected.locked);
    EXPECT_EQ(look.state, expected.state);
    EXPECT_EQ(look.enabled, expected.enabled);
    EXPECT_EQ(look.hidden, expected.hidden);
    EXPECT_EQ(button.isChecked(), expected.state == 1);
}

// All 16 before-and-after pairs, including a status set twice, so each look is reached from every
// other.
TEST(VoiceCallButtonTest, each_status_has_its_look_from_any_status_before)
{
    const struct {
        std::int64_t status;
        Look look;
    } statuses[] = {
        {0, {false, 0, false, true}},
        {1, {false, 0, false, false}},
        {2, {false, 0, true, false}},
        {3, {true, 1, true, false}},
    };
    for (const auto& before : statuses)
        for (const auto& after : statuses) {
            SCOPED_TRACE(testing::Message() << before.status << " -> " << after.status);
            VoiceCallButton button;
            button.setStatus(before.status);
            expectLook(button, before.look);
            button.setStatus(after.status);
            EXPECT_EQ(button.status(), after.status);
            expectLook(button, after.look);
        }
}

TEST(VoiceCallButtonTest, a_new_button_is_hidden_until_it_has_a_status)
{
    VoiceCallButton button;
    EXPECT_EQ(button.status(), 0);
    expectLook(button, {false, 0, false, true});
    EXPECT_EQ(button.objectName(), QStringLiteral("voiceCallButton"));
}

TEST(VoiceCallButtonTest, unknown_values_are_stored_and_change_nothing)
{
    VoiceCallButton button;
    button.setStatus(2);
    // After 2, the value 7 is stored but the look stays that of status 2; -1 behaves the same.
    button.setStatus(7);
    EXPECT_EQ(button.status(), 7);
    expectLook(button, {false, 0, true, false});
    button.setStatus(-1);
    EXPECT_EQ(button.status(), -1);
    expectLook(button, {false, 0, true, false});
}

TEST(VoiceCallButtonTest, while_always_shown_in_session_statuses_are_ignored)
{
    VoiceCallButton button;
    button.setStatus(3);
    button.setAlwaysShowInSession(true);
    // While always-shown is on, statuses 0 to 2 change neither status() nor the locked, pressed
    // look of status 3.
    for (std::int64_t status : {0, 1, 2}) {
        button.setStatus(status);
        EXPECT_EQ(button.status(), 3);
        expectLook(button, {true, 1, true, false});
    }
    button.setAlwaysShowInSession(false);
    // Once always-shown is off, status 1 applies normally.
    button.setStatus(1);
    expectLook(button, {false, 0, false, false});
}

TEST(VoiceCallButtonTest, clicks_toggle_the_button_unless_a_call_locks_it_pressed)
{
    VoiceCallButton button;
    button.resize(30, 30);
    int clicks = 0;
    QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });

    button.setStatus(2);
    // With status 2, each click flips the cell state: 0 to 1, then back to 0.
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(button.cell().buttonState(), 1u);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(button.cell().buttonState(), 0u);

    button.setStatus(3);
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::mouseClick(&button, Qt::LeftButton);
    // All five clicks emit clicked, including the three while locked, yet the state stays 1.
    EXPECT_EQ(clicks, 5);
    EXPECT_EQ(button.cell().buttonState(), 1u);
    EXPECT_TRUE(button.isChecked());
    // A direct setState(0) is ignored while status 3 holds the lock.
    button.setState(0);
    EXPECT_EQ(button.cell().buttonState(), 1u);
}

TEST(VoiceCallButtonTest, the_locked_cell_ignores_states)
{
    VoiceCallButtonCell cell;
    cell.setState(1);
    cell.setIsStateLocked(true);
    // While the cell is locked, setState(0) leaves state 1; after unlocking, the same call
    // applies.
    cell.setState(0);
    EXPECT_EQ(cell.buttonState(), 1u);
    cell.setIsStateLocked(false);
    cell.setState(0);
    EXPECT_EQ(cell.buttonState(), 0u);
}

TEST(VoiceCallButtonTest, the_pressed_look_is_the_highlighted_image)
{
    VoiceCallButton button;
    button.resize(button.sizeHint());
    button.setStatus(2);
    EXPECT_EQ(button.cell().imageNameForState(), QStringLiteral("voice-call-button"));
    const QImage off = tavlo::test::drawn(button);
    button.setStatus(3);
    EXPECT_EQ(button.cell().imageNameForState(), QStringLiteral("voice-call-button-highlighted"));
    const QImage on = tavlo::test::drawn(button);
    EXPECT_NE(off, on);
    // Pressed: a white disc.
    const QPoint centreLeft(4, button.height() / 2);
    EXPECT_TRUE(tavlo::test::near(tavlo::test::pixelAt(on, centreLeft.x(), centreLeft.y()), Qt::white, 40))
        << tavlo::test::describe(tavlo::test::pixelAt(on, centreLeft.x(), centreLeft.y()));
}

}  // namespace
