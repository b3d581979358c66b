/*
 * Tests of the notification manager built by the NoticesTest fixture. Each test posts message or
 * invitation notices, waits until the recording server on the private bus and the manager both
 * hold them, then emits the server's ActionInvoked and NotificationClosed signals, or forges them
 * from other connections. It then checks what the manager posts on the default centre and what
 * becomes of the inviting contact, the dock badge and the presence subscriptions. Outcomes that
 * must happen are awaited with spin_until; a fixed spin_for afterwards gives any unwanted late
 * posting time to show up before the test asserts its absence. The tray fallback is reached by
 * stopping the server or by using a connection that was never opened.
 */
#include "notices_fixture.h"

#include "Foundation/notification_names.h"
#include "Core/dock_manager.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace tavlo::test {
namespace {

// The display name goes out unchanged as the summary, while the body is HTML-escaped; the user's
// sound becomes a sound-name hint, or suppress-sound when it is empty.
TEST_F(NoticesTest, MessageNoticeEscapesTheBodyAndCarriesTheUsersSound)
{
    struct Case {
        QString text;
        QString sound;
        QString expectedBody;
    };
    // Traced: "it's <img src='y'/>" becomes "it&#39;s &lt;img src=&#39;y&#39;/&gt;", so quotes,
    // apostrophes and angle brackets are all replaced by entities.
    const std::vector<Case> cases{
        {"plain words", "Glass", "plain words"},
        {"<b>bold</b> & <a href=\"x\">link</a>", "", "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;link&lt;/a&gt;"},
        {"it's <img src='y'/>", "Pop", "it&#39;s &lt;img src=&#39;y&#39;/&gt;"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text.toStdString());
        // The fixture's messageSound role reads this field each time a notice is posted, so each
        // case can change the sound before its post.
        messageSound = cases[i].sound;
        manager->postMessageNotificationWithContactDisplayName("<i>Ana</i>", cases[i].text, "conversation-key");
        // Notices pile up on the server across iterations, so case i waits for i + 1 of them and
        // reads the newest with back().
        ASSERT_TRUE(waitForNotices(i + 1));
        const recorded_notice notice = server->notices().back();
        EXPECT_EQ(notice.summary, "<i>Ana</i>") << "the title is plain text";
        EXPECT_EQ(notice.body, cases[i].expectedBody);
        EXPECT_EQ(notice.appName, "Tavlo");
        // Message notices use -1, the server's default timeout, unlike invitation notices, which
        // use 0 (never expire).
        EXPECT_EQ(notice.expireTimeout, -1);
        // The "default" action with an empty label is the one the server reports for a click on
        // the notice body.
        EXPECT_EQ(notice.actions, QStringList({"default", ""}));
        if (cases[i].sound.isEmpty()) {
            EXPECT_FALSE(notice.hints.contains("sound-name"));
            EXPECT_TRUE(notice.hints.value("suppress-sound").toBool());
        } else {
            EXPECT_EQ(notice.hints.value("sound-name").toString(), cases[i].sound);
            EXPECT_FALSE(notice.hints.contains("suppress-sound"));
        }
    }
    EXPECT_TRUE(dock->isRequestingAttention()) << "a message notice bounces the icon";
}

TEST_F(NoticesTest, InvitationNoticesNeverExpireAndOfferAcceptAndReject)
{
    const QString key = fresh_public_key();
    // An empty display name makes the public key the notice's title.
    manager->postInviteReceivedNotificationWithContactDisplayName("", key);
    manager->postInviteAcceptedNotificationWithContactDisplayName("Bo & Co", key);
    ASSERT_TRUE(waitForNotices(2));
    const auto notices = server->notices();
    EXPECT_EQ(notices[0].summary, key) << "no name: titled with the public key";
    // The fixture's localizedText role answers "text of " plus the key, so these bodies reveal
    // which string key the manager asked for.
    EXPECT_EQ(notices[0].body, "text of NOTIFICATION_SENT_INVITE");
    EXPECT_EQ(notices[0].expireTimeout, 0);
    EXPECT_EQ(notices[0].actions, QStringList({"default", "", "accept", "text of NOTIFICATION_ACCEPT", "reject",
                                               "text of NOTIFICATION_REJECT"}));
    EXPECT_TRUE(notices[0].hints.value("suppress-sound").toBool());
    EXPECT_EQ(notices[1].summary, "Bo & Co");
    EXPECT_EQ(notices[1].body, "text of NOTIFICATION_ACCEPTED_INVITE");
    EXPECT_TRUE(notices[1].actions.isEmpty());
    EXPECT_TRUE(notices[1].hints.value("suppress-sound").toBool());
    EXPECT_FALSE(dock->isRequestingAttention()) << "invitation notices do not bounce";
}

TEST_F(NoticesTest, TheNoticesTextsComeFromTheStringTable)
{
    // These roles set no localizedText, so the manager must fall back to its own string table;
    // presence and messageSound are also left unset.
    NotificationManager::Roles roles;
    roles.contacts = contacts;
    roles.dock = dock;
    roles.trayIcon = tray;
    roles.isApplicationActive = [] { return false; };
    const auto localized = NotificationManager::make(bus->connect("localized"), roles);
    localized->postInviteReceivedNotificationWithContactDisplayName("Ana", fresh_public_key());
    localized->postInviteAcceptedNotificationWithContactDisplayName("Ana", fresh_public_key());
    // An exact count of 2 is safe here because only this manager has posted to the server in this
    // test.
    ASSERT_TRUE(spin_until([&] { return server->notices().size() == 2; }));
    const auto notices = server->notices();
    EXPECT_EQ(notices[0].body, "Sent you an invitation.");
    EXPECT_EQ(notices[0].actions, QStringList({"default", "", "accept", "Accept", "reject", "Reject"}));
    EXPECT_EQ(notices[1].body, "Accepted your invitation.");
}

TEST_F(NoticesTest, NothingIsShownWhileTheApplicationIsActive)
{
    // The fixture's isApplicationActive role reads this flag, so setting it makes the app count as
    // in front.
    active = true;
    EXPECT_FALSE(manager->userShouldReceiveNotifications());
    manager->postMessageNotificationWithContactDisplayName("Ana", "hello", "key");
    manager->postInviteReceivedNotificationWithContactDisplayName("Ana", fresh_public_key());
    manager->postInviteAcceptedNotificationWithContactDisplayName("Ana", fresh_public_key());
    // Nothing should arrive, so there is nothing to wait for; the fixed wait only gives a wrong
    // notice time to reach the server.
    spin_for(300ms);
    EXPECT_TRUE(server->notices().empty());
    EXPECT_FALSE(dock->isRequestingAttention());
    active = false;
    EXPECT_TRUE(manager->userShouldReceiveNotifications());
}

// What the user does with an invitation notice, and what becomes of the inviting contact.
TEST_F(NoticesTest, OnlyTheButtonsAnswerAnInvitation)
{
    // Pending means the invitation is neither accepted nor blocked and no answer is posted.
    enum class Outcome { Accepted, Blocked, Pending };
    struct Case {
        const char* what;
        QString action;        // sent as ActionInvoked, unless empty
        quint32 closeReason;   // then NotificationClosed with this reason, unless 0
        Outcome outcome;
    };
    // Only an explicit accept or reject answers the invitation. A body click, an expiry, a
    // dismissal or a close by the server leaves it pending, even when a close follows the action.
    const std::vector<Case> cases{
        {"Accept", "accept", 2, Outcome::Accepted},
        {"Reject", "reject", 2, Outcome::Blocked},
        {"a click on the body", "default", 2, Outcome::Pending},
        {"expired", "", 1, Outcome::Pending},
        {"dismissed", "", 2, Outcome::Pending},
        {"closed by the server", "", 4, Outcome::Pending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorder is scoped to one iteration, so each case sees only its own postings.
        posted_recorder posted({kDidAcceptInviteForReceivedNotification, kDidRejectInviteForReceivedNotification});
        // The badge gains one each round, so the expected decrement on an answer, or its absence,
        // is measured from this case's own starting value.
        dock->increaseBadgeBy(1);
        const std::int64_t badge = dock->badgeCount();
        const ContactModelPtr contact = invitingContact();
        const std::size_t subscribedBefore = presence->subscribed.size();
        const quint32 id = postInvite(contact);
        // The action is sent before the close, the order a server uses when a button also closes
        // the notice.
        if (!c.action.isEmpty()) server->emit_action_invoked(id, c.action);
        if (c.closeReason != 0) server->emit_notification_closed(id, c.closeReason);

        if (c.outcome == Outcome::Pending) {
            // The notice must be dropped, then a short grace period shows that no late answer was
            // posted.
            EXPECT_TRUE(spin_until([&] { return manager->openNoticeCount() == 0; }));
            spin_for(100ms);
            EXPECT_TRUE(posted.posted.empty());
            EXPECT_TRUE(contact->hasPendingInvitation());
            EXPECT_FALSE(contact->isBlocked());
            EXPECT_EQ(dock->badgeCount(), badge);
            continue;
        }
        ASSERT_TRUE(spin_until([&] { return posted.posted.size() == 1; }));
        const Notification& n = posted.posted.front();
        EXPECT_EQ(n.name, c.outcome == Outcome::Accepted ? kDidAcceptInviteForReceivedNotification
                                                          : kDidRejectInviteForReceivedNotification);
        EXPECT_EQ(n.userInfo.value(NotificationCenterReceivedInvitePublicKey).toString(), *contact->publicKey());
        // An answered invitation lowers the badge by exactly one.
        EXPECT_EQ(dock->badgeCount(), badge - 1);
        if (c.outcome == Outcome::Accepted) {
            EXPECT_FALSE(contact->hasPendingInvitation());
            EXPECT_TRUE(contact->isConnected());
            EXPECT_FALSE(contact->isBlocked());
            // Accepting subscribes the contact's presence once; rejecting must add no
            // subscription.
            ASSERT_EQ(presence->subscribed.size(), subscribedBefore + 1);
            EXPECT_EQ(presence->subscribed.back(), contact);
        } else {
            EXPECT_TRUE(contact->isBlocked());
            EXPECT_EQ(presence->subscribed.size(), subscribedBefore);
        }
        // The answered notice is taken down.
        EXPECT_TRUE(spin_until([&] {
            // close_requests lists the ids the manager asked the server to close, so finding this
            // id shows the notice was taken down.
            const auto closes = server->close_requests();
            return std::find(closes.begin(), closes.end(), id) != closes.end();
        }));
        EXPECT_TRUE(spin_until([&] { return manager->openNoticeCount() == 0; }));
    }
}

// Two notices from two contacts: the answer to one must not leak onto the other.
TEST_F(NoticesTest, EachInvitationNoticeKeepsItsOwnAnswer)
{
    posted_recorder posted({kDidAcceptInviteForReceivedNotification, kDidRejectInviteForReceivedNotification});
    const ContactModelPtr first = invitingContact();
    const ContactModelPtr second = invitingContact();
    const quint32 firstID = postInvite(first);
    const quint32 secondID = postInvite(second);
    server->emit_action_invoked(firstID, "accept");
    // The close for the accepted notice comes after its action, as a real server sends it.
    server->emit_notification_closed(firstID, 2);
    ASSERT_TRUE(spin_until([&] { return posted.posted.size() == 1; }));
    // Dismissing the other one after an acceptance must not count as accepted nor rejected.
    server->emit_notification_closed(secondID, 2);
    EXPECT_TRUE(spin_until([&] { return manager->openNoticeCount() == 0; }));
    spin_for(100ms);
    // Only the first notice's acceptance was posted; the second's dismissal added nothing.
    EXPECT_EQ(posted.posted.size(), 1u);
    EXPECT_FALSE(first->hasPendingInvitation());
    EXPECT_TRUE(second->hasPendingInvitation());
    EXPECT_FALSE(second->isBlocked());
}

// The badge starts at 5; one accepted answer brings it to 4, and the repeated and conflicting
// actions that follow must change nothing.
TEST_F(NoticesTest, AnActionIsTakenOnceAndOnlyForAStillPendingInvitation)
{
    posted_recorder posted({kDidAcceptInviteForReceivedNotification, kDidRejectInviteForReceivedNotification});
    dock->increaseBadgeBy(5);
    const ContactModelPtr contact = invitingContact();
    const quint32 id = postInvite(contact);
    server->emit_action_invoked(id, "accept");
    server->emit_action_invoked(id, "accept");
    server->emit_action_invoked(id, "reject");
    ASSERT_TRUE(spin_until([&] { return posted.posted.size() == 1; }));
    spin_for(100ms);
    EXPECT_EQ(posted.posted.size(), 1u);
    EXPECT_EQ(dock->badgeCount(), 4);
    EXPECT_FALSE(contact->isBlocked());

    // Answered in the contact list meanwhile: a stale notice's Reject blocks nobody.
    const ContactModelPtr answered = invitingContact();
    const quint32 staleID = postInvite(answered);
    // The pending flag is cleared after the notice was shown, so the manager must check the
    // contact's current state when the action arrives.
    answered->setHasPendingInvitation(false);
    server->emit_action_invoked(staleID, "reject");
    spin_for(200ms);
    EXPECT_FALSE(answered->isBlocked());
    EXPECT_EQ(posted.posted.size(), 1u);
    // The stale Reject leaves the badge at 4, where the first answer put it.
    EXPECT_EQ(dock->badgeCount(), 4);
}

TEST_F(NoticesTest, AFailedSaveLeavesTheInvitationAsItWas)
{
    posted_recorder posted({kDidAcceptInviteForReceivedNotification, kDidRejectInviteForReceivedNotification});
    // fake_contacts hands this error to every update handler, later on the main queue, so both
    // saves below fail.
    contacts->failure = Error{ContactsCoordinatorErrorDomain, 4, {}};
    dock->increaseBadgeBy(2);
    const ContactModelPtr accepted = invitingContact();
    const ContactModelPtr rejected = invitingContact();
    // postInvite runs first, so the notice exists before its action is emitted.
    server->emit_action_invoked(postInvite(accepted), "accept");
    server->emit_action_invoked(postInvite(rejected), "reject");
    // The two updateContact calls are the only sign the actions were handled, so the test waits
    // for them before checking that nothing changed.
    ASSERT_TRUE(spin_until([&] { return contacts->updated.size() == 2; }));
    spin_for(100ms);
    EXPECT_TRUE(posted.posted.empty());
    // A failed save leaves the badge at the 2 it was raised to.
    EXPECT_EQ(dock->badgeCount(), 2);
    EXPECT_TRUE(accepted->hasPendingInvitation());
    EXPECT_FALSE(accepted->isConnected());
    EXPECT_FALSE(rejected->isBlocked());
    EXPECT_TRUE(presence->subscribed.empty());
}

TEST_F(NoticesTest, AMessageNoticeOpensItsConversationOnce)
{
    posted_recorder posted({kDidReceiveMessageNotificationForConversationKey});
    manager->postMessageNotificationWithContactDisplayName("Ana", "hello", "the-conversation");
    ASSERT_TRUE(waitForNotices(1));
    const quint32 id = server->notices().back().id;
    // Two clicks on the same message notice must open the conversation once.
    server->emit_action_invoked(id, "default");
    server->emit_action_invoked(id, "default");
    ASSERT_TRUE(spin_until([&] { return !posted.posted.empty(); }));
    spin_for(100ms);
    ASSERT_EQ(posted.posted.size(), 1u);
    EXPECT_EQ(posted.posted[0].userInfo.value(NotificationCenterReceivedMessageConversationKey).toString(),
              "the-conversation");
}

TEST_F(NoticesTest, SignalsFromAnyoneButTheIssuingServerChangeNothing)
{
    posted_recorder posted({kDidAcceptInviteForReceivedNotification, kDidRejectInviteForReceivedNotification,
                            kDidReceiveMessageNotificationForConversationKey});
    const ContactModelPtr contact = invitingContact();
    const quint32 id = postInvite(contact);
    manager->postMessageNotificationWithContactDisplayName("Ana", "hello", "key");
    ASSERT_TRUE(waitForNotices(2));
    const quint32 messageID = server->notices().back().id;

    // The forger is a separate connection on the same bus, so its signals come from a sender other
    // than the server.
    QDBusConnection forger = bus->connect("forger");
    send_action_invoked(forger, id, "reject");
    send_action_invoked(forger, messageID, "default");
    send_notification_closed(forger, id, 2);
    // Ids the server never gave us, from the server itself.
    server->emit_action_invoked(id + 100, "accept");
    server->emit_notification_closed(id + 101, 2);
    spin_for(300ms);
    EXPECT_TRUE(posted.posted.empty());
    EXPECT_FALSE(contact->isBlocked());
    EXPECT_TRUE(contact->hasPendingInvitation());
    // Both notices, the invitation and the message, are still held.
    EXPECT_EQ(manager->openNoticeCount(), 2u) << "the forged close took nothing down";

    // The real server is still heard.
    server->emit_action_invoked(id, "accept");
    ASSERT_TRUE(spin_until([&] { return posted.posted.size() == 1; }));
    EXPECT_EQ(posted.posted[0].name, kDidAcceptInviteForReceivedNotification);
}

TEST_F(NoticesTest, ANewOwnerOfTheServiceCannotAnswerTheOldOnesNotices)
{
    posted_recorder posted({kDidAcceptInviteForReceivedNotification, kDidRejectInviteForReceivedNotification});
    const ContactModelPtr contact = invitingContact();
    const quint32 id = postInvite(contact);
    // Stopping the server and starting another under the service must make the manager drop the
    // notices it held from the old one.
    server->stop();
    fake_notification_server successor(bus->connect("successor"), id);
    ASSERT_TRUE(successor.start());
    EXPECT_TRUE(spin_until([&] { return manager->openNoticeCount() == 0; })) << "the old notices went with their server";
    successor.emit_action_invoked(id, "reject");
    // The old, stopped server is no longer heard either.
    server->emit_action_invoked(id, "reject");
    spin_for(300ms);
    EXPECT_TRUE(posted.posted.empty());
    EXPECT_FALSE(contact->isBlocked());
    EXPECT_TRUE(contact->hasPendingInvitation());
}

TEST_F(NoticesTest, WithoutANotificationServiceTheTrayShowsThePlainText)
{
    // With the server stopped before the post, the manager must fall back to the tray icon.
    server->stop();
    posted_recorder posted({kDidReceiveMessageNotificationForConversationKey});
    manager->postMessageNotificationWithContactDisplayName("Ana", "<b>hi</b> & bye", "the-conversation");
    ASSERT_TRUE(spin_until([&] { return tray->messages.size() == 1; }));
    // The tray gets the text as plain, unescaped strings.
    EXPECT_EQ(tray->messages[0], std::make_pair(QString("Ana"), QString("<b>hi</b> & bye")));
    EXPECT_TRUE(server->notices().empty());
    ASSERT_TRUE(tray->clicked);
    tray->clicked();
    ASSERT_EQ(posted.posted.size(), 1u);
    EXPECT_EQ(posted.posted[0].userInfo.value(NotificationCenterReceivedMessageConversationKey).toString(),
              "the-conversation");

    // An invitation in the tray has no buttons: its click answers nothing.
    const ContactModelPtr contact = invitingContact();
    manager->postInviteReceivedNotificationWithContactDisplayName("Bo", *contact->publicKey());
    ASSERT_TRUE(spin_until([&] { return tray->messages.size() == 2; }));
    // This is a click after the invitation was shown in the tray: no answer is posted and the
    // invitation stays pending.
    tray->clicked();
    EXPECT_EQ(posted.posted.size(), 1u);
    EXPECT_TRUE(contact->hasPendingInvitation());

    // Neither service nor status area: nothing is shown, nothing breaks.
    tray->available = false;
    manager->postMessageNotificationWithContactDisplayName("Ana", "again", "the-conversation");
    spin_for(200ms);
    EXPECT_EQ(tray->messages.size(), 2u);
}

TEST_F(NoticesTest, WithoutABusTheTrayShowsTheNotice)
{
    // A connection name that was never opened gives a QDBusConnection that is not connected, so
    // this manager has no bus at all.
    const auto offline = makeManager(QDBusConnection(QStringLiteral("tavlo-test-no-such-connection")));
    offline->postInviteAcceptedNotificationWithContactDisplayName("Ana", fresh_public_key());
    ASSERT_TRUE(spin_until([&] { return tray->messages.size() == 1; }));
    // The tray message's body is the localized accepted-invitation text.
    EXPECT_EQ(tray->messages[0].second, "text of NOTIFICATION_ACCEPTED_INVITE");
}

}  // namespace
}  // namespace tavlo::test
