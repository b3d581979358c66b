/*
 * Tests the call-rating pane. Choosing one of three radio buttons enables Submit, and Submit sends
 * a JSON rating through the shared AnalyticsProvider. The pane posts kDidCompleteRateVoiceCall
 * only once that request is answered, while Cancel posts it at once and sends nothing.
 * RecordingAnalyticsServices sits behind the provider: it records each rating and holds its
 * handler until the test calls answer(). SetUp installs the provider and counts completion
 * notifications in `completed`, and TearDown undoes both before the base fixture's own teardown.
 */
#include "UserInterface/ViewControllers/Panes/VoiceCall/rate_call_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "Core/analytics_provider.h"
#include "UserInterface/Base/view.h"
#include "app/UserInterface/ViewControllers/Panes/VoiceCall/call_screens_fixture.h"
#include "app/support/pixel_probe.h"

#include <QLabel>
#include <QTest>

namespace {

using namespace tavlo::test;

// The services behind the usage counters: the rating request is held until the test answers
// it, as the core's statistics upload would.
class RecordingAnalyticsServices : public IAnalyticsServices {
public:
    // Every call other than reportCallRating answers at once on the main thread with no error, so
    // only the rating request's timing is under the test's control.
    void sendApplicationStatistics(const QList<quint64>&, SIPClientServiceHandlerWithError handler) override
    {
        runOnMain([handler] { handler(std::nullopt); });
    }
    std::int32_t getUserType() override { return 0; }
    void setUserType(std::int32_t, CommunicatorServiceHandlerWithError handler) override
    {
        runOnMain([handler] { handler(std::nullopt); });
    }
    void setOnboardingState(std::int64_t, CommunicatorServiceHandlerWithError handler) override
    {
        runOnMain([handler] { handler(std::nullopt); });
    }
    // Nothing is answered here; the handler waits in `pending` until answer() releases it.
    void reportCallRating(const QString& rating, CommunicatorServiceHandlerWithError handler) override
    {
        ratings.push_back(rating);
        pending.push_back(std::move(handler));
    }
    void fetchApplicationStatistics(ContactsManagerHandlerWithStatistics) override {}

    // Releases the oldest pending handler first and delivers `error` to it on the main thread. It
    // must only be called while a rating is pending.
    void answer(OptionalError error = std::nullopt)
    {
        // The handler is copied out before erase destroys the element it came from.
        auto handler = pending.front();
        pending.erase(pending.begin());
        runOnMain([handler, error] { handler(error); });
    }

    std::vector<QString> ratings;
    std::vector<CommunicatorServiceHandlerWithError> pending;
};

class RateCallViewControllerTest : public CallScreensFixture {
public:
    void SetUp() override
    {
        CallScreensFixture::SetUp();
        // The services are built before the provider so the test keeps a pointer to them for
        // reading `ratings` and calling answer().
        services = std::make_shared<RecordingAnalyticsServices>();
        AnalyticsProvider::Options options;
        options.defaults = defaults;
        AnalyticsProvider::replaceSharedProvider(AnalyticsProvider::make(services, options));
        // PostingThread delivery runs the callback on the thread that posts. The expectations
        // check that this is the main thread and that the notification carries no object and no
        // userInfo.
        completions = NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(kDidCompleteRateVoiceCall), QVariant(), NotificationDelivery::PostingThread,
            [this](const Notification& n) {
                EXPECT_TRUE(isMainThread());
                EXPECT_FALSE(n.object.isValid());
                EXPECT_TRUE(n.userInfo.isEmpty());
                ++completed;
            });
        // The '<' in the name lets the label test show that the name is shown as plain text, not
        // markup.
        session = VoiceCallSession::sessionWithContact(contact(QStringLiteral("Ada <3")), 70, 5);
        showPane();
    }
    // Builds a fresh pane with nothing chosen. The 600x460 size puts the pixel probe at (590, 5)
    // inside the view.
    void showPane()
    {
        pane = RateCallViewController::controllerWithSession(session);
        pane->view()->resize(600, 460);
        pane->view()->setAttribute(Qt::WA_DontShowOnScreen);
        pane->view()->show();
    }
    void TearDown() override
    {
        // The observer goes first so nothing is counted during teardown; the pane is released
        // while the shared provider still exists.
        NotificationCenter::defaultCenter().removeObserver(completions);
        pane.reset();
        AnalyticsProvider::replaceSharedProvider(nullptr);
        CallScreensFixture::TearDown();
    }

    std::shared_ptr<RecordingAnalyticsServices> services;
    NotificationObserverToken completions;
    int completed = 0;
    VoiceCallSessionPtr session;
    std::shared_ptr<RateCallViewController> pane;
};

