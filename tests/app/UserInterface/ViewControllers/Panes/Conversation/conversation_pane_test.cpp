/*
 * Tests the conversation pane's split view, which holds a toolbar, a content slot and the compose
 * box. The content slot shows the transcript, the call screen or the rating screen. The pane is
 * built from RecordedParts factories on top of CallFixture's real call manager: incoming calls and
 * session updates reach it through the manager's notifications, while selections and requests are
 * posted directly. Each test checks the display state, which view fills the content slot, the
 * order of the show, hide and bubble notifications the pane posts, and the sizes and divider
 * limits it gives the split view.
 */
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_split_view_pane_view_controller.h"
#include "Foundation/notification_names.h"

#include "UserInterface/Base/split_view.h"
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_split_view_toolbar_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Conversation/message_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_view_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/rate_call_view_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_button.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_view_controller.h"
#include "app/support/conversation_fakes.h"
#include "conversation_fixture.h"

#include <QLabel>

namespace tavlo::test {
namespace {

using namespace std::chrono_literals;
using Pane = ConversationSplitViewPaneViewController;

// The four notifications the pane posts about itself and the call bubble; recorders listen to just
// these.
const QStringList paneNotifications{QString::fromLatin1(kDidShowConversationView),
                                    QString::fromLatin1(kDidHideConversationView),
                                    QString::fromLatin1(kShowVoiceCallBubbleView),
                                    QString::fromLatin1(kHideVoiceCallBubbleView)};

class ConversationPaneTest : public CallFixture {
protected:
    // The pane is made after the call manager is installed, and TearDown resets it before the
    // manager is removed.
    void SetUp() override
    {
        CallFixture::SetUp();
        pane = std::make_unique<Pane>(parts.factories());
        pane->view()->resize(700, 600);
        pane->view()->show();
    }
    void TearDown() override
    {
        pane.reset();
        CallFixture::TearDown();
    }

    // Index 1 is the content slot, between the toolbar at 0 and the compose box at 2.
    QWidget* content() const { return pane->splitView()->viewAtSubviewIndex(1); }
    // Visibility is judged relative to the pane view, so it reflects what the pane hid, not
    // whether the window is on screen.
    bool composeVisible() const { return pane->composeMessageViewController()->view()->isVisibleTo(pane->view()); }

    // Completes a call with the contact: rings, starts the audio, ends.
    void completeCall(const ContactModelPtr& with, std::int64_t callID)
    {
        // Each step waits for its own status, so the next step never runs before the manager has
        // handled the previous one.
        ring(with, callID);
        awaitManagerUpdate(VoiceCallSession::VoiceCallStatusInProgress, [&] { manager->onVoiceCallDidStart(callID); });
        awaitManagerUpdate(VoiceCallSession::VoiceCallStatusCompleted, [&] { manager->onVoiceCallDidEnd(callID); });
    }

    RecordedParts parts;
    std::unique_ptr<Pane> pane;
};

TEST_F(ConversationPaneTest, starts_with_the_transcript_and_the_compose_box_collapsed)
{
    // At start the state is conversation, the transcript fills the content slot, the handles have
    // width 0, and no compose height has been proposed yet.
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateConversation);
    EXPECT_TRUE(pane->isDisplayed());
    EXPECT_EQ(content(), parts.transcript->view());
    EXPECT_EQ(pane->splitView()->count(), 3);
    EXPECT_EQ(pane->splitView()->viewAtSubviewIndex(0), pane->toolbarViewController()->view());
    EXPECT_EQ(pane->splitView()->viewAtSubviewIndex(2), pane->composeMessageViewController()->view());
    EXPECT_EQ(pane->splitView()->handleWidth(), 0);
    EXPECT_EQ(pane->proposedComposeMessageViewHeight(), 0.0);
}

TEST_F(ConversationPaneTest, selecting_contacts_during_a_call_switches_between_transcript_and_call_screen)
{
    const auto a = contact(QStringLiteral("Ann"));
    const auto b = contact(QStringLiteral("Bob"));
    // Ann rings with call ID 7 and keeps ringing for the whole loop.
    ring(a, 7);
    struct Case {
        const char* what;
        ContactModelPtr selected;
        int state;
        const char* posted;
    };
    // Only selecting the caller brings up the call screen and hides the conversation. Any other
    // selection, including none, brings back the transcript, and each selection posts exactly one
    // matching notification.
    const std::vector<Case> cases{
        {"another contact", b, Pane::DisplayStateConversation, kDidShowConversationView},
        {"the caller", a, Pane::DisplayStateVoiceCall, kDidHideConversationView},
        {"no contact", nullptr, Pane::DisplayStateConversation, kDidShowConversationView},
        {"the caller again", a, Pane::DisplayStateVoiceCall, kDidHideConversationView},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NotificationRecorder recorder(paneNotifications);
        selectContact(c.selected);
        EXPECT_EQ(pane->displayState(), c.state);
        EXPECT_EQ(content(), c.state == Pane::DisplayStateVoiceCall ? parts.callScreen->view() : parts.transcript->view());
        EXPECT_EQ(composeVisible(), c.state == Pane::DisplayStateConversation);
        EXPECT_EQ(recorder.count(QString::fromLatin1(c.posted)), 1);
        EXPECT_EQ(pane->isDisplayed(), c.state == Pane::DisplayStateConversation);
    }
    ASSERT_FALSE(parts.callScreenContacts.empty());
    // The call screen was last given the caller.
    EXPECT_EQ(parts.callScreenContacts.back(), a);
}

TEST_F(ConversationPaneTest, without_a_call_every_selection_shows_the_transcript_and_no_bubble)
{
    const auto a = contact(QStringLiteral("Ann"));
    NotificationRecorder recorder(paneNotifications);
    selectContact(a);
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateConversation);
    EXPECT_EQ(recorder.names(), QStringList{QString::fromLatin1(kDidShowConversationView)});
}

