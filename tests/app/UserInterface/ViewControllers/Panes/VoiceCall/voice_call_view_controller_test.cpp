/*
 * Tests the voice call screen controller on the shared call-screen fixture. Each test shows a
 * fresh controller's view offscreen at 600 by 460 with the fixture's test clock. It drives the
 * call manager with reports for numbered calls, then reads back the shown control set, the name
 * line, the duration clock and the commands the sip stub records. Reports reach the screen through
 * the manager's update notification, so each report is given inside event(...) and checked
 * afterwards. LogCapture swaps in a Qt message handler so warnings can be checked.
 */
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/image_resources.h"
#include "app/UserInterface/ViewControllers/Panes/VoiceCall/call_screens_fixture.h"
#include "app/support/pixel_probe.h"

#include <QLabel>
#include <QTest>

#include <algorithm>
#include <functional>
#include <string>

namespace {

using namespace tavlo::test;

// Log lines written while a test runs.
std::vector<QString>* capturedLines = nullptr;
// Appends only the message text and ignores its type and context; when no capture is active,
// messages are dropped.
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (capturedLines) capturedLines->push_back(message);
}

// Installs captureMessage for its own lifetime and puts the replaced handler back when it is
// destroyed. Because every capture shares the one global pointer, only one can be active at a
// time.
struct LogCapture {
    LogCapture()
    {
        // The pointer is set before the handler goes in, so the very first message already has a
        // list to land in.
        capturedLines = &lines;
        previous = qInstallMessageHandler(captureMessage);
    }
    ~LogCapture()
    {
        // The old handler is restored before the pointer is cleared, so no message can arrive
        // while the pointer is null and be lost.
        qInstallMessageHandler(previous);
        capturedLines = nullptr;
    }
    // This matches a whole message exactly; tests that need a prefix match scan lines directly.
    bool contains(const QString& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::vector<QString> lines;
    QtMessageHandler previous = nullptr;
};

class VoiceCallViewControllerTest : public CallScreensFixture {
public:
    void SetUp() override
    {
        CallScreensFixture::SetUp();
        // Each string takes the contact name at %1; expected texts such as "Ada is calling" and
        // "Calling Grace..." come from this table.
        LanguageManager::setStringTable(LanguageManager::StringTable{
            {QStringLiteral("VOICE_SENDING_CALL"), QStringLiteral("Calling %1...")},
            {QStringLiteral("VOICE_RECEIVING_CALL"), QStringLiteral("%1 is calling")},
            {QStringLiteral("VOICE_ON_CALL"), QStringLiteral("On call with %1")},
        });
        // Using the test clock lets advance() move the call duration without real waiting.
        screen = std::make_unique<VoiceCallViewController>();
        screen->setCallClock(testClock());
        showScreen();
    }
    void TearDown() override
    {
        // The controller goes first, before the fixture's own teardown.
        screen.reset();
        CallScreensFixture::TearDown();
    }

    void showScreen()
    {
        screen->view()->resize(600, 460);
        // The view counts as shown, so layout and visibility work, yet it never appears on a
        // screen.
        screen->view()->setAttribute(Qt::WA_DontShowOnScreen);
        screen->view()->show();
    }
    // Ends whatever call is left, as the user agent would report it.
    void endAnyCall()
    {
        // When no session is left this does nothing; the assertion then confirms the manager is
        // idle before the next case.
        if (const VoiceCallSessionPtr session = manager->currentSession())
            event([&] { manager->onVoiceCallDidEnd(session->callID()); });
        ASSERT_FALSE(manager->isCurrentlyInSession());
    }

    // What the pane does for an incoming call shown on the call screen.
    ContactModelPtr incomingCall(std::int64_t callID)
    {
        // The contact is set before receiveVoiceCall, so the name line reads "Ada is calling".
        ContactModelPtr caller = receiveCall(callID);
        screen->setContact(caller);
        screen->receiveVoiceCall();
        return caller;
    }
    ContactModelPtr outgoingCall(std::int64_t callID)
    {
        ContactModelPtr callee = contact(QStringLiteral("Grace"));
        screen->setContact(callee);
        // The contact is set before the call is placed, so the name line reads "Calling Grace...".
        placeCall(callID, callee);
        return callee;
    }

