/*
 * Asks the user to confirm an account with no phone number or e-mail address before going on.
 * Continue reports its state and pushes the nickname pane, seeded with the nickname carried from
 * the contact-information pane; Go back reports another state and pops back. The carried nickname
 * is kept unchanged in nickname_ and is never shown on this pane.
 */
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_unlisted_account_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/onboarding_pane_layout.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_nickname_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"
#include "UserInterface/Base/pane_keys.h"

#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>

using namespace OnboardingPaneLayout;

SplashUnlistedAccountViewController::SplashUnlistedAccountViewController(QString nickname) : nickname_(std::move(nickname)) {}
SplashUnlistedAccountViewController::~SplashUnlistedAccountViewController() = default;

void SplashUnlistedAccountViewController::loadView()
{
    SplashView* view = makePaneView(QStringLiteral("SplashUnlistedAccountViewController"));
    windowTitle_ = makeWindowTitle(view);
    messageLabel_ = makeMessageLabel(QStringLiteral("messageLabel"), view);
    continueButton_ = makeButton(QStringLiteral("continueButton"), 0, view);
    orLabel_ = makeMessageLabel(QStringLiteral("orLabel"), view);
    goBackButton_ = makeButton(QStringLiteral("goBackButton"), 1, view);

    QVBoxLayout* column = columnOf(view);
    column->addStretch(1);
    column->addWidget(windowTitle_);
    column->addWidget(messageLabel_);
    column->addSpacing(16);
    column->addWidget(continueButton_, 0, Qt::AlignHCenter);
    column->addWidget(orLabel_);
    column->addWidget(goBackButton_, 0, Qt::AlignHCenter);
    column->addStretch(2);
    setView(view);
    // Continue takes the first place, the one where the address-book pane puts the button Return
    // should press, and Go back takes the second.
    PaneKeys::install(view, continueButton_, goBackButton_);

    QObject::connect(continueButton_, &QPushButton::clicked, this, [this] { didPressContinueButton(); });
    QObject::connect(goBackButton_, &QPushButton::clicked, this, [this] { didPressGoBackButton(); });

    continueButton_->setButtonStyle(0);
    goBackButton_->setButtonStyle(1);
    localizeWithString(windowTitle_.data(), QStringLiteral("SPLASH_UNLISTED_TITLE"));
    localizeWithString(messageLabel_.data(), QStringLiteral("SPLASH_UNLISTED_DESCRIPTION"));
    localizeWithString(continueButton_.data(), QStringLiteral("CONTINUE"));
    localizeWithString(orLabel_.data(), QStringLiteral("OR"));
    localizeWithString(goBackButton_.data(), QStringLiteral("GO_BACK"));
}

void SplashUnlistedAccountViewController::didPressContinueButton()
{
    sendOnboardingState(9);
    // Each press builds a new nickname pane from nickname_. After popping back from it, pressing
    // Continue again starts from the carried nickname, not from the one edited on that pane.
    if (NavigationController* stack = navigationController())
        stack->pushViewController(std::make_shared<SplashNicknameViewController>(nickname_), true);
}

void SplashUnlistedAccountViewController::didPressGoBackButton()
{
    sendOnboardingState(8);
    // Popping leaves the pane below as it was left; nothing here resets it.
    if (NavigationController* stack = navigationController()) stack->popViewControllerAnimated(true);
}
