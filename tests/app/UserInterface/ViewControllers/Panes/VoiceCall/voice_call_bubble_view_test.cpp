/*
 * Tests VoiceCallBubbleView through its prepare methods for sending, receiving, starting and
 * ending a call. Each case checks the label text built from the string table, which buttons are
 * visible to the bubble, whether a call timer exists and whether a contact is kept. SetUp installs
 * strings with a %1 placeholder and builds a shown bubble driven by the test clock, so advance()
 * moves the duration label without real waiting. Other tests cover eliding long names, null
 * contacts, the clock's start time across restarts, and button clicks reaching the call manager.
 * One test probes painted pixels for the bubble's shape.
 */
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_bubble_view.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/image_resources.h"
#include "app/UserInterface/ViewControllers/Panes/VoiceCall/call_screens_fixture.h"
#include "app/support/pixel_probe.h"

#include <QLabel>
#include <QTest>

#include <functional>

namespace {

using namespace tavlo::test;

class VoiceCallBubbleViewTest : public CallScreensFixture {
public:
    void SetUp() override
    {
        CallScreensFixture::SetUp();
        LanguageManager::setStringTable(LanguageManager::StringTable{
            {QStringLiteral("VOICE_SENDING_CALL"), QStringLiteral("Calling %1...")},
            {QStringLiteral("VOICE_RECEIVING_CALL"), QStringLiteral("%1 is calling")},
            {QStringLiteral("VOICE_ON_CALL"), QStringLiteral("On call with %1")},
        });
        makeBubble();
    }
    void TearDown() override
    {
        bubble.reset();
        CallScreensFixture::TearDown();
    }
    // Replaces the bubble, so each case can start from a new one. setCallClock(testClock()) makes
    // the duration follow advance() and not the wall clock.
    void makeBubble()
    {
        bubble = std::make_unique<VoiceCallBubbleView>();
        bubble->setCallClock(testClock());
        bubble->setAttribute(Qt::WA_DontShowOnScreen);
        bubble->show();
    }

    struct Shown {
        bool answer, ignore, end, clock;
    };
    // isVisibleTo(bubble) judges each child relative to the bubble, so the result reflects what
    // the bubble's state shows or hides.
    Shown shown() const
    {
        return {bubble->answerButton()->isVisibleTo(bubble.get()), bubble->ignoreButton()->isVisibleTo(bubble.get()),
                bubble->endCallButton()->isVisibleTo(bubble.get()),
                bubble->callDurationLabel()->isVisibleTo(bubble.get())};
    }
    void expectShown(const Shown& expected) const
    {
        const Shown s = shown();
        EXPECT_EQ(s.answer, expected.answer);
        EXPECT_EQ(s.ignore, expected.ignore);
        EXPECT_EQ(s.end, expected.end);
        EXPECT_EQ(s.clock, expected.clock);
    }
    // The duration label changes on timer ticks, so the check polls for up to 3 s.
    bool clockReads(const QString& text)
    {
        return spin_until([&] { return bubble->callDurationLabel()->text() == text; }, 3s);
    }

