/*
 * Tests the contact-information preference pane against a fake registration service that answers
 * each call through the main queue and records sign-ups and verification codes. The fixture gives
 * the user Ann the default country, installs a user manager over the fake service, and records
 * every alert while answering it with the first button. Each test opens the pane in a new
 * navigation stack and checks one part: its rows, the add field's validation, refusal of
 * identities already held, the sign-up and confirmation flow, failed sign-ups or resent codes.
 * Because answers come through the main queue, tests wait with spin_until or spin_for before
 * checking.
 */
#include "Foundation/dispatch_queue.h"
#include "Foundation/user_defaults.h"
#include "Core/alert_manager.h"
#include "Core/country_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_contact_information_confirmation_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_contact_information_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_registry.h"

#include "app/support/app_wait.h"
#include "support/temp_dir.h"

#include <QTest>

#include <gtest/gtest.h>

using ColorExtensions::colorWithHex;
using ColorExtensions::clearColor;

using namespace tavlo::test;

namespace {

// The registration server as the user manager reaches it: sign-ups and codes answered by
// what the test sets, every request recorded.
class ContactInformationService : public IUserCommunicatorService {
public:
    // Answers with no error, through the main queue like every answer here.
    void createUserwithCompletionHandler(CommunicatorServiceHandlerWithError handler) override { answer(handler, {}); }
    void publicKeyForUser(const QString&, CommunicatorServiceHandlerWithPublicKey handler) override
    {
        // No key is known, so the handler gets an empty string.
        runOnMain([handler] { handler(QString()); });
    }
    void signUpWithIdentity(const QString& identity, CommunicatorServiceHandlerWithError handler) override
    {
        // Recorded before answering, so tests see the exact identity the pane sent, in the form
        // the pane gives it.
        signUps.append(identity);
        answer(handler, signUpError);
    }
    void verifyIdentity(const QString& identity, const QString& code, const QString&,
                        CommunicatorServiceHandlerWithError handler) override
    {
        verifications.append(identity + QStringLiteral("=") + code);
        // Only validCode succeeds; any other code gets error 8.
        answer(handler, code == validCode ? OptionalError() : OptionalError(Error{QStringLiteral("d"), 8, {}}));
    }
    void findPublicKeysWithIdentities(const QStringList&, CommunicatorServiceHandlerWithPublicKeys handler) override
    {
        runOnMain([handler] { handler(QStringList()); });
    }
    void encodedRepresentationFromUser(const QString&, CommunicatorServiceHandlerWithEncodedRepresentation handler) override
    {
        runOnMain([handler] { handler(QByteArray()); });
    }

    QStringList signUps;
    QStringList verifications;
    // Empty by default, so sign-ups succeed unless a test sets an error.
    OptionalError signUpError;
    QString validCode = QStringLiteral("123456");

private:
    static void answer(const CommunicatorServiceHandlerWithError& handler, const OptionalError& error)
    {
        // Every answer goes through runOnMain, with the handler and the error captured by value.
        runOnMain([handler, error] { handler(error); });
    }
};

class ContactInformationTest : public ::testing::Test {
protected:
    ContactInformationTest()
    {
        user->setNickname(QStringLiteral("Ann"));
        user->setStringValue(QStringLiteral("default_user"));
        user->setCountry(CountryManager::sharedInstance()->defaultCountry());
        UserManager::replaceSharedManager(std::make_shared<UserManager>(service, user));
        // Records each alert and picks button 0.
        AlertManager::setResponder([this](const AlertManager::Alert& alert) {
            alerts.push_back(alert);
            return 0;
        });
    }
    ~ContactInformationTest() override
    {
        // The stack goes first; 20 ms of spinning then lets queued answers run while the manager
        // and responder still exist, and only after that are both removed.
        navigation.reset();
        spin_for(std::chrono::milliseconds(20));
        AlertManager::setResponder({});
        UserManager::replaceSharedManager(nullptr);
    }

