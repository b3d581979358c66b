/*
 * Tests the conversation pane's toolbar view controller on top of the call fixture. Each test
 * builds a fresh toolbar shown at 600 by 47, then drives it by selecting contacts, posting
 * list-selection notifications, changing presence or ringing. Results are read through contact(),
 * voiceCallButtonStatus() and child widgets found by object name. Presence and layout changes land
 * on later passes of the event loop, so those checks poll with spin_until. Notifications posted by
 * button presses are captured by a recorder scoped to each block.
 */
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_split_view_toolbar_view_controller.h"
#include "Foundation/notification_names.h"

#include "Models/conversation_model.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "app/support/conversation_fakes.h"
#include "app/support/pixel_probe.h"
#include "conversation_fixture.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

namespace tavlo::test {
namespace {

using namespace std::chrono_literals;
using Toolbar = ConversationSplitViewToolbarViewController;

// Owns the toolbar between the fixture's setup and teardown. The accessors look widgets up by
// object name, so a renamed widget makes them return null; the first test asserts against that.
class ConversationToolbarTest : public CallFixture {
protected:
    void SetUp() override
    {
        CallFixture::SetUp();
        // Built after the base setup, so the toolbar's whole life falls inside the fixture's.
        toolbar = std::make_unique<Toolbar>();
        toolbar->view()->resize(600, 47);
        // The view must be shown for isVisibleTo and geometry to mean anything. The height of 47
        // keeps rows 20 and 46, which the pixel test samples, inside the view.
        toolbar->view()->show();
    }
    void TearDown() override
    {
        // Reset before the base teardown, so the toolbar goes away while the fixture's state still
        // exists.
        toolbar.reset();
        CallFixture::TearDown();
    }

    QLabel* name() const { return toolbar->view()->findChild<QLabel*>(QStringLiteral("nameLabel")); }
    AvatarImageView* avatar() const { return toolbar->view()->findChild<AvatarImageView*>(QStringLiteral("avatar")); }
    QLabel* incognito() const { return toolbar->view()->findChild<QLabel*>(QStringLiteral("ingocnitoIcon")); }
    QAbstractButton* callButton() const
    {
        return toolbar->view()->findChild<QAbstractButton*>(QStringLiteral("voiceCallButton"));
    }

    std::unique_ptr<Toolbar> toolbar;
};

TEST_F(ConversationToolbarTest, shows_the_selected_contact_and_empties_without_one)
{
    // Guards every later dereference: a null here means an object name no longer matches.
    ASSERT_TRUE(name() && avatar() && incognito() && callButton());
    // The name contains markup, so the plain-text check below proves it is shown literally and not
    // rendered bold.
    const auto known = contact(QStringLiteral("Ann <b>bold</b>"), true);
    const auto incognitoContact = contact(QStringLiteral("Key only"), false, false);
    struct Case {
        const char* what;
        ContactModelPtr selected;
        QString name;
        bool avatarShown;
        bool incognitoShown;
        int status;
    };
    // Expected button status per case: 2 for the online contact, 1 for the offline one, 0 with
    // nothing selected. Status 3, in session, is tested separately.
    const std::vector<Case> cases{
        {"online with identity", known, QStringLiteral("Ann <b>bold</b>"), true, false, 2},
        {"offline without identity", incognitoContact, QStringLiteral("Key only"), true, true, 1},
        {"none", nullptr, QString(), false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        selectContact(c.selected);
        EXPECT_EQ(toolbar->contact(), c.selected);
        EXPECT_EQ(name()->text(), c.name);
        EXPECT_EQ(name()->textFormat(), Qt::PlainText);
        EXPECT_EQ(avatar()->isVisibleTo(toolbar->view()), c.avatarShown);
        EXPECT_EQ(incognito()->isVisibleTo(toolbar->view()), c.incognitoShown);
        EXPECT_EQ(toolbar->voiceCallButtonStatus(), c.status);
        // Border and image are checked only while the avatar is shown; the empty case has none to
        // check.
        if (c.avatarShown) {
            EXPECT_EQ(avatar()->borderWidth(), 2.0);
            EXPECT_EQ(avatar()->borderColor(), ColorExtensions::colorWithHex(QStringLiteral("#44753B")));
            EXPECT_FALSE(avatar()->image().isNull());
        }
    }
}

TEST_F(ConversationToolbarTest, a_name_known_only_by_key_ends_in_an_ellipsis_before_the_call_button)
{
    // Narrower than the default 600 so the long key cannot fit beside the call button and has to
    // be elided.
    toolbar->view()->resize(360, 47);
    const QString key = QStringLiteral("3f9a0c47be12d85e6a7f0b3c9d21e4f58a6b7c0d1e2f3a4b5c6d7e8f9a0b1c2d");
    selectContact(contact(key, false, false));
    auto* label = toolbar->view()->findChild<ElidingLabel*>(QStringLiteral("nameLabel"));
    ASSERT_NE(label, nullptr);
    // text() keeps the whole key; only shownText() is shortened.
    ASSERT_EQ(label->text(), key);
    // The layout settles on the next pass of the event loop.
    ASSERT_TRUE(spin_until([&] { return label->geometry().right() < callButton()->geometry().left(); }))
        << label->geometry().right() << " reaches the call button at " << callButton()->geometry().left();
    // U+2026 is the one-character ellipsis. Chopping it off must leave a prefix of the key, and
    // the shortened text must fit the label's width.
    const QString shown = label->shownText();
    ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(key.startsWith(shown.chopped(1))) << shown.toStdString();
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->width());
}

TEST_F(ConversationToolbarTest, a_conversation_selection_shows_its_contact_or_nothing)
{
    const auto ann = contact(QStringLiteral("Ann"));
    // Posts the selection notification the way the conversation list does, with a conversation
    // model for the given key in the user info.
    auto post = [](const QString& key) {
        UserInfo info;
        info.insert(QString::fromLatin1(ConversationListNotificationSelectedConversationKey),
                    QVariant::fromValue(ConversationModel::modelWithConversationKey(key)));
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidSelectConversationFromList), {}, info);
    };
    post(*ann->publicKey());
    EXPECT_EQ(toolbar->contact(), ann);
    EXPECT_EQ(name()->text(), QStringLiteral("Ann"));
    // A fresh key belongs to no stored contact, so the toolbar clears instead of keeping Ann.
    post(fresh_public_key());
    EXPECT_EQ(toolbar->contact(), nullptr);
    EXPECT_EQ(name()->text(), QString());
}