    // The control sets in the container, by name.
    std::vector<std::string> shownControls() const
    {
        std::vector<std::string> names;
        // Only direct widget children count, in child order; an empty result means no control set
        // is shown.
        for (QObject* child : screen->controlsContainerView()->children())
            if (auto* widget = qobject_cast<QWidget*>(child)) names.push_back(widget->objectName().toStdString());
        return names;
    }

    bool clockReads(const QString& text)
    {
        // The label changes only when the clock ticks, so this polls for up to 3 seconds instead
        // of reading once.
        return spin_until([&] { return screen->callDurationLabel()->text() == text; }, 3s);
    }

    std::unique_ptr<VoiceCallViewController> screen;
};

TEST_F(VoiceCallViewControllerTest, each_session_status_shows_its_controls_text_and_clock)
{
    // speakerOffset is the expected top constraint of the speaker button and clockAlpha the
    // opacity of the duration label. In the table they are 20 and 0 before the audio starts, and 0
    // and 1 once it has started or for an incoming call.
    struct Case {
        const char* name;
        std::function<void(VoiceCallViewControllerTest&)> drive;
        std::vector<std::string> controls;
        QString text;
        bool clockRunning;
        double speakerOffset;
        double clockAlpha;
    };
    // The four ended statuses (missed, completed, rejected, failed) show no control set, and the
    // name line keeps the last text it had: a missed call still reads "Ada is calling".
    const std::vector<Case> cases = {
        {"incoming", [](auto& t) { t.incomingCall(1); }, {"incomingCallControlsView"}, QStringLiteral("Ada is calling"),
         false, 0.0, 1.0},
        {"calling", [](auto& t) { t.outgoingCall(2); }, {"callStateControlsView"}, QStringLiteral("Calling Grace..."),
         false, 20.0, 0.0},
        {"ringing", [](auto& t) {
             t.outgoingCall(3);
             t.event([&] { t.manager->onVoiceCallIsRinging(3); });
         },
         {"callStateControlsView"}, QStringLiteral("Calling Grace..."), false, 20.0, 0.0},
        {"outgoing in progress", [](auto& t) {
             t.outgoingCall(4);
             t.event([&] { t.manager->onVoiceCallDidStart(4); });
         },
         {"callStateControlsView"}, QStringLiteral("On call with Grace"), true, 0.0, 1.0},
        {"answered", [](auto& t) {
             t.incomingCall(5);
             t.event([&] { t.manager->onVoiceCallDidStart(5); });
         },
         {"callStateControlsView"}, QStringLiteral("On call with Ada"), true, 0.0, 1.0},
        {"missed", [](auto& t) {
             t.incomingCall(6);
             t.event([&] { t.manager->onVoiceCallDidEnd(6); });
         },
         {}, QStringLiteral("Ada is calling"), false, 0.0, 1.0},
        {"completed", [](auto& t) {
             t.outgoingCall(7);
             t.event([&] { t.manager->onVoiceCallDidStart(7); });
             t.event([&] { t.manager->onVoiceCallDidEnd(7); });
         },
         {}, QStringLiteral("On call with Grace"), false, 0.0, 1.0},
        {"rejected", [](auto& t) {
             t.outgoingCall(8);
             t.event([&] { t.manager->onVoiceCallWasRejected(8); });
         },
         {}, QStringLiteral("Calling Grace..."), false, 20.0, 0.0},
        {"failed", [](auto& t) {
             t.outgoingCall(9);
             t.event([&] { t.manager->onVoiceCallDidFail(9); });
         },
         {}, QStringLiteral("Calling Grace..."), false, 20.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new controller, and this assignment destroys the previous one, so no
        // case sees another's state.
        screen = std::make_unique<VoiceCallViewController>();
        screen->setCallClock(testClock());
        showScreen();
        c.drive(*this);
        // A short spin lets any queued updates arrive before the screen is read.
        spin_for(10ms);
        EXPECT_EQ(shownControls(), c.controls);
        // isShowingCallControls must be true exactly when the call-state set is the only one
        // shown.
        EXPECT_EQ(screen->isShowingCallControls(), c.controls == std::vector<std::string>{"callStateControlsView"});
        EXPECT_EQ(screen->callingNameLabel()->text(), c.text);
        EXPECT_EQ(screen->callTimer() != nullptr, c.clockRunning);
        EXPECT_EQ(screen->speakerButtonTopLayoutContraint(), c.speakerOffset);
        EXPECT_EQ(screen->callDurationLabelAlpha(), c.clockAlpha);
        // Ends whatever call the case left running, so the next case starts with an idle manager.
        endAnyCall();
    }
}

// A contact added by key is named by its 64 hexadecimal digits: only the name gives way, and
// the line stays inside the screen however narrow it gets.
TEST_F(VoiceCallViewControllerTest, a_long_name_ends_in_an_ellipsis_and_the_words_around_it_stay_whole)
{
    // The name is the key itself, 64 hexadecimal digits long.
    const ContactModelPtr keyed = contact(fresh_public_key());
    const QString key = *keyed->displayName();
    screen->setContact(keyed);
    receiveCall(31, keyed);
    screen->receiveVoiceCall();
    CallTextLabel* label = screen->callingNameLabel();
    for (const int width : {600, 420, 260}) {
        SCOPED_TRACE(width);
        screen->view()->resize(width, 460);
        // Layout requests are posted events; sending them now applies the resize before shownText
        // is read.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QString shown = label->shownText();
        // text() keeps the full line; only shownText() is shortened.
        EXPECT_EQ(label->text(), key + QStringLiteral(" is calling")) << "the whole line is kept";
        EXPECT_TRUE(shown.startsWith(key.left(2))) << shown.toStdString();
        // U+2026 is the ellipsis character. It must come directly before " is calling", so only
        // the key is cut and the words after it stay whole.
        EXPECT_TRUE(shown.endsWith(QChar(0x2026) + QStringLiteral(" is calling"))) << shown.toStdString();
        // The shortened text must fit inside the label's content width at every tested width.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width()) << shown.toStdString();
        EXPECT_LE(label->geometry().right(), screen->view()->width()) << "inside the screen";
    }
    endAnyCall();
}

TEST_F(VoiceCallViewControllerTest, the_clock_counts_from_the_start_of_the_audio_and_stops_with_the_call)
{
    outgoingCall(11);
    advance(7s);  // ringing time does not count
    event([&] { manager->onVoiceCallDidStart(11); });
    // The clock reads 00:00 at the moment the audio starts, not 00:07.
    EXPECT_TRUE(clockReads(QStringLiteral("00:00")));
    advance(65s);
    // 65 seconds reads as minutes and seconds: 01:05.
    EXPECT_TRUE(clockReads(QStringLiteral("01:05")));
    advance(3600s);
    // 3665 seconds gains an hours field: 01:01:05.
    EXPECT_TRUE(clockReads(QStringLiteral("01:01:05")));

    event([&] { manager->onVoiceCallDidEnd(11); });
    // The end of the call removes the timer.
    EXPECT_EQ(screen->callTimer(), nullptr);
    const QString last = screen->callDurationLabel()->text();
    advance(30s);
    spin_for(30ms);
    // Thirty more seconds of test time must leave the last reading unchanged.
    EXPECT_EQ(screen->callDurationLabel()->text(), last) << "a clock outlived its call";
}

TEST_F(VoiceCallViewControllerTest, a_repeated_in_progress_report_restarts_one_clock_from_the_new_start)
{
    outgoingCall(12);
    event([&] { manager->onVoiceCallDidStart(12); });
    advance(40s);
    EXPECT_TRUE(clockReads(QStringLiteral("00:40")));

    // The same call reported in progress again: the manager moves its start to now.
    event([&] { manager->onVoiceCallDidStart(12); });
    ASSERT_NE(screen->callTimer(), nullptr);
    // The timer's start is the new now, so the 40 seconds already shown are dropped.
    EXPECT_EQ(screen->callTimer()->startTime(), now());
    EXPECT_TRUE(clockReads(QStringLiteral("00:00")));
    advance(5s);
    EXPECT_TRUE(clockReads(QStringLiteral("00:05")));
    // No clock of the first report is left: the label stays on the one clock's time.
    spin_for(40ms);
    // A surviving timer from the first report would read 00:45 here, 40 plus 5 seconds; only 00:05
    // is allowed.
    EXPECT_EQ(screen->callDurationLabel()->text(), QStringLiteral("00:05"));

    event([&] { manager->onVoiceCallDidEnd(12); });
    advance(100s);
    spin_for(40ms);
    // One hundred seconds after the end the label still reads 00:05.
    EXPECT_EQ(screen->callDurationLabel()->text(), QStringLiteral("00:05")) << "a clock outlived its call";
}

TEST_F(VoiceCallViewControllerTest, the_clock_ticks_once_a_second)
{
    // The standard clock reads the wall clock and ticks each second.
    const CallClock standard = CallClock::standard();
    EXPECT_EQ(standard.tick, 1000ms);
    EXPECT_LE(std::abs(standard.currentTime().msecsTo(QDateTime::currentDateTimeUtc())), 1000);

    // The standard tick on the test's own time: the second that has passed is shown at the
    // first tick, whenever a loaded main thread gets to it, and no tick comes early.
    CallClock clock = testClock(standard.tick);
    screen = std::make_unique<VoiceCallViewController>();
    screen->setCallClock(clock);
    showScreen();
    const VoiceCallSessionPtr session =
        VoiceCallSession::sessionWithContact(contact(), 13, 3)->withStartTimestamp(now());
    screen->beginVoiceCall(session);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(screen->callDurationLabel()->text(), QStringLiteral("00:00"));
    advance(1s);
    // Up to 10 seconds are allowed so that a busy main thread still reaches the first tick.
    ASSERT_TRUE(spin_until([&] { return screen->callDurationLabel()->text() != QStringLiteral("00:00"); }, 10s));
    // No tick came early: at least 900 ms of real time passed before the label changed.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 900ms);
    EXPECT_EQ(screen->callDurationLabel()->text(), QStringLiteral("00:01"));
    screen->endVoiceCall();
}

TEST_F(VoiceCallViewControllerTest, call_times_show_hours_only_from_the_first_hour_on)
{
    // A fixed UTC start keeps every case independent of the current date.
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    const struct {
        qint64 seconds;
        const char* text;
    } cases[] = {{0, "00:00"}, {59, "00:59"}, {61, "01:01"}, {3599, "59:59"}, {3600, "01:00:00"},
                 {61 * 60, "01:01:00"}, {100 * 3600 + 5, "100:00:05"}, {-5, "00:00"}};
    // Minutes and seconds are always two digits each. The hour appears only from 3600 seconds on
    // and can grow past two digits (100:00:05). A negative span reads as 00:00.
    for (const auto& c : cases)
        EXPECT_EQ(callDurationText(start, start.addSecs(c.seconds)).toStdString(), c.text) << c.seconds;
}

TEST_F(VoiceCallViewControllerTest, showing_incoming_controls_replaces_the_call_controls)
{
    outgoingCall(14);
    EXPECT_EQ(shownControls(), std::vector<std::string>{"callStateControlsView"});
    // The incoming set replaces the call-state set rather than joining it, and attemptVoiceCall
    // swaps them back.
    screen->receiveVoiceCall();
    EXPECT_EQ(shownControls(), std::vector<std::string>{"incomingCallControlsView"});
    screen->attemptVoiceCall();
    EXPECT_EQ(shownControls(), std::vector<std::string>{"callStateControlsView"});
    // The shown set fills the container.
    EXPECT_EQ(screen->callStateControlsView()->geometry(), screen->controlsContainerView()->rect());
}

TEST_F(VoiceCallViewControllerTest, an_update_without_a_session_logs_and_changes_nothing)
{
    outgoingCall(15);
    const QString text = screen->callingNameLabel()->text();
    LogCapture log;
    // The manager is the sender but there is no session in the user info, which is the update the
    // screen must refuse.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kVoiceCallManagerSessionDidUpdate),
                                             QVariant::fromValue(manager));
    // The whole warning text is matched, not just a prefix.
    EXPECT_TRUE(log.contains(QStringLiteral("WARNING: Voice call manager updated without a session")));
    EXPECT_EQ(shownControls(), std::vector<std::string>{"callStateControlsView"});
    EXPECT_EQ(screen->callingNameLabel()->text(), text);
}

TEST_F(VoiceCallViewControllerTest, updates_of_another_manager_are_not_followed)
{
    outgoingCall(16);
    // The second manager shares the sip stub, and its update names call 16 too, so only the sender
    // tells the two apart.
    auto other = VoiceCallManager::make(sip, std::make_shared<NoConversations>());
    const VoiceCallSessionPtr ended = VoiceCallSession::sessionWithContact(contact(), 16, 5);
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(kVoiceCallManagerSessionDidUpdate), QVariant::fromValue(other),
        {{QString::fromLatin1(VoiceCallManagerNotificationSessionKey), QVariant::fromValue(ended)}});
    // The call controls are still shown, so the other manager's update was ignored.
    EXPECT_TRUE(screen->isShowingCallControls());
}

