/*
 * Draws and runs the dark call bubble: a rounded body with an arrow rising near the top right, the
 * other party's picture and call text, a clock label, and the Answer, Ignore and End buttons. The
 * prepareFor methods move between the call's stages. Each one sets the text, chooses which buttons
 * show, starts or stops the clock, and then reruns layoutSubviews, which keeps the text clear of
 * the visible buttons. The contact is kept under a mutex and read back through contact(). The
 * clock runs through callTimer_ and writes into the duration label. Each button passes its action
 * to the voice-call manager through sendToVoiceCallManager.
 */
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_bubble_view.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Core/voice_call_manager.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/color_extensions.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <utility>

namespace {

// Measures inside the bubble, in points from its top left corner.
constexpr int kArrowHeight = 10;
constexpr int kCornerRadius = 8;
constexpr int kArrowTipFromRight = 25;
constexpr int kArrowHalfWidth = 10;
constexpr int kPadding = 12;
constexpr int kAvatarSize = 44;
// The text starts right of the avatar, at 12 + 44 + 10 = 66 points from the left.
constexpr int kTextLeft = kPadding + kAvatarSize + 10;
constexpr int kButtonWidth = 64;
constexpr int kButtonHeight = 28;
constexpr int kButtonSpacing = 6;

QColor bubbleColor()
{
    // Device RGB: the colour as drawn, whatever colour space the hex text was read in.
    return ColorExtensions::colorWithHex(QStringLiteral("#4A4A4A")).toRgb();
}

}  // namespace

VoiceCallBubbleView::VoiceCallBubbleView(QWidget* parent) : View(parent)
{
    setObjectName(QStringLiteral("voiceCallBubbleView"));
    // 340 by 80, the same size the bubble reports as its size hint.
    resize(defaultWidth, defaultHeight);
    setBackgroundColor(bubbleColor());

    avatarImageView_ = new AvatarImageView(this);
    avatarImageView_->setObjectName(QStringLiteral("avatarImageView"));
    // The picture made for no contact stays until setContactAndText receives one.
    avatarImageView_->setImage(callAvatarForContact(nullptr));

    contactNameLabel_ = new CallTextLabel(QStringLiteral("contactNameLabel"), this);
    contactNameLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 13));
    contactNameLabel_->setStyleSheet(QStringLiteral("color: #FFFFFF;"));

    callDurationLabel_ = plainLabel(QStringLiteral("callDurationLabel"), {}, this);
    callDurationLabel_->setFont(applicationFont(QStringLiteral("OpenSans"), 12));
    callDurationLabel_->setStyleSheet(QStringLiteral("color: #BBBBBB;"));
    // Hidden until a call starts. While it is hidden, layoutSubviews centres the name on its own.
    callDurationLabel_->hide();

    answerButton_ = new Button(this);
    answerButton_->setObjectName(QStringLiteral("answerButton"));
    ignoreButton_ = new Button(this);
    ignoreButton_->setObjectName(QStringLiteral("ignoreButton"));
    endCallButton_ = new Button(this);
    endCallButton_->setObjectName(QStringLiteral("endCallButton"));
    for (Button* button : {answerButton_.data(), ignoreButton_.data(), endCallButton_.data()}) {
        button->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 12));
        button->setCursor(Qt::PointingHandCursor);
        // All three start hidden; setButtons shows the ones each stage needs.
        button->hide();
    }
    answerButton_->setButtonStyle(5);
    ignoreButton_->setButtonStyle(6);
    endCallButton_->setButtonStyle(6);
    localizeWithString(answerButton_.data(), QStringLiteral("VOICE_ANSWER_CALL"));
    localizeWithString(ignoreButton_.data(), QStringLiteral("VOICE_IGNORE_CALL"));
    localizeWithString(endCallButton_.data(), QStringLiteral("VOICE_END_CALL_SHORT"));
    QObject::connect(answerButton_, &QAbstractButton::clicked, this, [this] { didPressAnswerCallButton(); });
    QObject::connect(ignoreButton_, &QAbstractButton::clicked, this, [this] { didPressIgnoreCallButton(); });
    QObject::connect(endCallButton_, &QAbstractButton::clicked, this, [this] { didPressEndCallButton(); });
    // A call coming in is answered or ignored from the keyboard; Escape never ends a call.
    PaneKeys::install(this, answerButton_, ignoreButton_, answerButton_);

    // Places the children once now, before any resize event arrives.
    layoutSubviews();
}