TEST_F(RateCallViewControllerTest, submit_sends_the_chosen_rating_and_ends_the_pane_when_it_is_answered)
{
    const struct {
        const char* choice;
        // A pointer to a const member function returning RadioButton*, called on the pane through
        // ->*.
        RadioButton* (RateCallViewController::*button)() const;
        const char* json;
    } cases[] = {
        {"droppedCallButton", &RateCallViewController::droppedCallButton, R"({"callRating":1})"},
        {"badQualityButton", &RateCallViewController::badQualityButton, R"({"callRating":2})"},
        {"goodQualityButton", &RateCallViewController::goodQualityButton, R"({"callRating":3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        // A new pane for each case, so Submit starts disabled and no earlier choice carries over.
        showPane();
        completed = 0;
        services->ratings.clear();
        RadioButton* choice = (pane.get()->*c.button)();
        // The accessor and the widget found by its object name must be the same button.
        ASSERT_EQ(pane->view()->findChild<QWidget*>(QLatin1String(c.choice)), choice);
        EXPECT_FALSE(pane->submitButton()->isEnabled());
        QTest::mouseClick(choice, Qt::LeftButton);
        EXPECT_TRUE(pane->submitButton()->isEnabled());
        QTest::mouseClick(pane->submitButton(), Qt::LeftButton);
        EXPECT_EQ(services->ratings, std::vector<QString>{QString::fromLatin1(c.json)});
        // The pane ends once the rating was taken, not before.
        spin_for(10ms);
        // After 10 ms of event processing nothing has completed, because the handler is still held
        // in `pending`.
        EXPECT_EQ(completed, 0);
        services->answer();
        // Completion arrives only after the released handler runs on the main thread, so the test
        // waits for it for up to 3 s.
        EXPECT_TRUE(spin_until([&] { return completed == 1; }, 3s));
    }
}

// The clicks go good, dropped, bad, bad, and the sent rating is 2, the one for badQualityButton.
TEST_F(RateCallViewControllerTest, the_choices_are_exclusive_and_the_last_one_counts)
{
    QTest::mouseClick(pane->goodQualityButton(), Qt::LeftButton);
    QTest::mouseClick(pane->droppedCallButton(), Qt::LeftButton);
    QTest::mouseClick(pane->badQualityButton(), Qt::LeftButton);
    // A second click on the chosen one keeps it chosen.
    QTest::mouseClick(pane->badQualityButton(), Qt::LeftButton);
    EXPECT_EQ(pane->rateCallRadioButtonGroup()->selectedButton(), pane->badQualityButton());
    // In these expectations, cell state 1 marks the chosen button and 0 the others.
    EXPECT_EQ(pane->droppedCallButton()->cell().buttonState(), 0u);
    EXPECT_EQ(pane->badQualityButton()->cell().buttonState(), 1u);
    EXPECT_EQ(pane->goodQualityButton()->cell().buttonState(), 0u);
    // The group order dropped, bad, good matches the ratings 1, 2, 3 sent in the submit test.
    EXPECT_EQ(pane->rateCallRadioButtonGroup()->buttons(),
              (QList<RadioButton*>{pane->droppedCallButton(), pane->badQualityButton(), pane->goodQualityButton()}));
    QTest::mouseClick(pane->submitButton(), Qt::LeftButton);
    EXPECT_EQ(services->ratings, std::vector<QString>{QStringLiteral(R"({"callRating":2})")});
}

// A handler given an Error still leads to exactly one completion.
TEST_F(RateCallViewControllerTest, a_failed_rating_still_ends_the_pane)
{
    QTest::mouseClick(pane->goodQualityButton(), Qt::LeftButton);
    QTest::mouseClick(pane->submitButton(), Qt::LeftButton);
    services->answer(Error{QStringLiteral("CommunicatorServiceErrorDomain"), 5, {}});
    EXPECT_TRUE(spin_until([&] { return completed == 1; }, 3s));
}

TEST_F(RateCallViewControllerTest, a_second_submit_while_the_first_is_on_its_way_sends_nothing)
{
    QTest::mouseClick(pane->goodQualityButton(), Qt::LeftButton);
    // didPressSubmitButton is called directly, past the button's enabled state, so the controller
    // itself must drop the second press.
    pane->didPressSubmitButton();
    pane->didPressSubmitButton();
    EXPECT_FALSE(pane->submitButton()->isEnabled());
    EXPECT_EQ(services->ratings.size(), 1u);
    services->answer();
    EXPECT_TRUE(spin_until([&] { return completed == 1; }, 3s));
    // The extra 20 ms shows that no second completion follows the first.
    spin_for(20ms);
    EXPECT_EQ(completed, 1);
}

TEST_F(RateCallViewControllerTest, cancel_sends_nothing_and_ends_the_pane_at_once)
{
    QTest::mouseClick(pane->droppedCallButton(), Qt::LeftButton);
    QTest::mouseClick(pane->cancelButton(), Qt::LeftButton);
    // No spinning is needed here: cancel completes before the click returns.
    EXPECT_EQ(completed, 1);
    EXPECT_TRUE(services->ratings.empty());
}

TEST_F(RateCallViewControllerTest, the_pane_names_the_contact_under_a_grey_bar)
{
    EXPECT_EQ(pane->session(), session);
    EXPECT_EQ(pane->contactNameLabel()->text(), QStringLiteral("Ada <3"));
    EXPECT_EQ(pane->contactNameLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(pane->submitButton()->buttonStyle(), 0);
    EXPECT_EQ(pane->cancelButton()->buttonStyle(), 1);
    // Both the bar and the divider report the same grey, 0xF2F2F2.
    const QColor grey(0xF2, 0xF2, 0xF2);
    EXPECT_EQ(pane->callDetailsBar()->backgroundColor(), std::optional<QColor>(grey));
    EXPECT_EQ(pane->divider()->backgroundColor(), std::optional<QColor>(grey));
    const QImage drawn = tavlo::test::drawn(*pane->view());
    // The pixel near the top-right corner must be grey, which shows the bar is actually drawn
    // there.
    EXPECT_TRUE(near(pixelAt(drawn, 590, 5), grey)) << describe(pixelAt(drawn, 590, 5));
    // Each named outlet must be findable by object name under the pane's view.
    for (const char* outlet : {"callDetailsBar", "divider", "contactNameLabel", "droppedCallButton", "badQualityButton",
                               "goodQualityButton", "submitButton", "cancelButton"})
        EXPECT_NE(pane->view()->findChild<QWidget*>(QLatin1String(outlet)), nullptr) << outlet;
}

}  // namespace
