/*
 * Draws the rows of the contact list. The contact cell fills its labels, avatar, badges and answer
 * buttons from a ContactListObjectValue, and the category cell shows a section title.
 * setObjectValue finds the contact's conversation, watches it for unread-count changes and then
 * runs each update method. Each update touches a widget only when its value differs, then lays out
 * again through layoutSubviews, which fills the right-hand items from the right edge inward and
 * gives the name and identity the width that is left. Plain clicks pass through to the table; the
 * answer buttons, the context menu and deletion report to the delegate.
 */
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_table_cell_view.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/conversations_manager.h"
#include "Core/identity_formatter.h"
#include "UserInterface/Base/fonts.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/badge_view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>

namespace {

// The prototypes' layout, in points from the cell's left and top.
constexpr int kAvatarLeft = 12;
// The avatar's 12 pt inset plus its 25 pt width leaves an 8 pt gap before the text: 12 + 25 + 8 =
// 45.
constexpr int kTextLeft = 45;
constexpr int kNameHeight = 16;
constexpr int kIdentityHeight = 13;
constexpr int kBadgeHeight = 22;
constexpr int kRightMargin = 10;
constexpr int kAnswerButtonSize = 22;
constexpr int kAnswerButtonGap = 6;
// The answer marks are this much larger than their pictures, so the keyboard's ring goes
// round the picture instead of over it.
constexpr int kAnswerRingMargin = 2;
constexpr int kIncognitoBadgeSize = 12;
constexpr int kSentInviteSize = 14;
const char kNameColor[] = "#3B3B3B";
const char kIdentityColor[] = "#9B9B9B";
const char kSelectedColor[] = "#D2D2D2";
const char kCategoryColor[] = "#A0A0A0";

// The focus ring's radius is 22 / 2 + 2 = 13, half of the button's fixed 26 pt side, so the ring
// is a circle just outside the 22 pt icon. The flat, borderless style leaves only the icon and
// that ring visible.
QPushButton* answerButton(const QString& objectName, const QString& imageName, QWidget* parent)
{
    auto* button = new FocusRingButton(parent, kAnswerButtonSize / 2.0 + kAnswerRingMargin);
    button->setObjectName(objectName);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(QIcon(ImageResources::imageNamed(imageName)));
    button->setIconSize(QSize(kAnswerButtonSize, kAnswerButtonSize));
    button->setFixedSize(kAnswerButtonSize + 2 * kAnswerRingMargin, kAnswerButtonSize + 2 * kAnswerRingMargin);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
    return button;
}

// Decoded once: every cell without a picture shows it.
const QPixmap& blankAvatar()
{
    // A function-local static, so the image is loaded on the first cell that needs it and shared
    // by every cell after that.
    static const QPixmap image = ImageResources::imageNamed(QStringLiteral("blank-avatar"));
    return image;
}

// Skips setText when the text is unchanged, which spares the label a repaint and a layout pass on
// each refresh of a reused cell.
void setTextIfChanged(QLabel* label, const QString& text)
{
    if (label->text() != text) label->setText(text);
}

// The image scales to the fixed square. Being transparent for mouse events, the image lets clicks
// fall through to the cell and on to the table.
QLabel* imageLabel(const QString& objectName, const QString& imageName, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setPixmap(ImageResources::imageNamed(imageName));
    label->setScaledContents(true);
    label->setFixedSize(size, size);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

// The identifier decides the object name, and only "ContactPendingCell" gets the accept and reject
// buttons. Every other child is built for all kinds and is shown or hidden later by the update
// methods.
ContactListTableCellView::ContactListTableCellView(const QString& identifier, QWidget* parent)
    : TableCellView(parent), identifier_(identifier)
{
    setObjectName(identifier);
    setBackgroundColor(QColor(Qt::white));

    // Qt keeps mouse events from a widget marked this way and from its children, so nothing inside
    // the container takes clicks. Widgets that must be clickable are therefore parented to the
    // cell itself.
    container_ = new QWidget(this);
    container_->setObjectName(QStringLiteral("container"));
    container_->setAttribute(Qt::WA_TransparentForMouseEvents);

    selectedView_ = new View(this);
    selectedView_->setObjectName(QStringLiteral("selectedView"));
    selectedView_->setBackgroundColor(ColorExtensions::colorWithHex(QString::fromLatin1(kSelectedColor)));
    selectedView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    selectedView_->hide();
    // It is created after the container, so lower() is needed to put the grey selection mark
    // beneath the container and keep the name and avatar drawn on top of it.
    selectedView_->lower();

    auto* avatar = new AvatarImageView(container_);
    avatar->setObjectName(QStringLiteral("avatarImageView"));
    avatar->setFixedSize(kAvatarSize, kAvatarSize);
    avatarView_ = avatar;

    // An eliding label, so a long name is cut to the width that layoutSubviews gives it and does
    // not run under the badges.
    nameLabel_ = elidingPlainLabel(QStringLiteral("nameLabel"), QString(), container_);
    nameLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 13));
    nameLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(kNameColor)));
    identityLabel_ = plainLabel(QStringLiteral("identityLabel"), QString(), container_);
    identityLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Regular"), 10));
    identityLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(kIdentityColor)));

    incognitoBadge_ = imageLabel(QStringLiteral("incognitoBadge"), QStringLiteral("incognito-badge"),
                                 kIncognitoBadgeSize, this);
    incognitoBadge_->hide();
    // Above the avatar and everything else of the cell.
    incognitoBadge_->raise();

    sentInviteView_ = imageLabel(QStringLiteral("sentInviteView"), QStringLiteral("sent-invite"), kSentInviteSize,
                                 container_);
    sentInviteView_->hide();

    // Parented to the container with the text, and placed by layoutSubviews from the badge's own
    // width.
    unreadMessagesBadge_ = new BadgeView(container_);
    unreadMessagesBadge_->setObjectName(QStringLiteral("unreadMessagesBadge"));
    unreadMessagesBadge_->setAttribute(Qt::WA_TransparentForMouseEvents);

    if (identifier_ == QLatin1String("ContactPendingCell")) {
        // Parented to the cell, not the container, because the container's mouse transparency
        // would also cover these buttons and they could not be clicked.
        acceptButton_ = answerButton(QStringLiteral("acceptButton"), QStringLiteral("accept-button"), this);
        rejectButton_ = answerButton(QStringLiteral("rejectButton"), QStringLiteral("reject-button"), this);
        acceptButton_->setToolTip(LanguageManager::stringForKey(QStringLiteral("CHAT_ACCEPT_CONTACT_TIP")));
        rejectButton_->setToolTip(LanguageManager::stringForKey(QStringLiteral("CHAT_REJECT_CONTACT_TIP")));
        QObject::connect(acceptButton_, &QPushButton::clicked, this, [this] { didPressAcceptButton(); });
        QObject::connect(rejectButton_, &QPushButton::clicked, this, [this] { didPressRejectButton(); });
    }
    // Gives the cell a starting size so the first layout has real numbers before the table places
    // the cell at its row size.
    resize(240, kHeight);
    layoutSubviews();
}