    void open()
    {
        // Each call makes a new pane and stack and drops the previous ones, which the per-case
        // loops rely on.
        pane = std::make_shared<PreferencesContactInformationViewController>();
        navigation = std::make_shared<NavigationController>(QRect(0, 0, 600, 553), pane);
        navigation->view()->resize(600, 553);
        navigation->view()->show();
    }
    static IdentityModelPtr identity(const char* text, IdentityType type, bool verified)
    {
        return std::make_shared<IdentityModel>(QString::fromLatin1(text), verified, type);
    }
    PreferencesContactInformationTextFieldTableCellView* fieldRow() const
    {
        // The add field is row 0 in every layout tested here; the cast gives null if that row
        // holds another view.
        return dynamic_cast<PreferencesContactInformationTextFieldTableCellView*>(pane->viewForRow(0));
    }
    void addFromField(const QString& text)
    {
        auto* row = fieldRow();
        ASSERT_NE(row, nullptr);
        QTest::keyClicks(row->identityTextField(), text);
        // The typed text alone must enable the button, or the click would do nothing.
        ASSERT_TRUE(row->addButton()->isEnabled());
        QTest::mouseClick(row->addButton(), Qt::LeftButton);
    }
    bool shown(const char* key, const char* fallback = "ERROR") const
    {
        // Builds the alert for the key with its fallback title and matches any recorded alert with
        // the same title and text.
        const AlertManager::Alert expected =
            AlertManager::alertForKey(QString::fromLatin1(key), QString::fromLatin1(fallback));
        for (const auto& alert : alerts)
            if (alert.title == expected.title && alert.text == expected.text) return true;
        return false;
    }
    PreferencesContactInformationConfirmationViewController* confirmation() const
    {
        return dynamic_cast<PreferencesContactInformationConfirmationViewController*>(navigation->topViewController());
    }

    temp_dir dir;
    // Declared after dir, so the ini path's directory already exists when this is built.
    std::shared_ptr<UserDefaults> defaults =
        std::make_shared<UserDefaults>(QString::fromStdString(dir.str() + "/defaults.ini"));
    std::shared_ptr<UserModel> user = std::make_shared<UserModel>(defaults);
    std::shared_ptr<ContactInformationService> service = std::make_shared<ContactInformationService>();
    std::shared_ptr<PreferencesContactInformationViewController> pane;
    std::shared_ptr<NavigationController> navigation;
    std::vector<AlertManager::Alert> alerts;
};

using Row = PreferencesContactInformationObjectValue;

TEST_F(ContactInformationTest, the_registry_makes_this_pane_for_its_name)
{
    auto made = PreferencesPaneRegistry::sharedRegistry().makePane(QStringLiteral("PreferencesContactInformationViewController"));
    EXPECT_NE(dynamic_cast<PreferencesContactInformationViewController*>(made.get()), nullptr);
}

TEST_F(ContactInformationTest, an_unlisted_user_sees_the_field_the_explanation_and_the_spacer)
{
    open();
    // With no identities there are three rows: the field, the explanation and the spacer.
    ASSERT_EQ(pane->numberOfRows(), 3);
    const struct {
        Row::Type type;
        int height;
        const char* name;
    } rows[] = {{Row::TextField, 72, "TextFieldCell"}, {Row::Incognito, 580, "IncognitoCell"}, {Row::Spacer, 11, "SpacerCell"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pane->objectValues()[static_cast<std::size_t>(i)]->type(), rows[i].type);
        EXPECT_EQ(pane->heightOfRow(i), rows[i].height);
        EXPECT_EQ(pane->tableView()->rowHeight(i), rows[i].height);
        ASSERT_NE(pane->viewForRow(i), nullptr);
        EXPECT_EQ(pane->viewForRow(i)->objectName(), QString::fromLatin1(rows[i].name));
    }
    // The field row's label is empty with no identities; the next test expects text once there are
    // some.
    EXPECT_TRUE(fieldRow()->label()->text().isEmpty());
    auto* explanation = dynamic_cast<PreferencesContactInformationIncognitoTableCellView*>(pane->viewForRow(1));
    ASSERT_NE(explanation, nullptr);
    EXPECT_EQ(explanation->incognitoDescriptionLine(4)->text(),
              LanguageManager::stringForKey(QStringLiteral("PREFERENCES_INCOGNITO_DESCRIPTION_LINE_4")));
}

TEST_F(ContactInformationTest, phone_numbers_come_before_addresses_each_group_under_its_header)
{
    user->updateIdentities({identity("email:ann@example.com", IdentityTypeEmail, true),
                            identity("phone:+12125550134", IdentityTypePhoneNumber, false),
                            identity("email:ann@work.example.com", IdentityTypeEmail, false)});
    open();
    EXPECT_FALSE(fieldRow()->label()->text().isEmpty());
    const QColor underline = colorWithHex(QStringLiteral("#E9E9E9"));
    // Phones come first, then addresses in the order given, each group under a header. The field
    // row grows from 72 to 154 px, and the "email:"/"phone:" prefix is not shown.
    const struct {
        Row::Type type;
        int height;
        const char* text;
        std::optional<QColor> underline;
        bool verified;
    } rows[] = {
        {Row::TextField, 154, nullptr, {}, false},
        {Row::IdentityTypeHeader, 59, "PREFERENCES_PHONE_NUMBERS", {}, false},
        {Row::Identity, 67, "+12125550134", clearColor(), false},
        {Row::IdentityTypeHeader, 59, "PREFERENCES_EMAIL_ADDRESSES", {}, false},
        {Row::Identity, 67, "ann@example.com", underline, true},
        {Row::Identity, 67, "ann@work.example.com", clearColor(), false},
        {Row::Spacer, 11, nullptr, {}, false},
    };
    ASSERT_EQ(pane->numberOfRows(), 7);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        const auto& r = rows[i];
        EXPECT_EQ(pane->objectValues()[static_cast<std::size_t>(i)]->type(), r.type);
        EXPECT_EQ(pane->heightOfRow(i), r.height);
        // No row can be selected.
        EXPECT_FALSE(pane->shouldSelectRow(i));
        if (r.type == Row::IdentityTypeHeader) {
            auto* header = dynamic_cast<PreferencesContactInformationIdentityTypeHeaderTableCellView*>(pane->viewForRow(i));
            ASSERT_NE(header, nullptr);
            EXPECT_EQ(header->identityTypeLabel()->text(), LanguageManager::stringForKey(QString::fromLatin1(r.text)));
            EXPECT_EQ(header->underlineView()->backgroundColor(), colorWithHex(QStringLiteral("#D8D8D8")));
        }
        if (r.type == Row::Identity) {
            auto* cell = dynamic_cast<PreferencesContactInformationIdentityTableCellView*>(pane->viewForRow(i));
            ASSERT_NE(cell, nullptr);
            EXPECT_EQ(cell->identityLabel()->text(), QString::fromLatin1(r.text));
            // Only the verified address has the #E9E9E9 underline; unverified ones have a clear
            // one.
            EXPECT_EQ(cell->underlineView()->backgroundColor(), r.underline);
            // A verified identity shows its check mark and hides the resend button, and an
            // unverified one shows the reverse.
            EXPECT_EQ(cell->reSendButton()->isHidden(), r.verified);
            EXPECT_EQ(cell->checkmarkImageView()->isHidden(), !r.verified);
        }
    }
    EXPECT_EQ(pane->tableView()->selectionMode(), QAbstractItemView::NoSelection);
}

