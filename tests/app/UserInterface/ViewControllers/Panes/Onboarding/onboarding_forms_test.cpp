// The forms of the onboarding panes: when their continue buttons are enabled, what they show
// for an identity, the forms and countries of the contact-information pane and Return on the
// nickname pane's country pop-up.
#include "onboarding_fixture.h"

#include "UserInterface/Controls/Buttons/pop_up_button.h"
#include "Models/identity_model.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_confirmation_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_contact_information_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_nickname_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/onboarding_panes.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_no_spam_view_controller.h"
#include "Core/Google/g_data_service.h"

#include "UserInterface/Base/pane_keys.h"

#include "app/support/alert_answerer.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

namespace tavlo::test {
namespace {

// Puts panes straight onto the stack so each form can be checked without walking the first run to
// it.
class OnboardingFormsTest : public OnboardingFixture {
protected:
    // Pushes without animation so the pane is on top, and its widgets can be found, as soon as
    // this returns. The pane is returned for direct calls on it.
    template <typename Pane>
    std::shared_ptr<Pane> push(std::shared_ptr<Pane> pane)
    {
        stack().pushViewController(pane, false);
        return pane;
    }
    // Reads a missing button as disabled instead of dereferencing null.
    bool enabled(const char* name)
    {
        auto* button = find<QAbstractButton>(name);
        return button && button->isEnabled();
    }
};

TEST_F(OnboardingFormsTest, ContactInformationContinueNeedsAValidIdentityAndNickname)
{
    struct Case {
        const char* name;
        bool phone;
        QString identity;
        QString nickname;
        bool enabled;
    };
    // Continue needs both a valid identity and a nickname without a leading blank. "ann@" and the
    // five-digit "12345" fail on the identity, and " Ann" fails on the nickname.
    const Case cases[] = {
        {"e-mail and nickname", false, QStringLiteral("ann@example.com"), QStringLiteral("Ann"), true},
        {"no nickname", false, QStringLiteral("ann@example.com"), QString(), false},
        {"nickname with a leading blank", false, QStringLiteral("ann@example.com"), QStringLiteral(" Ann"), false},
        {"broken address", false, QStringLiteral("ann@"), QStringLiteral("Ann"), false},
        {"phone number", true, QStringLiteral("201-555-0123"), QStringLiteral("Ann"), true},
        {"phone number, leading blank nickname", true, QStringLiteral("2015550123"), QStringLiteral(" Ann"), false},
        {"too short a number", true, QStringLiteral("12345"), QStringLiteral("Ann"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh pane, popped at the end, so find() only sees that case's widgets.
        // The button must start disabled.
        auto pane = push(std::make_shared<SplashContactInformationViewController>());
        EXPECT_FALSE(enabled("continueButton"));
        // The handler is called directly, so the case does not depend on clicking the button.
        if (c.phone) pane->didPressUsePhoneNumberButton();
        // The formatter refuses typing a leading blank; a text put there otherwise still counts.
        if (c.nickname.startsWith(QLatin1Char(' '))) find<QLineEdit>("nicknameTextField")->setText(c.nickname);
        else type("nicknameTextField", c.nickname);
        type(c.phone ? "phoneNumberField" : "emailAddressField", c.identity);
        EXPECT_EQ(enabled("continueButton"), c.enabled);
        stack().popViewControllerAnimated(false);
    }
}

TEST_F(OnboardingFormsTest, EachFormKeepsItsTextAndTheButtonFollowsTheFormShown)
{
    // Each form keeps its own text. The button follows the form shown: the empty phone form
    // disables it, and going back to the filled e-mail form enables it again.
    auto pane = push(std::make_shared<SplashContactInformationViewController>());
    EXPECT_FALSE(pane->phoneNumberFormIsDisplayed()) << "the e-mail form comes first";
    type("nicknameTextField", QStringLiteral("Ann"));
    type("emailAddressField", QStringLiteral("ann@example.com"));
    EXPECT_TRUE(enabled("continueButton"));
    pane->didPressUsePhoneNumberButton();
    EXPECT_TRUE(pane->phoneNumberFormIsDisplayed());
    EXPECT_TRUE(find<QWidget>("phoneNumberFormView")->isVisible());
    EXPECT_FALSE(find<QWidget>("emailFormView")->isVisible());
    EXPECT_FALSE(enabled("continueButton"));
    // "12" stays in the phone field and in tempPhoneNumber() across both swaps, alongside the kept
    // e-mail address.
    type("phoneNumberField", QStringLiteral("12"));
    pane->didPressUseEmailAddressButton();
    EXPECT_EQ(find<QLineEdit>("emailAddressField")->text(), "ann@example.com");
    EXPECT_TRUE(enabled("continueButton"));
    pane->didPressUsePhoneNumberButton();
    EXPECT_EQ(find<QLineEdit>("phoneNumberField")->text(), "12");
    EXPECT_EQ(pane->tempPhoneNumber(), "12");
    EXPECT_EQ(pane->tempEmailAddress(), "ann@example.com");
}

TEST_F(OnboardingFormsTest, CountryChangeKeepsTheNumberAndSignsUpWithTheNewCountry)
{
    auto pane = push(std::make_shared<SplashContactInformationViewController>());
    pane->didPressUsePhoneNumberButton();
    auto* field = find<TextField>("phoneNumberField");
    // The phone field starts with type 1 and with the default country's "+1".
    EXPECT_EQ(field->textFieldType(), 1);
    EXPECT_EQ(field->countryCode(), "+1");
    type("nicknameTextField", QStringLiteral("Ann"));
    type("phoneNumberField", QStringLiteral("30 123456"));
    ASSERT_TRUE(enabled("continueButton"));

    auto* popUp = find<PopUpButton>("countryPopUpButton");
    const int germany = popUp->findText(QStringLiteral("Germany"));
    ASSERT_GE(germany, 0);
    // The handler is called right after the index changes, as the pop-up's change would.
    popUp->setCurrentIndex(germany);
    pane->didChangeSelectedCountry();
    EXPECT_EQ(pane->selectedCountry()->name(), "Germany");
    // Only the country code changes. The typed "30 123456" stays, and the sign-up drops the blank
    // and adds "+49", giving "phone:+4930123456".
    EXPECT_EQ(field->countryCode(), "+49");
    EXPECT_EQ(field->text(), "30 123456");
    EXPECT_TRUE(enabled("continueButton"));
    click("continueButton");
    ASSERT_TRUE(waitForPane(QStringLiteral("SplashConfirmationViewController")));
    EXPECT_EQ(service->signUps, QStringList{QStringLiteral("phone:+4930123456")});
}

// With no country to put a number into international form, a number that looks valid must not
// enable the button: the sign-up would refuse a missing country by throwing.
TEST_F(OnboardingFormsTest, PhoneNumberWithoutCountryKeepsContinueDisabled)
{
    // Swaps in a CountryManager loaded from none.plist in the test directory, so the pane has no
    // selected country. Every check before the restore at the end is an EXPECT, so the restore
    // always runs.
    auto countries = CountryManager::sharedInstance();
    CountryManager::replaceSharedInstance(std::make_shared<CountryManager>(QString::fromStdString(dir.str() + "/none.plist")));
    auto pane = push(std::make_shared<SplashContactInformationViewController>());
    EXPECT_EQ(pane->selectedCountry(), nullptr);
    pane->didPressUsePhoneNumberButton();
    type("nicknameTextField", QStringLiteral("Ann"));
    type("phoneNumberField", QStringLiteral("2015550123"));
    EXPECT_FALSE(enabled("continueButton"));
    // submitForm() is called past the disabled button. It makes no sign-up, and the last state is
    // 102, the same value a failed phone sign-up ends with.
    pane->submitForm();
    settle();
    EXPECT_TRUE(service->signUps.isEmpty());
    EXPECT_EQ(analytics->states.back(), 102);
    CountryManager::replaceSharedInstance(countries);
}

TEST_F(OnboardingFormsTest, ConfirmationShowsTheIdentityWithOnlyTheLeadingCodeSpacedOut)
{
    // The shown text depends on the identity type and on whether the country code leads the
    // number.
    struct Case {
        QString identity;
        IdentityType type;
        QString code;
        QString shown;
    };
    // A blank after "+" appears only when the code leads the national digits: "+12015550123" with
    // "1" becomes "+ 12015550123". An empty code adds no blank, and an unknown type shows the raw
    // string.
    const Case cases[] = {
        {QStringLiteral("email:ann@example.com"), IdentityTypeEmail, QStringLiteral("1"), QStringLiteral("ann@example.com")},
        {QStringLiteral("phone:+12015550123"), IdentityTypePhoneNumber, QStringLiteral("1"), QStringLiteral("+ 12015550123")},
        {QStringLiteral("phone:+4930123456"), IdentityTypePhoneNumber, QStringLiteral("49"), QStringLiteral("+ 4930123456")},
        // The calling code recurs inside the national number but does not lead it.
        {QStringLiteral("phone:+79123456789"), IdentityTypePhoneNumber, QStringLiteral("91"), QStringLiteral("+79123456789")},
        {QStringLiteral("phone:+12015550123"), IdentityTypePhoneNumber, QString(), QStringLiteral("+12015550123")},
        {QStringLiteral("other:x"), IdentityTypeUnknown, QStringLiteral("1"), QStringLiteral("other:x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity.toStdString());
        // Built unverified; the pane gets the country directly, not from the CountryManager.
        auto identity = std::make_shared<IdentityModel>(c.identity, false, c.type);
        auto country = std::make_shared<CountryModel>(QStringLiteral("X"), c.code, QStringLiteral("XX"));
        auto pane = push(SplashConfirmationViewController::controllerWithIdentity(identity, country));
        // The displayNameForIdentity() result and the label must agree.
        EXPECT_EQ(pane->displayNameForIdentity(identity), c.shown);
        EXPECT_EQ(find<QLabel>("contactMethodLabel")->text(), c.shown);
        stack().popViewControllerAnimated(false);
    }
}

TEST_F(OnboardingFormsTest, ConfirmationContinueFollowsTheCodeAndReturnSubmits)
{
    auto identity = std::make_shared<IdentityModel>(QStringLiteral("email:ann@example.com"), false, IdentityTypeEmail);
    // The identity is added to the user before the pane is pushed.
    user->addOrUpdateIdentity(identity);
    push(SplashConfirmationViewController::controllerWithIdentity(identity, CountryManager::sharedInstance()->defaultCountry()));
    EXPECT_FALSE(enabled("continueButton"));
    type("authCodeField", QStringLiteral("1"));
    EXPECT_TRUE(enabled("continueButton"));
    // Backspace removes the one typed character, so the empty field disables continue again.
    QTest::keyClick(find<QLineEdit>("authCodeField"), Qt::Key_Backspace);
    EXPECT_FALSE(enabled("continueButton"));
    QTest::keyClick(find<QLineEdit>("authCodeField"), Qt::Key_Return);
    EXPECT_TRUE(service->verifications.isEmpty()) << "Return does nothing while continue is disabled";
    type("authCodeField", service->code);
    QTest::keyClick(find<QLineEdit>("authCodeField"), Qt::Key_Return);
    ASSERT_TRUE(waitForPane(QStringLiteral("SplashNoSpamViewController")));
    // The fake service records verifications as "identity=code", here with its code 123456.
    EXPECT_EQ(service->verifications, QStringList{QStringLiteral("email:ann@example.com=123456")});
}

TEST_F(OnboardingFormsTest, NicknameContinueFollowsTheFormatter)
{
    struct Case {
        QString nickname;
        bool enabled;
    };
    // Continue is disabled for an empty nickname, a leading or trailing blank, or 200 characters.
    const Case cases[] = {{QStringLiteral("Bob"), true},  {QString(), false},
                          {QStringLiteral(" Bob"), false}, {QStringLiteral("Bob "), false},
                          {QStringLiteral("B").repeated(200), false}};
    // One pane is pushed for all cases, so each case overwrites the previous one's nickname.
    push(std::make_shared<SplashNicknameViewController>());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nickname.toStdString());
        auto pane = dynamic_cast<SplashNicknameViewController*>(top());
        // Calls the formatter callback directly with the same string for both of its arguments, so
        // the button state comes from that callback alone.
        pane->nicknameFormatterDidUpdateTextFieldWithString(c.nickname, c.nickname);
        EXPECT_EQ(enabled("continueButton"), c.enabled);
    }
}

// Return on the country pop-up submits a valid nickname instead of opening the menu, and does
// nothing at all with an invalid one.
TEST_F(OnboardingFormsTest, ReturnOnTheNicknamePanesCountryPopUp)
{
    // The invalid case runs first, and each round starts again from the root.
    for (bool valid : {false, true}) {
        SCOPED_TRACE(valid ? "valid nickname" : "no nickname");
        stack().popToRootViewControllerAnimated(false);
        push(std::make_shared<SplashNicknameViewController>());
        if (valid) type("nicknameTextField", QStringLiteral("Bob"));
        auto* popUp = find<PopUpButton>("countryPopUpButton");
        popUp->setFocus();
        QTest::keyClick(popUp, Qt::Key_Return);
        // Lets the key event's effects finish before the menu and the shown pane are checked.
        QApplication::processEvents();
        // view() is the pop-up's list, which Return must not open.
        EXPECT_FALSE(popUp->view()->isVisible()) << "the menu stays closed";
        EXPECT_EQ(topName(), valid ? QStringLiteral("SplashNoSpamViewController") : QStringLiteral("SplashNicknameViewController"));
        // A valid nickname moves on with onboarding value 1. An invalid one changes nothing.
        EXPECT_EQ(onboardingValue(), valid ? 1 : 0);
    }
}

// The keys go where the window's focus is, as a person's do.
class OnboardingKeyboardTest : public OnboardingFormsTest {
protected:
    // Asks the first-run window for its focus widget rather than the application, so the answer
    // does not depend on which window is active.
    QWidget* focused() { return window->window()->focusWidget(); }
    // Fails the test when nothing has the focus, rather than sending the key nowhere.
    void press(Qt::Key key)
    {
        QWidget* target = focused();
        ASSERT_NE(target, nullptr) << "no focus on " << topName().toStdString();
        QTest::keyClick(target, key);
    }
    // Tabs until the named widget of the shown pane has the focus.
    ::testing::AssertionResult tabTo(const char* name)
    {
        QWidget* wanted = find<QWidget>(name);
        if (!wanted) return ::testing::AssertionFailure() << "no " << name << " on " << topName().toStdString();
        // At most 12 Tabs; the result names where the focus was left when the widget was not
        // reached.
        for (int i = 0; i < 12 && focused() != wanted; ++i) press(Qt::Key_Tab);
        if (focused() == wanted) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "Tab never reached " << name << ", focus on "
                                             << (focused() ? focused()->objectName().toStdString() : "nothing");
    }
    // Clears the shared GDataService so a Google client set by setGoogleClient does not carry over
    // into the next test.
    void TearDown() override
    {
        GDataService::replaceSharedService(nullptr);
        OnboardingFormsTest::TearDown();
    }
    // A copy with or without a Google client.
    static void setGoogleClient(bool present)
    {
        // A configuration without a client identifier stands for a missing Google client.
        GoogleServiceConfiguration configuration;
        if (present) configuration.clientIdentifier = QStringLiteral("client.example");
        GDataService::replaceSharedService(std::make_shared<GDataService>(configuration));
    }
};

// The unlisted path typed, tabbed and answered with Return alone: the link buttons answer
// Return, the nickname typed first comes along, and a button reached by Tab after typing
// answers Return.
TEST_F(OnboardingKeyboardTest, TheUnlistedPathRunsOnTypingTabAndReturn)
{
    setGoogleClient(false);
    // Return on P0 moves on to the contact-information pane, whose nickname field must then hold
    // the focus.
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForPane(QStringLiteral("SplashContactInformationViewController")));
    ASSERT_EQ(focused(), find<QWidget>("nicknameTextField"));
    QTest::keyClicks(focused(), QStringLiteral("Ann"));
    // Typing "Ann" first shows that the nickname carries over to the nickname pane.
    ASSERT_TRUE(tabTo("continueUnlistedButton"));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForPane(QStringLiteral("SplashUnlistedAccountViewController")));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForPane(QStringLiteral("SplashNicknameViewController")));
    EXPECT_EQ(find<QLineEdit>("nicknameTextField")->text(), QStringLiteral("Ann")) << "asked once";
    ASSERT_EQ(focused(), find<QWidget>("nicknameTextField"));
    // End puts the cursor after "Ann", so the typed "e" gives "Anne".
    QTest::keyClick(focused(), Qt::Key_End);
    QTest::keyClicks(focused(), QStringLiteral("e"));
    ASSERT_TRUE(tabTo("continueButton"));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForPane(QStringLiteral("SplashNoSpamViewController")));
    EXPECT_EQ(user->nickname(), QStringLiteral("Anne"));
    // Without a Google client Return and Escape both go on without the address book.
    EXPECT_FALSE(find<QAbstractButton>("connectButton")->isEnabled());
    // isVisibleTo() tests visibility within the pane, whether or not the window is on screen.
    EXPECT_TRUE(find<QWidget>("importUnavailableLabel")->isVisibleTo(top()->view()));
    // With connect disabled, Return completes the first run without the address book.
    press(Qt::Key_Return);
    EXPECT_EQ(completed, 1);
}

