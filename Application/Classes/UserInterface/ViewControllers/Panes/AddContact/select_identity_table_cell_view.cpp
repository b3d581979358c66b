/*
 * Builds one row widget of the identity selection and keeps it in step with a shared object value.
 * The constructor makes every child, including both the check mark and the invite label with its
 * accept icon, and transparent for mouse so all clicks reach the cell. setObjectValue copies the
 * value's fields into the views, and setPublicKey then deletes the children that do not fit the
 * row's kind. The guarded pointers turn null on deletion, so layOut and showSelection skip the
 * missing pieces. A click toggles the value's selection itself unless a click handler is set.
 */
#include "UserInterface/ViewControllers/Panes/AddContact/select_identity_table_cell_view.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "Core/identity_formatter.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"

#include <QMouseEvent>

#include <algorithm>

namespace {

namespace Layout {
// Pixel sizes shared by layOut: text and icon columns are derived from these, not from the
// children's own size hints.
constexpr int avatarSize = 40;
constexpr int inset = 10;
constexpr int iconSize = 22;
constexpr int inviteWidth = 60;
const char* const nameColor = "#4A4A4A";
const char* const identifierColor = "#8E8E8E";
const char* const inviteColor = "#77BE36";
}  // namespace Layout

// The label stretches its pixmap to whatever geometry layOut gives it, and lets clicks fall
// through to the cell.
QLabel* iconLabel(const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setScaledContents(true);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

SelectIdentityTableCellView::SelectIdentityTableCellView(QWidget* parent) : TableCellView(parent)
{
    setObjectName(QStringLiteral("SelectIdentityTableCellView"));
    setBackgroundColor(QColor(Qt::white));
    avatarImageView_ = new AvatarImageView(this);
    avatarImageView_->setObjectName(QStringLiteral("avatarImageView"));
    // Every child is transparent for mouse events, so a click anywhere in the row arrives at the
    // cell's mouseReleaseEvent.
    avatarImageView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    nameField_ = plainLabel(QStringLiteral("nameField"), {}, this);
    nameField_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
    nameField_->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(Layout::nameColor)));
    nameField_->setAttribute(Qt::WA_TransparentForMouseEvents);
    identifierField_ = plainLabel(QStringLiteral("identifierField"), {}, this);
    identifierField_->setFont(applicationFont(QStringLiteral("OpenSans"), 12));
    identifierField_->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(Layout::identifierColor)));
    identifierField_->setAttribute(Qt::WA_TransparentForMouseEvents);
    inviteLabel_ = plainLabel(QStringLiteral("inviteLabel"), {}, this);
    inviteLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 12));
    inviteLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(Layout::inviteColor)));
    inviteLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    inviteLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    localizeWithString(inviteLabel_.data(), QStringLiteral("CHAT_SELECT_IDENTITIES_INVITE"));
    checkmarkIcon_ = iconLabel(QStringLiteral("checkmarkIcon"), this);
    checkmarkIcon_->setPixmap(ImageResources::imageNamed(QStringLiteral("friend-checkmark")));
    acceptIcon_ = iconLabel(QStringLiteral("acceptIcon"), this);
    acceptIcon_->setPixmap(ImageResources::imageNamed(QStringLiteral("accept-button-empty")));
    // A real size before the table sets one, so the first layOut has a width and height to place
    // the children in; resizeEvent lays out again later.
    resize(400, kRowHeight);
    layOut();
}

QPixmap SelectIdentityTableCellView::defaultAvatar()
{
    // Loaded once on the first call and then handed out as copies of the same pixmap.
    static const QPixmap avatar = ImageResources::imageNamed(QStringLiteral("blank-avatar"));
    return avatar;
}

void SelectIdentityTableCellView::setObjectValue(const GoogleContactObjectValuePtr& objectValue)
{
    objectValue_ = objectValue;
    // A null value is stored, but the views keep whatever they showed before.
    if (!objectValue_) return;
    setContact(objectValue_->contact());
    setImage(objectValue_->image());
    // The selection is applied before the key; setPublicKey calls showSelection again once it has
    // removed the widgets that do not apply.
    setSelection(objectValue_->selection());
    setIdentity(objectValue_->identity());
    setPublicKey(objectValue_->publicKey());
}

