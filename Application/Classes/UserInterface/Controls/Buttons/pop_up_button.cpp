/*
 * Draws a combo box with its own white frame, grey arrow block, leading image and title, in place
 * of the style's look. PopUpButtonCell places the title and paints the frame. Two child labels
 * show the image and the arrow, and they are placed again on every resize and every image change.
 * An optional delegate hears before the list opens and may drop key presses.
 */
#include "UserInterface/Controls/Buttons/pop_up_button.h"

#include "UserInterface/Controls/Buttons/button_cell.h"
#include "UserInterface/Base/geometry.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Controls/image_resources.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace {

QColor borderGrey() { return ColorExtensions::colorWithHex(QStringLiteral("#CFCFCF")); }

}  // namespace

QRectF PopUpButtonCell::titleRectForBounds(const QRectF& bounds) const
{
    // With a width of 200 and the default offset of 6, the title starts 6 in and is 168 wide; with
    // an image, the offset of 51 leaves 123.
    return QRectF(bounds.x() + xOffset_, bounds.y() + 1, bounds.width() - (xOffset_ + 26), bounds.height());
}

void PopUpButtonCell::drawBorderAndBackground(QPainter& painter, const QRectF& frame) const
{
    // The half-point inset puts the 1-pt line on whole pixels; the bottom is inset 4.5, one point
    // more than the top.
    const QRectF r(frame.x() + 3.5, frame.y() + 3.5, frame.width() - 7, frame.height() - 8);
    painter.save();
    painter.setPen(QPen(borderGrey(), 1, Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
    painter.setBrush(Qt::white);
    painter.drawRect(r);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    // The square white box is drawn first; the antialiased rounded outline is then stroked over it
    // to soften the corners.
    painter.drawRoundedRect(r, 1.18, 1.18);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The grey block is 29 wide and sits flush with the right edge of the outline, under the arrow
    // label.
    painter.fillRect(QRectF(r.x() + r.width() - 29 - 0.5, r.y(), 29, r.height()), borderGrey());
    painter.restore();
}

PopUpButton::PopUpButton(QWidget* parent)
    : QComboBox(parent), imageView_(new QLabel(this)), arrowImageView_(new QLabel(this))
{
    imageView_->setObjectName(QStringLiteral("imageView"));
    arrowImageView_->setObjectName(QStringLiteral("arrowImageView"));
    imageView_->setGeometry(0, 0, 0, 0);
    imageView_->setScaledContents(false);
    imageView_->setAlignment(Qt::AlignCenter);
    arrowImageView_->setPixmap(ImageResources::imageNamed(QStringLiteral("popup-arrow-light")));
    // The labels let the mouse through, so clicks on the image or the arrow still open the list.
    for (QLabel* view : {imageView_, arrowImageView_}) view->setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(applicationFont(QStringLiteral("OpenSans"), 13));
    setFocusPolicy(Qt::StrongFocus);
    placeImageViews();
}

void PopUpButton::setImage(const QPixmap& image)
{
    image_ = image;
    imageView_->setPixmap(image);
    // An image moves the title to 51 points; with no image it goes back to the default 6.
    cell_.adjustTitleWithXOffset(image.width() > 0 ? 19 + 10 + 22 : 6);
    placeImageViews();
    update();
}

void PopUpButton::placeImageViews()
{
    const QPixmap arrow = arrowImageView_->pixmap();
    const QSizeF arrowSize = arrow.isNull() ? QSizeF(0, 0) : QSizeF(arrow.size()) / arrow.devicePixelRatio();
    // The arrow sits 12 points in from the right and 1 below the vertical centre, in logical size.
    const QRectF arrowRect(width() - arrowSize.width() - 12, (height() - arrowSize.height()) * 0.5 + 1,
                           arrowSize.width(), arrowSize.height());
    arrowImageView_->setGeometry(rectFromBottomLeft(arrowRect, height()));
    const qreal x = image_.width() > 0 ? 19 : 0;
    // A null image gives a zero-sized label, so nothing shows at the left.
    const QRectF imageRect(x, (height() - 20) * 0.5 - 0.5, image_.isNull() ? 0 : 30, image_.isNull() ? 0 : 20);
    imageView_->setGeometry(rectFromBottomLeft(imageRect, height()));
}

void PopUpButton::resizeEvent(QResizeEvent* event)
{
    QComboBox::resizeEvent(event);
    placeImageViews();
}

void PopUpButton::showPopup()
{
    // The delegate is told before Qt builds and shows the list.
    if (delegate_) delegate_->popUpButtonMenuWillOpen(this);
    QComboBox::showPopup();
}

void PopUpButton::keyPressEvent(QKeyEvent* event)
{
    // A refused key is accepted, so neither the combo box nor its parents act on it.
    if (delegate_ && !delegate_->popUpButtonShouldPerformReceivedEvent(this, event)) {
        event->accept();
        return;
    }
    QComboBox::keyPressEvent(event);
}

void PopUpButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF bounds(rect());
    cell_.drawBorderAndBackground(painter, bounds);
    painter.setFont(font());
    painter.setPen(Qt::black);
    painter.drawText(cell_.titleRectForBounds(bounds), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     currentText());
    if (hasFocus()) drawFocusRing(painter, bounds);
}