ContactListTableCellView::~ContactListTableCellView() = default;

// A null object value clears the cell. The contact and conversation then come out null, and each
// update method handles that.
void ContactListTableCellView::setObjectValue(const ContactListObjectValuePtr& objectValue)
{
    const ContactModelPtr contact = objectValue ? objectValue->contact() : nullptr;
    ConversationModelPtr conversation;
    if (contact && contact->publicKey()) {
        if (auto manager = ConversationsManager::sharedManager())
            conversation = manager->conversationForConversationKey(contact->publicKey());
    }
    // The observer is replaced only when the conversation changes. Setting the same value again
    // keeps the existing subscription, and the old one is reset before conversation_ changes so
    // that no callback is left for the previous conversation.
    if (conversation != conversation_) {
        unreadObserver_.reset();
        conversation_ = conversation;
        if (conversation_) {
            // The callback holds only a weak reference to the cell's alive_ token. When the cell
            // is destroyed the token goes with it, and a notification already on its way does
            // nothing.
            std::weak_ptr<bool> alive = alive_;
            NotificationCenter& center = NotificationCenter::defaultCenter();
            unreadObserver_ = ScopedNotificationObserver(
                center, center.addObserver(QString::fromLatin1(kConversationDidUpdateUnreadMessageCount),
                                           QVariant::fromValue(conversation_), NotificationDelivery::MainThread,
                                           [this, alive](const Notification&) {
                                               if (alive.lock()) updateExcerptAndBadge();
                                           }));
        }
    }
    // Stored before the updates, which all read objectValue_ and not their argument.
    objectValue_ = objectValue;
    if (objectValue_) updateExcerptAndBadge();
    updateNameLabel();
    updateIdentityLabel();
    updateAvatarImage();
    updateIncognitoBadge();
    updateSentInviteImage();
    // A final layout covers updates that returned early without laying out, such as the name and
    // the avatar.
    layoutSubviews();
}

