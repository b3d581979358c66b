/*
 * Draws one message row of the transcript and also the date divider row. A message row has a
 * bubble holding an optional picture, the message text, a call-duration line and a time stamp, and
 * received kinds also get an avatar. setObjectValue stores the row value and calls prepareCell,
 * which fills and sizes the labels; layoutSubviews then places everything from the label width and
 * the cell height. Whisper messages count down through a file-wide table of repeating timers keyed
 * by message id, driven by a replaceable shared clock. Each tick refreshes the cell configured
 * last for the message, and when the timeout is reached the message is removed from its
 * conversation. Static helpers measure text and widths so that row heights match what the cell
 * draws.
 */
#include "UserInterface/ViewControllers/Panes/Transcript/message_bubble_table_cell_view.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/notification_names.h"
#include "Foundation/shared_instance.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/conversations_manager.h"
#include "Models/conversation_model.h"
#include "UserInterface/Base/fonts.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/bubble_view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"
#include "UserInterface/ViewControllers/Panes/Transcript/datestamp_util.h"
#include "UserInterface/ViewControllers/Panes/Transcript/picture_image_view.h"

#include <QFontMetricsF>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// The default clock: a repeating Timer that calls tick at each interval.
class TimerCountdownClock : public WhisperCountdownClock {
public:
    std::shared_ptr<Timer> scheduleRepeatingTimer(std::chrono::milliseconds interval, std::function<void()> tick) override
    {
        return Timer::scheduledTimer(interval, true, std::move(tick));
    }
};

SharedInstance<WhisperCountdownClock>& clockSlot()
{
    // The slot holds the default TimerCountdownClock until replaceSharedClock puts another clock
    // in. Only countdowns started after a replacement use the new clock.
    static SharedInstance<WhisperCountdownClock> slot([] { return std::make_shared<TimerCountdownClock>(); });
    return slot;
}

// The running countdowns by message id. The timer lives here rather than in a cell, since
// the countdown goes on while the transcript makes new cells or none at all; each tick goes
// to the cell configured last for the message. Main thread only.
struct Countdown {
    std::shared_ptr<Timer> timer;
    MessageModelPtr message;
    std::optional<QString> contactPublicKey;
    QPointer<MessageBubbleTableCellView> cell;
};

QHash<QString, Countdown>& countdowns()
{
    static QHash<QString, Countdown> running;
    return running;
}

void tickCountdown(const QString& messageID);

void startOrRetargetCountdown(MessageBubbleTableCellView* cell, const MessageModelPtr& message,
                              const std::optional<QString>& contactPublicKey)
{
    // If a countdown is already running for this message, only its target cell changes. A cell
    // made again on reload therefore never starts a second timer or restarts the count.
    auto found = countdowns().find(message->id());
    if (found != countdowns().end() && found->timer && found->timer->isValid()) {
        found->cell = cell;
        return;
    }
    const QString id = message->id();
    // The tick lambda captures only the id and looks the entry up anew each second. Once the entry
    // is gone, a late tick simply returns.
    Countdown countdown{nullptr, message, contactPublicKey, cell};
    countdown.timer = WhisperCountdownClock::sharedClock()->scheduleRepeatingTimer(std::chrono::seconds(1),
                                                                                  [id] { tickCountdown(id); });
    // The message keeps the timer as well; it is cleared when the countdown ends.
    message->setWhisperTimer(countdown.timer);
    countdowns().insert(id, countdown);
}