TEST_F(VoiceCallViewControllerTest, microphone_and_speaker_toggles_mute_and_unmute)
{
    outgoingCall(17);
    event([&] { manager->onVoiceCallDidStart(17); });
    // Counts taken before the clicks, so only the volumes set by the clicks are compared.
    const std::size_t inputBefore = sip->read(sip->inputVolumes).size();
    const std::size_t soundBefore = sip->read(sip->soundVolumes).size();
    // Both toggles read 1, on, once the call has started.
    EXPECT_EQ(screen->microphoneButton()->cell().buttonState(), 1u);
    EXPECT_EQ(screen->speakerButton()->cell().buttonState(), 1u);

    QTest::mouseClick(screen->microphoneButton(), Qt::LeftButton);
    QTest::mouseClick(screen->speakerButton(), Qt::LeftButton);
    // Microphone off, speaker off, then microphone on again: input volumes 0 then 1, and sound
    // volume 0.
    QTest::mouseClick(screen->microphoneButton(), Qt::LeftButton);
    EXPECT_EQ(screen->microphoneButton()->cell().buttonState(), 1u);
    EXPECT_EQ(screen->speakerButton()->cell().buttonState(), 0u);
    const auto input = sip->read(sip->inputVolumes);
    const auto sound = sip->read(sip->soundVolumes);
    EXPECT_EQ(std::vector<double>(input.begin() + static_cast<std::ptrdiff_t>(inputBefore), input.end()),
              (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(std::vector<double>(sound.begin() + static_cast<std::ptrdiff_t>(soundBefore), sound.end()),
              (std::vector<double>{0.0}));
}

TEST_F(VoiceCallViewControllerTest, each_new_call_starts_with_microphone_and_speaker_on)
{
    using Start = std::function<void(VoiceCallViewControllerTest&, std::int64_t)>;
    const struct {
        const char* name;
        Start start;
        bool sameID;  // the agent numbers calls anew, so the next one may carry the last one's id
    } nextCalls[] = {
        {"outgoing", [](auto& t, std::int64_t id) { t.outgoingCall(id); }, false},
        {"incoming", [](auto& t, std::int64_t id) { t.incomingCall(id); }, false},
        {"outgoing with the same id", [](auto& t, std::int64_t id) { t.outgoingCall(id); }, true},
        {"incoming with the same id", [](auto& t, std::int64_t id) { t.incomingCall(id); }, true},
    };
    // Each round ends one muted call and starts the next; sameID reuses the ended call's id
    // instead of taking a new one.
    std::int64_t callID = 20;
    for (const auto& next : nextCalls) {
        SCOPED_TRACE(next.name);
        // A call ended with both muted.
        outgoingCall(++callID);
        event([&] { manager->onVoiceCallDidStart(callID); });
        QTest::mouseClick(screen->microphoneButton(), Qt::LeftButton);
        QTest::mouseClick(screen->speakerButton(), Qt::LeftButton);
        // Muting set the input volume to 0, which the next call must undo.
        ASSERT_EQ(sip->read(sip->inputVolumes).back(), 0.0);
        event([&] { manager->onVoiceCallDidEnd(callID); });

        if (!next.sameID) ++callID;
        next.start(*this, callID);
        EXPECT_EQ(screen->microphoneButton()->cell().buttonState(), 1u);
        EXPECT_EQ(screen->speakerButton()->cell().buttonState(), 1u);
        // What the toggles say is what the sound does.
        EXPECT_EQ(sip->read(sip->inputVolumes).back(), 1.0);
        // The sound volume must be back at 1 too, even though the speaker was turned off in the
        // ended call.
        EXPECT_EQ(sip->read(sip->soundVolumes).back(), 1.0);
        endAnyCall();
    }
}

TEST_F(VoiceCallViewControllerTest, buttons_send_their_commands_to_the_call_manager)
{
    incomingCall(30);
    // Answer and then ignore on the same incoming call 30 each reach the stub exactly once.
    QTest::mouseClick(screen->answerCallButton(), Qt::LeftButton);
    EXPECT_EQ(sip->read(sip->accepted), std::vector<std::int64_t>{30});
    QTest::mouseClick(screen->ignoreCallButton(), Qt::LeftButton);
    EXPECT_EQ(sip->read(sip->rejected), std::vector<std::int64_t>{30});
    event([&] { manager->onVoiceCallDidEnd(30); });

    outgoingCall(31);
    QTest::mouseClick(screen->endCallButton(), Qt::LeftButton);
    EXPECT_EQ(sip->read(sip->dropped), std::vector<std::int64_t>{31});
    // The manager may still hold the session right after the drop, so this waits up to 3 seconds
    // for it to leave.
    ASSERT_TRUE(spin_until([&] { return !manager->isCurrentlyInSession(); }, 3s));

    // A late click on a call that is over is refused by the manager and goes no further.
    LogCapture log;
    EXPECT_NO_THROW(screen->didPressEndCallButton());
    EXPECT_NO_THROW(screen->didPressAnswerCallButton());
    // Still only the one drop of call 31.
    EXPECT_EQ(sip->read(sip->dropped).size(), 1u);
    // These warnings end with a reason after the colon, so only their prefix is matched.
    const auto logged = [&](const char* prefix) {
        return std::any_of(log.lines.begin(), log.lines.end(),
                           [&](const QString& line) { return line.startsWith(QLatin1String(prefix)); });
    };
    EXPECT_TRUE(logged("WARNING: Ending the call ignored: "));
    EXPECT_TRUE(logged("WARNING: Answering the call ignored: "));
}

TEST_F(VoiceCallViewControllerTest, the_conversation_button_asks_for_the_conversation_and_the_call_goes_on)
{
    int requests = 0;
    ScopedNotificationObserver observer(
        NotificationCenter::defaultCenter(),
        NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(kDidRequestToViewConversation), QVariant(), NotificationDelivery::PostingThread,
            [&](const Notification& n) {
                // The request carries no object.
                EXPECT_FALSE(n.object.isValid());
                ++requests;
            }));
    outgoingCall(32);
    event([&] { manager->onVoiceCallDidStart(32); });
    QTest::mouseClick(screen->conversationButton(), Qt::LeftButton);
    EXPECT_EQ(requests, 1);
    // Asking for the conversation neither ends the call nor stops its clock.
    EXPECT_TRUE(manager->isCurrentlyInSession());
    EXPECT_NE(screen->callTimer(), nullptr);
}

TEST_F(VoiceCallViewControllerTest, the_preferences_call_button_hides_the_bubble)
{
    int hides = 0;
    ScopedNotificationObserver observer(
        NotificationCenter::defaultCenter(),
        NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kHideVoiceCallBubbleView), QVariant(),
                                                        NotificationDelivery::PostingThread,
                                                        [&](const Notification&) { ++hides; }));
    // The sender can be anything; the hide is posted regardless of who sent the press.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidPressPreferencesVoiceCallButton),
                                             QVariant::fromValue(QStringLiteral("any sender")));
    EXPECT_EQ(hides, 1);
    // Not before the view exists.
    VoiceCallViewController unloaded;
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidPressPreferencesVoiceCallButton));
    EXPECT_EQ(hides, 2);
}

