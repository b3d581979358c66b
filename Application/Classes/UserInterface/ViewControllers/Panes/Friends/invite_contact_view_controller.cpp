/*
 * Builds a pane that lists the identities to summon, under a title, with cancel and invite
 * buttons. The identities come either from one string or from the identities of the non-null
 * picker row values. loadView creates the widgets and layout, then prepareButtons styles them.
 * Invite sends every identity with the user's country to the invite manager; success closes the
 * modal flow and failure shows an alert. The inviting_ flag blocks a second request, and the
 * callbacks hold a QPointer, so a controller destroyed meanwhile is ignored.
 */
#include "UserInterface/ViewControllers/Panes/Friends/invite_contact_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Core/alert_manager.h"
#include "Core/analytics_provider.h"
#include "Core/identity_formatter.h"
#include "Core/invite_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "UserInterface/Base/fonts.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/ViewControllers/Panes/Friends/friends_pane_layout.h"
#include "UserInterface/Base/pane_keys.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace {

// The pane's size when it stands alone; pushed from the add-contact pane it takes that pane's
// frame, often narrower, and its layout follows.
constexpr int kViewWidth = 500;
constexpr int kViewHeight = 360;
// Used on all four sides of the column; kSpacing separates the title, the message and the button
// row, and also the two buttons.
constexpr int kMargin = 30;
constexpr int kSpacing = 16;
constexpr int kButtonHeight = 40;

}  // namespace

// The list then holds just this identity.
InviteContactViewController::InviteContactViewController(const QString& identity) : identities_{identity} {}

// Null row values are skipped, so the list can end up empty. In that case the message shows only
// the description, and a press of invite skips the user-type report but still makes the request.
InviteContactViewController::InviteContactViewController(const std::vector<GoogleContactObjectValuePtr>& contacts)
{
    for (const GoogleContactObjectValuePtr& value : contacts)
        if (value) identities_.append(value->identity());
}

InviteContactViewController::~InviteContactViewController() = default;

void InviteContactViewController::loadView()
{
    // The frame here is the standalone size; the box layout below fits the contents to whatever
    // frame the pane actually gets.
    View* view = FriendsPaneLayout::makePaneView(kViewWidth, kViewHeight);
    view->setObjectName(QStringLiteral("InviteContactViewController"));

    windowTitle_ = FriendsPaneLayout::makeTitleLabel(view);
    // Word wrap lets a long localized title take more lines instead of widening the pane.
    windowTitle_->setWordWrap(true);
    localizeWithString(windowTitle_.data(), QStringLiteral("SPLASH_INVITE_CONTACT_TITLE"));

    // Says who is summoned; nothing typed here is sent.
    inviteMessageTextView_ = new QPlainTextEdit(view);
    inviteMessageTextView_->setObjectName(QStringLiteral("inviteMessageTextView"));
    inviteMessageTextView_->setReadOnly(true);
    inviteMessageTextView_->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    inviteMessageTextView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The text is the description, then an empty line (the empty string joins as a blank line),
    // then one formatted line per identity. For example, two identities give four lines.
    QStringList lines{LanguageManager::stringForString(QStringLiteral("SPLASH_INVITE_CONTACT_DESCRIPTION")), QString()};
    for (const QString& identity : identities_) lines.append(IdentityFormatter::contactInformationFromIdentity(identity));
    inviteMessageTextView_->setPlainText(lines.join(QLatin1Char('\n')));

    cancelButton_ = new Button(view);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    cancelButton_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
    cancelButton_->setFixedHeight(kButtonHeight);
    localizeWithString(cancelButton_.data(), QStringLiteral("CANCEL"));
    // With this as the context object, the connection ends when the controller is destroyed.
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { didPressCloseButton(); });

    inviteButton_ = new Button(view);
    inviteButton_->setObjectName(QStringLiteral("inviteButton"));
    inviteButton_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
    inviteButton_->setFixedHeight(kButtonHeight);
    localizeWithString(inviteButton_.data(), QStringLiteral("SPLASH_INVITE_CONTACT_INVITE"));
    QObject::connect(inviteButton_, &QPushButton::clicked, this, [this] { didPressInviteButton(); });

    // Everything within the pane's width, whatever frame it is given.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(kSpacing);
    // Equal stretch factors make the two buttons share the row width evenly.
    buttons->addWidget(cancelButton_, 1);
    buttons->addWidget(inviteButton_, 1);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(kSpacing);
    layout->addWidget(windowTitle_);
    // The message's stretch of 1 takes all leftover height, while the title and the buttons keep
    // their natural heights.
    layout->addWidget(inviteMessageTextView_, 1);
    layout->addLayout(buttons);

    setView(view);
    PaneKeys::install(view, inviteButton_, cancelButton_);
    prepareButtons();
}

void InviteContactViewController::prepareButtons()
{
    inviteButton_->setButtonStyle(0);
    cancelButton_->setButtonStyle(1);
}

void InviteContactViewController::didPressCloseButton() { closeFlow(); }

void InviteContactViewController::closeFlow()
{
    NavigationController* stack = navigationController();
    // A pushed pane reaches the modal controller through its navigation stack; otherwise the pane
    // asks for its own. If neither exists, nothing is closed.
    ModalNavigationController* modal = stack ? stack->modalNavigationController() : modalNavigationController();
    if (!modal) return;
    // The popped panes (this one among them) may be inside their own button's click.
    std::vector<ViewControllerPtr> popped = modal->popToRootViewControllerAnimated(true);
    // The popped controllers stay owned until the next event-loop turn, so this one is not freed
    // while its click handler is still on the stack.
    releaseOnNextTurn(std::move(popped));
}

void InviteContactViewController::didPressInviteButton()
{
    // A second press while the first summons runs would summon the same people again.
    if (inviting_) return;
    // The user type is reported only when there is someone to summon.
    if (!identities_.isEmpty()) AnalyticsProvider::sharedProvider()->setUserType(1);
    inviting_ = true;
    // The button is disabled as well as the flag set, so the block is also visible.
    if (inviteButton_) inviteButton_->setEnabled(false);
    const std::shared_ptr<UserModel> user = UserManager::sharedManager()->user();
    // The answer may come after the pane has been closed and destroyed; a null self makes both
    // callbacks return without touching members.
    QPointer<InviteContactViewController> self(this);
    InviteManager::sharedManager()->summonIdentities(
        identities_, user ? user->country() : nullptr,
        [self](const QVariant&) {
            if (!self) return;
            // The flag is reset and the button re-enabled before closing, so the pane stays usable
            // when no modal controller is found.
            self->inviting_ = false;
            if (self->inviteButton_) self->inviteButton_->setEnabled(true);
            self->closeFlow();
        },
        [self](const Error&) {
            // On failure the pane stays open with the same identities, so the user can press
            // invite again. The alert uses a fixed message key, not the error's own text.
            if (!self) return;
            self->inviting_ = false;
            if (self->inviteButton_) self->inviteButton_->setEnabled(true);
            AlertManager::handleErrorMessage(QStringLiteral("E_UNABLE_TO_INVITE_CONTACT"));
        });
}
