/*
 * Makes filtered copies of a picture. The blur renders the picture through a throwaway graphics
 * scene with Qt's blur effect. The grey filter desaturates each pixel and adds a brightness
 * offset. Both give a null image for a null input and leave the input as it was.
 */
#include "UserInterface/Controls/image_filters.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace ImageFilters {

QImage gaussianBlurOfRadius(const QImage& image, double radius)
{
    if (image.isNull()) return {};
    QGraphicsScene scene;
    auto* item = new QGraphicsPixmapItem(QPixmap::fromImage(image));
    auto* blur = new QGraphicsBlurEffect;
    // Qt's blur radius spans about two and a half standard deviations.
    blur->setBlurRadius(radius * 2.5);
    blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
    item->setGraphicsEffect(blur);
    scene.addItem(item);
    // A transparent premultiplied canvas of the source size. Rendering only the picture's own
    // rectangle cuts off any blur that spreads past its edges.
    QImage result(image.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    scene.render(&painter, QRectF(result.rect()), QRectF(QPointF(0, 0), QSizeF(image.size())));
    return result;
}

QImage grayscaleImageWithSaturationValue(const QImage& image, double saturation, double brightness)
{
    if (image.isNull()) return {};
    QImage result = image.convertToFormat(QImage::Format_ARGB32);
    const auto clampUnit = [](double v) { return std::clamp(v, 0.0, 1.0); };
    for (int y = 0; y < result.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < result.width(); ++x) {
            const QRgb pixel = line[x];
            const double r = qRed(pixel) / 255.0, g = qGreen(pixel) / 255.0, b = qBlue(pixel) / 255.0;
            // Rec. 709 luma weights. A pure red pixel has luma 0.2125, so with saturation 0 and
            // brightness 0 each component becomes round(0.2125 × 255) = 54.
            const double luma = 0.2125 * r + 0.7154 * g + 0.0721 * b;
            const auto mix = [&](double c) {
                return static_cast<int>(std::lround(clampUnit(luma + (c - luma) * saturation + brightness) * 255.0));
            };
            // Alpha passes through unchanged; the colour maths reads the unpremultiplied ARGB32
            // values from the conversion above.
            line[x] = qRgba(mix(r), mix(g), mix(b), qAlpha(pixel));
        }
    }
    return result;
}

}  // namespace ImageFilters