TEST_F(ConversationPaneTest, an_incoming_call_from_the_open_conversation_shows_the_call_screen)
{
    const auto a = contact(QStringLiteral("Ann"));
    // The transcript reports Ann, so the ringing caller is the open conversation.
    parts.transcriptContact = a;
    selectContact(a);
    NotificationRecorder recorder(paneNotifications);
    ring(a, 3);
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateVoiceCall);
    EXPECT_EQ(content(), parts.callScreen->view());
    EXPECT_EQ(parts.receivedCalls, 1);
    ASSERT_FALSE(parts.callScreenContacts.empty());
    EXPECT_EQ(parts.callScreenContacts.back(), a);
    // The call screen hides the bubble; the pane, no longer displayed by its own
    // notification, then asks for it again.
    EXPECT_EQ(recorder.names(), (QStringList{QString::fromLatin1(kHideVoiceCallBubbleView),
                                             QString::fromLatin1(kDidHideConversationView),
                                             QString::fromLatin1(kShowVoiceCallBubbleView)}));
}

TEST_F(ConversationPaneTest, an_incoming_call_from_another_contact_keeps_the_transcript_and_asks_for_the_bubble)
{
    const auto a = contact(QStringLiteral("Ann"));
    const auto b = contact(QStringLiteral("Bob"));
    // The open conversation is Bob's, so Ann's call only prepares the call screen, asks for the
    // bubble and switches the toolbar to Ann.
    parts.transcriptContact = b;
    selectContact(b);
    NotificationRecorder recorder(paneNotifications);
    ring(a, 4);
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateConversation);
    EXPECT_EQ(content(), parts.transcript->view());
    EXPECT_EQ(parts.receivedCalls, 1);
    ASSERT_FALSE(parts.callScreenContacts.empty());
    EXPECT_EQ(parts.callScreenContacts.back(), a);
    EXPECT_EQ(recorder.names(), QStringList{QString::fromLatin1(kShowVoiceCallBubbleView)});
    EXPECT_EQ(pane->toolbarViewController()->contact(), a);
}

TEST_F(ConversationPaneTest, each_session_status_leaves_the_pane_as_it_should)
{
    const auto a = contact(QStringLiteral("Ann"));
    // Ten completed calls before: the eleventh is no fourth one, so no rating.
    defaults->setInteger(10, QStringLiteral("com.velmora.tavlo.defaults.numberOfVoiceCalls"));
    struct Case {
        std::int64_t status;
        int state;
        QStringList posted;
    };
    const QString hide = QString::fromLatin1(kHideVoiceCallBubbleView);
    const QString shown = QString::fromLatin1(kDidShowConversationView);
    // Calling and InProgress keep the call screen and post nothing. Ended, Rejected and Failed
    // hide the bubble, then show the conversation; Completed posts the same two the other way
    // round.
    const std::vector<Case> cases{
        {VoiceCallSession::VoiceCallStatusCalling, Pane::DisplayStateVoiceCall, {}},
        {VoiceCallSession::VoiceCallStatusInProgress, Pane::DisplayStateVoiceCall, {}},
        {VoiceCallSession::VoiceCallStatusEnded, Pane::DisplayStateConversation, {hide, shown}},
        {VoiceCallSession::VoiceCallStatusRejected, Pane::DisplayStateConversation, {hide, shown}},
        {VoiceCallSession::VoiceCallStatusFailed, Pane::DisplayStateConversation, {hide, shown}},
        {VoiceCallSession::VoiceCallStatusCompleted, Pane::DisplayStateConversation, {shown, hide}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case starts on the call screen, then posts a session made by the test, not one from
        // the manager.
        pane->displayVoiceCallViewWithContact(a);
        NotificationRecorder recorder(paneNotifications);
        postSession(VoiceCallSession::sessionWithContact(a, 9, c.status, true));
        EXPECT_EQ(pane->displayState(), c.state);
        EXPECT_EQ(recorder.names(), c.posted);
    }
    // None of the cases, Completed included, opened the rating screen.
    EXPECT_TRUE(parts.ratedSessions.empty());
    // An update without a session changes nothing.
    pane->displayVoiceCallViewWithContact(a);
    postSession(nullptr);
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateVoiceCall);
}

