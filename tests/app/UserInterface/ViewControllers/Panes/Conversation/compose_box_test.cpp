/*
 * Drives a MessageViewController through key events, clicks and notifications, then checks what
 * reaches its send hook, how the text box, send button and length hint react, and which heights it
 * asks for. The fixture builds the controller with three hooks: one records each send, one reports
 * a keyboard state the test sets, and one returns a byte limit the test can lower. Contacts reach
 * the controller only through the contact-list selection notification, so most tests select one
 * first. Without a selected contact the box takes no focus and sends nothing.
 */
#include "UserInterface/ViewControllers/Panes/Conversation/message_view_controller.h"
#include "Foundation/notification_names.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Foundation/language_manager.h"
#include "UserInterface/ViewControllers/Panes/Conversation/compose_message_view.h"
#include "UserInterface/ViewControllers/Panes/Conversation/placeholder_text_view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "app/support/conversation_fakes.h"
#include "app/support/pixel_probe.h"
#include "conversation_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

namespace tavlo::test {
namespace {

using namespace std::chrono_literals;

// Types text the way a keyboard delivers it, one key event per character (QTest's own
// typing knows only ASCII).
void type(QWidget* widget, const QString& text)
{
    // Walks the text one UTF-16 unit at a time, but steps over a surrogate pair as one unit so a
    // character outside the basic plane arrives in a single event. For example, the 4-byte
    // character later in this file takes two units and one key press.
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype length = text.at(i).isHighSurrogate() ? 2 : 1;
        // Only the event text carries the character; the key code is left unknown.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text.mid(i, length));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, text.mid(i, length));
        QApplication::sendEvent(widget, &release);
        i += length;
    }
}

// One call of the send hook, kept in call order. The cases below expect a timeout of 0 for a plain
// send and 25 for a whisper.
struct Sent {
    QString text;
    std::int64_t timeout;
    ContactModelPtr contact;
};

class ComposeBoxTest : public ::testing::Test {
protected:
    // The hooks close over the fixture, so the test controls what the controller sees. Each send
    // is recorded instead of delivered. The keyboard state is whatever `modifiers` holds when the
    // controller asks, and the byte limit is whatever `limit` holds: 1000 unless a test lowers it
    // before typing.
    void SetUp() override
    {
        MessageViewController::Hooks hooks;
        hooks.send = [this](const QString& text, std::int64_t timeout, const ContactModelPtr& to) {
            sent.push_back({text, timeout, to});
        };
        hooks.keyboardModifiers = [this] { return modifiers; };
        hooks.maximumTextBytes = [this] { return limit; };
        compose = std::make_unique<MessageViewController>(hooks);
        compose->view()->resize(600, 114);
        compose->view()->show();
        // Ann has a public key, which sending needs. A contact made from an identity alone is
        // refused in nothing_is_sent_without_a_contact_with_a_key.
        ann = ContactModel::modelForPublicKey(fresh_public_key());
        ann->setNickname(QStringLiteral("Ann"));
    }

    // Children are looked up by object name on every call, so the tests depend on the names
    // textView, sendButton and lengthHintLabel. If a name no longer matches, findChild yields
    // null.
    PlaceholderTextView* text() const
    {
        return compose->view()->findChild<PlaceholderTextView*>(QStringLiteral("textView"));
    }
    Button* send() const { return compose->view()->findChild<Button*>(QStringLiteral("sendButton")); }
    QLabel* hint() const { return compose->view()->findChild<QLabel*>(QStringLiteral("lengthHintLabel")); }

