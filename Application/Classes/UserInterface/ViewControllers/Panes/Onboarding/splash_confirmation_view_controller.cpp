/*
 * Shows the pane where the user types the code sent to a new phone number or e-mail address, and
 * has the user manager verify it. loadView builds, styles and localises the controls and wires
 * them to the press handlers. submitForm and the resend handler call the user manager
 * asynchronously and report onboarding states on each outcome. Every completion holds a weak copy
 * of alive_, which dies with the controller, so a reply that arrives after the pane is gone does
 * nothing. beginLoading and cancelLoading bracket verification: they disable and re-enable both
 * buttons and drive the window's loading strip.
 */
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_confirmation_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/link_button.h"
#include "Core/alert_manager.h"
#include "Core/analytics_provider.h"
#include "Core/identity_formatter.h"
#include "Core/reachability_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/onboarding_pane_layout.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_no_spam_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"
#include "UserInterface/Base/pane_keys.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>

using namespace OnboardingPaneLayout;

std::shared_ptr<SplashConfirmationViewController> SplashConfirmationViewController::controllerWithIdentity(
    const IdentityModelPtr& identity, const CountryModelPtr& country)
{
    return std::make_shared<SplashConfirmationViewController>(identity, country);
}

SplashConfirmationViewController::SplashConfirmationViewController(IdentityModelPtr identity, CountryModelPtr country)
    : identity_(std::move(identity)), country_(std::move(country))
{
}

// Pending completions test their weak copies with expired(), and those copies expire when alive_
// itself is destroyed with the controller; the flag is cleared first as well.
SplashConfirmationViewController::~SplashConfirmationViewController()
{
    *alive_ = false;
}

