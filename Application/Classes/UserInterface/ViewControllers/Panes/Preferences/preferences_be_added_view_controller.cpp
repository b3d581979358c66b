/*
 * Builds the pane that shows the user's key as a QR code and as click-to-copy text, and keeps both
 * current. loadView lays out the widgets and fills them through prepareQRCode and
 * preparePublicKey. It then subscribes to the key and nickname notifications, each of which reruns
 * both. When the text field reports a copy, the "copied" notice appears, and a timer later calls
 * hideCopyAlertView to fade it out.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_be_added_view_controller.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "Foundation/notification_names.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/copy_alert_view.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_layout.h"
#include "UserInterface/ViewControllers/Panes/Preferences/qr_code.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kContainerPadding = 12;
constexpr int kLabelWidth = 480;

}  // namespace

PreferencesBeAddedViewController::PreferencesBeAddedViewController() = default;
PreferencesBeAddedViewController::~PreferencesBeAddedViewController() = default;

void PreferencesBeAddedViewController::loadView()
{
    using namespace PreferencesPaneLayout;
    View* view = makePaneView(QStringLiteral("PreferencesBeAddedViewController"));

    descriptionLabel_ = makeDescriptionLabel(QStringLiteral("descriptionLabel"), view);

    qrCodeContainer_ = new View(view);
    qrCodeContainer_->setObjectName(QStringLiteral("qrCodeContainer"));
    qrCodeContainer_->setBackgroundColor(QColor(Qt::white));
    // The image sits in a white container padded 12 pixels on each side, so a white margin
    // surrounds the code.
    qrCodeImage_ = new QRCodeImageView(qrCodeContainer_);
    qrCodeImage_->setObjectName(QStringLiteral("qrCodeImage"));
    auto* containerLayout = new QVBoxLayout(qrCodeContainer_);
    containerLayout->setContentsMargins(kContainerPadding, kContainerPadding, kContainerPadding, kContainerPadding);
    containerLayout->addWidget(qrCodeImage_, 0, Qt::AlignCenter);

    publicKeyLabel_ = new ClickToCopyTextField(view);
    publicKeyLabel_->setObjectName(QStringLiteral("publicKeyLabel"));
    publicKeyLabel_->setFont(applicationFont(QStringLiteral("OpenSans"), 12));
    publicKeyLabel_->setStyleSheet(QStringLiteral("color: #333333; background: transparent;"));
    publicKeyLabel_->setAlignment(Qt::AlignHCenter);
    publicKeyLabel_->setWordWrap(true);
    // As wide as the pane allows, up to this.
    publicKeyLabel_->setMaximumWidth(kLabelWidth);
    // This controller receives the field's copy reports in clickToCopyTextFieldDidCopyText.
    publicKeyLabel_->setClickToCopyDelegate(this);

    clickToCopyAlertView_ = new CopyAlertView(view);
    clickToCopyAlertView_->setObjectName(QStringLiteral("clickToCopyAlertView"));
    clickToCopyAlertView_->setFixedSize(200, 30);
    QLabel* copied = plainLabel(QStringLiteral("copiedLabel"), {}, clickToCopyAlertView_);
    copied->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 13));
    copied->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    copied->setAlignment(Qt::AlignCenter);
    copied->setGeometry(0, 0, 200, 30);
    // The notice fades through this effect's opacity. It stays hidden until the first copy.
    auto* opacity = new QGraphicsOpacityEffect(clickToCopyAlertView_);
    opacity->setOpacity(1.0);
    clickToCopyAlertView_->setGraphicsEffect(opacity);
    clickToCopyAlertView_->hide();

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(40, 40, 40, 30);
    layout->setSpacing(16);
    layout->addWidget(descriptionLabel_);
    layout->addWidget(qrCodeContainer_, 0, Qt::AlignHCenter);
    // Centred between stretches, not by an alignment: the column asks a line of text its
    // height for the width the label really gets, not for the column's whole width.
    auto* keyRow = new QHBoxLayout;
    keyRow->addStretch(1);
    // With a factor of 1000 against 1 on each side, the label takes nearly all free width, up to
    // its 480-pixel maximum. The two stretches split what is left.
    keyRow->addWidget(publicKeyLabel_, 1000);
    keyRow->addStretch(1);
    layout->addLayout(keyRow);
    layout->addWidget(clickToCopyAlertView_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    setView(view);

    localizeWithString(descriptionLabel_.data(), QStringLiteral("PREFERENCES_BE_ADDED_DESCRIPTION"));
    localizeWithString(copied, QStringLiteral("PREFERENCES_COPIED"));

    prepareQRCode();
    preparePublicKey();

    // Opened early in a first run the pane may come before the core told the user's key.
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Each observer is kept in observers_, so it lives as long as this controller, which its
    // callback uses through this.
    for (const char* name : {kUserDidUpdatePublicKey, kUserDidUpdateNickname})
        observers_.emplace_back(center, center.addObserver(QString::fromLatin1(name), {}, NotificationDelivery::PostingThread,
                                                           [this](const Notification&) {
                                                               prepareQRCode();
                                                               preparePublicKey();
                                                           }));
}

void PreferencesBeAddedViewController::prepareQRCode()
{
    QString publicKey;
    QString nickname;
    // With no manager or no user, key and nickname stay empty, which is handled the same as an
    // unknown key.
    if (auto users = UserManager::sharedManager())
        if (auto user = users->user()) {
            publicKey = user->publicKey();
            nickname = user->nickname();
        }
    // A code without the key would add nobody.
    if (publicKey.isEmpty()) {
        qrCodeImage_->clear();
        return;
    }
    const QByteArray payload = QRCode::beAddedPayload(publicKey, nickname);
    std::optional<QRCode::Symbol> symbol = QRCode::encodeData(payload);
    // If encoding fails, the previous image stays.
    if (!symbol) return;
    // The rendered size follows from the symbol and moduleSize 7, and qrCodeImageSize reports it.
    QImage image = QRCode::renderSymbol(*symbol, moduleSize, QRCode::codeColor());
    qrCodeImage_->setImage(std::move(image));
}

QSize PreferencesBeAddedViewController::qrCodeImageSize() const
{
    // Before loadView, or once the image view is gone, this returns an invalid QSize.
    return qrCodeImage_ ? qrCodeImage_->image().size() : QSize();
}

// Reads the same user fields as prepareQRCode. For a key K and nickname Ann, the copied text is
// "K,Ann". The shown text wraps the nickname through PeerTextFormatter::isolated.
void PreferencesBeAddedViewController::preparePublicKey()
{
    QString publicKey;
    QString nickname;
    if (auto users = UserManager::sharedManager())
        if (auto user = users->user()) {
            publicKey = user->publicKey();
            nickname = user->nickname();
        }
    // Copied as it is; shown with the name isolated, so that nothing in it turns the key round.
    if (publicKey.isEmpty())
        publicKeyLabel_->setText(QString());
    else
        publicKeyLabel_->setText(QStringLiteral("%1,%2").arg(publicKey, nickname),
                                 QStringLiteral("%1,%2").arg(publicKey, PeerTextFormatter::isolated(nickname)));
}

void PreferencesBeAddedViewController::clickToCopyTextFieldDidCopyText(ClickToCopyTextField*, const QString&)
{
    if (!clickToCopyAlertView_) return;
    // A previous fade leaves the opacity at 0, so it is set back to 1 before showing.
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(clickToCopyAlertView_->graphicsEffect()))
        effect->setOpacity(1.0);
    clickToCopyAlertView_->show();
    // Each copy schedules its own fade; the first that runs hides the notice.
    QTimer::singleShot(copyAlertDelayMilliseconds, this, [this] { hideCopyAlertView(); });
}

void PreferencesBeAddedViewController::hideCopyAlertView()
{
    if (!clickToCopyAlertView_) return;
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(clickToCopyAlertView_->graphicsEffect());
    if (!effect) {
        // Without the opacity effect there is nothing to fade, so the notice is hidden at once.
        clickToCopyAlertView_->hide();
        return;
    }
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(copyAlertFadeMilliseconds);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    // With no start value, the fade begins at the current opacity, normally 1, and runs 250
    // milliseconds to 0.
    fade->setEndValue(0.0);
    // The notice is hidden only once the fade ends. The guarded pointer skips the hide if the
    // notice was destroyed meanwhile.
    QPointer<CopyAlertView> notice = clickToCopyAlertView_;
    QObject::connect(fade, &QPropertyAnimation::finished, this, [notice] {
        if (notice) notice->hide();
    });
    // The animation, parented to this controller, deletes itself when it stops.
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}
