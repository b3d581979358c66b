/*
 * Runs the first-run pane that asks for a nickname plus either a phone number or an e-mail
 * address, and signs the user up with it. loadView builds two swappable forms inside
 * formSwitcherView_, a separate frameless warning window and validators whose listeners copy each
 * edit into tempPhoneNumber_ or tempEmailAddress_ and re-check Continue. Continue first asks the
 * user manager whether the identity is already registered. A known identity raises the warning,
 * while an unknown one goes straight to submitForm, which signs up and pushes the confirmation
 * pane. phoneNumberFormIsDisplayed_ picks the field, stored text, identity type and states that
 * each step uses, and alive_ guards every asynchronous completion.
 */
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_contact_information_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/link_button.h"
#include "Core/Formatters/email_formatter.h"
#include "Core/Formatters/nickname_formatter.h"
#include "Foundation/dispatch_queue.h"
#include "Core/alert_manager.h"
#include "Core/country_manager.h"
#include "Core/identity_formatter.h"
#include "Core/phone_number_formatter.h"
#include "Core/reachability_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/Controls/formatter_validators.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/onboarding_pane_layout.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/phone_number_field_validator.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_confirmation_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_unlisted_account_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>

using namespace OnboardingPaneLayout;

namespace {

// Fixed pixel size of the existing-account warning window.
constexpr int kWarningWidth = 360;
constexpr int kWarningHeight = 170;

bool reachable()
{
    auto manager = ReachabilityManager::sharedManager();
    // With no reachability manager the network counts as unreachable.
    return manager && manager->isReachable();
}

void setPhoneFieldCountry(TextField* field, const CountryModelPtr& country)
{
    if (!field) return;
    const QString code = country ? country->code() : QString();
    // A country with a non-empty code switches the field to type 1 with a "+code" prefix, so code
    // "33" gives "+33". A null country or an empty code puts it back to type 0 with no prefix.
    if (!code.isEmpty()) {
        field->setTextFieldType(1);
        field->setCountryCode(QStringLiteral("+%1").arg(code));
    } else {
        field->setTextFieldType(0);
        field->setCountryCode(QString());
    }
}

// Only a number the sign-up can put into international form for the country is worth
// sending: anything else would reach the server as an empty identity.
bool phoneNumberHasInternationalForm(const QString& number, const CountryModelPtr& country)
{
    // A null country fails before the number is parsed at all.
    if (!country || !PhoneNumberFormatter::stringIsValidPhoneNumber(number)) return false;
    return !PhoneNumberFormatter::localizePhoneNumber(number, country).isEmpty();
}

}  // namespace

// selectedCountry_ starts as the default country, or null when there is no country manager.
SplashContactInformationViewController::SplashContactInformationViewController()
    : selectedCountry_(CountryManager::sharedInstance() ? CountryManager::sharedInstance()->defaultCountry() : nullptr)
{
}

SplashContactInformationViewController::~SplashContactInformationViewController()
{
    *alive_ = false;
    // The warning window is created without a parent, so the controller deletes it itself. If Qt
    // has already destroyed it with a window it was reparented to, the QPointer is null and the
    // delete does nothing.
    delete existingAccountWarningView_.data();
}

