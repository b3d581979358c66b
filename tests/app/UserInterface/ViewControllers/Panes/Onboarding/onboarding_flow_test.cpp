// The first run through its panes with the real panes and managers: the states reported on
// each path, what the user ends up with, the alerts, the offline pane and the way back.
#include "onboarding_fixture.h"

#include "UserInterface/Controls/Buttons/pop_up_button.h"
#include "Models/identity_model.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_confirmation_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_contact_information_view_controller.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>

namespace tavlo::test {
namespace {

const QString P0 = QStringLiteral("SplashViewController");
const QString P1 = QStringLiteral("SplashContactInformationViewController");
const QString P2 = QStringLiteral("SplashConfirmationViewController");
const QString P3 = QStringLiteral("SplashUnlistedAccountViewController");
const QString P4 = QStringLiteral("SplashNicknameViewController");
const QString P5 = QStringLiteral("SplashNoSpamViewController");
const QString P6 = QStringLiteral("SplashGoogleAuthenticationViewController");
const QString Offline = QStringLiteral("ConnectionErrorViewController");

using States = std::vector<std::int64_t>;

// Tests the first run through its real panes, starting from whatever pane the fixture shows first,
// which the helpers expect to be P0.
class OnboardingFlowTest : public OnboardingFixture {
protected:
    // Reads a missing button as disabled instead of dereferencing null, so a check on a pane
    // without that button fails plainly.
    bool enabled(const char* name)
    {
        auto* button = find<QAbstractButton>(name);
        return button && button->isEnabled();
    }
    // P0 to a filled P1 on the form asked for.
    void fillContactInformation(const QString& nickname, const QString& identity, bool phone)
    {
        // An ASSERT here returns only from this helper, so the test that called it goes on and may
        // report further failures after a wrong start.
        ASSERT_EQ(topName(), P0);
        click("continueButton");
        ASSERT_TRUE(waitForPane(P1));
        // The phone form has to be chosen before typing, because the identity goes into
        // phoneNumberField only when that form is shown.
        if (phone) click("usePhoneNumberButton");
        type("nicknameTextField", nickname);
        type(phone ? "phoneNumberField" : "emailAddressField", identity);
    }
    // Fills the form and sends it, then requires the confirmation pane. Callers depend on the
    // sign-up having been made by the time this returns.
    void submitContactInformation(const QString& nickname, const QString& identity, bool phone)
    {
        fillContactInformation(nickname, identity, phone);
        ASSERT_TRUE(enabled("continueButton"));
        click("continueButton");
        ASSERT_TRUE(waitForPane(P2));
        settle();
    }
    void submitCode(const QString& code)
    {
        type("authCodeField", code);
        click("continueButton");
        // A right code moves the pane away from P2, and a wrong one raises an alert, so either
        // outcome ends the wait. After an earlier wrong code the alert list is already non-empty,
        // so only settle() follows the second submission.
        ASSERT_TRUE(spin_until([&] { return service->verifications.size() > 0 && (topName() != P2 || !alerts.empty()); }));
        settle();
    }
    // Returns an empty string when no label has that name, so a missing label compares unequal to
    // any expected text.
    QString text(const char* name)
    {
        if (auto* label = find<QLabel>(name)) return label->text();
        return {};
    }
};

TEST_F(OnboardingFlowTest, EmailPathWithAWrongCodeFirstEndsListed)
{
    submitContactInformation(QStringLiteral("Ann"), QStringLiteral("Ann@Example.com"), false);
    EXPECT_EQ(service->lookups, QStringList{QStringLiteral("email:ann@example.com")});
    EXPECT_EQ(service->signUps, QStringList{QStringLiteral("email:ann@example.com")});
    EXPECT_EQ(user->nickname(), "Ann");
    EXPECT_EQ(text("contactMethodLabel"), "ann@example.com");
    EXPECT_EQ(text("contactMethodMessageLabel"), "You will receive an email with an authorization code at");

    // A wrong code keeps the confirmation pane and leaves the onboarding value at 0.
    submitCode(QStringLiteral("000000"));
    EXPECT_EQ(topName(), P2);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].text, alertText("E_CHECK_EMAIL_FOR_AUTH_CODE"));
    EXPECT_EQ(find<QLineEdit>("authCodeField")->text(), "000000") << "the field keeps the code";
    EXPECT_TRUE(enabled("continueButton"));
    EXPECT_EQ(onboardingValue(), 0);