void ContactListTableCellView::setSelectable(bool selectable)
{
    selectable_ = selectable;
    updateSelectedView();
}

void ContactListTableCellView::setRowSelected(bool selected)
{
    rowSelected_ = selected;
    updateSelectedView();
}

void ContactListTableCellView::updateSelectedView()
{
    // The grey mark needs both conditions, so a pending-invitation cell, which the controller
    // makes unselectable, never shows it even when its row is selected.
    const bool shown = rowSelected_ && selectable_;
    // The widget is touched only when its state must flip: hidden while it should show, or shown
    // while it should not.
    if (selectedView_->isHidden() == shown) selectedView_->setVisible(shown);
}

void ContactListTableCellView::updateNameLabel()
{
    const ContactModelPtr contact = objectValue_ ? objectValue_->contact() : nullptr;
    // The display name goes through PeerTextFormatter::isolated before display; a contact without
    // a name gets an empty label.
    setTextIfChanged(nameLabel_, contact ? PeerTextFormatter::isolated(contact->displayName().value_or(QString())) : QString());
}

// Also picks where the name sits. With an identity line, the name spans 5 to 21 and the identity
// 21 to 34 in the 35 pt cell. Without one, the name starts at 14.
void ContactListTableCellView::updateIdentityLabel()
{
    if (!objectValue_) {
        setTextIfChanged(identityLabel_, QString());
        return;
    }
    const ContactModelPtr contact = objectValue_->contact();
    if (!contact || contact->isIncognito()) {
        setTextIfChanged(identityLabel_, QString());
        // Incognito contacts and rows without a contact show no identity line, so the name moves
        // down into that space.
        nameLabelTopConstraint_ = kNameTopIncognito;
    } else {
        setTextIfChanged(identityLabel_, IdentityFormatter::identityFromIdentity(contact->identity().value_or(QString())));
        nameLabelTopConstraint_ = kNameTopWithIdentity;
    }
    // Runs even when the label text did not change, because the name's top offset may have
    // changed.
    layoutSubviews();
}

// Looks up a picture cached under the contact's Google identifier and photo ETag; an empty
// optional becomes an empty string in the key.
void ContactListTableCellView::updateAvatarImage()
{
    const ContactModelPtr contact = objectValue_ ? objectValue_->contact() : nullptr;
    QImage image;
    if (contact) {
        if (auto cache = ContactImageCacheCoordinator::sharedCoordinator())
            image = cache->imageForKey(ContactImageCacheKey(contact->googleIdentifier().value_or(QString()),
                                                             contact->googlePhotoLinkETag().value_or(QString())));
    }
    if (image.isNull()) {
        // The "imageName" property records that the blank picture is already shown, so repeated
        // refreshes of a cell without a photo do not set the same pixmap again.
        if (avatarView_->property("imageName").toString() == QLatin1String("blank-avatar")) return;
        avatarView_->setImage(blankAvatar());
        avatarView_->setProperty("imageName", QStringLiteral("blank-avatar"));
    } else {
        avatarView_->setImage(QPixmap::fromImage(image));
        // Clearing the marker makes a later missing photo put the blank picture back instead of
        // returning early.
        avatarView_->setProperty("imageName", QString());
    }
}