    std::unique_ptr<VoiceCallBubbleView> bubble;
};

TEST_F(VoiceCallBubbleViewTest, each_state_shows_its_text_buttons_and_clock)
{
    const ContactModelPtr ada = contact(QStringLiteral("Ada"));
    const struct {
        const char* name;
        std::function<void(VoiceCallBubbleView&)> prepare;
        QString text;
        Shown shown;
        bool clockRunning;
        bool hasContact;
    } cases[] = {
        {"sending", [&](auto& b) { b.prepareForSendingCallToContact(ada); }, QStringLiteral("Calling Ada..."),
         {false, false, true, false}, false, true},
        {"receiving", [&](auto& b) { b.prepareForReceivingCallFromContact(ada); }, QStringLiteral("Ada is calling"),
         {true, true, false, false}, false, true},
        {"starting", [&](auto& b) {
             b.prepareForSendingCallToContact(ada);
             b.prepareForStartingCall();
         },
         QStringLiteral("On call with Ada"), {false, false, true, true}, true, true},
        {"ending", [&](auto& b) {
             b.prepareForReceivingCallFromContact(ada);
             b.prepareForStartingCall();
             b.prepareForEndingCall();
         },
         QStringLiteral("On call with Ada"), {false, false, false, false}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeBubble();
        c.prepare(*bubble);
        EXPECT_EQ(bubble->contactNameLabel()->text(), c.text);
        expectShown(c.shown);
        EXPECT_EQ(bubble->callTimer() != nullptr, c.clockRunning);
        EXPECT_EQ(bubble->contact() != nullptr, c.hasContact);
        if (c.shown.clock) {
            // Right after starting, the clock reads 00:00 because the test clock has not moved.
            EXPECT_EQ(bubble->callDurationLabel()->text(), QStringLiteral("00:00"));
        }
    }
}

// A contact added by key is named by its 64 hexadecimal digits: only the name gives way.
TEST_F(VoiceCallBubbleViewTest, a_long_name_ends_in_an_ellipsis_and_the_words_around_it_stay_whole)
{
    // The contact's display name is a fresh public key.
    const ContactModelPtr keyed = contact(fresh_public_key());
    const QString key = *keyed->displayName();
    const struct {
        const char* name;
        std::function<void(VoiceCallBubbleView&)> prepare;
        QString before, after;
    } cases[] = {
        {"sending", [&](auto& b) { b.prepareForSendingCallToContact(keyed); }, QStringLiteral("Calling "),
         QStringLiteral("...")},
        {"receiving", [&](auto& b) { b.prepareForReceivingCallFromContact(keyed); }, QString(),
         QStringLiteral(" is calling")},
        {"on call", [&](auto& b) {
             b.prepareForSendingCallToContact(keyed);
             b.prepareForStartingCall();
         },
         QStringLiteral("On call with "), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeBubble();
        c.prepare(*bubble);
        CallTextLabel* label = bubble->contactNameLabel();
        const QString shown = label->shownText();
        // text() keeps the whole line, while shownText() is what fits and is drawn.
        EXPECT_EQ(label->text(), c.before + key + c.after) << "the whole line is kept";
        // The start of the shown text keeps the words before the name and the first two characters
        // of the key, so the cut falls inside the name.
        EXPECT_TRUE(shown.startsWith(c.before + key.left(2))) << shown.toStdString();
        // A text that goes on with dots of its own shows them as the one ellipsis.
        const bool dots = c.after.startsWith(QStringLiteral("..."));
        // "Calling " + key + "..." keeps its own "..." as the ellipsis. " is calling" gets U+2026
        // in front, giving "<start of key>… is calling", and "On call with " ends in a bare
        // U+2026.
        EXPECT_TRUE(shown.endsWith(dots ? c.after : QChar(0x2026) + c.after)) << shown.toStdString();
        if (dots) {
            EXPECT_FALSE(shown.contains(QChar(0x2026))) << "one ellipsis: " << shown.toStdString();
        }
        // The shown text must fit the label's contents rect, and the label must end inside the
        // bubble.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width()) << shown.toStdString();
        EXPECT_LE(label->geometry().right(), bubble->width()) << "inside the bubble";
    }
    makeBubble();
    bubble->prepareForSendingCallToContact(contact(QStringLiteral("Ada")));
    EXPECT_EQ(bubble->contactNameLabel()->shownText(), QStringLiteral("Calling Ada...")) << "a short name as it is";
}

TEST_F(VoiceCallBubbleViewTest, a_missing_contact_keeps_the_text_and_picture_but_sets_the_buttons)
{
    // A cache in the test directory holds a 20x20 red picture under the contact's Google id and
    // ETag, so the avatar can come from it.
    auto cache = std::make_shared<ContactImageCacheCoordinator>(QString::fromStdString(dir.str()));
    cache->createContactImagesDirectoryIfNecessary();
    ContactImageCacheCoordinator::replaceSharedCoordinator(cache);
    ContactModelPtr ada = contact(QStringLiteral("Ada"));
    ada->setGoogleIdentifier(QStringLiteral("people/ada"));
    ada->setGooglePhotoLinkETag(QStringLiteral("e1"));
    QImage red(20, 20, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(cache->cacheImage(red, ContactImageCacheKey(QStringLiteral("people/ada"), QStringLiteral("e1"))));

    const QImage blank = ImageResources::imageNamed(QStringLiteral("blank-avatar")).toImage();
    // Before any contact is given, the avatar is the blank-avatar resource.
    EXPECT_EQ(bubble->avatarImageView()->image().toImage(), blank);
    bubble->prepareForSendingCallToContact(ada);
    EXPECT_EQ(pixelAt(bubble->avatarImageView()->image().toImage(), 10, 10), QColor(Qt::red));

    // With a null contact, the text and picture keep their earlier values even though this is the
    // receiving state. The buttons switch to answer and ignore, and contact() becomes null.
    bubble->prepareForReceivingCallFromContact(nullptr);
    EXPECT_EQ(bubble->contactNameLabel()->text(), QStringLiteral("Calling Ada..."));
    EXPECT_EQ(pixelAt(bubble->avatarImageView()->image().toImage(), 10, 10), QColor(Qt::red));
    expectShown({true, true, false, false});
    EXPECT_EQ(bubble->contact(), nullptr);

    // Likewise for sending: only the buttons change, to End alone.
    bubble->prepareForSendingCallToContact(nullptr);
    EXPECT_EQ(bubble->contactNameLabel()->text(), QStringLiteral("Calling Ada..."));
    expectShown({false, false, true, false});
    ContactImageCacheCoordinator::replaceSharedCoordinator(nullptr);
}

TEST_F(VoiceCallBubbleViewTest, the_clock_counts_from_the_session_start_and_a_restart_leaves_one_clock)
{
    const ContactModelPtr ada = placeCall(50);
    bubble->prepareForSendingCallToContact(ada);
    // Advancing 9 s before the call starts makes the start time differ from the time the call was
    // placed.
    advance(9s);
    event([&] { manager->onVoiceCallDidStart(50); });
    bubble->prepareForStartingCall();  // from the current session
    // With no session passed, the timer takes the current session's start, which here equals
    // now().
    EXPECT_EQ(bubble->callTimer()->startTime(), now());
    advance(75s);
    // 75 s after the start, the clock reads 01:15 (one minute and 15 seconds).
    EXPECT_TRUE(clockReads(QStringLiteral("01:15")));

    event([&] { manager->onVoiceCallDidStart(50); });
    VoiceCallSessionPtr again = manager->currentSession();
    // A second start passed in explicitly restarts from that session's start timestamp, so the
    // clock falls back to 00:00.
    bubble->prepareForStartingCall(again);
    EXPECT_EQ(bubble->callTimer()->startTime(), *again->startTimestamp());
    EXPECT_TRUE(clockReads(QStringLiteral("00:00")));
    advance(3s);
    EXPECT_TRUE(clockReads(QStringLiteral("00:03")));

    bubble->prepareForEndingCall();
    EXPECT_EQ(bubble->callTimer(), nullptr);
    advance(200s);
    spin_for(40ms);
    // After ending, 200 s pass without the label moving past 00:03, which shows no timer is still
    // running.
    EXPECT_EQ(bubble->callDurationLabel()->text(), QStringLiteral("00:03")) << "a clock outlived its call";
}

TEST_F(VoiceCallBubbleViewTest, a_clock_without_a_session_counts_from_now)
{
    // This contact has no session, so the start time is now().
    bubble->prepareForSendingCallToContact(contact());
    bubble->prepareForStartingCall();
    EXPECT_EQ(bubble->callTimer()->startTime(), now());
    advance(2s);
    EXPECT_TRUE(clockReads(QStringLiteral("00:02")));
    // stopTimer clears the timer as prepareForEndingCall does.
    bubble->stopTimer();
    EXPECT_EQ(bubble->callTimer(), nullptr);
}

TEST_F(VoiceCallBubbleViewTest, buttons_send_their_commands_to_the_call_manager)
{
    // Call 51 is received: Answer sends accept and Ignore sends reject for that id, read from the
    // sip recorder.
    const ContactModelPtr caller = receiveCall(51);
    bubble->prepareForReceivingCallFromContact(caller);
    QTest::mouseClick(bubble->answerButton(), Qt::LeftButton);
    EXPECT_EQ(sip->read(sip->accepted), std::vector<std::int64_t>{51});
    QTest::mouseClick(bubble->ignoreButton(), Qt::LeftButton);
    EXPECT_EQ(sip->read(sip->rejected), std::vector<std::int64_t>{51});
    event([&] { manager->onVoiceCallDidEnd(51); });

    placeCall(52);
    bubble->prepareForSendingCallToContact(manager->currentSession()->contact());
    QTest::mouseClick(bubble->endCallButton(), Qt::LeftButton);
    EXPECT_EQ(sip->read(sip->dropped), std::vector<std::int64_t>{52});
    // The second press comes after the session has ended, with no call left to drop, and must not
    // throw.
    ASSERT_TRUE(spin_until([&] { return !manager->isCurrentlyInSession(); }, 3s));
    EXPECT_NO_THROW(bubble->didPressEndCallButton());
    EXPECT_EQ(bubble->answerButton()->buttonStyle(), 5);
    EXPECT_EQ(bubble->ignoreButton()->buttonStyle(), 6);
    EXPECT_EQ(bubble->endCallButton()->buttonStyle(), 6);
}

TEST_F(VoiceCallBubbleViewTest, the_bubble_is_a_dark_rounded_body_with_an_arrow_at_the_top_right)
{
    // At 280x80, the arrow tip at x = 255 is 25 from the right edge, and the probes separate body,
    // arrow and outside pixels within a tolerance of 12.
    bubble->resize(280, 80);
    const QImage drawn = tavlo::test::drawn(*bubble);
    const QColor dark(0x4A, 0x4A, 0x4A);
    EXPECT_EQ(bubble->backgroundColor(), std::optional<QColor>(dark));
    struct Probe {
        const char* where;
        int x, y;
        bool bubble;
    };
    const Probe probes[] = {
        {"body, left middle", 4, 45, true},
        {"body, bottom right inside the corner", 276, 74, true},
        {"arrow tip, 25 from the right", 255, 2, true},
        {"beside the arrow", 235, 4, false},
        {"above the body, top left", 10, 5, false},
        {"bottom left corner, outside the rounding", 0, 79, false},
    };
    for (const Probe& p : probes) {
        const QColor c = pixelAt(drawn, p.x, p.y);
        EXPECT_EQ(near(c, dark, 12), p.bubble) << p.where << ": " << describe(c);
    }
}

}  // namespace