void SelectIdentityTableCellView::setContact(const GoogleContactPtr& contact)
{
    contact_ = contact;
    if (contact_) {
        const QString name = contact_->displayName();
        // An empty name leaves the previous text in the field.
        if (!name.isEmpty()) nameField_->setText(PeerTextFormatter::isolated(name));
    }
}

void SelectIdentityTableCellView::setImage(const QPixmap& image)
{
    avatarImageView_->setImage(image.isNull() ? defaultAvatar() : image);
}

void SelectIdentityTableCellView::setIdentity(const QString& identity)
{
    // Only the part after the last colon is shown: "kind:value" shows "value", "a:b:c" shows "c",
    // and text without a colon is shown whole.
    const qsizetype colon = identity.lastIndexOf(QLatin1Char(':'));
    identifierField_->setText(colon < 0 ? identity : identity.mid(colon + 1));
}

void SelectIdentityTableCellView::setPublicKey(const QString& publicKey)
{
    publicKey_ = publicKey;
    if (!publicKey_.isEmpty()) {
        // Deleting through the guarded pointers nulls them, so the other methods skip these
        // widgets; a later call does not bring them back.
        delete inviteLabel_.data();
        delete acceptIcon_.data();
    } else {
        delete checkmarkIcon_.data();
    }
    showSelection();
}

void SelectIdentityTableCellView::setSelection(bool selection)
{
    selection_ = selection;
    showSelection();
}

void SelectIdentityTableCellView::showSelection()
{
    // A row with a key shows or hides its check mark; a row without one swaps the accept icon
    // between its filled and empty image.
    if (!publicKey_.isEmpty()) {
        if (checkmarkIcon_) checkmarkIcon_->setHidden(!selection_);
    } else if (acceptIcon_) {
        acceptIcon_->setPixmap(ImageResources::imageNamed(selection_ ? QStringLiteral("accept-button")
                                                                     : QStringLiteral("accept-button-empty")));
    }
}

void SelectIdentityTableCellView::mouseReleaseEvent(QMouseEvent* event)
{
    // A release outside the cell, such as a press dragged off the row, is ignored, as is any
    // button but the left.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    // With a handler set, the cell leaves its value and check state alone and only the handler
    // runs.
    if (clickHandler_) {
        clickHandler_();
    } else if (objectValue_) {
        // The shared value is toggled first and the cell then mirrors it, so the value stays the
        // source of the row's state.
        objectValue_->setSelection(!objectValue_->selection());
        setSelection(objectValue_->selection());
    }
}

void SelectIdentityTableCellView::resizeEvent(QResizeEvent* event)
{
    TableCellView::resizeEvent(event);
    layOut();
}

void SelectIdentityTableCellView::layOut()
{
    const int w = width();
    const int h = height();
    avatarImageView_->setGeometry(Layout::inset, (h - Layout::avatarSize) / 2, Layout::avatarSize, Layout::avatarSize);
    // With the layout constants the text starts at 10·2 + 40 = 60 and the icon at w − 32; in a 400
    // wide cell the icon sits at 368 and the text gets 368 − 60 − 60 = 248.
    const int textLeft = Layout::inset * 2 + Layout::avatarSize;
    const int iconLeft = w - Layout::inset - Layout::iconSize;
    // Clamped at zero because a cell narrower than 152 would give the labels a negative width.
    const int textWidth = std::max(0, iconLeft - Layout::inviteWidth - textLeft);
    // The name sits in the 20 pixels above the vertical middle and the identifier in the 18 below;
    // at height 60 that is y 10 and y 30.
    nameField_->setGeometry(textLeft, h / 2 - 20, textWidth, 20);
    identifierField_->setGeometry(textLeft, h / 2, textWidth, 18);
    // Each icon is checked because setPublicKey may have deleted it.
    if (checkmarkIcon_) checkmarkIcon_->setGeometry(iconLeft, (h - Layout::iconSize) / 2, Layout::iconSize, Layout::iconSize);
    if (acceptIcon_) acceptIcon_->setGeometry(iconLeft, (h - Layout::iconSize) / 2, Layout::iconSize, Layout::iconSize);
    if (inviteLabel_) inviteLabel_->setGeometry(iconLeft - Layout::inviteWidth - 6, 0, Layout::inviteWidth, h);
}