void SplashContactInformationViewController::loadView()
{
    SplashView* view = makePaneView(QStringLiteral("SplashContactInformationViewController"));
    windowTitle_ = makeWindowTitle(view);
    messageLabel_ = makeMessageLabel(QStringLiteral("messageLabel"), view);
    nicknameTextField_ = makeTextField(QStringLiteral("nicknameTextField"), 0, view);
    countryPopUpButton_ = makeCountryPopUpButton(view);

    formSwitcherView_ = new View(view);
    formSwitcherView_->setObjectName(QStringLiteral("formSwitcherView"));
    formSwitcherView_->setBackgroundColor(QColor(Qt::white));
    // Holds one form at a time; its height is fieldHeight + 28 = 68, which leaves room for the
    // link under the 40-pixel field.
    formSwitcherView_->setFixedSize(contentWidth, fieldHeight + 28);
    auto* switcherLayout = new QVBoxLayout(formSwitcherView_);
    switcherLayout->setContentsMargins(0, 0, 0, 0);

    // Each form holds its identity field and the link to the other form.
    auto makeForm = [this](const QString& name, TextField*& field, const QString& fieldName, LinkButton*& link,
                           const QString& linkName) {
        // Each form is hidden and parented to the switcher but never added to its layout here.
        // showPhoneNumberFormView and showEmailFormView add a form to the layout when they display
        // it.
        auto* form = new View();
        form->setObjectName(name);
        form->setBackgroundColor(QColor(Qt::white));
        auto* layout = new QVBoxLayout(form);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        // The new field and link come back through the reference parameters, already parented to
        // the form.
        field = makeTextField(fieldName, 0, form);
        link = makeLinkButton(linkName, form);
        layout->addWidget(field);
        layout->addWidget(link, 0, Qt::AlignRight);
        form->hide();
        form->setParent(formSwitcherView_);
        return form;
    };
    // The lambda fills these locals, and they are then copied into the QPointer members.
    TextField* phoneField = nullptr;
    TextField* emailField = nullptr;
    LinkButton* useEmail = nullptr;
    LinkButton* usePhone = nullptr;
    phoneNumberFormView_ = makeForm(QStringLiteral("phoneNumberFormView"), phoneField, QStringLiteral("phoneNumberField"),
                                    useEmail, QStringLiteral("useEmailAddressButton"));
    emailFormView_ = makeForm(QStringLiteral("emailFormView"), emailField, QStringLiteral("emailAddressField"), usePhone,
                              QStringLiteral("usePhoneNumberButton"));
    phoneNumberField_ = phoneField;
    emailAddressField_ = emailField;
    useEmailAddressButton_ = useEmail;
    usePhoneNumberButton_ = usePhone;

    continueButton_ = makeButton(QStringLiteral("continueButton"), 0, view);
    orLabel_ = makeMessageLabel(QStringLiteral("orLabel"), view);
    continueUnlistedButton_ = makeLinkButton(QStringLiteral("continueUnlistedButton"), view);

    QVBoxLayout* column = columnOf(view);
    column->addWidget(windowTitle_);
    column->addWidget(messageLabel_);
    column->addSpacing(8);
    column->addWidget(nicknameTextField_, 0, Qt::AlignHCenter);
    column->addWidget(countryPopUpButton_, 0, Qt::AlignHCenter);
    column->addWidget(formSwitcherView_, 0, Qt::AlignHCenter);
    column->addWidget(continueButton_, 0, Qt::AlignHCenter);
    column->addWidget(orLabel_);
    column->addWidget(continueUnlistedButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    // The warning about an identity that belongs to an account already.
    existingAccountWarningView_ = new Window();
    existingAccountWarningView_->setObjectName(QStringLiteral("existingAccountWarningView"));
    // The tool and frameless flags make the warning a floating panel. showExistingAccountWarning
    // reparents it to the pane's window and passes these same flags again.
    existingAccountWarningView_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    existingAccountWarningView_->setFixedSize(kWarningWidth, kWarningHeight);
    {
        auto* layout = new QVBoxLayout(existingAccountWarningView_);
        layout->setContentsMargins(20, 16, 20, 16);
        QLabel* warningTitle = makeMessageLabel(QStringLiteral("warningTitleLabel"), existingAccountWarningView_);
        QLabel* warningText = makeMessageLabel(QStringLiteral("warningMessageLabel"), existingAccountWarningView_);
        modalCancelButton_ = new Button(existingAccountWarningView_);
        modalCancelButton_->setObjectName(QStringLiteral("modalCancelButton"));
        modalContinueButton_ = new Button(existingAccountWarningView_);
        modalContinueButton_->setObjectName(QStringLiteral("modalContinueButton"));
        auto* buttons = new QHBoxLayout();
        buttons->addWidget(modalCancelButton_);
        buttons->addWidget(modalContinueButton_);
        layout->addWidget(warningTitle);
        layout->addWidget(warningText);
        layout->addLayout(buttons);
        localizeWithString(warningTitle, QStringLiteral("SPLASH_CONTACT_INFORMATION_EXISTING_ACCOUNT_TITLE"));
        localizeWithString(warningText, QStringLiteral("SPLASH_CONTACT_INFORMATION_EXISTING_ACCOUNT_DESCRIPTION"));
        localizeWithString(modalCancelButton_.data(), QStringLiteral("CANCEL"));
        localizeWithString(modalContinueButton_.data(), QStringLiteral("CONTINUE"));
        // Continue in the warning hides it and signs up anyway, while Cancel only hides it and
        // leaves the form as it was.
        QObject::connect(modalContinueButton_, &QPushButton::clicked, this, [this] { didPressContinueButtonAfterNoSyncWarning(); });
        QObject::connect(modalCancelButton_, &QPushButton::clicked, this, [this] { didPressCancelWarningButton(); });
        PaneKeys::install(existingAccountWarningView_, modalContinueButton_, modalCancelButton_);
    }
    setView(view);
    PaneKeys::install(view, continueButton_, nullptr, nicknameTextField_);

    // Formatters and delegates.
    countryPopUpButton_->setDelegate(this);
    // The phone validator's constructor makes the field its QObject parent. Its listener stores
    // each proposed number and re-checks Continue.
    auto* phoneValidator = new PhoneNumberFieldValidator(phoneNumberField_);
    phoneValidator->setListener([this](const QString& proposed, const QString& toValidate) {
        phoneNumberFormatterDidUpdateTextFieldWithString(proposed, toValidate);
    });
    phoneNumberField_->setValidator(phoneValidator);
    auto* emailValidator = new EmailFormatterValidator(emailAddressField_);
    emailValidator->setListener([this](const QString& proposed) { emailFormatterDidUpdateTextFieldWithString(proposed); });
    emailAddressField_->setValidator(emailValidator);
    auto* nicknameValidator = new NicknameFormatterValidator(nicknameTextField_);
    nicknameValidator->setListener([this](const QString& proposed, const QString& toValidate) {
        nicknameFormatterDidUpdateTextFieldWithString(proposed, toValidate);
    });
    nicknameTextField_->setValidator(nicknameValidator);
    // Return is handled the same way in all three fields, the nickname field included.
    onReturnKey(phoneNumberField_, [this] { didPressReturnInIdentityField(phoneNumberField_); });
    onReturnKey(emailAddressField_, [this] { didPressReturnInIdentityField(emailAddressField_); });
    onReturnKey(nicknameTextField_, [this] { didPressReturnInIdentityField(nicknameTextField_); });

    QObject::connect(useEmailAddressButton_, &QPushButton::clicked, this, [this] { didPressUseEmailAddressButton(); });
    QObject::connect(usePhoneNumberButton_, &QPushButton::clicked, this, [this] { didPressUsePhoneNumberButton(); });
    QObject::connect(continueButton_, &QPushButton::clicked, this, [this] {
        // What the server may refuse is the address or number: the keyboard comes back there.
        keepKeyboardPlace(currentlyDisplayedIdentityField());
        didPressContinueButton();
    });
    QObject::connect(continueUnlistedButton_, &QPushButton::clicked, this, [this] { didPressContinueUnlistedLabel(); });
    // activated fires only on a user's choice, so filling the pop-up below does not run
    // didChangeSelectedCountry.
    QObject::connect(countryPopUpButton_, &QComboBox::activated, this, [this] { didChangeSelectedCountry(); });

    // The e-mail form is shown first. This runs a first validation with the stored, still empty
    // texts, before Continue is explicitly disabled.
    showEmailFormView();
    continueButton_->setButtonStyle(0);
    modalCancelButton_->setButtonStyle(7);
    modalContinueButton_->setButtonStyle(1);
    // The pop-up and the phone prefix start on the default country, fetched again the same way as
    // in the constructor.
    const CountryModelPtr defaultCountry =
        CountryManager::sharedInstance() ? CountryManager::sharedInstance()->defaultCountry() : nullptr;
    fillCountryPopUp(countryPopUpButton_, defaultCountry);
    setPhoneFieldCountry(phoneNumberField_, defaultCountry);
    continueButton_->setEnabled(false);

    localizeWithString(windowTitle_.data(), QStringLiteral("SPLASH_CONTACT_INFORMATION_TITLE"));
    localizeWithString(messageLabel_.data(), QStringLiteral("SPLASH_CONTACT_INFORMATION_DESCRIPTION"));
    localizeWithString(nicknameTextField_.data(), QStringLiteral("NICKNAME"));
    localizeWithString(phoneNumberField_.data(), QStringLiteral("PHONE_NUMBER"));
    localizeWithString(useEmailAddressButton_.data(), QStringLiteral("SPLASH_CONTACT_INFORMATION_USE_EMAIL"));
    localizeWithString(emailAddressField_.data(), QStringLiteral("EMAIL_ADDRESS"));
    localizeWithString(usePhoneNumberButton_.data(), QStringLiteral("SPLASH_CONTACT_INFORMATION_USE_PHONE_NUMBER"));
    localizeWithString(continueButton_.data(), QStringLiteral("CONTINUE"));
    localizeWithString(orLabel_.data(), QStringLiteral("OR"));
    localizeWithString(continueUnlistedButton_.data(), QStringLiteral("SPLASH_CONTACT_INFORMATION_UNLISTED"));
}

void SplashContactInformationViewController::hideDsplayedFormView()
{
    if (!formSwitcherView_) return;
    // Both forms are taken out of the layout and hidden. A null form is skipped, and removing a
    // form the layout does not hold changes nothing.
    for (View* form : {phoneNumberFormView_.data(), emailFormView_.data()}) {
        if (!form) continue;
        formSwitcherView_->layout()->removeWidget(form);
        form->hide();
    }
}

void SplashContactInformationViewController::showPhoneNumberFormView()
{
    view();
    hideDsplayedFormView();
    formSwitcherView_->layout()->addWidget(phoneNumberFormView_);
    phoneNumberFormView_->show();
    // The stored text is put back. Through the validator's textChanged connection it also becomes
    // the validator's starting point for the next edit.
    phoneNumberField_->setText(tempPhoneNumber_);
    // The flag has to be set before validation, because it decides which identity test runs.
    phoneNumberFormIsDisplayed_ = true;
    QWidget::setTabOrder(countryPopUpButton_, phoneNumberField_);
    validateFormAndUpdateContinueButtonStateWithIdentityString(tempPhoneNumber_, nicknameTextField_->text());
}

void SplashContactInformationViewController::showEmailFormView()
{
    view();
    hideDsplayedFormView();
    formSwitcherView_->layout()->addWidget(emailFormView_);
    emailFormView_->show();
    // The flag has to be set false before validation so that the e-mail test is the one used.
    emailAddressField_->setText(tempEmailAddress_);
    phoneNumberFormIsDisplayed_ = false;
    QWidget::setTabOrder(countryPopUpButton_, emailAddressField_);
    validateFormAndUpdateContinueButtonStateWithIdentityString(tempEmailAddress_, nicknameTextField_->text());
}

// The button pressed goes away with its form; the keyboard goes where the typing starts.
void SplashContactInformationViewController::didPressUseEmailAddressButton()
{
    showEmailFormView();
    emailAddressField_->setFocus(Qt::OtherFocusReason);
}

void SplashContactInformationViewController::didPressUsePhoneNumberButton()
{
    showPhoneNumberFormView();
    phoneNumberField_->setFocus(Qt::OtherFocusReason);
}

TextField* SplashContactInformationViewController::currentlyDisplayedIdentityField() const
{
    // Follows phoneNumberFormIsDisplayed_ alone; the pointer is null if Qt has deleted that field.
    return phoneNumberFormIsDisplayed_ ? phoneNumberField_.data() : emailAddressField_.data();
}

void SplashContactInformationViewController::validateFormAndUpdateContinueButtonStateWithIdentityString(
    const QString& identity, const QString& nickname)
{
    if (!continueButton_) return;
    // Continue needs both a valid identity for the form shown and a valid nickname. With no
    // selected country a phone number never counts as valid.
    const bool identityValid = phoneNumberFormIsDisplayed_ ? phoneNumberHasInternationalForm(identity, selectedCountry_)
                                                           : EmailFormatter::stringIsValidEmailAddress(identity);
    continueButton_->setEnabled(identityValid && NicknameFormatter::stringIsValidNickname(nickname));
}

void SplashContactInformationViewController::phoneNumberFormatterDidUpdateTextFieldWithString(const QString& proposed,
                                                                                              const QString& toValidate)
{
    // tempPhoneNumber_ keeps the proposed text, which is what submitForm sends later, while
    // Continue is judged on toValidate.
    tempPhoneNumber_ = proposed;
    validateFormAndUpdateContinueButtonStateWithIdentityString(toValidate, nicknameTextField_ ? nicknameTextField_->text() : QString());
}

void SplashContactInformationViewController::emailFormatterDidUpdateTextFieldWithString(const QString& proposed)
{
    tempEmailAddress_ = proposed;
    validateFormAndUpdateContinueButtonStateWithIdentityString(proposed, nicknameTextField_ ? nicknameTextField_->text() : QString());
}

void SplashContactInformationViewController::nicknameFormatterDidUpdateTextFieldWithString(const QString&,
                                                                                         const QString& toValidate)
{
    // A nickname edit re-checks Continue against the live text of whichever identity field is
    // shown.
    TextField* field = currentlyDisplayedIdentityField();
    validateFormAndUpdateContinueButtonStateWithIdentityString(field ? field->text() : QString(), toValidate);
}

void SplashContactInformationViewController::didChangeSelectedCountry()
{
    // selectedCountry_ becomes null when the pop-up has no element at its selected index, and the
    // phone prefix is then cleared.
    selectedCountry_ = countryAtSelectedIndex(countryPopUpButton_);
    showFlagOfCountry(countryPopUpButton_, selectedCountry_);
    setPhoneFieldCountry(phoneNumberField_, selectedCountry_);
}

bool SplashContactInformationViewController::popUpButtonShouldPerformReceivedEvent(PopUpButton*, QKeyEvent*)
{
    // The pop-up handles every key event it receives.
    return true;
}

void SplashContactInformationViewController::didPressReturnInIdentityField(TextField* field)
{
    // Nothing happens while Continue is disabled. Otherwise the field is remembered as the place
    // focus returns to before focus is cleared.
    if (!continueButton_ || !continueButton_->isEnabled()) return;
    keepKeyboardPlace(field);
    clearFirstResponder(field);
    didPressContinueButton();
}

void SplashContactInformationViewController::keepKeyboardPlace(QWidget* control)
{
    // Nothing is recorded for a null control, an unloaded view or a pane without key handling.
    if (PaneKeys* keys = control && isViewLoaded() ? PaneKeys::of(view()) : nullptr) keys->setFirstFocus(control);
}

void SplashContactInformationViewController::giveKeyboardBack()
{
    // Focus is returned only while the pane is actually on screen.
    if (isViewLoaded() && view()->isVisible()) PaneKeys::focusShownPane(view());
}

void SplashContactInformationViewController::didPressContinueButton()
{
    beginLoading();
    // The stored text of the form shown is turned into an identity string of the matching type.
    const QString identity = phoneNumberFormIsDisplayed_
                                 ? IdentityFormatter::identityFromContactInformation(tempPhoneNumber_, IdentityTypePhoneNumber)
                                 : IdentityFormatter::identityFromContactInformation(tempEmailAddress_, IdentityTypeEmail);
    auto users = UserManager::sharedManager();
    if (!users) {
        // With no user manager the registration check is skipped and submitForm handles the
        // failure.
        submitForm();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    users->userHasRegisteredIdentityStringWithCompletionHandler(identity, [this, alive](const QString& publicKey) {
        if (alive.expired()) return;
        // An empty public key means the identity is not registered yet, so sign-up goes ahead and
        // submitForm ends the loading itself. A known key shows the warning and ends the loading
        // here.
        if (publicKey.isEmpty()) {
            submitForm();
            return;
        }
        showExistingAccountWarning();
        cancelLoading();
    });
}

void SplashContactInformationViewController::showExistingAccountWarning()
{
    Window* warning = existingAccountWarningView_;
    if (!warning) return;
    QWidget* window = view()->window();
    if (window && window != view()) {
        warning->setParent(window, warning->windowFlags());
        const QPoint fieldTop = nicknameTextField_->mapToGlobal(QPoint(0, 0));
        // The warning is centred horizontally on the window, level with the nickname field. For
        // example, window x 100 and width 480 with a 360-wide warning gives x = 100 + 60 = 160.
        warning->move(window->geometry().x() + (window->width() - warning->width()) / 2, fieldTop.y());
    }
    // Application modality blocks the pane until one of the warning's buttons hides it again.
    warning->setWindowModality(Qt::ApplicationModal);
    warning->show();
    warning->raise();
    // It answers the keys at once, as an alert does.
    warning->activateWindow();
    PaneKeys::focusShownPane(warning);
}

void SplashContactInformationViewController::endWarning()
{
    // Only hides the window; it is reused the next time the warning is needed.
    if (existingAccountWarningView_) existingAccountWarningView_->hide();
}

void SplashContactInformationViewController::didPressContinueButtonAfterNoSyncWarning()
{
    endWarning();
    submitForm();
}

void SplashContactInformationViewController::didPressCancelWarningButton()
{
    endWarning();
}

void SplashContactInformationViewController::submitForm()
{
    // With no network, the connection-error pane is pushed instead and the loading ends.
    if (!reachable()) {
        if (NavigationController* stack = navigationController())
            stack->pushViewController(std::make_shared<ConnectionErrorViewController>(), true);
        cancelLoading();
        return;
    }
    const bool phone = phoneNumberFormIsDisplayed_;
    const IdentityType type = phone ? IdentityTypePhoneNumber : IdentityTypeEmail;
    const QString text = phone ? tempPhoneNumber_ : tempEmailAddress_;
    // The reported states depend only on the form shown: 2 or 102 for a phone number, 3 or 103 for
    // an e-mail address.
    const std::int64_t successState = phone ? 2 : 3;
    const std::int64_t failureState = phone ? 102 : 103;
    auto users = UserManager::sharedManager();
    if (!users) {
        cancelLoading();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The country is captured now, so a later pop-up change cannot alter the confirmation pane
    // this sign-up leads to.
    const CountryModelPtr country = selectedCountry_;
    // A phone number with no international form for the country fails here without any request.
    // Once the alert closes, the keyboard goes back to the pane.
    if (phone && !phoneNumberHasInternationalForm(text, country)) {
        cancelLoading();
        sendOnboardingState(failureState);
        AlertManager::handleErrorMessage(QStringLiteral("E_SOMETHING_WENT_WRONG_TRY_AGAIN"), [this, alive] {
            if (!alive.expired()) giveKeyboardBack();
        });
        return;
    }
    users->signUpWithContactInformation(
        text, country, type, [this, alive, country, successState, failureState](const IdentityModelPtr& identity, const OptionalError& error) {
            if (alive.expired()) return;
            // Loading ends before either branch, so Continue is usable again after a failure.
            cancelLoading();
            // A missing identity counts as failure, even when no error is given.
            if (error || !identity) {
                sendOnboardingState(failureState);
                AlertManager::handleErrorMessage(UserManager::signUpFailureMessage(error), [this, alive] {
                    if (!alive.expired()) giveKeyboardBack();
                });
                return;
            }
            // On success the typed nickname is set on the current user, and the confirmation pane
            // gets the returned identity and the captured country.
            sendOnboardingState(successState);
            if (auto users = UserManager::sharedManager())
                if (auto user = users->user()) user->setNickname(nicknameTextField_ ? nicknameTextField_->text() : QString());
            if (NavigationController* stack = navigationController())
                stack->pushViewController(SplashConfirmationViewController::controllerWithIdentity(identity, country), true);
        });
}

void SplashContactInformationViewController::didPressContinueUnlistedLabel()
{
    // State 4 is reported before anything else.
    sendOnboardingState(4);
    // "Go back" comes back to the link, when the keyboard pressed it.
    if (QWidget* focus = view()->window()->focusWidget(); focus && view()->isAncestorOf(focus)) keepKeyboardPlace(focus);
    // The unlisted pane receives the nickname typed so far, or an empty string if the field is
    // gone.
    if (NavigationController* stack = navigationController())
        stack->pushViewController(
            std::make_shared<SplashUnlistedAccountViewController>(nicknameTextField_ ? nicknameTextField_->text() : QString()),
            true);
}

void SplashContactInformationViewController::beginLoading()
{
    // Only Continue is disabled; the other controls stay usable while loading.
    if (continueButton_) continueButton_->setEnabled(false);
    queueWindowBeginLoading();
}

void SplashContactInformationViewController::cancelLoading()
{
    // Continue is re-enabled here whatever the fields hold.
    if (continueButton_) continueButton_->setEnabled(true);
    queueWindowCancelLoading();
}
