/*
 * Offers to import the address book through a sign-in pane, or to skip it; each choice reports an
 * onboarding state. loadView lays out the column, then uses googleImportIsSetUp once to decide
 * whether Connect is enabled, whether the explanatory label shows and which button Return presses.
 * Connect checks the import setup and reachability again before it pushes the pane built by the
 * shared factory. Skip does no navigation itself and only posts the completion notification.
 */
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_no_spam_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/link_button.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Core/reachability_manager.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/ViewControllers/Panes/Friends/google_authentication_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/onboarding_pane_layout.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/onboarding_panes.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"

#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>

using namespace OnboardingPaneLayout;

SplashNoSpamViewController::SplashNoSpamViewController() = default;
SplashNoSpamViewController::~SplashNoSpamViewController() = default;

void SplashNoSpamViewController::loadView()
{
    SplashView* view = makePaneView(QStringLiteral("SplashNoSpamViewController"));
    windowTitle_ = makeWindowTitle(view);
    messageLabel_ = makeMessageLabel(QStringLiteral("messageLabel"), view);
    connectButton_ = makeButton(QStringLiteral("connectButton"), 0, view);
    importUnavailableLabel_ = makeMessageLabel(QStringLiteral("importUnavailableLabel"), view);
    orLabel_ = makeMessageLabel(QStringLiteral("orLabel"), view);
    skipButton_ = makeLinkButton(QStringLiteral("skipButton"), view);

    QVBoxLayout* column = columnOf(view);
    column->addStretch(1);
    column->addWidget(windowTitle_);
    column->addWidget(messageLabel_);
    column->addSpacing(16);
    column->addWidget(connectButton_, 0, Qt::AlignHCenter);
    // The explanation sits right under the button it accounts for; it is hidden further down when
    // the import is set up.
    column->addWidget(importUnavailableLabel_);
    column->addWidget(orLabel_);
    column->addWidget(skipButton_, 0, Qt::AlignHCenter);
    column->addStretch(2);
    setView(view);

    QObject::connect(connectButton_, &QPushButton::clicked, this, [this] { didPressConnectAddressBookButton(); });
    QObject::connect(skipButton_, &QPushButton::clicked, this, [this] { didPressSkipButton(); });

    connectButton_->setButtonStyle(0);
    localizeWithString(windowTitle_.data(), QStringLiteral("SPLASH_NO_SPAM_TITLE"));
    localizeWithString(messageLabel_.data(), QStringLiteral("SPLASH_NO_SPAM_DESCRIPTION"));
    localizeWithString(connectButton_.data(), QStringLiteral("SPLASH_NO_SPAM_CONNECT"));
    localizeWithString(orLabel_.data(), QStringLiteral("OR"));
    localizeWithString(skipButton_.data(), QStringLiteral("SPLASH_NO_SPAM_SKIP"));
    localizeWithString(importUnavailableLabel_.data(), QStringLiteral("GOOGLE_IMPORT_NOT_AVAILABLE"));

    // A copy without a Google client cannot import: say so instead of offering a click that
    // cannot work, and let Return go on without it.
    const bool importable = googleImportIsSetUp();
    connectButton_->setEnabled(importable);
    importUnavailableLabel_->setVisible(!importable);
    // Return goes to Connect when the import can work and to Skip otherwise, so the default button
    // is never a disabled one; Skip fills the second place either way.
    QPushButton* defaultButton = importable ? static_cast<QPushButton*>(connectButton_.data()) : skipButton_.data();
    PaneKeys::install(view, defaultButton, skipButton_);
}

void SplashNoSpamViewController::didPressConnectAddressBookButton()
{
    // Checked again because this handler is public and can be reached other than through the
    // disabled button; in that case it does nothing.
    if (!googleImportIsSetUp()) return;
    NavigationController* stack = navigationController();
    auto reachability = ReachabilityManager::sharedManager();
    // Offline, or with no reachability manager, the connection-error pane is pushed instead, and
    // no state is sent.
    if (!reachability || !reachability->isReachable()) {
        if (stack) stack->pushViewController(std::make_shared<ConnectionErrorViewController>(), true);
        return;
    }
    sendOnboardingState(12);
    // The sign-in pane comes from a factory held by the shared onboarding panes. If that factory
    // is unset or there is no navigation stack, nothing is pushed, although the state has already
    // been sent.
    const auto& make = OnboardingPanes::shared().makeGoogleAuthenticationViewController;
    if (stack && make) stack->pushViewController(make(), true);
}

void SplashNoSpamViewController::didPressSkipButton()
{
    sendOnboardingState(13);
    // No pane is pushed here; the notification on the default center, posted right after the state
    // report, is the only effect besides that report.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidCompleteOnboarding));
}