// Stops the timer so it sends no more text while the bubble is being torn down.
VoiceCallBubbleView::~VoiceCallBubbleView() { callTimer_.stop(); }

QSize VoiceCallBubbleView::sizeHint() const { return QSize(defaultWidth, defaultHeight); }

ContactModelPtr VoiceCallBubbleView::contact() const
{
    // Returns a copy of the shared pointer, taken under the lock.
    std::lock_guard lock(mutex_);
    return contact_;
}

// Worked for 340 by 80: the body starts at y 10 and is 70 high. The avatar sits at y 23 and the
// 28-point buttons at y 31. The right button is at x 264 and the left one at x 194.
void VoiceCallBubbleView::layoutSubviews()
{
    const int bodyTop = kArrowHeight;
    const int bodyHeight = height() - kArrowHeight;
    avatarImageView_->setGeometry(kPadding, bodyTop + (bodyHeight - kAvatarSize) / 2, kAvatarSize, kAvatarSize);

    const int buttonsTop = bodyTop + (bodyHeight - kButtonHeight) / 2;
    const int rightButtonX = width() - kPadding - kButtonWidth;
    const int leftButtonX = rightButtonX - kButtonSpacing - kButtonWidth;
    answerButton_->setGeometry(leftButtonX, buttonsTop, kButtonWidth, kButtonHeight);
    ignoreButton_->setGeometry(rightButtonX, buttonsTop, kButtonWidth, kButtonHeight);
    endCallButton_->setGeometry(rightButtonX, buttonsTop, kButtonWidth, kButtonHeight);

    // The text keeps clear of the buttons that may show.
    const bool twoButtons = answerButton_->isVisibleTo(this);
    const int textRight = (twoButtons ? leftButtonX : rightButtonX) - 8;
    const int textWidth = std::max(0, textRight - kTextLeft);
    const bool clock = callDurationLabel_->isVisibleTo(this);
    // With the clock, the 20-point name ends at the body's middle and the clock starts one point
    // below it; at height 80 that puts the name at y 25 and the clock at y 46. Without the clock
    // the name is centred, at y 35.
    const int nameTop = clock ? bodyTop + bodyHeight / 2 - 20 : bodyTop + (bodyHeight - 20) / 2;
    contactNameLabel_->setGeometry(kTextLeft, nameTop, textWidth, 20);
    callDurationLabel_->setGeometry(kTextLeft, bodyTop + bodyHeight / 2 + 1, textWidth, 18);
}

void VoiceCallBubbleView::resizeEvent(QResizeEvent* event)
{
    View::resizeEvent(event);
    layoutSubviews();
}

void VoiceCallBubbleView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A bubble with no background colour set paints in bubbleColor.
    const QColor color = backgroundColor().value_or(bubbleColor());

    // The body keeps the bottom edge; the arrow rises from its top edge near the right.
    const QRectF body(0, kArrowHeight, width(), height() - kArrowHeight);
    QPainterPath path;
    path.addRoundedRect(body, kCornerRadius, kCornerRadius);
    // For width 340 the arrow's tip is at (315, 0), and its base runs from x 305 to 325 along y
    // 10, the body's top edge.
    const double tipX = width() - kArrowTipFromRight;
    QPainterPath arrow;
    arrow.moveTo(tipX + kArrowHalfWidth, kArrowHeight);
    arrow.lineTo(tipX, 0);
    arrow.lineTo(tipX - kArrowHalfWidth, kArrowHeight);
    arrow.closeSubpath();
    // Uniting the two paths fills the body and the arrow as one shape, with no seam where they
    // meet.
    path = path.united(arrow);
    painter.fillPath(path, color);
}

