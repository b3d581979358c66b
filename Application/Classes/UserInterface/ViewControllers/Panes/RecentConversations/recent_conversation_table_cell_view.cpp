/*
 * Draws one row of the recent conversations list: avatar, name, a one-line excerpt and an unread
 * badge, with a grey separator along the bottom edge. setObjectValue takes a row value, subscribes
 * to its conversation's unread-count notification, and fills the labels from the contact and the
 * conversation. When that notification arrives, updateExcerptAndBadge refreshes the badge and
 * excerpt. layoutSubviews runs after every change and on every resize; it places the views,
 * narrows the text when a badge is shown and elides the excerpt to the space left.
 */
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversation_table_cell_view.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "Foundation/notification_names.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/badge_view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace {

// The prototype's layout, in points from the cell's left and top.
constexpr int kAvatarLeft = 14;
// The text column starts 12 points past the avatar's right edge (14 + 44).
constexpr int kTextLeft = 70;
constexpr int kNameTop = 15;
constexpr int kNameHeight = 20;
constexpr int kExcerptTop = 37;
constexpr int kExcerptHeight = 18;
constexpr int kBadgeHeight = 22;
constexpr int kRightMargin = 14;
constexpr int kBadgeGap = 8;
const char kNameColor[] = "#3B3B3B";
const char kExcerptColor[] = "#8A8A8A";
// The separator: white 0.93.
constexpr double kSeparatorWhite = 0.93;

const QPixmap& blankAvatar()
{
    // The image is loaded once, on first use, and shared by every cell.
    static const QPixmap image = ImageResources::imageNamed(QStringLiteral("blank-avatar"));
    return image;
}

}  // namespace

RecentConversationTableCellView::RecentConversationTableCellView(QWidget* parent) : TableCellView(parent)
{
    setObjectName(QString::fromLatin1(kIdentifier));
    setBackgroundColor(QColor(Qt::white));

    container_ = new QWidget(this);
    container_->setObjectName(QStringLiteral("container"));
    // The container and the badge let mouse events pass through, so clicks land on the cell
    // itself.
    container_->setAttribute(Qt::WA_TransparentForMouseEvents);

    avatarImageView_ = new AvatarImageView(container_);
    avatarImageView_->setObjectName(QStringLiteral("avatarImageView"));
    avatarImageView_->setFixedSize(kAvatarSize, kAvatarSize);
    avatarImageView_->setImage(blankAvatar());

    nameLabel_ = elidingPlainLabel(QStringLiteral("nameLabel"), QString(), container_);
    nameLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
    nameLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(kNameColor)));

    conversationExcerptLabel_ = plainLabel(QStringLiteral("conversationExcerptLabel"), QString(), container_);
    conversationExcerptLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Regular"), 12));
    conversationExcerptLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(kExcerptColor)));

    badgeView_ = new BadgeView(container_);
    badgeView_->setObjectName(QStringLiteral("badgeView"));
    badgeView_->setAttribute(Qt::WA_TransparentForMouseEvents);

    // A provisional width gives the subviews a geometry before the first object value or resize
    // arrives.
    resize(300, kHeight);
    layoutSubviews();
}

RecentConversationTableCellView::~RecentConversationTableCellView() = default;

void RecentConversationTableCellView::setObjectValue(const RecentConversationsObjectValuePtr& objectValue)
{
    const ConversationModelPtr conversation = objectValue ? objectValue->conversation() : nullptr;
    // The cell re-subscribes only when the conversation actually changes, so setting a value with
    // the same conversation keeps the existing observer.
    if (conversation != observedConversation_) observeConversation(conversation);
    objectValue_ = objectValue;
    if (objectValue_) {
        if (const ContactModelPtr contact = objectValue_->contact()) {
            // The name is wrapped by PeerTextFormatter::isolated, and a missing display name shows
            // as empty.
            nameLabel_->setText(PeerTextFormatter::isolated(contact->displayName().value_or(QString())));
            updateAvatarImage(contact);
        }
    }
    // Without a conversation, the excerpt and the badge keep their previous text.
    if (conversation) updateExcerptAndBadge();
    layoutSubviews();
}

