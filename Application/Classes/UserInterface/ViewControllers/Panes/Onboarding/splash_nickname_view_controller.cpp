/*
 * Collects the nickname and country of an account nobody can look up, saves both on the current
 * user and moves on to the address-book pane. loadView builds the column of controls, wires the
 * nickname validator, the country pop-up and the buttons to the handlers below, and starts with
 * Continue disabled. Return in the field, Return on the pop-up and the Continue button all lead to
 * submitForm, and the two Return paths reach it only while Continue is enabled. selectedCountry_
 * keeps the default country from construction until the user picks another.
 */
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_nickname_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/link_button.h"
#include "Core/Formatters/nickname_formatter.h"
#include "Core/analytics_provider.h"
#include "Core/country_manager.h"
#include "Core/reachability_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Controls/formatter_validators.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/onboarding_pane_layout.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_no_spam_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"
#include "UserInterface/Base/pane_keys.h"

#include <QKeyEvent>
#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>

using namespace OnboardingPaneLayout;

// The country starts as the country manager's default, or null when there is no manager, and stays
// that way unless the user picks another in the pop-up.
SplashNicknameViewController::SplashNicknameViewController(QString nickname)
    : nickname_(std::move(nickname)),
      selectedCountry_(CountryManager::sharedInstance() ? CountryManager::sharedInstance()->defaultCountry() : nullptr)
{
}

SplashNicknameViewController::~SplashNicknameViewController() = default;

void SplashNicknameViewController::loadView()
{
    SplashView* view = makePaneView(QStringLiteral("SplashNicknameViewController"));
    windowTitle_ = makeWindowTitle(view);
    messageLabel_ = makeMessageLabel(QStringLiteral("messageLabel"), view);
    nicknameTextField_ = makeTextField(QStringLiteral("nicknameTextField"), 0, view);
    countryPopUpButton_ = makeCountryPopUpButton(view);
    continueButton_ = makeButton(QStringLiteral("continueButton"), 0, view);
    cancelButton_ = makeLinkButton(QStringLiteral("cancelButton"), view);

    QVBoxLayout* column = columnOf(view);
    column->addStretch(1);
    column->addWidget(windowTitle_);
    column->addWidget(messageLabel_);
    column->addSpacing(8);
    column->addWidget(nicknameTextField_, 0, Qt::AlignHCenter);
    column->addWidget(countryPopUpButton_, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(continueButton_, 0, Qt::AlignHCenter);
    column->addWidget(cancelButton_, 0, Qt::AlignHCenter);
    column->addStretch(2);
    setView(view);
    PaneKeys::install(view, continueButton_, cancelButton_, nicknameTextField_);

    // The validator reports each edit as a proposed string and a string to validate; only the
    // second decides whether Continue is enabled.
    auto* formatter = new NicknameFormatterValidator(nicknameTextField_);
    formatter->setListener([this](const QString& proposed, const QString& toValidate) {
        nicknameFormatterDidUpdateTextFieldWithString(proposed, toValidate);
    });
    nicknameTextField_->setValidator(formatter);
    QObject::connect(countryPopUpButton_, &QComboBox::activated, this, [this] { didChangeSelectedCountry(); });
    QObject::connect(continueButton_, &QPushButton::clicked, this, [this] { didPressContinueButton(); });
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { didPressCancelButton(); });

    countryPopUpButton_->setDelegate(this);
    continueButton_->setButtonStyle(0);
    continueButton_->setEnabled(false);
    fillCountryPopUp(countryPopUpButton_,
                     CountryManager::sharedInstance() ? CountryManager::sharedInstance()->defaultCountry() : nullptr);
    localizeWithString(windowTitle_.data(), QStringLiteral("SPLASH_NICKNAME_TITLE"));
    localizeWithString(messageLabel_.data(), QStringLiteral("SPLASH_NICKNAME_DESCRIPTION"));
    localizeWithString(nicknameTextField_.data(), QStringLiteral("NICKNAME"));
    localizeWithString(continueButton_.data(), QStringLiteral("CONTINUE"));
    localizeWithString(cancelButton_.data(), QStringLiteral("CANCEL"));
    // Return checks Continue's state itself, so an invalid nickname cannot be sent from the
    // keyboard either.
    onReturnKey(nicknameTextField_, [this] {
        if (continueButton_ && continueButton_->isEnabled()) submitForm();
    });
    // Validating the prefilled nickname here sets Continue's state before any edit reaches the
    // validator's listener, so a valid carried nickname can be sent at once.
    nicknameTextField_->setText(nickname_);
    validateFormAndUpdateContinueButtonStateWithNickname(nickname_);
}

void SplashNicknameViewController::validateFormAndUpdateContinueButtonStateWithNickname(const QString& nickname)
{
    // A null pointer, with the button not built or already destroyed, makes this do nothing;
    // otherwise the button follows stringIsValidNickname.
    if (continueButton_) continueButton_->setEnabled(NicknameFormatter::stringIsValidNickname(nickname));
}

void SplashNicknameViewController::nicknameFormatterDidUpdateTextFieldWithString(const QString&, const QString& toValidate)
{
    validateFormAndUpdateContinueButtonStateWithNickname(toValidate);
}

void SplashNicknameViewController::didChangeSelectedCountry()
{
    // The country is read back from the pop-up's current index and its flag is redrawn to match;
    // this is the only place selectedCountry_ changes after construction.
    selectedCountry_ = countryAtSelectedIndex(countryPopUpButton_);
    showFlagOfCountry(countryPopUpButton_, selectedCountry_);
}

bool SplashNicknameViewController::popUpButtonShouldPerformReceivedEvent(PopUpButton* popUp, QKeyEvent* event)
{
    // Anything but a key press, and any key but Return or Enter, is passed through to the pop-up.
    if (!event || event->type() != QEvent::KeyPress) return true;
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return true;
    // Return submits only when Continue is enabled and the event comes from this pane's own
    // pop-up. Either way the false result tells the pop-up not to perform the key itself.
    if (continueButton_ && continueButton_->isEnabled() && popUp == countryPopUpButton_.data()) submitForm();
    return false;
}

void SplashNicknameViewController::didPressContinueButton()
{
    submitForm();
}

void SplashNicknameViewController::submitForm()
{
    auto reachability = ReachabilityManager::sharedManager();
    // With no reachability manager or no connection, the connection-error pane is pushed, and
    // nothing is reported or saved.
    if (!reachability || !reachability->isReachable()) {
        if (NavigationController* stack = navigationController())
            stack->pushViewController(std::make_shared<ConnectionErrorViewController>(), true);
        return;
    }
    sendOnboardingState(10);
    if (auto users = UserManager::sharedManager()) {
        if (auto user = users->user()) {
            user->setCountry(selectedCountry_);
            // The nickname is read from the field at submit time, not from the constructor's
            // argument, and a destroyed field saves an empty one. With no user manager or no user,
            // nothing is saved, but the pane still moves on.
            user->setNickname(nicknameTextField_ ? nicknameTextField_->text() : QString());
        }
    }
    if (auto provider = AnalyticsProvider::sharedProvider()) provider->trackOnboardIncognito();
    if (NavigationController* stack = navigationController())
        stack->pushViewController(std::make_shared<SplashNoSpamViewController>(), true);
}

void SplashNicknameViewController::didPressCancelButton()
{
    // Cancel pops without touching the user, so the nickname edited here is not handed back to the
    // previous pane.
    sendOnboardingState(11);
    if (NavigationController* stack = navigationController()) stack->popViewControllerAnimated(true);
}