void VoiceCallBubbleView::setContactAndText(const ContactModelPtr& contact, const QString& key)
{
    {
        std::lock_guard lock(mutex_);
        // The contact is stored even when null. In that case contact() reports no call, while the
        // label and picture keep their last content.
        contact_ = contact;
    }
    if (!contact) return;
    contactNameLabel_->setCallText(key, contact);
    avatarImageView_->setImage(callAvatarForContact(contact));
}

void VoiceCallBubbleView::setButtons(bool answer, bool ignore, bool end)
{
    // The new buttons first: a button with the keyboard that goes hands it to one of them.
    const std::pair<Button*, bool> buttons[] = {{answerButton_, answer}, {ignoreButton_, ignore}, {endCallButton_, end}};
    for (const auto& [button, shown] : buttons)
        if (shown) button->show();
    for (const auto& [button, shown] : buttons)
        if (!shown) button->hide();
}

void VoiceCallBubbleView::prepareForSendingCallToContact(const ContactModelPtr& contact)
{
    setContactAndText(contact, QStringLiteral("VOICE_SENDING_CALL"));
    setButtons(false, false, true);
    callDurationLabel_->hide();
    layoutSubviews();
}

void VoiceCallBubbleView::prepareForReceivingCallFromContact(const ContactModelPtr& contact)
{
    setContactAndText(contact, QStringLiteral("VOICE_RECEIVING_CALL"));
    setButtons(true, true, false);
    callDurationLabel_->hide();
    layoutSubviews();
}

void VoiceCallBubbleView::prepareForStartingCall(const VoiceCallSessionPtr& session)
{
    // Uses the contact stored by an earlier prepareFor call, not the session's contact.
    contactNameLabel_->setCallText(QStringLiteral("VOICE_ON_CALL"), contact());
    setButtons(false, false, true);
    // Shows 00:00 at once, before the timer's first update.
    callDurationLabel_->setText(QStringLiteral("00:00"));
    callDurationLabel_->show();
    layoutSubviews();

    // A repeated in-progress report starts the clock again from the new start time.
    callTimer_.stop();
    const VoiceCallSessionPtr source = session ? session : VoiceCallManager::sharedManager()->currentSession();
    const QDateTime start = source && source->startTimestamp() ? *source->startTimestamp() : clock_.currentTime();
    // The callback holds only a guarded pointer, so it writes nothing once the label is destroyed.
    QPointer<QLabel> label = callDurationLabel_;
    callTimer_.start(clock_, start, [label](const QString& text) {
        if (label) label->setText(text);
    });
}

void VoiceCallBubbleView::prepareForEndingCall()
{
    // With no buttons shown, the layout that follows gives the text its wider span.
    setButtons(false, false, false);
    callDurationLabel_->hide();
    stopTimer();
    {
        std::lock_guard lock(mutex_);
        contact_.reset();
    }
    layoutSubviews();
}

void VoiceCallBubbleView::updateCallTime()
{
    // Does nothing while the clock is stopped, so the label keeps its last text.
    if (callTimer_.isRunning()) callDurationLabel_->setText(callTimer_.currentText());
}

void VoiceCallBubbleView::stopTimer() { callTimer_.stop(); }

void VoiceCallBubbleView::didPressEndCallButton()
{
    // The description goes to sendToVoiceCallManager along with the manager call itself.
    sendToVoiceCallManager("Ending the call", [](VoiceCallManager& manager) { manager.stopCurrentVoiceCall(); });
}

void VoiceCallBubbleView::didPressAnswerCallButton()
{
    sendToVoiceCallManager("Answering the call", [](VoiceCallManager& manager) { manager.answerIncomingVoiceCall(); });
}

void VoiceCallBubbleView::didPressIgnoreCallButton()
{
    sendToVoiceCallManager("Ignoring the call", [](VoiceCallManager& manager) { manager.ignoreIncomingVoiceCall(); });
}
