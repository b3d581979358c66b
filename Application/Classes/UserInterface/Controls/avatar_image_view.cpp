/*
 * Shows a picture cut to the ellipse of its bounds, with an optional ring around it.
 */
#include "UserInterface/Controls/avatar_image_view.h"

#include <QPainter>
#include <QPainterPath>

AvatarImageView::AvatarImageView(QWidget* parent) : QWidget(parent)
{
    // The translucent background lets the corners outside the ellipse show what lies behind.
    setAttribute(Qt::WA_TranslucentBackground);
}

void AvatarImageView::setImage(const QPixmap& image)
{
    image_ = image;
    update();
}

void AvatarImageView::setBorderColor(const QColor& color)
{
    borderColor_ = color;
    update();
}

void AvatarImageView::setBorderWidth(double width)
{
    borderWidth_ = width;
    update();
}

void AvatarImageView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath ellipse;
    ellipse.addEllipse(QRectF(rect()));
    painter.setClipPath(ellipse);
    if (!image_.isNull()) {
        // Scaled proportionally, up or down, to fit the bounds, centred.
        const QPixmap scaled = image_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawPixmap((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled);
    }
    // The ring needs a valid colour, a non-zero alpha and a positive width.
    if (borderColor_.isValid() && borderColor_.alpha() > 0 && borderWidth_ > 0) {
        // Twice the width, half of it outside the clip.
        painter.setPen(QPen(borderColor_, borderWidth_ * 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(ellipse);
    }
}