TEST_F(ConversationPaneTest, every_fourth_completed_call_is_followed_by_the_rating_screen)
{
    const auto a = contact(QStringLiteral("Ann"));
    const auto b = contact(QStringLiteral("Bob"));
    parts.transcriptContact = a;
    selectContact(a);
    // Calls 21 to 24 run in full against the real manager. Only the fourth ends on the rating
    // screen, which rates the session with call ID 24.
    for (int call = 1; call <= 4; ++call) {
        SCOPED_TRACE(call);
        completeCall(a, 20 + call);
        if (call < 4) {
            EXPECT_EQ(pane->displayState(), Pane::DisplayStateConversation);
            EXPECT_TRUE(parts.ratedSessions.empty());
        }
    }
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateRateCall);
    ASSERT_EQ(parts.ratedSessions.size(), 1u);
    EXPECT_EQ(parts.ratedSessions[0]->status(), VoiceCallSession::VoiceCallStatusCompleted);
    EXPECT_EQ(parts.ratedSessions[0]->callID(), 24);
    ASSERT_TRUE(pane->rateCallViewController());
    EXPECT_EQ(content(), pane->rateCallViewController()->view());
    EXPECT_FALSE(composeVisible());

    // Selections keep the rating screen; finishing the rating brings the transcript back.
    selectContact(b);
    selectContact(nullptr);
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateRateCall);
    // Posting the rating-completion notification is what leaves the rating screen.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidCompleteRateVoiceCall));
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateConversation);
    EXPECT_EQ(content(), parts.transcript->view());
    EXPECT_TRUE(composeVisible());

    // The way back from the call screen does the same.
    pane->displayVoiceCallViewWithContact(a);
    // This request, posted while the call screen shows, also returns to the conversation.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidRequestToViewConversation));
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateConversation);
}

TEST_F(ConversationPaneTest, a_call_request_starts_one_call_and_shows_the_call_screen)
{
    const auto a = contact(QStringLiteral("Ann"), true);
    const auto b = contact(QStringLiteral("Bob"), true);
    auto request = [](const ContactModelPtr& c) {
        UserInfo info;
        info.insert(QString::fromLatin1(VoiceCallManagerContactKey), QVariant::fromValue(c));
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidRequestToVoiceCallContact), {}, info);
    };
    // The first request places one call to Ann's key and shows the call screen at once, before the
    // placement is answered.
    request(a);
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateVoiceCall);
    ASSERT_EQ(service->placedCount(), 1u);
    EXPECT_EQ(service->placed[0], *a->publicKey());
    // Answer the placement: the session exists now.
    runOnMain([handler = service->placements[0]] { handler(42, std::nullopt); });
    ASSERT_TRUE(spin_until([&] { return manager->isCurrentlyInSession(); }));
    pane->displayConversationView();
    // While a session is under way, a request for Bob places no second call, yet the call screen
    // is shown with Bob.
    request(b);
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateVoiceCall);
    EXPECT_EQ(service->placedCount(), 1u);
    EXPECT_EQ(parts.callScreenContacts.back(), b);
}

// Escape asks to see the call under way: with none (it ended as the key came), nothing is
// placed and the conversation stays.
TEST_F(ConversationPaneTest, a_request_to_show_the_call_places_none)
{
    const auto a = contact(QStringLiteral("Ann"), true);
    const auto request = [&](const char* name) {
        UserInfo info;
        info.insert(QString::fromLatin1(VoiceCallManagerContactKey), QVariant::fromValue(a));
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name), {}, info);
    };
    // No session exists yet, so nothing is placed and the conversation stays.
    request(kDidRequestToShowVoiceCall);
    EXPECT_EQ(service->placedCount(), 0u) << "a call was placed";
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateConversation);

    // Once a call is placed and answered, the same show request brings up the call screen and
    // still places only that one call.
    request(kDidRequestToVoiceCallContact);
    runOnMain([handler = service->placements[0]] { handler(42, std::nullopt); });
    ASSERT_TRUE(spin_until([&] { return manager->isCurrentlyInSession(); }));
    pane->displayConversationView();
    request(kDidRequestToShowVoiceCall);
    EXPECT_EQ(pane->displayState(), Pane::DisplayStateVoiceCall);
    EXPECT_EQ(service->placedCount(), 1u);
}