TEST_F(ContactInformationTest, the_add_button_takes_an_address_or_a_number)
{
    open();
    auto* row = fieldRow();
    // identityType is 1 for an address, 2 for a number and 0 otherwise; an address without a
    // domain, a bare "12345" and empty text are all refused.
    const struct {
        const char* text;
        unsigned type;
    } cases[] = {{"ann@example.com", 1}, {"(212) 555-0134", 2}, {"ann@", 0}, {"12345", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        row->identityTextField()->clear();
        QTest::keyClicks(row->identityTextField(), QString::fromLatin1(c.text));
        // Validation is called directly, so the state is current after typing.
        row->validateFormAndUpdateContinueButtonStateWithIdentityString(row->identityTextField()->text());
        EXPECT_EQ(row->identityType(), c.type);
        EXPECT_EQ(row->addButton()->isEnabled(), c.type != 0);
    }
}

TEST_F(ContactInformationTest, an_identity_the_user_has_already_is_refused_without_a_request)
{
    user->updateIdentities({identity("email:ann@example.com", IdentityTypeEmail, true),
                            identity("phone:+12125550134", IdentityTypePhoneNumber, true)});
    // Matching ignores case in addresses and the written form of numbers.
    const struct {
        const char* typed;
        const char* alert;
    } cases[] = {{"Ann@Example.com", "E_EMAIL_ADDRESS_ALREADY_ADDED"},
                 // The national form finds the number stored in international form.
                 {"(212) 555-0134", "E_PHONE_NUMBER_ALREADY_ADDED"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        alerts.clear();
        open();
        addFromField(QString::fromLatin1(c.typed));
        EXPECT_TRUE(shown(c.alert));
        spin_for(std::chrono::milliseconds(20));
        // No request reaches the server and no confirmation pane is pushed.
        EXPECT_TRUE(service->signUps.isEmpty());
        EXPECT_EQ(navigation->viewControllers().size(), 1u);
    }
}

TEST_F(ContactInformationTest, a_new_address_is_signed_up_confirmed_and_listed_with_its_check_mark)
{
    open();
    addFromField(QStringLiteral("Bo@Example.com"));
    ASSERT_TRUE(spin_until([&] { return confirmation() != nullptr; }));
    // The address goes out lower-cased, with the "email:" prefix.
    EXPECT_EQ(service->signUps, QStringList{QStringLiteral("email:bo@example.com")});
    auto* code = confirmation();
    EXPECT_EQ(code->identity()->stringValue(), QStringLiteral("email:bo@example.com"));
    // The confirm button stays off until a code is typed.
    EXPECT_FALSE(code->addButton()->isEnabled());

    // A wrong code: the alert of its kind, and the pane stays.
    QTest::keyClicks(code->authorizationField(), QStringLiteral("000000"));
    ASSERT_TRUE(code->addButton()->isEnabled());
    // Return submits the code as the button does.
    QTest::keyClick(code->authorizationField(), Qt::Key_Return);
    ASSERT_TRUE(spin_until([&] { return !alerts.empty(); }));
    // The service's error 8 for a wrong code brings the alert that asks to check mail.
    EXPECT_TRUE(shown("E_CHECK_EMAIL_FOR_AUTH_CODE"));
    EXPECT_EQ(confirmation(), code);

    code->authorizationField()->clear();
    QTest::keyClicks(code->authorizationField(), service->validCode);
    QTest::mouseClick(code->addButton(), Qt::LeftButton);
    // The right code pops back to the list.
    ASSERT_TRUE(spin_until([&] { return navigation->viewControllers().size() == 1; }));
    EXPECT_EQ(service->verifications.last(), QStringLiteral("email:bo@example.com=123456"));

    // Back on the list, rebuilt: the address is there, verified, and the field is empty.
    ASSERT_EQ(pane->numberOfRows(), 4);
    auto* cell = dynamic_cast<PreferencesContactInformationIdentityTableCellView*>(pane->viewForRow(2));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->identityLabel()->text(), QStringLiteral("bo@example.com"));
    EXPECT_FALSE(cell->checkmarkImageView()->isHidden());
    EXPECT_TRUE(fieldRow()->identityTextField()->text().isEmpty());
    EXPECT_FALSE(fieldRow()->addButton()->isEnabled());
}

TEST_F(ContactInformationTest, a_number_is_signed_up_in_international_form)
{
    open();
    addFromField(QStringLiteral("(212) 555-0134"));
    ASSERT_TRUE(spin_until([&] { return confirmation() != nullptr; }));
    // The national number is sent with the default country's +1 prefix.
    EXPECT_EQ(service->signUps, QStringList{QStringLiteral("phone:+12125550134")});
}

TEST_F(ContactInformationTest, a_failed_sign_up_alerts_and_stays_on_the_list)
{
    struct Case {
        std::int64_t code;
        const char* alert;
    };
    // 5: not accepted, or the server not reached.
    for (const Case& c : {Case{5, "E_SIGN_UP_SERVER_UNREACHABLE"}, Case{6, "E_SOMETHING_WENT_WRONG_TRY_AGAIN"}}) {
        SCOPED_TRACE(c.code);
        alerts.clear();
        // Set before open, so the first sign-up fails.
        service->signUpError = Error{QStringLiteral("d"), c.code, {}};
        open();
        addFromField(QStringLiteral("bo@example.com"));
        ASSERT_TRUE(spin_until([&] { return !alerts.empty(); }));
        EXPECT_TRUE(shown(c.alert));
        EXPECT_EQ(navigation->viewControllers().size(), 1u);
    }
}

TEST_F(ContactInformationTest, resending_a_code_says_how_it_was_sent_and_opens_the_confirmation)
{
    user->updateIdentities({identity("phone:+12125550134", IdentityTypePhoneNumber, false)});
    open();
    // Row 2 is the only identity, under its header at row 1.
    auto* cell = dynamic_cast<PreferencesContactInformationIdentityTableCellView*>(pane->viewForRow(2));
    ASSERT_NE(cell, nullptr);
    QTest::mouseClick(cell->reSendButton(), Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] { return confirmation() != nullptr; }));
    // Resending signs the identity up again.
    EXPECT_EQ(service->signUps, QStringList{QStringLiteral("phone:+12125550134")});
    // For a phone number the alert says the code went by SMS, with SUCCESS as the fallback title.
    EXPECT_TRUE(shown("SUCCESS_NEW_AUTH_CODE_HAS_BEEN_SENT_BY_SMS", "SUCCESS"));

    // From the confirmation pane: the alert again, no second pane.
    alerts.clear();
    QTest::mouseClick(confirmation()->reSendButton(), Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] { return !alerts.empty(); }));
    EXPECT_TRUE(shown("SUCCESS_NEW_AUTH_CODE_HAS_BEEN_SENT_BY_SMS", "SUCCESS"));
    // Still two controllers: the list and one confirmation.
    EXPECT_EQ(navigation->viewControllers().size(), 2u);
}

}  // namespace
