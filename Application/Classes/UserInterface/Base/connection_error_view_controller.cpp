/*
 * Builds the connection-error pane in code: a centred title, a grey description and one back
 * button in a vertical layout. loadView creates the widgets and installs the view, then hands the
 * keys to PaneKeys. Only after that does it style and localize the outlets, which must exist by
 * then. The button's only effect is to pop the pane off its navigation controller. Releasing the
 * popped pane is put off until the click has finished.
 */
#include "UserInterface/Base/connection_error_view_controller.h"

#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"

#include <QLabel>
#include <QVBoxLayout>

ConnectionErrorViewController::ConnectionErrorViewController() = default;
ConnectionErrorViewController::~ConnectionErrorViewController() = default;

void ConnectionErrorViewController::loadView()
{
    auto* view = new View();
    view->setObjectName(QStringLiteral("ConnectionErrorViewController"));
    view->resize(500, 420);

    windowTitle_ = plainLabel(QStringLiteral("windowTitle"), {}, view);
    windowTitle_->setFont(applicationFont(QStringLiteral("OpenSans-Light"), 26));
    windowTitle_->setAlignment(Qt::AlignHCenter);
    windowTitle_->setWordWrap(true);

    descriptionLabel_ = plainLabel(QStringLiteral("descriptionLabel"), {}, view);
    descriptionLabel_->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    descriptionLabel_->setAlignment(Qt::AlignHCenter);
    descriptionLabel_->setWordWrap(true);
    descriptionLabel_->setStyleSheet(QStringLiteral("color: #666666;"));

    backButton_ = new Button(view);
    backButton_->setObjectName(QStringLiteral("backButton"));
    backButton_->setFixedSize(200, 40);
    backButton_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
    // With this as the context object, Qt drops the connection when the controller goes, so a late
    // click cannot call into it.
    QObject::connect(backButton_, &QPushButton::clicked, this, [this] { didPressBackButton(); });

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(40, 60, 40, 40);
    layout->setSpacing(16);
    layout->addWidget(windowTitle_);
    layout->addWidget(descriptionLabel_);
    // The stretch keeps the title and description at the top and pushes the button to the bottom
    // margin.
    layout->addStretch(1);
    layout->addWidget(backButton_, 0, Qt::AlignHCenter);

    setView(view);
    // Back is the pane's only way on: Return and Escape both take it, and it has the focus.
    PaneKeys::install(view, backButton_, backButton_, backButton_);
    // Called after the outlets exist; both helpers dereference them.
    prepareButtons();
    localizeOutlets();
}

void ConnectionErrorViewController::prepareButtons()
{
    backButton_->setButtonStyle(1);
}

void ConnectionErrorViewController::localizeOutlets()
{
    localizeWithString(windowTitle_.data(), QStringLiteral("SPLASH_CONNECTION_ERROR_TITLE"));
    localizeWithString(descriptionLabel_.data(), QStringLiteral("SPLASH_CONNECTION_ERROR_DESCRIPTION"));
    localizeWithString(backButton_.data(), QStringLiteral("SPLASH_CONNECTION_ERROR_BACK"));
}

void ConnectionErrorViewController::didPressBackButton()
{
    NavigationController* stack = navigationController();
    // Without a navigation controller there is nothing to pop, and the press does nothing.
    if (!stack) return;
    // This runs inside the button's click: the popped pane, and with it the button, must
    // outlive the click, so it is released on the next turn of the main loop.
    ViewControllerPtr popped = stack->popViewControllerAnimated(true);
    releaseOnNextTurn(std::move(popped));
}