    // Posts the notification the contact list posts. A null contact is posted with no contact in
    // the user info, and the controller takes that as no selection, leaving focus where it was.
    static void select(const ContactModelPtr& c)
    {
        UserInfo info;
        if (c) info.insert(QString::fromLatin1(ContactListNotificationSelectedContactKey), QVariant::fromValue(c));
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidSelectContactFromList), {}, info);
    }

    // The heights the box asked for while the recorder lived.
    static std::vector<double> heights(const NotificationRecorder& recorder)
    {
        // A recorded notification without the height key converts to 0, so a stray one shows up as
        // a 0 in the result instead of being skipped.
        std::vector<double> out;
        for (const auto& n : recorder.posted())
            out.push_back(n.userInfo.value(QString::fromLatin1(ResizeMessageViewWithHeightKey)).toDouble());
        return out;
    }

    // Filled by the send hook; tests clear it before each case.
    std::vector<Sent> sent;
    // Read by the keyboardModifiers hook. Tests set it just around the key or click it should
    // apply to, then reset it to NoModifier.
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    std::size_t limit = 1000;
    std::unique_ptr<MessageViewController> compose;
    ContactModelPtr ann;
};

TEST_F(ComposeBoxTest, return_sends_the_text_as_typed_and_shift_return_sends_a_whisper)
{
    select(ann);
    // Each case types into an empty box, sends with Return and expects the box empty again. Only
    // the Shift case expects timeout 25.
    struct Case {
        const char* what;
        QString typed;
        Qt::KeyboardModifiers modifiers;
        bool sends;
        std::int64_t timeout;
    };
    const std::vector<Case> cases{
        {"text", QStringLiteral("hello there"), Qt::NoModifier, true, 0},
        {"whisper", QStringLiteral("psst"), Qt::ShiftModifier, true, 25},
        {"blanks only", QStringLiteral("   "), Qt::NoModifier, true, 0},
        {"markup kept as text", QStringLiteral("<b>x</b>"), Qt::NoModifier, true, 0},
        {"empty box", QString(), Qt::NoModifier, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so that sent[0] is this case's send.
        sent.clear();
        text()->setFocus();
        QTest::keyClicks(text(), c.typed);
        // Here the hook and the key event agree; the next test sets them apart.
        modifiers = c.modifiers;
        QTest::keyClick(text(), Qt::Key_Return, c.modifiers);
        modifiers = Qt::NoModifier;
        // ASSERT rather than EXPECT, so sent[0] is never read when nothing went out. Blanks and
        // markup count as text and go out unchanged; only the empty box sends nothing.
        ASSERT_EQ(sent.size(), c.sends ? 1u : 0u);
        if (c.sends) {
            EXPECT_EQ(sent[0].text, c.typed);
            EXPECT_EQ(sent[0].timeout, c.timeout);
            EXPECT_EQ(sent[0].contact, ann);
        }
        // Nothing is left and no line break went in.
        EXPECT_EQ(text()->toPlainText(), QString());
    }
}

// A busy program handles Return late: what counts is the Shift the key event carried, not
// where the keyboard is by then.
TEST_F(ComposeBoxTest, return_is_a_whisper_by_its_own_modifiers_whatever_the_keyboard_holds_when_it_is_handled)
{
    select(ann);
    struct Case {
        const char* what;
        Qt::KeyboardModifiers event;
        Qt::KeyboardModifiers keyboardNow;
        std::int64_t timeout;
    };
    const std::vector<Case> cases{
        {"Shift+Return handled after Shift went up", Qt::ShiftModifier, Qt::NoModifier, 25},
        {"Return alone handled once Shift is down", Qt::NoModifier, Qt::ShiftModifier, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        text()->setFocus();
        QTest::keyClicks(text(), QStringLiteral("psst"));
        modifiers = c.keyboardNow;
        // The press is built by hand so the Shift it carries can differ from what the hook
        // reports. In the first case the event carries Shift while the hook says NoModifier, and
        // timeout 25 is expected.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, c.event, QStringLiteral("\r"));
        QApplication::sendEvent(text(), &press);
        modifiers = Qt::NoModifier;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].timeout, c.timeout);
        EXPECT_EQ(text()->toPlainText(), QString());
    }
}

