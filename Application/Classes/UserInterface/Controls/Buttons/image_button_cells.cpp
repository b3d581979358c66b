/*
 * Draws the image buttons' named resources, picking the highlight variant from the pressed flag or
 * the on state.
 */
#include "UserInterface/Controls/Buttons/image_button_cells.h"

#include "UserInterface/Controls/image_resources.h"

#include <QPainter>
#include <QRectF>

namespace {

void drawImageNamed(QPainter& painter, const QRectF& frame, const QString& name)
{
    const QPixmap image = ImageResources::imageNamed(name);
    // A name with no resource draws nothing, and the button shows empty.
    if (image.isNull()) return;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The whole image is stretched into the frame, whatever its aspect ratio.
    painter.drawPixmap(frame, image, QRectF(image.rect()));
    painter.restore();
}

}  // namespace

QString ModalActionButtonCell::imageNameForPressed(bool pressed) const
{
    return pressed ? imagePath_ + QLatin1String("-highlight") : imagePath_;
}

void ModalActionButtonCell::draw(QPainter& painter, const QRectF& frame, bool pressed) const
{
    drawImageNamed(painter, frame, imageNameForPressed(pressed));
}

QString StatefulImageButtonCell::imageNameForState() const
{
    // Only state 1 picks the highlighted image; 0 or any other value draws the plain one.
    return buttonState_ == 1 ? imagePath_ + QLatin1String("-highlighted") : imagePath_;
}

void StatefulImageButtonCell::draw(QPainter& painter, const QRectF& frame) const
{
    drawImageNamed(painter, frame, imageNameForState());
}