TEST_F(ConversationToolbarTest, the_call_button_follows_the_shown_contacts_presence_only)
{
    const auto ann = contact(QStringLiteral("Ann"));
    const auto bob = contact(QStringLiteral("Bob"));
    selectContact(ann);
    // Ann starts offline, so the status is 1. Her online change arrives asynchronously, hence the
    // poll.
    EXPECT_EQ(toolbar->voiceCallButtonStatus(), 1);
    setOnline(ann, true);
    ASSERT_TRUE(spin_until([&] { return toolbar->voiceCallButtonStatus() == 2; }));
    EXPECT_TRUE(callButton()->isEnabled());
    // Another contact's change does not reach the toolbar.
    selectContact(bob);
    EXPECT_EQ(toolbar->voiceCallButtonStatus(), 1);
    // Ann going offline must leave the button alone, while Bob's change must reach it.
    setOnline(ann, false);
    setOnline(bob, true);
    ASSERT_TRUE(spin_until([&] { return toolbar->voiceCallButtonStatus() == 2; }));
}

TEST_F(ConversationToolbarTest, an_incoming_call_shows_the_caller_and_marks_the_button_in_session)
{
    const auto ann = contact(QStringLiteral("Ann"));
    const auto bob = contact(QStringLiteral("Bob"), true);
    selectContact(bob);
    // The ringing call replaces the selected Bob with the caller Ann, and the status becomes 3.
    ring(ann, 5);
    EXPECT_EQ(toolbar->contact(), ann);
    EXPECT_EQ(name()->text(), QStringLiteral("Ann"));
    EXPECT_EQ(toolbar->voiceCallButtonStatus(), 3);
    // A selection during the call keeps the button in session.
    selectContact(nullptr);
    EXPECT_EQ(toolbar->voiceCallButtonStatus(), 3);
    // The name clears with the selection while the status stays at 3.
    EXPECT_EQ(name()->text(), QString());
}

TEST_F(ConversationToolbarTest, pressing_the_call_button_asks_for_a_call_or_for_the_callers_contact)
{
    const QStringList names{QString::fromLatin1(kDidRequestToVoiceCallContact),
                            QString::fromLatin1(kDidRequestToSelectContactInList)};
    const auto online = contact(QStringLiteral("Online"), true);
    const auto offline = contact(QStringLiteral("Offline"));
    {
        selectContact(online);
        // Made after the selection, so it captures only what the press posts; each block has its
        // own recorder.
        NotificationRecorder recorder(names);
        QTest::mouseClick(callButton(), Qt::LeftButton);
        ASSERT_EQ(recorder.names(), QStringList{names[0]});
        // The voice-call request carries the selected contact under VoiceCallManagerContactKey.
        EXPECT_EQ(recorder.posted()[0].userInfo.value(QString::fromLatin1(VoiceCallManagerContactKey)).value<ContactModelPtr>(),
                  online);
    }
    {
        selectContact(offline);
        NotificationRecorder recorder(names);
        // Calls the press handler directly: for an offline contact nothing is posted.
        toolbar->didPressVoiceChatButton();
        EXPECT_TRUE(recorder.names().isEmpty());
    }
    {
        // During a call with someone else the list is asked to select the caller instead.
        const auto caller = contact(QStringLiteral("Caller"), true);
        ring(caller, 6);
        selectContact(online);
        NotificationRecorder recorder(names);
        QTest::mouseClick(callButton(), Qt::LeftButton);
        // Only the select-contact request is posted; no new call is requested.
        EXPECT_EQ(recorder.names(), QStringList{names[1]});
    }
}

TEST_F(ConversationToolbarTest, the_toolbar_is_the_main_green_darkened)
{
    // With nothing selected the name is empty and the avatar hidden, so the sampled middle pixel
    // is background.
    selectContact(nullptr);
    const QImage image = drawn(*toolbar->view());
    // The main green darkened by 0.05. near() is used instead of equality so that small rendering
    // differences pass.
    const QColor expected =
        ColorExtensions::darkenColorByValue(ColorExtensions::colorWithHex(QStringLiteral("#77BE36")), 0.05f);
    EXPECT_TRUE(near(pixelAt(image, 300, 20), expected)) << describe(pixelAt(image, 300, 20));
    // The dark green line along the bottom.
    EXPECT_TRUE(near(pixelAt(image, 300, 46), ColorExtensions::colorWithHex(QStringLiteral("#44753B"))))
        << describe(pixelAt(image, 300, 46));
}

}  // namespace
}  // namespace tavlo::test