// The button that swaps the forms goes away with its form: the keyboard goes to the field of
// the form that came, both ways.
TEST_F(OnboardingKeyboardTest, SwappingTheFormPutsTheKeyboardInItsField)
{
    setGoogleClient(false);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForPane(QStringLiteral("SplashContactInformationViewController")));
    // Return on usePhoneNumberButton and Space on useEmailAddressButton must both move the focus
    // into the field of the form that appears.
    ASSERT_TRUE(tabTo("usePhoneNumberButton"));
    press(Qt::Key_Return);
    EXPECT_EQ(focused(), find<QWidget>("phoneNumberField"));
    ASSERT_TRUE(tabTo("useEmailAddressButton"));
    press(Qt::Key_Space);
    EXPECT_EQ(focused(), find<QWidget>("emailAddressField"));
}

// After "Not signed up" or a "Go back" the keyboard is in the control the user was in, not in
// the pane's first field: the address or number typed (with Return there, or Space on
// Continue), or the "Stay unlisted" link pressed. Alerts are the real dialog, answered with
// Return.
TEST_F(OnboardingKeyboardTest, AfterNotSignedUpOrGoBackTheKeyboardIsWhereTheUserWas)
{
    // One case for each way the user can leave the contact-information pane and come back.
    struct Case {
        const char* what;
        bool phone;
        // Where the user sends the form from, and the key.
        const char* from;
        Qt::Key key;
        // False switches reachability off before the form is sent.
        bool reachable;
        // The pane that comes and the key that leaves it; none for the sign-up's alert.
        const char* pane;
        Qt::Key back;
        // objectName of the control that must hold the focus at the end.
        const char* expected;
    };
    // The two "Not signed up" cases come back through the failed sign-up's alert, so they name no
    // pane and no key.
    const Case cases[] = {
        {"\"Not signed up\" after Return in the address", false, "emailAddressField", Qt::Key_Return, true, nullptr,
         Qt::Key_unknown, "emailAddressField"},
        {"\"Not signed up\" after Space on Continue", true, "continueButton", Qt::Key_Space, true, nullptr, Qt::Key_unknown,
         "phoneNumberField"},
        {"no network: \"Go back\"", false, "emailAddressField", Qt::Key_Return, false, "ConnectionErrorViewController",
         Qt::Key_Return, "emailAddressField"},
        {"\"Stay unlisted\", then \"Go back\"", false, "continueUnlistedButton", Qt::Key_Return, true,
         "SplashUnlistedAccountViewController", Qt::Key_Escape, "continueUnlistedButton"},
    };
    setGoogleClient(false);
    // Every sign-up fails with error code 5, so the reachable cases end in an alert.
    service->failSignUp = true;
    service->signUpErrorCode = 5;
    // Clearing the responder lets alerts show as dialogs. The AlertAnswerer presses Return on each
    // one and counts them.
    AlertManager::setResponder({});
    AlertAnswerer answer(Qt::Key_Return);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int alertsBefore = answer.answered();
        reachability->setIsReachable(c.reachable);
        stack().popToRootViewControllerAnimated(false);
        // Puts the focus on the root pane so the first Return has a target.
        PaneKeys::focusShownPane(top()->view());
        press(Qt::Key_Return);
        ASSERT_TRUE(waitForPane(QStringLiteral("SplashContactInformationViewController")));
        ASSERT_EQ(focused(), find<QWidget>("nicknameTextField"));
        QTest::keyClicks(focused(), QStringLiteral("Ann"));
        if (c.phone) {
            ASSERT_TRUE(tabTo("usePhoneNumberButton"));
            press(Qt::Key_Return);
            QTest::keyClicks(focused(), QStringLiteral("2015550123"));
        } else {
            ASSERT_TRUE(tabTo("emailAddressField"));
            QTest::keyClicks(focused(), QStringLiteral("ann@example.org"));
        }
        ASSERT_TRUE(tabTo(c.from));
        press(c.key);
        if (c.pane) {
            ASSERT_TRUE(waitForPane(QString::fromLatin1(c.pane)));
            settle();
            press(c.back);
            ASSERT_TRUE(waitForPane(QStringLiteral("SplashContactInformationViewController")));
        } else {
            // The alert must both have been answered and be gone before the focus is checked.
            ASSERT_TRUE(spin_until([&] { return answer.answered() > alertsBefore && QApplication::activeModalWidget() == nullptr; }))
                << "no alert came and went";
        }
        QWidget* expected = find<QWidget>(c.expected);
        // Waits until the first-run window is active again and the focus is back on the control
        // the user was in.
        EXPECT_TRUE(spin_until([&] { return window->window()->isActiveWindow() && focused() == expected; }))
            << "the keyboard is on " << (focused() ? focused()->objectName().toStdString() : "nothing");
    }
    // Reachability is left on so later tests start online.
    reachability->setIsReachable(true);
}