    // service->code is the code the fake service accepts. The alert count stays at 1, so the right
    // code adds no alert.
    submitCode(service->code);
    EXPECT_EQ(topName(), P5);
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(onboardingValue(), 2) << "a relaunch now skips the onboarding";
    ASSERT_TRUE(user->country());
    // No country was chosen on this path, so the user ends with the default one.
    EXPECT_EQ(user->country()->name(), "United States");
    ASSERT_EQ(user->identities().size(), 1);
    EXPECT_TRUE(user->identities().first()->isVerified());

    click("skipButton");
    EXPECT_EQ(completed, 1);
    // The whole sequence is compared, so any extra, missing or reordered report fails.
    EXPECT_EQ(analytics->states, (States{0, 1, 3, 105, 5, 13}));
    EXPECT_EQ(analytics->userTypes, (std::vector<std::int32_t>{0}));
}

TEST_F(OnboardingFlowTest, PhonePathConnectsTheAddressBook)
{
    // "(201) 555-0123" is reduced to digits and given the default country's +1, which gives
    // "phone:+12015550123". The label spaces out only the leading calling code.
    submitContactInformation(QStringLiteral("Ann"), QStringLiteral("(201) 555-0123"), true);
    EXPECT_EQ(service->signUps, QStringList{QStringLiteral("phone:+12015550123")});
    EXPECT_EQ(text("contactMethodLabel"), "+ 12015550123");
    EXPECT_EQ(text("contactMethodMessageLabel"), "You will receive an SMS message with an authorization code at");
    submitCode(service->code);
    ASSERT_EQ(topName(), P5);
    // Connecting moves on to P6 but does not complete the first run, so completed stays at 0.
    click("connectButton");
    EXPECT_EQ(topName(), P6);
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(analytics->states, (States{0, 1, 2, 5, 12}));
}

// The unlisted path makes no sign-up and adds no identity. It ends with onboarding value 1, where
// the verified path ends with 2.
TEST_F(OnboardingFlowTest, UnlistedPathNeedsNoServer)
{
    click("continueButton");
    ASSERT_TRUE(waitForPane(P1));
    click("continueUnlistedButton");
    ASSERT_EQ(topName(), P3);
    click("continueButton");
    ASSERT_EQ(topName(), P4);
    // The nickname pane's continue button stays disabled until a nickname is typed.
    EXPECT_FALSE(enabled("continueButton"));
    type("nicknameTextField", QStringLiteral("Bob"));
    click("continueButton");
    ASSERT_EQ(topName(), P5);
    EXPECT_EQ(onboardingValue(), 1);
    EXPECT_EQ(user->nickname(), "Bob");
    ASSERT_TRUE(user->country());
    EXPECT_EQ(user->country()->name(), "United States");
    EXPECT_TRUE(service->signUps.isEmpty());
    EXPECT_TRUE(user->identities().isEmpty());
    click("skipButton");
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(analytics->states, (States{0, 1, 4, 9, 10, 13}));
}

// Going back finds the earlier pane as it was left.
TEST_F(OnboardingFlowTest, BackStepsKeepTheFilledContactInformation)
{
    // The form is filled and then left by the unlisted link, so the way back must restore it.
    fillContactInformation(QStringLiteral("Ann"), QStringLiteral("ann@example.com"), false);
    click("continueUnlistedButton");
    click("continueButton");
    ASSERT_EQ(topName(), P4);
    // cancelButton on P4 and goBackButton on P3 each pop one pane.
    click("cancelButton");
    ASSERT_EQ(topName(), P3);
    click("goBackButton");
    ASSERT_EQ(topName(), P1);
    EXPECT_EQ(find<QLineEdit>("emailAddressField")->text(), "ann@example.com");
    EXPECT_EQ(find<QLineEdit>("nicknameTextField")->text(), "Ann");
    EXPECT_TRUE(enabled("continueButton"));

    click("continueButton");
    ASSERT_TRUE(waitForPane(P2));
    settle();
    // mistypeButton leads back to P1 and drops the unverified identity. A new address then signs
    // up again with a fresh identity.
    click("mistypeButton");
    ASSERT_EQ(topName(), P1);
    EXPECT_TRUE(user->identities().isEmpty()) << "the unverified identity is gone";
    type("emailAddressField", QStringLiteral("ann@example.org"));
    settle();
    click("continueButton");
    ASSERT_TRUE(waitForPane(P2));
    EXPECT_EQ(service->signUps.last(), "email:ann@example.org");
    ASSERT_EQ(user->identities().size(), 1);
    EXPECT_EQ(user->identities().first()->stringValue(), "email:ann@example.org");
    EXPECT_EQ(analytics->states, (States{0, 1, 4, 9, 11, 8, 3, 6, 3}));
}