void tickCountdown(const QString& messageID)
{
    auto found = countdowns().find(messageID);
    if (found == countdowns().end()) return;
    const MessageModelPtr message = found->message;
    // Each tick adds one second to whisperViewed. Example: with timeout 10 and whisperViewed at 9,
    // the tick makes it 10, which is not below 10, so the countdown ends.
    const std::int64_t viewed = message->whisperViewed() + 1;
    message->setWhisperViewed(viewed);
    if (viewed < message->timeout()) {
        // The cell may have been destroyed, in which case the QPointer is null, or reused for
        // another message. The label is refreshed only when the cell still shows this message.
        if (found->cell && found->cell->message() == message) found->cell->updateTimestamp();
        return;
    }
    // The entry is copied before erase, because erase invalidates found and the timer and key are
    // still needed afterwards.
    const Countdown ended = *found;
    countdowns().erase(found);
    if (ended.timer) ended.timer->invalidate();
    message->setWhisperTimer({});
    // The conversation is the message's own: a sender who is no contact still has one.
    const std::optional<QString> key = message->conversationKey() ? message->conversationKey() : ended.contactPublicKey;
    // The message is removed only when a conversation is found for the key. The entry is already
    // erased either way, so the ticks stop.
    if (auto conversation = ConversationModel::modelWithConversationKey(key)) conversation->removeMessages({message});
}

QFont messageFont() { return applicationFont(QStringLiteral("OpenSans"), 12); }

// A word wider than the bubble (a link, a key) breaks where it must instead of running out
// of the bubble; the row height measures the text with the same layout.
double layoutMessageText(QTextLayout& layout, double width, Qt::Alignment alignment)
{
    // Lines are stacked with the font's leading between them but not above the first line. height
    // starts at minus the leading, so the first addition cancels it. Example: two lines of 17 with
    // leading 1 are placed at 0 and 18, for a total height of 35.
    QTextOption option(alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const double leading = QFontMetricsF(layout.font()).leading();
    double height = -leading;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        height += leading;
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    // If no line is created, height stays at minus the leading; the clamp keeps the result at zero
    // or more.
    return std::max(0.0, height);
}

// Turns each newline into a Unicode line separator, at which QTextLayout breaks the line.
QString withLineSeparators(QString text) { return text.replace(QLatin1Char('\n'), QChar::LineSeparator); }

class MessageTextLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Paints with the same layout function that messageTextHeight uses, so the drawn text
        // wraps exactly as the row height was measured. Only the horizontal part of the alignment
        // is passed on.
        if (text().isEmpty()) return;
        QTextLayout layout(withLineSeparators(text()), font());
        layoutMessageText(layout, contentsRect().width(), alignment() & Qt::AlignHorizontal_Mask);
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        layout.draw(&painter, contentsRect().topLeft());
    }
};

}  // namespace

double MessageBubbleTableCellView::messageTextHeight(const QString& text, double width)
{
    // Empty text measures zero rather than the height of one empty line.
    if (text.isEmpty()) return 0;
    QTextLayout layout(withLineSeparators(text), messageFont());
    return layoutMessageText(layout, width, Qt::AlignLeft);
}