TEST_F(VoiceCallViewControllerTest, the_picture_is_the_cached_one_or_the_blank_avatar)
{
    // The image cache lives in the fixture's temporary folder.
    const QString folder = QString::fromStdString(dir.str());
    auto cache = std::make_shared<ContactImageCacheCoordinator>(folder);
    cache->createContactImagesDirectoryIfNecessary();
    // This becomes the shared coordinator, so the screen looks photos up here; it is reset to null
    // at the end of the test.
    ContactImageCacheCoordinator::replaceSharedCoordinator(cache);
    ContactModelPtr pictured = contact();
    pictured->setGoogleIdentifier(QStringLiteral("people/c1"));
    pictured->setGooglePhotoLinkETag(QStringLiteral("etag-1"));
    QImage red(32, 32, QImage::Format_ARGB32);
    red.fill(Qt::red);
    // The key pairs the identifier and the etag set on the contact, so the screen finds this red
    // image for it.
    ASSERT_TRUE(cache->cacheImage(red, ContactImageCacheKey(QStringLiteral("people/c1"), QStringLiteral("etag-1"))));

    const QImage blank = ImageResources::imageNamed(QStringLiteral("blank-avatar")).toImage();
    EXPECT_EQ(screen->avatarImageView()->image().toImage(), blank);
    screen->setContact(pictured);
    // The centre pixel of the 32 by 32 image is red, so the cached photo is the one shown.
    EXPECT_EQ(pixelAt(screen->avatarImageView()->image().toImage(), 16, 16), QColor(Qt::red));
    // A contact with no cached photo, and then no contact at all, both fall back to the blank
    // avatar.
    screen->setContact(contact());
    EXPECT_EQ(screen->avatarImageView()->image().toImage(), blank);
    screen->setContact(nullptr);
    EXPECT_EQ(screen->avatarImageView()->image().toImage(), blank);
    ContactImageCacheCoordinator::replaceSharedCoordinator(nullptr);
}