TEST_F(ConversationPaneTest, the_compose_box_height_leaves_the_toolbar_at_47_and_the_rest_to_the_content)
{
    // For a split view of height T and a compose height of 80, the expected sizes are 47, T minus
    // 127, and 80.
    const int total = pane->splitView()->height();
    ASSERT_GT(total, 300);
    for (const double height : {44.0, 80.0, 114.0}) {
        SCOPED_TRACE(height);
        UserInfo info;
        info.insert(QString::fromLatin1(ResizeMessageViewWithHeightKey), height);
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kResizeComposeMessageView), {}, info);
        EXPECT_EQ(pane->proposedComposeMessageViewHeight(), height);
        const QList<int> sizes = pane->splitView()->sizes();
        EXPECT_EQ(sizes, (QList<int>{47, total - 47 - static_cast<int>(height), static_cast<int>(height)}));
    }
    // A larger window goes to the content only.
    pane->view()->resize(700, 800);
    // The compose box keeps the last height posted, 114, and the toolbar keeps its 47; all the
    // added height goes to the content slot.
    ASSERT_TRUE(spin_until([&] { return pane->splitView()->height() > total; }));
    const QList<int> sizes = pane->splitView()->sizes();
    EXPECT_EQ(sizes[0], 47);
    EXPECT_EQ(sizes[2], 114);
    EXPECT_EQ(sizes[1], pane->splitView()->height() - 47 - 114);
}

TEST_F(ConversationPaneTest, divider_limits_hold_the_toolbar_and_bound_the_compose_box)
{
    // The compose height is 60 and W is the window height, not the split view's. Whatever
    // coordinate is proposed, divider 0 is pinned at 47, divider 1 runs from W minus 107 to W
    // minus 47, divider 2 from 60 to 200, and index 3 gets 0 both ways. For W = 600, divider 1
    // runs from 493 to 553.
    pane->resizeMessageViewToNewHeight(60);
    const double window = pane->view()->window()->height();
    EXPECT_EQ(pane->constrainMinCoordinate(10, 0), 47);
    EXPECT_EQ(pane->constrainMaxCoordinate(300, 0), 47);
    EXPECT_EQ(pane->constrainMinCoordinate(0, 1), window - 47 - 60);
    EXPECT_EQ(pane->constrainMaxCoordinate(0, 1), window - 47);
    EXPECT_EQ(pane->constrainMinCoordinate(0, 2), 60);
    EXPECT_EQ(pane->constrainMaxCoordinate(0, 2), 200);
    EXPECT_EQ(pane->constrainMinCoordinate(5, 3), 0);
    EXPECT_EQ(pane->constrainMaxCoordinate(5, 3), 0);
}

TEST_F(ConversationPaneTest, the_pane_follows_the_windows_conversation_view_notifications)
{
    // Hide and show notifications posted from elsewhere set isDisplayed directly.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidHideConversationView));
    EXPECT_FALSE(pane->isDisplayed());
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidShowConversationView));
    EXPECT_TRUE(pane->isDisplayed());
}

TEST(ConversationPaneParts, the_program_gets_the_real_transcript_call_screen_rating_and_button)
{
    // The standard factories build the real transcript, call screen, rating screen and call
    // button. makeRateCall accepts a null session here.
    const auto parts = ConversationPaneParts::standardFactories();
    EXPECT_NE(std::dynamic_pointer_cast<ConversationMessagesViewController>(parts.makeTranscript().controller), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<VoiceCallViewController>(parts.makeCallScreen().controller), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<RateCallViewController>(parts.makeRateCall(nullptr)), nullptr);
    QWidget parent;
    const auto button = parts.makeCallButton(&parent);
    ASSERT_NE(dynamic_cast<VoiceCallButton*>(button.button), nullptr);
    EXPECT_EQ(button.button->objectName(), QStringLiteral("voiceCallButton"));
    // setStatus then status round-trips for each of 0 to 3.
    for (const int status : {0, 1, 2, 3}) {
        button.setStatus(status);
        EXPECT_EQ(button.status(), status);
    }
}

}  // namespace
}  // namespace tavlo::test