// Through the palette rather than a style sheet: cells are configured at every reload, and a
// style sheet would be parsed and applied again each time.
void setTextColor(QLabel* label, const QString& hex)
{
    const QColor color = ColorExtensions::colorWithHex(hex);
    QPalette palette = label->palette();
    // Skipping an unchanged colour avoids a setPalette call on every reconfiguration.
    if (palette.color(QPalette::WindowText) == color) return;
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

namespace {

// Vertical layout of a bubble, shared with the row heights: top inset of the bubble, the
// padding above the text and the time stamp line below it.
constexpr int kBubbleTop = 4;
constexpr int kTextTop = 6;
constexpr int kPictureGap = 4;
constexpr int kTimestampHeight = 14;
constexpr int kCallTimeHeight = 18;

}  // namespace

std::shared_ptr<WhisperCountdownClock> WhisperCountdownClock::sharedClock() { return clockSlot().get(); }

void WhisperCountdownClock::replaceSharedClock(std::shared_ptr<WhisperCountdownClock> clock)
{
    clockSlot().replace(std::move(clock));
}

MessageBubbleTableCellView::MessageBubbleTableCellView(const QString& identifier, QWidget* parent)
    : TableCellView(parent), identifier_(identifier)
{
    // The identifier names the cell kind. Only the four received kinds get an avatar, and any
    // identifier containing "Call" centres its time stamp.
    setObjectName(identifier);
    bubble_ = new BubbleView(this);
    bubble_->setObjectName(QStringLiteral("bubble"));
    // Clicks pass through the bubble to this cell, whose mousePressEvent tests the bubble's shape
    // itself.
    bubble_->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (identifier == QLatin1String("ReceivedMessageCell") || identifier == QLatin1String("ReceivedImageCell") ||
        identifier == QLatin1String("ReceivedWhisperMessageCell") ||
        identifier == QLatin1String("MissedReceivedCallMessageCell")) {
        avatarImageView_ = new AvatarImageView(this);
        avatarImageView_->setObjectName(QStringLiteral("avatarImageView"));
    }
    pictureImageView_ = new PictureImageView(bubble_);
    pictureImageView_->setObjectName(QStringLiteral("pictureImageView"));
    pictureImageView_->hide();
    // The picture and the labels are children of the bubble, so layoutSubviews places them in
    // bubble coordinates.
    messageLabel_ = makePlainText(new MessageTextLabel(bubble_));
    messageLabel_->setObjectName(QStringLiteral("messageLabel"));
    messageLabel_->setWordWrap(true);
    messageLabel_->setFont(messageFont());
    messageLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    messageLabel_->setTextInteractionFlags(Qt::NoTextInteraction);
    callTimeLabel_ = plainLabel(QStringLiteral("callTimeLabel"), {}, bubble_);
    callTimeLabel_->setFont(applicationFont(QStringLiteral("OpenSans"), 11));
    callTimeLabel_->setAlignment(Qt::AlignCenter);
    setTextColor(callTimeLabel_, QStringLiteral("#6F6F6F"));
    timestampLabel_ = plainLabel(QStringLiteral("timestampLabel"), {}, bubble_);
    timestampLabel_->setFont(applicationFont(QStringLiteral("OpenSans"), 10));
    setTextColor(timestampLabel_, QStringLiteral("#9B9B9B"));
    const bool isCall = identifier.contains(QLatin1String("Call"));
    timestampLabel_->setAlignment((isCall ? Qt::AlignHCenter : Qt::AlignRight) | Qt::AlignVCenter);
}

MessageBubbleTableCellView::~MessageBubbleTableCellView() = default;

std::int64_t MessageBubbleTableCellView::type() const
{
    // Without a row value, these accessors report no kind, no contact, no message, and not latest.
    return objectValue_ ? objectValue_->cellViewType() : CellViewTypeNone;
}
ContactModelPtr MessageBubbleTableCellView::contact() const { return objectValue_ ? objectValue_->contact() : nullptr; }
MessageModelPtr MessageBubbleTableCellView::message() const { return objectValue_ ? objectValue_->message() : nullptr; }
bool MessageBubbleTableCellView::isLatestMessage() const { return objectValue_ && objectValue_->isLatestMessage(); }

QString MessageBubbleTableCellView::messageStringForObjectValue(const ConversationMessagesObjectValuePtr& objectValue)
{
    if (!objectValue) return {};
    const std::int64_t kind = objectValue->cellViewType();
    // Fills %1 in the localised call text with the contact's display name, wrapped by
    // PeerTextFormatter::isolated. A format without %1 is used as it stands, and a missing contact
    // gives an empty name.
    auto callText = [&](const char* key) {
        const QString format = LanguageManager::stringForKey(QString::fromLatin1(key));
        const ContactModelPtr contact = objectValue->contact();
        const QString name = contact ? PeerTextFormatter::isolated(contact->displayName().value_or(QString())) : QString();
        return format.contains(QLatin1String("%1")) ? format.arg(name) : format;
    };
    switch (kind) {
    case CellViewTypeCompletedCall: return callText("CHAT_COMPLETED_CALL");
    case CellViewTypeMissedReceivedCall: return callText("CHAT_MISSED_RECEIVED_CALL");
    case CellViewTypeMissedSentCall: return callText("CHAT_MISSED_SENT_CALL");
    case CellViewTypeReceivedMessage:
    case CellViewTypeSentMessage:
    case CellViewTypeFailedMessage:
    case CellViewTypeReceivedImage:
    case CellViewTypeReceivedWhisper:
    case CellViewTypeSentWhisper: {
        const MessageModelPtr message = objectValue->message();
        // A missing message or a missing string gives empty text.
        return message ? PeerTextFormatter::isolated(message->stringValue().value_or(QString())) : QString();
    }
    default:
        appLog(QStringLiteral("ERROR: Forming attributed string for unknown bubble type."));
        return {};
    }
}

QSizeF MessageBubbleTableCellView::displayedImageSizeForMessage(const MessageModelPtr& message)
{
    const QSizeF size = message ? message->imageSize() : QSizeF();
    // A picture whose fetch failed has no size: it shows the failed-photo image instead.
    if (size.width() > 0 && size.height() > 0 && std::isfinite(size.width()) && std::isfinite(size.height()))
        return size;
    const QImage failed = PictureImageView::failedPhotoImage();
    // When the failed-photo image is missing too, a square with sides of kPictureWidth is assumed.
    return failed.isNull() ? QSizeF(kPictureWidth, kPictureWidth) : QSizeF(failed.size());
}

int MessageBubbleTableCellView::messageLabelWidthForObjectValue(const ConversationMessagesObjectValuePtr& objectValue,
                                                                int maximumWidth)
{
    const MessageModelPtr message = objectValue ? objectValue->message() : nullptr;
    // A picture always takes the full picture width, whatever the text.
    if (message && message->imageSpec()) return kPictureWidth;
    const QFontMetricsF metrics(messageFont());
    const QString text = messageStringForObjectValue(objectValue);
    double natural = 0;
    // The natural width is that of the widest line between newlines. It is rounded up and 2 pixels
    // are added, then kept between kMinimumLabelWidth and maximumWidth; the minimum wins when
    // maximumWidth is smaller. Example: a 101.3-pixel line with a maximum of 400 gives 104 when
    // the minimum is below that.
    for (const QString& line : text.split(QLatin1Char('\n')))
        natural = std::max(natural, metrics.horizontalAdvance(line));
    const int width = std::max(kMinimumLabelWidth, static_cast<int>(std::ceil(natural)) + 2);
    return std::max(kMinimumLabelWidth, std::min(width, maximumWidth));
}

void MessageBubbleTableCellView::setObjectValue(const ConversationMessagesObjectValuePtr& objectValue)
{
    objectValue_ = objectValue;
    const MessageModelPtr held = message();
    const std::int64_t kind = type();
    // A received message whose whisper has already been opened is drawn with the whisper bubble.
    bubble_->setType(kind == CellViewTypeReceivedMessage && held && held->whisperViewed() > 0 ? CellViewTypeReceivedWhisper
                                                                                              : kind);
    // Loading starts here; prepareCell then sizes the picture view and shows it.
    if (held && held->imageSpec()) pictureImageView_->loadImage(*held->imageSpec());
    prepareCell();
}

void MessageBubbleTableCellView::prepareCell()
{
    const MessageModelPtr held = message();
    const std::int64_t kind = type();
    // Without a message nothing is changed, so the cell keeps its previous contents.
    if (!held) return;

    if (avatarImageView_) {
        QPixmap avatar;
        if (const ContactModelPtr person = contact()) {
            // The avatar comes from the contact image cache only. A cache miss, or no contact,
            // shows the blank avatar.
            const QImage cached = ContactImageCacheCoordinator::sharedCoordinator()->imageForKey(
                ContactImageCacheKey(person->googleIdentifier().value_or(QString()),
                                     person->googlePhotoLinkETag().value_or(QString())));
            if (!cached.isNull()) avatar = QPixmap::fromImage(cached);
        }
        if (avatar.isNull()) avatar = ImageResources::imageNamed(QStringLiteral("blank-avatar"));
        avatarImageView_->setImage(avatar);
    }

    const int maximumWidth = maximumLabelWidth();
    // An unopened received whisper shows the hint instead of its text.
    if (!showsUnopenedWhisper()) {
        messageLabel_->setText(messageStringForObjectValue(objectValue_));
        // White text marks a whisper. For a sent whisper not yet counted, whisperActivate sets
        // whisperViewed to 1 and posts the activation, and updateTimestamp below then starts the
        // countdown if the message has a timeout. When whisperViewed is already above 0,
        // whisperActivate does nothing.
        if (kind == CellViewTypeSentWhisper || held->whisperViewed() > 0) {
            setTextColor(messageLabel_, QStringLiteral("#FFFFFF"));
            whisperActivate();
        } else {
            setTextColor(messageLabel_, QStringLiteral("#333333"));
        }
        messageLabelWidth_ = messageLabelWidthForObjectValue(objectValue_, maximumWidth);
    } else {
        showWhisperHint();
    }

    if (held->imageSpec()) {
        const QSizeF size = displayedImageSizeForMessage(held);
        // The picture is scaled to kPictureWidth keeping its aspect ratio, then reduced by 8,
        // never below 0. Example: for a 400 x 300 picture at a width of 200, 300 * 200 / 400 =
        // 150, and subtracting 8 gives 142.
        pictureImageSize_ = QSize(kPictureWidth, std::max(0, static_cast<int>(size.height() * kPictureWidth / size.width()) - 8));
        pictureImageView_->show();
    } else {
        pictureImageSize_ = QSize();
        pictureImageView_->hide();
    }

    // The time stamp is set before layout, and for an opened whisper this call can start or
    // retarget the countdown.
    updateTimestamp();

    if (kind == CellViewTypeCompletedCall) {
        const QString format = LanguageManager::stringForKey(QStringLiteral("CHAT_CALL_TIME"));
        const QString duration = held->stringValue().value_or(QString());
        // CHAT_CALL_TIME takes the call duration, stored as the message's string, in place of %1.
        callTimeLabel_->setText(format.contains(QLatin1String("%1")) ? format.arg(duration) : format);
        callTimeLabel_->show();
    } else {
        callTimeLabel_->clear();
        callTimeLabel_->hide();
    }
    layoutSubviews();
    update();
}

bool MessageBubbleTableCellView::showsUnopenedWhisper() const
{
    const MessageModelPtr held = message();
    // Unopened means a received whisper with a timeout and no second counted yet.
    return held && type() == CellViewTypeReceivedWhisper && held->timeout() > 0 && held->whisperViewed() == 0;
}

void MessageBubbleTableCellView::showWhisperHint()
{
    // Measured on the hint, never on the hidden text, and cut short rather than wrapped: the
    // row is as high as the hidden text, which may be one line.
    const QString hint = LanguageManager::stringForKey(QStringLiteral("CHAT_WHISPER_HINT"));
    const QFontMetricsF metrics(messageFont());
    const int natural = static_cast<int>(std::ceil(metrics.horizontalAdvance(hint))) + 2;
    messageLabelWidth_ = std::clamp(natural, kMinimumLabelWidth, maximumLabelWidth());
    // The hint is elided to 2 pixels less than the label width, matching the 2 pixels added to its
    // natural width.
    messageLabel_->setText(metrics.elidedText(hint, Qt::ElideRight, messageLabelWidth_ - 2));
    setTextColor(messageLabel_, QStringLiteral("#CFCFCF"));
}

void MessageBubbleTableCellView::updateTimestamp()
{
    const MessageModelPtr held = message();
    if (!held) return;
    // A whisper that has not been opened shows no time at all.
    if (held->timeout() > 0 && held->whisperViewed() == 0) {
        timestampLabel_->clear();
        return;
    }
    setTextColor(timestampLabel_, QStringLiteral("#9B9B9B"));
    // Instead of a time, a failed message shows one of two texts, depending on whether the
    // conversations manager can send it again.
    if (type() == CellViewTypeFailedMessage) {
        const auto conversations = ConversationsManager::sharedManager();
        const bool again = conversations && conversations->canSendAgain(held);
        timestampLabel_->setText(
            LanguageManager::stringForKey(again ? QStringLiteral("CHAT_MESSAGE_NOT_STORED") : QStringLiteral("CHAT_MESSAGED_FAILED")));
        return;
    }
    const QString time = held->timestamp().isValid() ? DatestampUtil::timestampStringForDate(held->timestamp()) : QString();
    // An opened whisper shows the seconds left, alone when the message has no valid time. The
    // countdown is started or retargeted while seconds remain. Example: timeout 30 and
    // whisperViewed 5 give "10:02 AM / 25 seconds".
    if (held->timeout() > 0 && held->whisperViewed() > 0) {
        if (held->whisperViewed() < held->timeout())
            startOrRetargetCountdown(this, held, objectValue_ ? objectValue_->contactPublicKey() : std::nullopt);
        const qlonglong left = std::max<std::int64_t>(held->timeout() - held->whisperViewed(), 0);
        timestampLabel_->setText(time.isEmpty() ? QStringLiteral("%1 seconds").arg(left)
                                                : QStringLiteral("%1 / %2 seconds").arg(time).arg(left));
        setTextColor(timestampLabel_, QStringLiteral("#CFCFCF"));
        return;
    }
    timestampLabel_->setText(time);
}

void MessageBubbleTableCellView::whisperActivate()
{
    const MessageModelPtr held = message();
    // whisperViewed goes from 0 to 1, so the label at once shows the timeout minus 1 second; any
    // later call returns here.
    if (!held || held->whisperViewed() != 0) return;
    held->setWhisperViewed(1);
    const QString key = objectValue_ ? objectValue_->contactPublicKey().value_or(QString()) : QString();
    // The notification carries the contact's public key (empty when there is no row value) and the
    // message itself.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidActivateWhisperMessage), {},
                                             {{QString::fromLatin1(WhisperMessageConversationKey), key},
                                              {QString::fromLatin1(WhisperMessageKey), QVariant::fromValue(held)}});
}

