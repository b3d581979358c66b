/*
 * Builds and shows a small window that stays on top to announce an incoming call. It shows the
 * caller's picture, name and receiving text on a dark panel, with Answer and Ignore buttons. The
 * contact is fixed at construction. loadWindow lays everything out at fixed positions and places
 * the window near the primary screen's top right corner; showWindow brings it to the front. Both
 * buttons pass their action to the voice-call manager through sendToVoiceCallManager.
 */
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_overlay_window_controller.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "UserInterface/Controls/Buttons/button.h"
#include "Core/voice_call_manager.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_support.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>


namespace {

// The window's measures, in points, and its distance from the screen's top right corner.
constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 130;
constexpr int kScreenMargin = 24;
constexpr int kAvatarSize = 64;
constexpr int kButtonWidth = 100;
constexpr int kButtonHeight = 32;

}  // namespace

// The contact may be null; the window then shows no name and gets no title.
std::shared_ptr<VoiceCallOverlayWindowController> VoiceCallOverlayWindowController::controllerWithContact(
    ContactModelPtr contact)
{
    return std::make_shared<VoiceCallOverlayWindowController>(std::move(contact));
}

VoiceCallOverlayWindowController::VoiceCallOverlayWindowController(ContactModelPtr contact)
    : contact_(std::move(contact))
{
}

VoiceCallOverlayWindowController::~VoiceCallOverlayWindowController() = default;

void VoiceCallOverlayWindowController::loadWindow()
{
    auto* window = new Window();
    window->setObjectName(QStringLiteral("VoiceCallOverlayWindow"));
    // Above other programs' windows; a frameless panel, kept out of the task bar. It never
    // takes the focus: the application becoming active closes it.
    window->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    // Fixed at 320 by 130; every child below is placed by absolute coordinates inside that area.
    window->setFixedSize(kWindowWidth, kWindowHeight);
    if (contact_) window->setWindowTitle(PeerTextFormatter::isolated(contact_->displayName().value_or(QString())));

    view_ = new View(window);
    view_->setObjectName(QStringLiteral("view"));
    view_->setGeometry(0, 0, kWindowWidth, kWindowHeight);
    view_->setBackgroundColor(ColorExtensions::colorWithHex(QStringLiteral("#2C2C2C")));

    avatarImageView_ = new AvatarImageView(view_);
    avatarImageView_->setObjectName(QStringLiteral("avatarImageView"));
    avatarImageView_->setGeometry(20, 20, kAvatarSize, kAvatarSize);
    // A null contact is passed on as it is, so the picture is whatever callAvatarForContact
    // returns for no contact.
    avatarImageView_->setImage(callAvatarForContact(contact_));

    contactNameLabel_ = elidingPlainLabel(QStringLiteral("contactNameLabel"), {}, view_);
    contactNameLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 16));
    contactNameLabel_->setStyleSheet(QStringLiteral("color: #FFFFFF;"));
    // The text column starts at x 100, right of the 64-point avatar at x 20. It is 200 wide, which
    // leaves 20 points at the right edge.
    contactNameLabel_->setGeometry(100, 20, kWindowWidth - 120, 26);
    contactNameLabel_->setText(contact_ ? PeerTextFormatter::isolated(contact_->displayName().value_or(QString())) : QString());

    auto* subtitle = new CallTextLabel(QStringLiteral("callStateLabel"), view_);
    subtitle->setFont(applicationFont(QStringLiteral("OpenSans"), 13));
    subtitle->setStyleSheet(QStringLiteral("color: #BBBBBB;"));
    subtitle->setGeometry(100, 46, kWindowWidth - 120, 20);
    // Always the receiving text, since this window only shows an incoming call.
    subtitle->setCallText(QStringLiteral("VOICE_RECEIVING_CALL"), contact_);

    answerButton_ = new Button(view_);
    answerButton_->setObjectName(QStringLiteral("answerButton"));
    answerButton_->setGeometry(100, 80, kButtonWidth, kButtonHeight);
    ignoreButton_ = new Button(view_);
    ignoreButton_->setObjectName(QStringLiteral("ignoreButton"));
    // At y 80, Answer spans x 100 to 200 and Ignore spans 210 to 310. That leaves 10 points to the
    // right edge and 18 to the bottom.
    ignoreButton_->setGeometry(100 + kButtonWidth + 10, 80, kButtonWidth, kButtonHeight);
    for (Button* button : {answerButton_.data(), ignoreButton_.data()}) {
        button->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 13));
        button->setCursor(Qt::PointingHandCursor);
    }
    answerButton_->setButtonStyle(5);
    ignoreButton_->setButtonStyle(6);
    localizeWithString(answerButton_.data(), QStringLiteral("VOICE_ANSWER_CALL"));
    localizeWithString(ignoreButton_.data(), QStringLiteral("VOICE_IGNORE_CALL"));
    QObject::connect(answerButton_, &QAbstractButton::clicked, this, [this] { didPressAnswerButton(); });
    QObject::connect(ignoreButton_, &QAbstractButton::clicked, this, [this] { didPressIgnoreButton(); });

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // availableGeometry leaves out areas the system reserves, and its right() is the last
        // pixel column, hence the +1. For an area from 0 to 1919, x = 1919 - 320 - 24 + 1 = 1576,
        // so the right edge lands at 1896, 24 short of 1920. Without a primary screen the window
        // keeps its default position.
        window->move(area.right() - kWindowWidth - kScreenMargin + 1, area.top() + kScreenMargin);
    }
    setWindow(window);
}

void VoiceCallOverlayWindowController::showWindow()
{
    Window* shown = window();
    // Because of WA_ShowWithoutActivating it appears without being activated, and raise puts it
    // above its siblings.
    shown->show();
    shown->raise();
}

void VoiceCallOverlayWindowController::didPressAnswerButton()
{
    // The description goes with the request, as it does for the call bubble's buttons.
    sendToVoiceCallManager("Answering the call", [](VoiceCallManager& manager) { manager.answerIncomingVoiceCall(); });
}

void VoiceCallOverlayWindowController::didPressIgnoreButton()
{
    sendToVoiceCallManager("Ignoring the call", [](VoiceCallManager& manager) { manager.ignoreIncomingVoiceCall(); });
}
