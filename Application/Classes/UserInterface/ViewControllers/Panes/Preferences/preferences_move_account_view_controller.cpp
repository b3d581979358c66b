/*
 * Runs the pane that shows the account-moving code: a warning text, a container for the code, and
 * a reveal button. Pressing the button raises a warning, and its OK runs prepareQRCode. That
 * method asks the user manager for the payload, and its completion handler encodes, renders and
 * shows the code, then hides the button. hideQRCode undoes all of this and bumps the shared
 * generation counter, so a handler still pending from before drops its result. hideQRCode runs at
 * load, at every hide of the view and in the destructor.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_move_account_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Core/alert_manager.h"
#include "Core/user_manager.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_layout.h"
#include "UserInterface/ViewControllers/Panes/Preferences/qr_code.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace {

constexpr int kContainerPadding = 12;
constexpr int kEmptyContainerSide = 200;

}  // namespace

PreferencesMoveAccountViewController::PreferencesMoveAccountViewController() = default;

PreferencesMoveAccountViewController::~PreferencesMoveAccountViewController()
{
    hideQRCode();
}

void PreferencesMoveAccountViewController::loadView()
{
    using namespace PreferencesPaneLayout;
    View* view = makePaneView(QStringLiteral("PreferencesMoveAccountViewController"));

    warningLabel_ = makeDescriptionLabel(QStringLiteral("warningLabel"), view);

    qrCodeContainer_ = new View(view);
    qrCodeContainer_->setObjectName(QStringLiteral("qrCodeContainer"));
    qrCodeContainer_->setMinimumSize(kEmptyContainerSide, kEmptyContainerSide);
    qrCodeImage_ = new QRCodeImageView(qrCodeContainer_);
    qrCodeImage_->setObjectName(QStringLiteral("qrCodeImage"));
    auto* containerLayout = new QVBoxLayout(qrCodeContainer_);
    containerLayout->setContentsMargins(kContainerPadding, kContainerPadding, kContainerPadding, kContainerPadding);
    containerLayout->addWidget(qrCodeImage_, 0, Qt::AlignCenter);

    revealButton_ = new Button(view);
    revealButton_->setObjectName(QStringLiteral("revealButton"));
    revealButton_->setButtonStyle(0);
    revealButton_->setFixedSize(buttonWidth, buttonHeight);
    QObject::connect(revealButton_, &QPushButton::clicked, this, [this] { didPressRevealButton(); });

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(40, 40, 40, 30);
    layout->setSpacing(16);
    layout->addWidget(warningLabel_);
    layout->addWidget(qrCodeContainer_, 0, Qt::AlignHCenter);
    layout->addWidget(revealButton_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    setView(view);

    localizeWithString(warningLabel_.data(), QStringLiteral("PREFERENCES_MOVE_ACCOUNT_DESCRIPTION"));
    localizeWithString(revealButton_.data(), QStringLiteral("PREFERENCES_MOVE_ACCOUNT_REVEAL"));

    // Leaving the pane (another pane chosen, the sidebar back on the contacts, the window
    // closed) hides its view: the code goes with it.
    view->installEventFilter(this);
    // The pane starts in the hidden state: the image cleared and hidden, the container on the pane
    // background, and the button shown.
    hideQRCode();
}

bool PreferencesMoveAccountViewController::eventFilter(QObject* watched, QEvent* event)
{
    // The filter only watches. It returns the base class's answer, so the hide event still reaches
    // the view.
    if (watched == view() && event->type() == QEvent::Hide) hideQRCode();
    return ViewController::eventFilter(watched, event);
}

void PreferencesMoveAccountViewController::didPressRevealButton()
{
    AlertManager::handleWarningMessage(
        QStringLiteral("WARNING_REVEAL_MOVE_ACCOUNT_CODE"), [this] { prepareQRCode(); }, {});
}

void PreferencesMoveAccountViewController::prepareQRCode()
{
    if (!qrCodeContainer_) return;
    // The container turns white as soon as the user confirms, before any payload arrives.
    qrCodeContainer_->setBackgroundColor(QColor(Qt::white));
    auto users = UserManager::sharedManager();
    if (!users) return;
    // Example: the counter reads 3 when the request is made. If the pane is hidden before the
    // handler runs, the counter reads 4 and the handler returns without drawing. If the controller
    // is gone, the weak pointer or the QPointer reads null instead.
    const std::weak_ptr<int> generation = generation_;
    const int expected = *generation_;
    QPointer<PreferencesMoveAccountViewController> self(this);
    // The payload is the manager's, wiped once this returns; only the rendered code stays.
    users->encodeUserDataForQRCodeWithCompletionHandler([self, generation, expected](const QByteArray& data, const OptionalError&) {
        auto current = generation.lock();
        if (!self || !current || *current != expected || !self->qrCodeImage_) return;
        std::optional<QRCode::Symbol> symbol = QRCode::encodeData(data);
        // If encoding fails, the container stays white and empty and the reveal button stays
        // visible.
        if (!symbol) return;
        QImage image = QRCode::renderSymbol(*symbol, moduleSize, QRCode::codeColor());
        // The symbol's modules are wiped once the image exists, so only the image remains.
        symbol->wipe();
        self->qrCodeImage_->setImage(std::move(image));
        self->qrCodeImage_->show();
        if (self->revealButton_) self->revealButton_->hide();
    });
}

void PreferencesMoveAccountViewController::hideQRCode()
{
    // The counter goes up first and in every case, so pending handlers are dropped even when the
    // widgets are already gone, as in the destructor.
    ++*generation_;
    if (qrCodeImage_) {
        qrCodeImage_->clear();
        qrCodeImage_->hide();
    }
    if (qrCodeContainer_) qrCodeContainer_->setBackgroundColor(PreferencesPaneLayout::paneBackground());
    if (revealButton_) revealButton_->show();
}