void MessageBubbleTableCellView::whipserCountDownTick()
{
    // Advances the shared countdown by one second, just as a timer tick would.
    if (const MessageModelPtr held = message()) tickCountdown(held->id());
}

bool MessageBubbleTableCellView::sendAgain()
{
    const MessageModelPtr held = message();
    if (!held || type() != CellViewTypeFailedMessage) return false;
    const std::shared_ptr<ConversationsManager> conversations = ConversationsManager::sharedManager();
    // Only a failed message that the conversations manager can send again is resent; true tells
    // the caller the press was used.
    if (!conversations || !conversations->canSendAgain(held)) return false;
    conversations->sendMessageAgain(held);
    return true;
}

bool MessageBubbleTableCellView::waitsToBeOpened() const
{
    const MessageModelPtr held = message();
    return held && held->timeout() >= 1 && held->whisperViewed() == 0;
}

bool MessageBubbleTableCellView::press()
{
    // Makes the same decisions as a mouse press, but without the bubble-shape test: resend first,
    // then open an unopened whisper.
    if (sendAgain()) return true;
    if (!waitsToBeOpened()) return false;
    whisperActivate();
    return true;
}

void MessageBubbleTableCellView::mousePressEvent(QMouseEvent* event)
{
    if (sendAgain()) {
        event->accept();
        return;
    }
    if (waitsToBeOpened()) {
        const QPointF inBubble = bubble_->mapFrom(this, event->position());
        // Only a press inside the drawn bubble shape opens the whisper; a press elsewhere goes to
        // the base class.
        if (BubbleView::shapeForType(bubble_->type(), QRectF(bubble_->rect())).contains(inBubble)) {
            whisperActivate();
            event->accept();
            return;
        }
    }
    TableCellView::mousePressEvent(event);
}