TEST_F(OnboardingFlowTest, OfflinePanesSendNoState)
{
    // P1: the offline pane; back to the filled pane with continue enabled.
    fillContactInformation(QStringLiteral("Ann"), QStringLiteral("ann@example.com"), false);
    // Reachability is turned off before continue, so the offline pane comes instead of a sign-up.
    reachability->setIsReachable(false);
    click("continueButton");
    ASSERT_TRUE(waitForPane(Offline));
    settle();
    click("backButton");
    ASSERT_EQ(topName(), P1);
    EXPECT_TRUE(enabled("continueButton"));
    EXPECT_TRUE(service->signUps.isEmpty());

    // P2: the loading starts and ends, no alert, buttons usable again.
    reachability->setIsReachable(true);
    click("continueButton");
    ASSERT_TRUE(waitForPane(P2));
    settle();
    // The code is right but the network is off, so nothing is verified. A loading count of 0 shows
    // that the loading indicator was both shown and hidden.
    reachability->setIsReachable(false);
    type("authCodeField", service->code);
    click("continueButton");
    settle();
    EXPECT_EQ(topName(), P2);
    EXPECT_TRUE(enabled("continueButton"));
    EXPECT_TRUE(enabled("resendCodeButton"));
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(service->verifications.isEmpty());
    EXPECT_EQ(window->loadingCount(), 0u);

    // P5 offline: the offline pane and no state 12.
    reachability->setIsReachable(true);
    submitCode(service->code);
    ASSERT_EQ(topName(), P5);
    // On the phone path connect adds 12 after 5. Offline, nothing follows 5.
    reachability->setIsReachable(false);
    click("connectButton");
    EXPECT_EQ(topName(), Offline);
    EXPECT_EQ(analytics->states, (States{0, 1, 3, 5}));
}

TEST_F(OnboardingFlowTest, OfflineNicknameShowsTheOfflinePane)
{
    click("continueButton");
    ASSERT_TRUE(waitForPane(P1));
    click("continueUnlistedButton");
    click("continueButton");
    type("nicknameTextField", QStringLiteral("Bob"));
    // Reachability is turned off only after the nickname is typed, so it is the nickname's
    // continue that meets the offline pane. The onboarding value stays 0.
    reachability->setIsReachable(false);
    click("continueButton");
    EXPECT_EQ(topName(), Offline);
    EXPECT_EQ(onboardingValue(), 0);
    EXPECT_EQ(analytics->states, (States{0, 1, 4, 9}));
}

TEST_F(OnboardingFlowTest, ExistingAccountIsWarnedOf)
{
    // Marking the address as registered makes the lookup find an existing account. The pane then
    // warns instead of signing up.
    service->registered << QStringLiteral("email:ann@example.com");
    fillContactInformation(QStringLiteral("Ann"), QStringLiteral("ann@example.com"), false);
    auto* pane = dynamic_cast<SplashContactInformationViewController*>(top());
    ASSERT_NE(pane, nullptr);
    click("continueButton");
    ASSERT_TRUE(spin_until([&] { return pane->existingAccountWarningView()->isVisible(); }));
    settle();
    EXPECT_TRUE(service->signUps.isEmpty());
    EXPECT_TRUE(enabled("continueButton"));

    // The warning has the keyboard as soon as it shows: Escape cancels, Return goes on.
    QWidget* warning = pane->existingAccountWarningView();
    // True when the keyboard focus is on the warning itself or on any widget inside it.
    const auto keysReachTheWarning = [&] {
        QWidget* focus = QApplication::focusWidget();
        return focus && (focus == warning || warning->isAncestorOf(focus));
    };
    ASSERT_TRUE(spin_until(keysReachTheWarning)) << "the keyboard is with "
                                                 << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nobody");
    // Escape hides the warning and cancels, so no sign-up is made.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(warning->isVisible());
    // A window system gives the first-run window the keyboard back; the offscreen one does not.
    QWidget* firstRun = pane->view()->window();
    firstRun->activateWindow();
    ASSERT_TRUE(spin_until([&] { return QApplication::activeWindow() == firstRun; }));
    EXPECT_EQ(topName(), P1);
    EXPECT_TRUE(service->signUps.isEmpty());

    // The second continue shows the same warning widget again. Return this time signs up the same
    // address and moves on to P2.
    click("continueButton");
    ASSERT_TRUE(spin_until([&] { return warning->isVisible(); }));
    ASSERT_TRUE(spin_until(keysReachTheWarning));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(waitForPane(P2));
    EXPECT_EQ(service->signUps, QStringList{QStringLiteral("email:ann@example.com")});
}