TEST_F(ComposeBoxTest, the_send_button_sends_with_shift_as_a_whisper_and_never_an_empty_box)
{
    select(ann);
    // Disabled while the box is empty.
    EXPECT_FALSE(send()->isEnabled());
    QTest::keyClicks(text(), QStringLiteral("hi"));
    EXPECT_TRUE(send()->isEnabled());
    // mouseClick carries no key modifier, so a whisper here can only come from the
    // keyboardModifiers hook.
    modifiers = Qt::ShiftModifier;
    QTest::mouseClick(send(), Qt::LeftButton);
    modifiers = Qt::NoModifier;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].timeout, 25);
    // The button is left as it was; pressing it on the empty box does nothing.
    EXPECT_TRUE(send()->isEnabled());
    // Called directly because the button stays enabled after the send. With the box now empty, the
    // count stays at 1.
    compose->didPressSendButton();
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ComposeBoxTest, nothing_is_sent_without_a_contact_with_a_key)
{
    // No contact is selected yet, so Return sends nothing and the button stays disabled even with
    // text in the box.
    QTest::keyClicks(text(), QStringLiteral("lost?"));
    QTest::keyClick(text(), Qt::Key_Return);
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(send()->isEnabled());
    // A contact built from an identity, without a public key. Selecting it still leaves sending
    // off.
    const auto placeholder = ContactModel::modelForIdentity(fresh_identity());
    select(placeholder);
    QTest::keyClicks(text(), QStringLiteral("still lost"));
    EXPECT_FALSE(send()->isEnabled());
    QTest::keyClick(text(), Qt::Key_Return);
    EXPECT_TRUE(sent.empty());
}

TEST_F(ComposeBoxTest, selecting_a_contact_discards_the_half_typed_text)
{
    select(ann);
    QTest::keyClicks(text(), QStringLiteral("half"));
    const auto bob = ContactModel::modelForPublicKey(fresh_public_key());
    // Switching contact clears the box and resets the placeholder to the send prompt.
    select(bob);
    EXPECT_EQ(text()->toPlainText(), QString());
    EXPECT_EQ(compose->contact(), bob);
    EXPECT_EQ(text()->placeholderText(), LanguageManager::stringForKey(QStringLiteral("CHAT_SEND_MESSAGE")));
    // A conversation whose key is no contact changes nothing.
    QTest::keyClicks(text(), QStringLiteral("kept"));
    UserInfo info;
    // A conversation on a fresh key that belongs to no contact. Posted as a conversation-list
    // selection, it leaves both the text and the contact alone.
    info.insert(QString::fromLatin1(ConversationListNotificationSelectedConversationKey),
                QVariant::fromValue(ConversationModel::modelWithConversationKey(fresh_public_key())));
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidSelectConversationFromList), {}, info);
    EXPECT_EQ(text()->toPlainText(), QStringLiteral("kept"));
    EXPECT_EQ(compose->contact(), bob);
}

// Choosing a contact opens the conversation for typing: the keyboard goes to the message box.
TEST_F(ComposeBoxTest, choosing_a_contact_puts_the_focus_in_the_message_box)
{
    // Parented to the view, so it is destroyed along with it.
    auto* elsewhere = new QLineEdit(compose->view());
    elsewhere->show();
    elsewhere->setFocus();
    ASSERT_EQ(compose->view()->focusWidget(), elsewhere);
    select(ann);
    EXPECT_EQ(compose->view()->focusWidget(), text());
    elsewhere->setFocus();
    // A null selection does not pull the focus back to the box.
    select(nullptr);
    EXPECT_EQ(compose->view()->focusWidget(), elsewhere) << "no conversation, nothing to type into";
}