void MessageBubbleTableCellView::resizeEvent(QResizeEvent* event)
{
    TableCellView::resizeEvent(event);
    // After a width change the label width is measured again: from the hint for an unopened
    // whisper, otherwise from the text. An empty label keeps its width.
    if (objectValue_) {
        const int maximumWidth = maximumLabelWidth();
        if (showsUnopenedWhisper())
            showWhisperHint();
        else if (!messageLabel_->text().isEmpty())
            messageLabelWidth_ = messageLabelWidthForObjectValue(objectValue_, maximumWidth);
    }
    layoutSubviews();
}

int MessageBubbleTableCellView::maximumLabelWidth() const
{
    // A textWrapWidth_ of 0 or more overrides the cell width minus 220, which is the same inset as
    // the view controller's kTextWidthInset. The result never drops below kMinimumLabelWidth.
    return std::max(kMinimumLabelWidth, textWrapWidth_ >= 0 ? textWrapWidth_ : width() - 220);
}

void MessageBubbleTableCellView::layoutSubviews()
{
    // The arrow is decided by the bubble's own type rather than the row's kind, so an opened
    // received message set up as a whisper follows the whisper bubble.
    const std::int64_t kind = bubble_->type();
    const int labelWidth = messageLabelWidth_;
    const int pictureHeight = pictureImageSize_.isValid() ? pictureImageSize_.height() : 0;
    const int bubbleHeight = std::max(0, height() - 2 * kBubbleTop);
    const int arrow = 10;
    // The bubble width is the label, padding on each side and one 10-pixel arrow; a two-arrow,
    // centred bubble adds a second arrow. Example: a label of 100 with padding 8 gives 126, or 136
    // when centred.
    int bubbleWidth = labelWidth + 2 * kBubblePadding + arrow;
    int bubbleX = 0;
    int contentX = kBubblePadding;
    switch (BubbleView::arrowForType(kind)) {
    case BubbleView::Arrow::Left:
        bubbleX = kBubbleInset;
        contentX = arrow + kBubblePadding;
        break;
    case BubbleView::Arrow::Both:
        bubbleWidth += arrow;
        bubbleX = (width() - bubbleWidth) / 2;
        contentX = arrow + kBubblePadding;
        break;
    default:
        // Bubbles with the arrow on the right, or with none, sit against the right edge,
        // kAvatarInset in from it.
        bubbleX = width() - kAvatarInset - bubbleWidth;
        break;
    }
    bubble_->setGeometry(bubbleX, kBubbleTop, bubbleWidth, bubbleHeight);
    if (avatarImageView_) avatarImageView_->setGeometry(kAvatarInset, kBubbleTop + 4, kAvatarSize, kAvatarSize);

    int y = kTextTop;
    if (!pictureImageView_->isHidden()) {
        pictureImageView_->setGeometry(contentX, y, kPictureWidth, pictureHeight);
        y += pictureHeight + kPictureGap;
    }
    // The time stamp sits 4 pixels above the bubble's bottom, and a completed call's duration line
    // sits just above it. The message label fills the space from below the picture (or from
    // kTextTop) down to there. Example: a bubble height of 60 puts the time stamp at 42 and the
    // call line at 24.
    const int timestampTop = bubbleHeight - kTimestampHeight - 4;
    const int callTop = kind == CellViewTypeCompletedCall ? timestampTop - kCallTimeHeight : timestampTop;
    messageLabel_->setGeometry(contentX, y, labelWidth, std::max(0, callTop - y));
    if (kind == CellViewTypeCompletedCall)
        messageLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    else
        messageLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    callTimeLabel_->setGeometry(contentX, callTop, labelWidth, kCallTimeHeight);
    timestampLabel_->setGeometry(contentX, timestampTop, labelWidth, kTimestampHeight);
}

DateDividerCellView::DateDividerCellView(QWidget* parent) : TableCellView(parent)
{
    setObjectName(QStringLiteral("DateDividerCell"));
    textField_ = plainLabel(QStringLiteral("textField"), {}, this);
    textField_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 11));
    textField_->setAlignment(Qt::AlignCenter);
    setTextColor(textField_, QStringLiteral("#8A8A8A"));
    // The divider text fills the whole cell and lets clicks pass through; resizeEvent keeps it
    // filling the cell.
    textField_->setGeometry(rect());
    textField_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DateDividerCellView::resizeEvent(QResizeEvent* event)
{
    TableCellView::resizeEvent(event);
    textField_->setGeometry(rect());
}