void ContactListTableCellView::updateIncognitoBadge()
{
    // With no object value, the badge keeps whatever state it had.
    if (!objectValue_) return;
    const ContactModelPtr contact = objectValue_->contact();
    const bool incognito = contact && contact->isIncognito();
    // Shows the badge only for a contact marked incognito, and touches the widget only when its
    // state must flip.
    if (incognitoBadge_->isHidden() == incognito) incognitoBadge_->setVisible(incognito);
}

void ContactListTableCellView::updateSentInviteImage()
{
    if (!objectValue_) return;
    const ContactModelPtr contact = objectValue_->contact();
    if (!contact) return;
    // Only an invitation the user sent to someone not yet connected shows the marker.
    const bool shown = !contact->isConnected() && contact->wasSentInvitation();
    // Returns when the view already matches: hidden while it should stay hidden, or shown while it
    // should stay shown. Only a real change pays for the relayout.
    if (sentInviteView_->isHidden() != shown) return;
    sentInviteView_->setVisible(shown);
    layoutSubviews();
}

// Also called from the unread-count observer, so it looks the conversation up again instead of
// using conversation_.
void ContactListTableCellView::updateExcerptAndBadge()
{
    const ContactModelPtr contact = objectValue_ ? objectValue_->contact() : nullptr;
    ConversationModelPtr conversation;
    if (contact && contact->publicKey()) {
        if (auto manager = ConversationsManager::sharedManager())
            conversation = manager->conversationForConversationKey(contact->publicKey());
    }
    // Without a conversation the badge text is left as it was.
    if (!conversation) return;
    // Unread whispers override the count: the badge shows "W" for any number of them. Otherwise it
    // shows the unread message count, including "0", which layoutSubviews treats as no badge.
    const QString text = conversation->unreadWhisperCount() > 0 ? QStringLiteral("W")
                                                                 : QString::number(conversation->unreadMessagesCount());
    // An unchanged text skips the relayout. Only a changed badge width moves the labels.
    if (text == unreadMessagesBadge_->badgeText()) return;
    unreadMessagesBadge_->setBadgeText(text);
    layoutSubviews();
}

// Builds a new menu parented to the cell each time; whoever shows it sets it to delete on close.
QMenu* ContactListTableCellView::menuForEvent()
{
    const ContactModelPtr contact = objectValue_ ? objectValue_->contact() : nullptr;
    // A row with a pending invitation is answered with its buttons, not deleted.
    if (contact && contact->hasPendingInvitation()) return nullptr;
    // The menu is parented to the cell, so it is also destroyed with the cell if it is never
    // shown.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("contactMenu"));
    QAction* item = menu->addAction(LanguageManager::stringForString(QStringLiteral("Delete Contact")));
    item->setObjectName(QStringLiteral("deleteContact"));
    QObject::connect(item, &QAction::triggered, this, [this] { deleteContact(); });
    return menu;
}

void ContactListTableCellView::deleteContact()
{
    // ident_ is the contact's public key or identity, and the controller sets it to an empty
    // string on pending cells, so for them the delegate receives an empty identifier.
    if (delegate_) delegate_->deleteContactAndMessages(ident_);
}

void ContactListTableCellView::didPressAcceptButton()
{
    // The object value goes with the answer so the delegate can act on the contact even after the
    // cell has been reused for another row.
    if (delegate_) delegate_->cellView(this, true, objectValue_);
}

void ContactListTableCellView::didPressRejectButton()
{
    if (delegate_) delegate_->cellView(this, false, objectValue_);
}

void ContactListTableCellView::resizeEvent(QResizeEvent* event)
{
    // The base class handles the resize first; the children are then laid out again for the new
    // size.
    TableCellView::resizeEvent(event);
    layoutSubviews();
}

void ContactListTableCellView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = menuForEvent();
    // The event is accepted even when there is no menu, so the right click does not reach the
    // table behind the cell.
    if (!menu) {
        event->accept();
        return;
    }
    // The menu pops up without blocking and frees itself once it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