// A message has no use for a tab: Tab goes on to the next control. Without a contact there is
// no one to write to, and the box is passed by and refuses a click.
TEST_F(ComposeBoxTest, tab_leaves_the_box_which_takes_the_keyboard_only_with_a_contact)
{
    auto* elsewhere = new QLineEdit(compose->view());
    elsewhere->show();
    // Focus moves by Tab and by click are only checked once the window is active.
    compose->view()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(compose->view()));
    elsewhere->setFocus();
    QTest::keyClick(elsewhere, Qt::Key_Tab);
    EXPECT_NE(compose->view()->focusWidget(), text()) << "Tab passes the box by";
    // Before any contact is selected, the box refuses a click as well as Tab.
    QTest::mouseClick(text()->viewport(), Qt::LeftButton);
    EXPECT_NE(compose->view()->focusWidget(), text()) << "a click does not focus it";

    select(ann);
    ASSERT_EQ(compose->view()->focusWidget(), text());
    QTest::keyClicks(text(), QStringLiteral("hi"));
    // Tab and Backtab both leave the box and insert nothing, so the text stays "hi".
    QTest::keyClick(text(), Qt::Key_Tab);
    EXPECT_NE(compose->view()->focusWidget(), text());
    EXPECT_EQ(text()->toPlainText(), QStringLiteral("hi"));
    text()->setFocus();
    QTest::keyClick(text(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_NE(compose->view()->focusWidget(), text());
    EXPECT_EQ(text()->toPlainText(), QStringLiteral("hi"));
}

TEST_F(ComposeBoxTest, the_box_height_follows_the_text_between_44_and_114)
{
    select(ann);
    const QString tenLines = QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
    struct Case {
        const char* what;
        QString text;
        double height;
        bool scroller;
    };
    // Ten lines reach the upper bound and turn the scroll bar on; going back to one line turns it
    // off again.
    const std::vector<Case> cases{
        {"one line", QStringLiteral("one line"), 44, false},
        {"ten lines", tenLines, 114, true},
        {"back to one line", QStringLiteral("x"), 44, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh recorder per case, so only the heights asked for by this setPlainText are seen.
        // The last one asked for is the one checked.
        NotificationRecorder recorder({QString::fromLatin1(kResizeComposeMessageView)});
        text()->setPlainText(c.text);
        const auto asked = heights(recorder);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back(), c.height);
        EXPECT_EQ(text()->verticalScrollBarPolicy(), c.scroller ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    }
    // After a send the box asks for 44 again.
    text()->setPlainText(tenLines);
    NotificationRecorder recorder({QString::fromLatin1(kResizeComposeMessageView)});
    // Ann is still selected, so Return sends the ten lines and empties the box, which then asks
    // for exactly one height.
    QTest::keyClick(text(), Qt::Key_Return);
    ASSERT_EQ(heights(recorder), std::vector<double>{44});
}

TEST_F(ComposeBoxTest, the_placeholder_shows_only_while_empty_and_unfocused)
{
    // On the stack but parented to the view, so it is destroyed at the end of the test, before the
    // fixture's view.
    QLineEdit elsewhere(compose->view());
    elsewhere.show();
    compose->view()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(compose->view()));
    select(ann);
    elsewhere.setFocus();
    // Empty and unfocused, the placeholder shows the send prompt.
    EXPECT_TRUE(text()->isShowingPlaceholder());
    EXPECT_EQ(text()->placeholderStringValue(), LanguageManager::stringForKey(QStringLiteral("CHAT_SEND_MESSAGE")));
    text()->setFocus();
    EXPECT_FALSE(text()->isShowingPlaceholder());
    elsewhere.setFocus();
    // Text hides the placeholder even without focus; clearing the text brings it back.
    text()->setPlainText(QStringLiteral("x"));
    EXPECT_FALSE(text()->isShowingPlaceholder());
    text()->clear();
    EXPECT_TRUE(text()->isShowingPlaceholder());

    // Not editable: the offline hint, and a click does not focus the view.
    text()->setEditable(false);
    EXPECT_EQ(text()->placeholderStringValue(), LanguageManager::stringForKey(QStringLiteral("CHAT_USER_IS_OFFLINE")));
    QTest::mouseClick(text()->viewport(), Qt::LeftButton);
    EXPECT_EQ(compose->view()->focusWidget(), &elsewhere);
    EXPECT_TRUE(text()->isShowingPlaceholder());
    // Once editable again, a click does focus the box.
    text()->setEditable(true);
    QTest::mouseClick(text()->viewport(), Qt::LeftButton);
    EXPECT_EQ(compose->view()->focusWidget(), text());
}

TEST_F(ComposeBoxTest, the_background_is_white_under_a_green_band)
{
    // A standalone view, not the controller's, drawn at 200 by 44. At the middle column, rows 0
    // and 1 should match the band colour, and rows 2 and 40 should be white.
    ComposeMessageView view;
    view.resize(200, 44);
    const QImage image = drawn(view);
    EXPECT_TRUE(near(pixelAt(image, 100, 0), ColorExtensions::colorWithHex(QStringLiteral("#77BE36"))));
    EXPECT_TRUE(near(pixelAt(image, 100, 1), ColorExtensions::colorWithHex(QStringLiteral("#77BE36"))));
    EXPECT_TRUE(near(pixelAt(image, 100, 2), Qt::white));
    EXPECT_TRUE(near(pixelAt(image, 100, 40), Qt::white));
}

// Multi-byte text at the boundary: what would make the request too long for the core is
// refused, a paste keeps what fits without cutting a character, and the hint says why.
TEST_F(ComposeBoxTest, text_stops_at_the_longest_message_the_core_takes)
{
    // The limit is 20 bytes. 18 ASCII letters take 18 bytes. The 3-byte character would make 21,
    // so it is refused and the hint shows. The 2-byte one makes exactly 20 and is taken. Backspace
    // drops the total back to 18 and hides the hint.
    limit = 20;
    select(ann);
    const QString euro = QString::fromUtf8("\xE2\x82\xAC");          // 3 bytes
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");     // 4 bytes, a surrogate pair
    text()->setFocus();
    QTest::keyClicks(text(), QString(18, QLatin1Char('a')));
    EXPECT_TRUE(hint()->isHidden());
    type(text(), euro);  // 21 bytes: refused
    EXPECT_EQ(text()->toPlainText(), QString(18, QLatin1Char('a')));
    EXPECT_FALSE(hint()->isHidden());
    type(text(), QString::fromUtf8("\xC3\xA9"));  // 20 bytes: fits
    EXPECT_EQ(text()->toPlainText().toUtf8().size(), 20);
    QTest::keyClick(text(), Qt::Key_Backspace);
    EXPECT_TRUE(hint()->isHidden());

    // A paste in the middle keeps the text around it and as much of itself as fits.
    text()->setPlainText(QStringLiteral("startend"));
    // "startend" is 8 bytes, leaving 12. Four 4-byte characters would need 16, so three are kept,
    // making exactly 20, and no surrogate pair is split.
    QTextCursor cursor = text()->textCursor();
    // Position 5 lies between "start" and "end".
    cursor.setPosition(5);
    text()->setTextCursor(cursor);
    QApplication::clipboard()->setText(smile + smile + smile + smile);
    text()->paste();
    const QString kept = text()->toPlainText();
    EXPECT_EQ(kept, QStringLiteral("start") + smile + smile + smile + QStringLiteral("end"))
        << kept.toStdString();
    EXPECT_LE(kept.toUtf8().size(), 20);
    EXPECT_FALSE(hint()->isHidden());

    // Sending the longest text sends it whole.
    QTest::keyClick(text(), Qt::Key_Return);
    // The box holds exactly the 20-byte limit and goes out whole. The send empties the box, which
    // hides the hint.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, kept);
    EXPECT_TRUE(hint()->isHidden());
}

}  // namespace
}  // namespace tavlo::test