// Return in a nickname field submits a valid nickname and nothing else.
TEST_F(OnboardingKeyboardTest, ReturnInTheNicknameFieldSubmits)
{
    // A valid nickname must move on to the no-spam pane; without one the nickname pane stays.
    for (const bool valid : {false, true}) {
        SCOPED_TRACE(valid ? "valid nickname" : "no nickname");
        stack().popToRootViewControllerAnimated(false);
        push(std::make_shared<SplashNicknameViewController>());
        if (valid) type("nicknameTextField", QStringLiteral("Bob"));
        // The focus is set directly so Return goes to the field, not to whatever the pane first
        // focused.
        find<QWidget>("nicknameTextField")->setFocus();
        press(Qt::Key_Return);
        QApplication::processEvents();
        EXPECT_EQ(topName(), valid ? QStringLiteral("SplashNoSpamViewController") : QStringLiteral("SplashNicknameViewController"));
    }
}

// The address-book offer: with a client, Return connects and Escape skips; without one the
// connect button says why it cannot be used.
TEST_F(OnboardingKeyboardTest, TheAddressBookOfferAnswersReturnAndEscape)
{
    int signIns = 0;
    // Swaps the shared factory for a stub that counts calls, so a Google sign-in shows as a
    // counter. Every check in the loop is an EXPECT, so the original factory is always put back.
    const auto previous = OnboardingPanes::shared().makeGoogleAuthenticationViewController;
    OnboardingPanes::shared().makeGoogleAuthenticationViewController = [&signIns] {
        ++signIns;
        auto pane = std::make_shared<ViewController>();
        pane->view()->setObjectName(QStringLiteral("signIn"));
        return pane;
    };
    struct Case {
        const char* what;
        bool client;
        Qt::Key key;
        // The expected sign-in count and the expected completions for the case.
        int signIns, completed;
    };
    const Case cases[] = {
        {"client, Return", true, Qt::Key_Return, 1, 0},
        {"client, Escape", true, Qt::Key_Escape, 0, 1},
        {"no client, Return", false, Qt::Key_Return, 0, 1},
        {"no client, Escape", false, Qt::Key_Escape, 0, 1},
    };
    // Each case resets the counters, sets the client, and pushes a fresh no-spam pane with its
    // focus set.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        signIns = 0;
        completed = 0;
        setGoogleClient(c.client);
        stack().popToRootViewControllerAnimated(false);
        push(std::make_shared<SplashNoSpamViewController>());
        PaneKeys::focusShownPane(top()->view());
        // The connect button is enabled only with a client, and the unavailable label shows only
        // without one.
        EXPECT_EQ(find<QAbstractButton>("connectButton")->isEnabled(), c.client);
        EXPECT_EQ(find<QWidget>("importUnavailableLabel")->isVisibleTo(top()->view()), !c.client);
        press(c.key);
        QApplication::processEvents();
        // Only Return with a client opens the sign-in. Every other case completes the first run
        // once.
        EXPECT_EQ(signIns, c.signIns);
        EXPECT_EQ(completed, c.completed);
    }
    OnboardingPanes::shared().makeGoogleAuthenticationViewController = previous;
}

}  // namespace
}  // namespace tavlo::test