void ContactListTableCellView::mousePressEvent(QMouseEvent* event)
{
    // The table below selects the row.
    event->ignore();
}

// Places the children for the current size. The avatar and badge are anchored at the left; from
// the right margin inward come the answer buttons, the unread badge and the invitation marker, and
// the text gets what remains.
void ContactListTableCellView::layoutSubviews()
{
    const int w = width();
    const int h = height();
    container_->setGeometry(0, 0, w, h);
    selectedView_->setGeometry(0, 0, w, h);
    // Centres the 25 pt avatar vertically: (35 - 25) / 2 = 5 in a standard cell.
    const int avatarTop = (h - kAvatarSize) / 2;
    avatarView_->move(kAvatarLeft, avatarTop);
    // The badge sits on the avatar's lower right corner.
    incognitoBadge_->move(kAvatarLeft + kAvatarSize - kIncognitoBadgeSize + 2, avatarTop + kAvatarSize - kIncognitoBadgeSize + 2);

    // Example for a 240 pt pending cell, 35 tall: right starts at 230. The reject button goes to x
    // 206 and the accept button to x 178, both at y (35 - 22) / 2 - 2 = 4, and right then drops by
    // 56 to 174.
    int right = w - kRightMargin;
    if (acceptButton_ && rejectButton_) {
        const int top = (h - kAnswerButtonSize) / 2 - kAnswerRingMargin;
        rejectButton_->move(right - kAnswerButtonSize - kAnswerRingMargin, top);
        acceptButton_->move(right - 2 * kAnswerButtonSize - kAnswerButtonGap - kAnswerRingMargin, top);
        right -= 2 * kAnswerButtonSize + kAnswerButtonGap + kAnswerButtonGap;
    }
    // The badge is always given its geometry, but the text space shrinks only for a badge that
    // counts something.
    const int badgeWidth = unreadMessagesBadge_->badgeLabelWidth();
    unreadMessagesBadge_->setGeometry(right - badgeWidth, (h - kBadgeHeight) / 2, badgeWidth, kBadgeHeight);
    const QString badgeText = unreadMessagesBadge_->badgeText();
    // For example, a 20 pt badge with "3" at right = 230 spans 210 to 230, and the text now ends
    // at 206, leaving a 4 pt gap.
    if (!badgeText.isEmpty() && badgeText != QLatin1String("0")) right -= badgeWidth + 4;
    // The invitation marker sits 14 pt square, centred at y (35 - 14) / 2 = 10, with a 4 pt gap
    // before the text.
    if (!sentInviteView_->isHidden()) {
        sentInviteView_->move(right - kSentInviteSize, (h - kSentInviteSize) / 2);
        right -= kSentInviteSize + 4;
    }
    // Clamped at zero so a very narrow cell gives the labels no width instead of a negative one. A
    // 240 pt cell with no extras gets 230 - 45 = 185.
    const int textWidth = std::max(0, right - kTextLeft);
    nameLabel_->setGeometry(kTextLeft, nameLabelTopConstraint_, textWidth, kNameHeight);
    identityLabel_->setGeometry(kTextLeft, nameLabelTopConstraint_ + kNameHeight, textWidth, kIdentityHeight);
}

// A section header with a fixed layout. It ignores the mouse entirely, so clicks on it reach the
// table.
ContactListCategoryCellView::ContactListCategoryCellView(QWidget* parent) : TableCellView(parent)
{
    setObjectName(QStringLiteral("CategoryCell"));
    setBackgroundColor(QColor(Qt::white));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    textField_ = plainLabel(QStringLiteral("textField"), QString(), this);
    textField_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 10));
    textField_->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(kCategoryColor)));
    // A fixed 200 by 16 box at 12, 6; a longer title is cut by the label.
    textField_->setGeometry(12, 6, 200, 16);
}

void ContactListCategoryCellView::setStringValue(const QString& title)
{
    textField_->setText(title);
}

QString ContactListCategoryCellView::stringValue() const
{
    return textField_->text();
}