TEST_F(VoiceCallViewControllerTest, the_screen_is_dark_with_green_and_red_buttons)
{
    EXPECT_EQ(screen->endCallButton()->buttonStyle(), 6);
    EXPECT_EQ(screen->answerCallButton()->buttonStyle(), 5);
    EXPECT_EQ(screen->ignoreCallButton()->buttonStyle(), 6);
    EXPECT_EQ(screen->view()->objectName(), QStringLiteral("VoiceCallViewController"));
    // Every outlet is in the view under its name while its control set is shown.
    outgoingCall(40);
    for (const char* outlet : {"callingNameLabel", "avatarImageView", "controlsContainerView", "callStateControlsView",
                               "microphoneButton", "speakerButton", "conversationButton", "callDurationLabel",
                               "endCallButton"})
        EXPECT_NE(screen->view()->findChild<QWidget*>(QLatin1String(outlet)), nullptr) << outlet;
    screen->receiveVoiceCall();
    for (const char* outlet : {"incomingCallControlsView", "answerCallButton", "ignoreCallButton"})
        EXPECT_NE(screen->view()->findChild<QWidget*>(QLatin1String(outlet)), nullptr) << outlet;
    const QImage drawn = tavlo::test::drawn(*screen->view());
    // The pixel at (5, 5) is background, away from the controls.
    EXPECT_TRUE(near(pixelAt(drawn, 5, 5), QColor(0x2C, 0x2C, 0x2C))) << describe(pixelAt(drawn, 5, 5));
}