void RecentConversationTableCellView::observeConversation(const ConversationModelPtr& conversation)
{
    // The old subscription is dropped first, so at most one conversation drives the badge.
    unreadObserver_.reset();
    observedConversation_ = conversation;
    if (!conversation) return;
    std::weak_ptr<bool> alive = alive_;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    unreadObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kConversationDidUpdateUnreadMessageCount),
                                   QVariant::fromValue(conversation), NotificationDelivery::MainThread,
                                   [this, alive](const Notification&) {
                                       // The weak copy of alive_ fails to lock once the cell's
                                       // flag is destroyed, and the handler then does nothing.
                                       if (alive.lock()) updateExcerptAndBadge();
                                   }));
}

void RecentConversationTableCellView::updateAvatarImage(const ContactModelPtr& contact)
{
    QImage image;
    // The cache key is built from the Google identifier and the photo ETag, with an empty string
    // for either one that is missing. With no cache, or no cached image, the blank avatar is
    // shown.
    if (auto cache = ContactImageCacheCoordinator::sharedCoordinator())
        image = cache->imageForKey(ContactImageCacheKey(contact->googleIdentifier().value_or(QString()),
                                                         contact->googlePhotoLinkETag().value_or(QString())));
    avatarImageView_->setImage(image.isNull() ? blankAvatar() : QPixmap::fromImage(image));
}

void RecentConversationTableCellView::updateExcerptAndBadge()
{
    if (!objectValue_) return;
    const ConversationModelPtr conversation = objectValue_->conversation();
    if (!conversation) return;
    // A negative unread count is shown as "0", which layoutSubviews treats as no badge.
    badgeView_->setBadgeText(QString::number(static_cast<qulonglong>(std::max<std::int64_t>(0, conversation->unreadMessagesCount()))));
    excerpt_ = objectValue_->messageString();
    layoutSubviews();
}

void RecentConversationTableCellView::setRowSelected(bool selected)
{
    // Setting the same state again skips the repaint.
    if (rowSelected_ == selected) return;
    rowSelected_ = selected;
    setBackgroundColor(selected ? ColorExtensions::colorWithHex(QString::fromLatin1(kSelectedColor)) : QColor(Qt::white));
    update();
}

void RecentConversationTableCellView::paintEvent(QPaintEvent* event)
{
    TableCellView::paintEvent(event);
    QPainter painter(this);
    const QRect area = event->rect();
    // The separator is the bottom 1-pixel row, from x 0 to the right edge of the area being
    // repainted.
    painter.fillRect(QRect(0, height() - 1, area.x() + area.width(), 1), QColor::fromRgbF(kSeparatorWhite, kSeparatorWhite, kSeparatorWhite, 1.0));
}

void RecentConversationTableCellView::resizeEvent(QResizeEvent* event)
{
    TableCellView::resizeEvent(event);
    layoutSubviews();
}

void RecentConversationTableCellView::layoutSubviews()
{
    const int w = width();
    const int h = height();
    container_->setGeometry(0, 0, w, h);
    // The avatar is centred vertically: (72 − 44) / 2 = 14 at the standard height.
    avatarImageView_->move(kAvatarLeft, (h - kAvatarSize) / 2);
    const QString badge = badgeView_->badgeText();
    // An empty badge and a badge reading "0" both count as hidden and take no width.
    const bool badgeShown = !badge.isEmpty() && badge != QLatin1String("0");
    const int badgeWidth = badgeShown ? badgeView_->badgeLabelWidth() : 0;
    if (badgeShown) badgeView_->setGeometry(w - kRightMargin - badgeWidth, (h - kBadgeHeight) / 2, badgeWidth, kBadgeHeight);
    // For example, with a width of 300 and a badge 30 wide, the badge goes at x 256 and the text
    // gets 300 − 70 − 14 − 38 = 178 points; with no badge it gets 216.
    const int textWidth = std::max(0, w - kTextLeft - kRightMargin - (badgeShown ? badgeWidth + kBadgeGap : 0));
    nameLabel_->setGeometry(kTextLeft, kNameTop, textWidth, kNameHeight);
    conversationExcerptLabel_->setGeometry(kTextLeft, kExcerptTop, textWidth, kExcerptHeight);
    // One line, cut with an ellipsis where it would not fit.
    QString line = excerpt_;
    // Newlines become spaces so the excerpt stays on one line before it is elided.
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString shown =
        PeerTextFormatter::isolated(conversationExcerptLabel_->fontMetrics().elidedText(line, Qt::ElideRight, textWidth));
    // The label is touched only when the elided text differs, which avoids redundant updates on
    // every layout.
    if (conversationExcerptLabel_->text() != shown) conversationExcerptLabel_->setText(shown);
}