void SplashConfirmationViewController::loadView()
{
    SplashView* view = makePaneView(QStringLiteral("SplashConfirmationViewController"));
    windowTitle_ = makeWindowTitle(view);
    messageLabel_ = makeMessageLabel(QStringLiteral("messageLabel"), view);
    contactMethodMessageLabel_ = makeMessageLabel(QStringLiteral("contactMethodMessageLabel"), view);
    contactMethodLabel_ = makeMessageLabel(QStringLiteral("contactMethodLabel"), view);
    {
        // Only the label holding the address or number is bold; the other message labels keep the
        // shared style.
        QFont font = contactMethodLabel_->font();
        font.setBold(true);
        contactMethodLabel_->setFont(font);
    }
    authCodeField_ = makeTextField(QStringLiteral("authCodeField"), 0, view);
    continueButton_ = makeButton(QStringLiteral("continueButton"), 0, view);
    didntReceiveLabel_ = makeMessageLabel(QStringLiteral("didntReceiveLabel"), view);
    resendCodeButton_ = makeButton(QStringLiteral("resendCodeButton"), 1, view);
    mistypeButton_ = makeLinkButton(QStringLiteral("mistypeButton"), view);

    QVBoxLayout* column = columnOf(view);
    column->addWidget(windowTitle_);
    column->addWidget(messageLabel_);
    column->addWidget(contactMethodMessageLabel_);
    column->addWidget(contactMethodLabel_);
    column->addSpacing(8);
    column->addWidget(authCodeField_, 0, Qt::AlignHCenter);
    column->addWidget(continueButton_, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    column->addWidget(didntReceiveLabel_);
    column->addWidget(resendCodeButton_, 0, Qt::AlignHCenter);
    column->addWidget(mistypeButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    setView(view);
    PaneKeys::install(view, continueButton_, nullptr, authCodeField_);

    // Every edit re-checks the code field, so Continue is enabled exactly while the field is
    // non-empty.
    QObject::connect(authCodeField_, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
    onReturnKey(authCodeField_, [this] {
        // Return submits only while Continue is enabled, that is, while a code is typed and no
        // verification is running. Focus is dropped before the form is sent.
        if (!continueButton_ || !continueButton_->isEnabled()) return;
        clearFirstResponder(authCodeField_);
        submitForm();
    });
    QObject::connect(continueButton_, &QPushButton::clicked, this, [this] { didPressContinueButton(); });
    QObject::connect(resendCodeButton_, &QPushButton::clicked, this, [this] { didPressResendCodeButton(); });
    QObject::connect(mistypeButton_, &QPushButton::clicked, this, [this] { didPressMistypedSomethingButton(); });

    // The contact label shows the formatted identity. For a null identity, or a type other than
    // phone or e-mail, the contact message label is never given text.
    contactMethodLabel_->setText(displayNameForIdentity(identity_));
    // The sentences carry the identity's kind; they are looked up like every other text.
    const IdentityType type = identity_ ? identity_->type() : IdentityTypeUnknown;
    if (type == IdentityTypePhoneNumber)
        localizeWithString(contactMethodMessageLabel_.data(), QStringLiteral("SPLASH_CONFIRMATION_SMS_WILL_BE_SENT"));
    else if (type == IdentityTypeEmail)
        localizeWithString(contactMethodMessageLabel_.data(), QStringLiteral("SPLASH_CONFIRMATION_EMAIL_WILL_BE_SENT"));
    continueButton_->setButtonStyle(0);
    resendCodeButton_->setButtonStyle(1);
    // Continue starts disabled and is first enabled by controlTextDidChange.
    continueButton_->setEnabled(false);

    localizeWithString(windowTitle_.data(), QStringLiteral("SPLASH_CONFIRMATION_TITLE"));
    localizeWithString(messageLabel_.data(), QStringLiteral("SPLASH_CONFIRMATION_DESCRIPTION"));
    localizeWithString(authCodeField_.data(), QStringLiteral("SPLASH_CONFIRMATION_AUTH_CODE"));
    localizeWithString(continueButton_.data(), QStringLiteral("CONTINUE"));
    localizeWithString(didntReceiveLabel_.data(), QStringLiteral("SPLASH_CONFIRMATION_DIDNT_RECEIVE"));
    localizeWithString(resendCodeButton_.data(), QStringLiteral("SPLASH_CONFIRMATION_RESEND"));
    localizeWithString(mistypeButton_.data(), QStringLiteral("SPLASH_CONFIRMATION_MISTYPE"));
}

QString SplashConfirmationViewController::displayNameForIdentity(const IdentityModelPtr& identity) const
{
    // A null identity gives an empty string, and a type other than phone or e-mail gives the raw
    // string value.
    if (!identity) return {};
    const QString text = identity->stringValue();
    switch (identity->type()) {
    case IdentityTypeEmail:
        return IdentityFormatter::contactInformationFromIdentity(text);
    case IdentityTypePhoneNumber: {
        QString number = IdentityFormatter::contactInformationFromIdentity(text);
        const QString code = country_ ? country_->code() : QString();
        // Only the leading calling code is spaced out: the same digits may recur further on.
        const QString prefix = QStringLiteral("+") + code;
        // Only the code right after the plus sign gets a space in front of it. For example, with
        // code "44" the number "+441234" becomes "+ 441234". A null country, an empty code or a
        // number with another prefix is returned as formatted.
        if (!code.isEmpty() && number.startsWith(prefix)) number.replace(1, code.size(), QStringLiteral(" %1").arg(code));
        return number;
    }
    default:
        return text;
    }
}

void SplashConfirmationViewController::beginLoading()
{
    // Both buttons are disabled so that neither a second submit nor a resend can start while a
    // request is pending.
    if (resendCodeButton_) resendCodeButton_->setEnabled(false);
    if (continueButton_) continueButton_->setEnabled(false);
    queueWindowBeginLoading();
}

void SplashConfirmationViewController::cancelLoading()
{
    if (resendCodeButton_) resendCodeButton_->setEnabled(true);
    if (continueButton_) continueButton_->setEnabled(true);
    queueWindowCancelLoading();
}

void SplashConfirmationViewController::controlTextDidChange()
{
    // Either pointer may already be null once Qt has deleted the widget, so nothing is touched
    // then.
    if (continueButton_ && authCodeField_) continueButton_->setEnabled(!authCodeField_->text().isEmpty());
}

void SplashConfirmationViewController::didPressContinueButton()
{
    submitForm();
}

void SplashConfirmationViewController::submitForm()
{
    // Loading starts before the checks so that the early exit can undo it. With no reachable
    // network, or with no reachability or user manager, nothing is sent and the buttons come back.
    beginLoading();
    auto reachability = ReachabilityManager::sharedManager();
    auto users = UserManager::sharedManager();
    if (!reachability || !reachability->isReachable() || !users) {
        cancelLoading();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The typed code goes to the user manager together with the identity. The completion touches
    // this controller only while alive has not expired.
    users->verifyIdentity(identity_, authCodeField_ ? authCodeField_->text() : QString(), [this, alive](const OptionalError& error) {
        if (alive.expired()) return;
        const IdentityType type = identity_ ? identity_->type() : IdentityTypeUnknown;
        // A failed verification reports state 105 and shows an alert chosen by the identity's
        // type. Any other type gets no alert.
        if (error) {
            sendOnboardingState(105);
            if (type == IdentityTypePhoneNumber) AlertManager::handleErrorMessage(QStringLiteral("E_CHECK_SMS_FOR_AUTH_CODE"));
            else if (type == IdentityTypeEmail) AlertManager::handleErrorMessage(QStringLiteral("E_CHECK_EMAIL_FOR_AUTH_CODE"));
        } else {
            // On success the onboarding is tracked, the selected country is stored on the current
            // user, state 5 is reported and the no-spam pane is pushed.
            if (auto provider = AnalyticsProvider::sharedProvider()) provider->trackOnboardWithAccount();
            if (auto users = UserManager::sharedManager())
                if (auto user = users->user()) user->setCountry(country_);
            sendOnboardingState(5);
            if (NavigationController* stack = navigationController())
                stack->pushViewController(std::make_shared<SplashNoSpamViewController>(), true);
        }
        // Both outcomes end the loading, so after an error the buttons are usable again for
        // another try.
        cancelLoading();
    });
}

void SplashConfirmationViewController::didPressResendCodeButton()
{
    // State 7 is reported before the manager is checked, and no loading is shown for a resend. The
    // type is captured by value, so the completion never needs this and only tests alive.
    sendOnboardingState(7);
    auto users = UserManager::sharedManager();
    if (!users) return;
    const IdentityType type = identity_ ? identity_->type() : IdentityTypeUnknown;
    std::weak_ptr<bool> alive = alive_;
    users->resendVerificationCode(identity_, [alive, type](const OptionalError& error) {
        if (alive.expired()) return;
        // An error reports state 107 with a generic alert. Success shows a message that depends on
        // the type, and any other type shows nothing.
        if (error) {
            sendOnboardingState(107);
            AlertManager::handleErrorMessage(QStringLiteral("E_SOMETHING_WENT_WRONG_TRY_AGAIN"));
        } else if (type == IdentityTypePhoneNumber) {
            AlertManager::handleSuccessMessage(QStringLiteral("SUCCESS_NEW_AUTH_CODE_HAS_BEEN_SENT_BY_SMS"));
        } else if (type == IdentityTypeEmail) {
            AlertManager::handleSuccessMessage(QStringLiteral("SUCCESS_NEW_AUTH_CODE_HAS_BEEN_SENT_BY_EMAIL"));
        }
    });
}

void SplashConfirmationViewController::didPressMistypedSomethingButton()
{
    // State 6 is reported, the manager drops its unverified identities and the pane pops back to
    // the contact-information form.
    sendOnboardingState(6);
    if (auto users = UserManager::sharedManager()) users->deleteUnverifiedIdentities();
    if (NavigationController* stack = navigationController()) stack->popViewControllerAnimated(true);
}