// A call the user agent could open no sound device for connects and its clock runs; the
// screen says nothing will be heard, for that call only.
TEST_F(VoiceCallViewControllerTest, a_call_without_a_sound_device_says_so_while_it_lasts)
{
    struct Case {
        const char* what;
        bool reportedBeforeStart;
    };
    for (const Case& c : {Case{"told after the audio started", false}, Case{"told before the start", true}}) {
        SCOPED_TRACE(c.what);
        // The same call id, 51, is used in both rounds because the previous round ended its call.
        outgoingCall(51);
        // Told before the start, the report changes no status the screen shows: the start,
        // queued after it, carries it.
        if (c.reportedBeforeStart) manager->onVoiceCallHasNoSoundDevice(51);
        event([&] { manager->onVoiceCallDidStart(51); });
        if (!c.reportedBeforeStart) {
            // The label must stay hidden until the manager is told.
            EXPECT_FALSE(screen->noSoundDeviceLabel()->isVisible()) << "shown before anything was told";
            event([&] { manager->onVoiceCallHasNoSoundDevice(51); });
        }
        // The label appears through a queued update, so this polls for up to 3 seconds.
        EXPECT_TRUE(spin_until([&] { return screen->noSoundDeviceLabel()->isVisible(); }, 3s)) << "never said";
        EXPECT_FALSE(screen->noSoundDeviceLabel()->text().isEmpty());
        EXPECT_TRUE(manager->currentSession() && manager->currentSession()->hasNoSoundDevice());
        EXPECT_NE(screen->callTimer(), nullptr) << "the clock runs";
        // Told of another call: nothing changes (the end, queued after it, shows that).
        manager->onVoiceCallHasNoSoundDevice(99);
        event([&] { manager->onVoiceCallDidEnd(51); });
        // The label goes away with the end of the call it belonged to.
        EXPECT_FALSE(screen->noSoundDeviceLabel()->isVisible()) << "still said after the call";

        outgoingCall(52);
        event([&] { manager->onVoiceCallDidStart(52); });
        spin_for(10ms);
        // Call 52 was never reported without a device, so the label must stay hidden for it.
        EXPECT_FALSE(screen->noSoundDeviceLabel()->isVisible()) << "said for the next call, which has its device";
        endAnyCall();
    }
}

}  // namespace
