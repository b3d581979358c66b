/*
 * Builds one row of the friend lists and keeps it in step with a GoogleContactObjectValue.
 * setObjectValue copies the value's contact name, photo and tick into the child widgets, and
 * layOut places them from fixed constants after every resize. A left click released inside the
 * cell flips the value's tick, then redraws the tick from the value, so the value holds the state
 * and the widgets only mirror it.
 */
#include "UserInterface/ViewControllers/Pickers/add_friend_table_cell_view.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"

#include <QMouseEvent>

#include <algorithm>

namespace {

// The cell's layout, from its left edge; everything is centred vertically in the 60 pt row.
constexpr int kAvatarX = 15;
constexpr int kAvatarSide = 40;
constexpr int kNameX = 67;
constexpr int kCheckmarkSide = 22;
constexpr int kCheckmarkRightMargin = 18;

}  // namespace

AddFriendTableCellView::AddFriendTableCellView(QWidget* parent) : TableCellView(parent)
{
    setObjectName(QString::fromLatin1(kIdentifier));
    resize(400, kRowHeight);

    avatarImageView_ = new AvatarImageView(this);
    avatarImageView_->setObjectName(QStringLiteral("avatarImageView"));

    nameField_ = plainLabel(QStringLiteral("nameField"), {}, this);
    nameField_->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    QPalette colours = nameField_->palette();
    colours.setColor(QPalette::WindowText, ColorExtensions::colorWithHex(QStringLiteral("#4A4A4A")));
    nameField_->setPalette(colours);

    checkmarkIcon_ = new QLabel(this);
    checkmarkIcon_->setObjectName(QStringLiteral("checkmarkIcon"));
    checkmarkIcon_->setPixmap(ImageResources::imageNamed(QStringLiteral("friend-checkmark")));
    checkmarkIcon_->setScaledContents(true);
    checkmarkIcon_->hide();

    // An empty pixmap makes setImage fall back to the blank avatar, so a new cell never shows an
    // empty picture.
    setImage({});
    layOut();
}

QPixmap AddFriendTableCellView::defaultAvatar()
{
    // A function-local static: it is loaded on the first call only, and every later call returns
    // the same pixmap.
    static const QPixmap avatar = ImageResources::imageNamed(QStringLiteral("blank-avatar"));
    return avatar;
}

void AddFriendTableCellView::setObjectValue(GoogleContactObjectValuePtr objectValue)
{
    objectValue_ = std::move(objectValue);
    // A null value is stored, but the previous value's name, picture and tick stay on screen.
    if (!objectValue_) return;
    setContact(objectValue_->contact());
    setImage(objectValue_->image());
    setSelection(objectValue_->selection());
}

void AddFriendTableCellView::setContact(GoogleContactPtr contact)
{
    contact_ = std::move(contact);
    if (!contact_) return;
    const QString name = contact_->displayName();
    // An empty display name leaves the label's earlier text in place.
    if (!name.isEmpty()) nameField_->setText(PeerTextFormatter::isolated(name));
}

void AddFriendTableCellView::setImage(const QPixmap& image)
{
    avatarImageView_->setImage(image.isNull() ? defaultAvatar() : image);
}

void AddFriendTableCellView::setSelection(bool selection)
{
    checkmarkIcon_->setVisible(selection);
}

void AddFriendTableCellView::resizeEvent(QResizeEvent* event)
{
    TableCellView::resizeEvent(event);
    layOut();
}

void AddFriendTableCellView::layOut()
{
    // For a 400 × 60 cell the avatar is a 40 pt square at (15, 10). The tick goes at x = 400 − 18
    // − 22 = 360 and y = 19. The name starts at x 67 with width 360 − 10 − 67 = 283, and that
    // width is clamped at 0 for very narrow cells.
    const int h = height();
    avatarImageView_->setGeometry(kAvatarX, (h - kAvatarSide) / 2, kAvatarSide, kAvatarSide);
    const int checkmarkX = width() - kCheckmarkRightMargin - kCheckmarkSide;
    checkmarkIcon_->setGeometry(checkmarkX, (h - kCheckmarkSide) / 2, kCheckmarkSide, kCheckmarkSide);
    nameField_->setGeometry(kNameX, 0, std::max(0, checkmarkX - 10 - kNameX), h);
}

void AddFriendTableCellView::mouseReleaseEvent(QMouseEvent* event)
{
    TableCellView::mouseReleaseEvent(event);
    // Only a left-button release that ends inside the cell toggles. The value is flipped first,
    // and the tick is then read back from it.
    if (!objectValue_ || event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    objectValue_->setSelection(!objectValue_->selection());
    setSelection(objectValue_->selection());
}
