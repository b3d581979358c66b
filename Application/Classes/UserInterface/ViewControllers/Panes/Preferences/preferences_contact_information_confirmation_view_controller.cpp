/*
 * Runs the pane where the user types the code sent to a contact identity. loadView builds the
 * title, message, code field and two buttons, and Confirm stays disabled until the field holds
 * text. Confirming sends the code through UserManager::verifyIdentity and, on success, pops the
 * navigation stack to its root. Resend asks for a new code and reports the outcome with an alert.
 * Both requests finish in callbacks that may run after the pane is gone.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_contact_information_confirmation_view_controller.h"

#include "Core/alert_manager.h"
#include "Core/identity_formatter.h"
#include "Core/user_manager.h"
#include "UserInterface/Base/fonts.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_layout.h"
#include "UserInterface/Base/pane_keys.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

// Shows the "new code sent" message for phone and e-mail identities and returns true. A null
// identity or any other type shows nothing and returns false.
bool showNewCodeSentAlertForIdentity(const IdentityModelPtr& identity)
{
    if (!identity) return false;
    switch (identity->type()) {
    case IdentityTypePhoneNumber:
        AlertManager::handleSuccessMessage(QStringLiteral("SUCCESS_NEW_AUTH_CODE_HAS_BEEN_SENT_BY_SMS"));
        return true;
    case IdentityTypeEmail:
        AlertManager::handleSuccessMessage(QStringLiteral("SUCCESS_NEW_AUTH_CODE_HAS_BEEN_SENT_BY_EMAIL"));
        return true;
    default:
        return false;
    }
}

std::shared_ptr<PreferencesContactInformationConfirmationViewController>
PreferencesContactInformationConfirmationViewController::controllerWithIdentity(IdentityModelPtr identity)
{
    return std::make_shared<PreferencesContactInformationConfirmationViewController>(std::move(identity));
}

PreferencesContactInformationConfirmationViewController::PreferencesContactInformationConfirmationViewController(
    IdentityModelPtr identity)
    : identity_(std::move(identity))
{
}

PreferencesContactInformationConfirmationViewController::~PreferencesContactInformationConfirmationViewController() =
    default;

void PreferencesContactInformationConfirmationViewController::loadView()
{
    using namespace PreferencesPaneLayout;
    View* view = makePaneView(QStringLiteral("PreferencesContactInformationConfirmationViewController"));

    titleLabel_ = makeTitleLabel(QStringLiteral("titleLabel"), view);
    messageLabel_ = makeDescriptionLabel(QStringLiteral("messageLabel"), view);
    authorizationField_ = new TextField(view);
    authorizationField_->setObjectName(QStringLiteral("authorizationField"));
    authorizationField_->setTextFieldType(0);
    authorizationField_->setFixedSize(contentWidth, fieldHeight);
    authorizationField_->setFont(applicationFont(QStringLiteral("OpenSans"), 15));
    addButton_ = new Button(view);
    addButton_->setObjectName(QStringLiteral("addButton"));
    addButton_->setFixedSize(buttonWidth, buttonHeight);
    reSendButton_ = new Button(view);
    reSendButton_->setObjectName(QStringLiteral("reSendButton"));
    reSendButton_->setFixedSize(buttonWidth, buttonHeight);
    // textEdited fires for typing but not for text set by code, so only the user's edits update
    // the Confirm button.
    QObject::connect(authorizationField_, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
    QObject::connect(authorizationField_, &QLineEdit::returnPressed, this,
                     [this] { didPressReturnInAuthorizationField(); });
    QObject::connect(addButton_, &QPushButton::clicked, this, [this] { didPressAddButton(); });
    QObject::connect(reSendButton_, &QPushButton::clicked, this, [this] { didPressReSendButton(); });

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(16);
    buttons->addStretch(1);
    buttons->addWidget(reSendButton_);
    buttons->addWidget(addButton_);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(60, 60, 60, 40);
    layout->setSpacing(16);
    layout->addWidget(titleLabel_);
    layout->addWidget(messageLabel_);
    layout->addSpacing(8);
    layout->addWidget(authorizationField_, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    layout->addStretch(1);
    setView(view);
    PaneKeys::install(view, addButton_, nullptr, authorizationField_);

    localizeWithString(titleLabel_.data(), QStringLiteral("PREFERENCES_CONFIRMATION_TITLE"));
    localizeWithString(static_cast<QLineEdit*>(authorizationField_.data()), QStringLiteral("PREFERENCES_CONFIRMATION_CODE"));
    localizeWithString(addButton_.data(), QStringLiteral("PREFERENCES_CONFIRMATION_CONFIRM"));
    localizeWithString(reSendButton_.data(), QStringLiteral("PREFERENCES_CONFIRMATION_RESEND"));
    prepareMessageLabel();
    prepareButtons();
}

void PreferencesContactInformationConfirmationViewController::prepareMessageLabel()
{
    // Without an identity the contact is empty, and the message is shown with an empty name.
    const QString contact = identity_ ? IdentityFormatter::identityFromIdentity(identity_->stringValue()) : QString();
    // Two placeholder forms are accepted: %@ is replaced at every occurrence, and %1 is filled by
    // QString::arg. Text with neither is shown as it is. For "Code sent to %@" and contact c, the
    // label reads "Code sent to c".
    QString message = LanguageManager::stringForKey(QStringLiteral("PREFERENCES_CONFIRMATION_MESSAGE_LABEL"));
    // The text names the identity where it has a place for it.
    if (message.contains(QLatin1String("%@")))
        message.replace(QLatin1String("%@"), contact);
    else if (message.contains(QLatin1String("%1")))
        message = message.arg(contact);
    messageLabel_->setText(message);
}

void PreferencesContactInformationConfirmationViewController::prepareButtons()
{
    addButton_->setButtonStyle(0);
    reSendButton_->setButtonStyle(1);
    // Starts disabled because the field starts empty. controlTextDidChange enables it from the
    // first character typed.
    addButton_->setEnabled(false);
}

void PreferencesContactInformationConfirmationViewController::controlTextDidChange()
{
    // Emptying the field, for example by deleting all the text, disables Confirm again.
    if (addButton_ && authorizationField_) addButton_->setEnabled(!authorizationField_->text().isEmpty());
}

void PreferencesContactInformationConfirmationViewController::didPressReturnInAuthorizationField()
{
    // Return leads to submission only while Confirm is enabled, so an empty code is never sent
    // this way.
    if (!addButton_ || !addButton_->isEnabled()) return;
    if (authorizationField_) authorizationField_->clearFocus();
    submitForm();
}

void PreferencesContactInformationConfirmationViewController::didPressAddButton()
{
    // A disabled button emits no click, so this submits without checking again.
    submitForm();
}

void PreferencesContactInformationConfirmationViewController::submitForm()
{
    auto users = UserManager::sharedManager();
    // With no manager, identity or field, nothing is sent and nothing is shown.
    if (!users || !identity_ || !authorizationField_) return;
    // The callback may outlive the pane, so it holds a guarded pointer and its own copy of the
    // identity.
    QPointer<PreferencesContactInformationConfirmationViewController> self(this);
    const IdentityModelPtr identity = identity_;
    users->verifyIdentity(identity, authorizationField_->text(), [self, identity](const OptionalError& error) {
        if (error) {
            // The error alert needs only the identity, so it appears even if the pane is already
            // gone. Phone identities are told to check SMS, and all others to check e-mail.
            AlertManager::handleErrorMessage(identity->type() == IdentityTypePhoneNumber
                                                 ? QStringLiteral("E_CHECK_SMS_FOR_AUTH_CODE")
                                                 : QStringLiteral("E_CHECK_EMAIL_FOR_AUTH_CODE"));
            return;
        }
        // On success the pane pops only if it still exists and belongs to a navigation stack.
        if (!self) return;
        if (NavigationController* navigation = self->navigationController())
            navigation->popToRootViewControllerAnimated(true);
    });
}

void PreferencesContactInformationConfirmationViewController::didPressReSendButton()
{
    auto users = UserManager::sharedManager();
    if (!users || !identity_) return;
    const IdentityModelPtr identity = identity_;
    // The callback captures only the identity and never touches the pane. Any error shows one
    // generic message; success shows the type-specific message, which for other types is nothing.
    users->resendVerificationCode(identity, [identity](const OptionalError& error) {
        if (error) {
            AlertManager::handleErrorMessage(QStringLiteral("E_SOMETHING_WENT_WRONG_TRY_AGAIN"));
            return;
        }
        showNewCodeSentAlertForIdentity(identity);
    });
}
