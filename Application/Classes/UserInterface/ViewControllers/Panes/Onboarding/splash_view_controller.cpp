/*
 * Shows the first pane of the first run: a title, a message and a single create-account button.
 * Pressing the button asks the user manager to create the user in the background and pushes the
 * contact-information pane at once, without waiting for the result. A failure shows up later only
 * as an alert raised from the completion handler, which maps the manager's failure codes below
 * onto messages.
 */
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Core/alert_manager.h"
#include "Core/user_manager.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/onboarding_pane_layout.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_contact_information_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"
#include "UserInterface/Base/pane_keys.h"

#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>

using namespace OnboardingPaneLayout;

namespace {

// The user manager's failure codes of account creation.
constexpr std::int64_t kUserExists = 3;
constexpr std::int64_t kUserFileError = 4;
constexpr std::int64_t kUserCreationFailed = 5;

}  // namespace

SplashViewController::SplashViewController() = default;

SplashViewController::~SplashViewController()
{
    // clear only nulls the guarded pointer; it does not delete the title widget.
    windowTitle_.clear();
}

void SplashViewController::loadView()
{
    SplashView* view = makePaneView(QStringLiteral("SplashViewController"));
    windowTitle_ = makeWindowTitle(view);
    messageLabel_ = makeMessageLabel(QStringLiteral("messageLabel"), view);
    continueButton_ = makeButton(QStringLiteral("continueButton"), 0, view);
    QObject::connect(continueButton_, &QPushButton::clicked, this, [this] { didPressContinueButton(); });

    QVBoxLayout* column = columnOf(view);
    column->addStretch(2);
    column->addWidget(windowTitle_);
    column->addWidget(messageLabel_);
    column->addSpacing(24);
    column->addWidget(continueButton_, 0, Qt::AlignHCenter);
    column->addStretch(3);
    setView(view);
    // This pane has no second button, so nullptr fills that place.
    PaneKeys::install(view, continueButton_, nullptr);

    localizeWithString(windowTitle_.data(), QStringLiteral("SPLASH_VELMORA_TAVLO_TITLE"));
    localizeWithString(messageLabel_.data(), QStringLiteral("SPLASH_VELMORA_TAVLO_DESCRIPTION"));
    localizeWithString(continueButton_.data(), QStringLiteral("SPLASH_CREATE_ACCOUNT"));
    continueButton_->setButtonStyle(0);
    // The opening state is reported while the view is built, before any press can report the next
    // one.
    sendOnboardingState(0);
}

void SplashViewController::didPressContinueButton()
{
    sendOnboardingState(1);
    sendUserType(0);
    if (auto users = UserManager::sharedManager()) {
        users->createUserWithCompletionHandler([](const OptionalError& error) {
            // No error, or a user who already exists, counts as success and shows nothing. For
            // example, code 3 returns here, code 5 shows E_USER_CREATION_FAILED, and any other
            // code, such as 7, falls to the generic message.
            if (!error || error->code == kUserExists) return;
            if (error->code == kUserCreationFailed) AlertManager::handleErrorMessage(QStringLiteral("E_USER_CREATION_FAILED"));
            else if (error->code == kUserFileError) AlertManager::handleErrorMessage(QStringLiteral("E_USER_CREATION_FILE_ERROR"));
            else AlertManager::handleErrorMessage(QStringLiteral("E_SOMETHING_WENT_WRONG_TRY_AGAIN"));
        });
    }
    // The push does not wait for the completion handler, and it still happens with no user
    // manager, so the next pane appears whatever the outcome of creation.
    if (NavigationController* stack = navigationController())
        stack->pushViewController(std::make_shared<SplashContactInformationViewController>(), true);
}