TEST_F(OnboardingFlowTest, FailedSignUpStaysWithTheFailureState)
{
    struct Case {
        const char* name;
        bool phone;
        // The identity as typed; the phone case gives bare digits.
        QString identity;
        // Only the last reported state is compared with this value.
        std::int64_t state;
        // Set as the fake service's sign-up error code.
        std::int64_t code;
        const char* alert;
    };
    for (const Case& c : {Case{"e-mail", false, QStringLiteral("ann@example.com"), 103, 500, "E_SOMETHING_WENT_WRONG_TRY_AGAIN"},
                          Case{"phone", true, QStringLiteral("2015550123"), 102, 500, "E_SOMETHING_WENT_WRONG_TRY_AGAIN"},
                          Case{"e-mail, server not reached", false, QStringLiteral("ann@example.com"), 103, 5,
                               "E_SIGN_UP_SERVER_UNREACHABLE"}}) {
        SCOPED_TRACE(c.name);
        // failSignUp stays set for every case. Popping to the root lets fillContactInformation
        // start from P0 again, and clearing the states and alerts keeps each case's checks to its
        // own run.
        service->failSignUp = true;
        service->signUpErrorCode = c.code;
        analytics->states.clear();
        alerts.clear();
        stack().popToRootViewControllerAnimated(false);
        fillContactInformation(QStringLiteral("Ann"), c.identity, c.phone);
        click("continueButton");
        // The failed sign-up is seen through its alert. Afterwards the pane must still be P1 with
        // both ways on still enabled.
        ASSERT_TRUE(spin_until([&] { return !alerts.empty(); }));
        settle();
        EXPECT_EQ(topName(), P1);
        EXPECT_EQ(alerts[0].text, alertText(c.alert));
        EXPECT_TRUE(enabled("continueButton"));
        EXPECT_TRUE(enabled("continueUnlistedButton")) << "the way that needs no server stays open";
        EXPECT_EQ(analytics->states.back(), c.state);
    }
}

TEST_F(OnboardingFlowTest, AccountCreationFailuresAlertAndGoOn)
{
    struct Case {
        std::int64_t code;
        // The alert key expected for the creation error code; null means no alert may come.
        const char* alert;
    };
    for (const Case& c : {Case{0, nullptr}, Case{3, nullptr}, Case{4, "E_USER_CREATION_FILE_ERROR"},
                          Case{5, "E_USER_CREATION_FAILED"}, Case{9, "E_SOMETHING_WENT_WRONG_TRY_AGAIN"}}) {
        SCOPED_TRACE(c.code);
        alerts.clear();
        stack().popToRootViewControllerAnimated(false);
        service->createErrorCode = c.code;
        const int before = service->creations;
        // Continue on P0 shows P1 at once, even while the account creation is still running or
        // failing.
        click("continueButton");
        EXPECT_EQ(topName(), P1) << "the sequence goes on at once";
        // The creation counter, taken before the click, shows this case's creation ran. The 30 ms
        // spin after it leaves time for a late alert, which matters for codes 0 and 3, where none
        // may come.
        ASSERT_TRUE(spin_until([&] { return service->creations > before; }));
        spin_for(std::chrono::milliseconds(30));
        if (c.alert) {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0].text, alertText(c.alert));
        } else {
            EXPECT_TRUE(alerts.empty());
        }
    }
}

TEST_F(OnboardingFlowTest, ResendReportsItsOutcome)
{
    submitContactInformation(QStringLiteral("Ann"), QStringLiteral("ann@example.com"), false);
    // Each resend signs up again, so one resend gives two sign-ups in total.
    click("resendCodeButton");
    ASSERT_TRUE(spin_until([&] { return alerts.size() == 1; }));
    // The expected text is built with alertForKey and the SUCCESS category, not with alertText.
    EXPECT_EQ(alerts[0].text, AlertManager::alertForKey(QStringLiteral("SUCCESS_NEW_AUTH_CODE_HAS_BEEN_SENT_BY_EMAIL"),
                                                        QStringLiteral("SUCCESS")).text);
    EXPECT_EQ(service->signUps.size(), 2);
    // A failing resend raises the generic alert and keeps the confirmation pane. The final
    // sequence ends with 7, 7, 107.
    service->failSignUp = true;
    click("resendCodeButton");
    ASSERT_TRUE(spin_until([&] { return alerts.size() == 2; }));
    EXPECT_EQ(alerts[1].text, alertText("E_SOMETHING_WENT_WRONG_TRY_AGAIN"));
    EXPECT_EQ(topName(), P2);
    EXPECT_EQ(analytics->states, (States{0, 1, 3, 7, 7, 107}));
}

}  // namespace
}  // namespace tavlo::test
