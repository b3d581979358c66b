#include "UserInterface/Controls/Buttons/button_cell.h"

#include "UserInterface/Controls/color_extensions.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

// The lines either side of the ring's blue: one of the three stands out on any surface.
constexpr const char kFocusRingLightLine[] = "#FFFFFF";
constexpr const char kFocusRingDarkLine[] = "#102A4C";

void fillRounded(QPainter& painter, const QRectF& frame, qreal radius, const QColor& colour)
{
    painter.save();
    QPainterPath path;
    path.addRoundedRect(frame, radius, radius);
    painter.fillPath(path, colour);
    painter.restore();
}

}  // namespace

QColor ButtonCell::getColorForButtonType() const
{
    using ColorExtensions::colorWithHex;
    switch (style_) {
    case 1: {
        QColor grey;
        grey.setRgbF(0.6f, 0.6f, 0.6f, 1.0f);
        return grey;
    }
    case 2: return colorWithHex(QStringLiteral("#FFFFFF"));
    case 3: return colorWithHex(QStringLiteral("#91C665"));
    case 4: return colorWithHex(QStringLiteral("#D63D3D"));
    case 6: return colorWithHex(QStringLiteral("#D33336"));
    case 7: return colorWithHex(QStringLiteral("#333333"));
    default: return colorWithHex(QStringLiteral("#77BE36"));
    }
}

qreal ButtonCell::cornerRadius() const
{
    return (style_ == 5 || style_ == 6) ? 0.0 : 1.0;
}

QColor ButtonCell::titleColor() const
{
    return ColorExtensions::isLightColor(getColorForButtonType()) ? QColor(Qt::black) : QColor(Qt::white);
}

void ButtonCell::drawBezel(QPainter& painter, const QRectF& frame, bool enabled, bool highlighted) const
{
    const QColor face = getColorForButtonType();
    if (!enabled) {
        fillRounded(painter, frame, cornerRadius(), ColorExtensions::colorWithHex(QStringLiteral("#CFCFCF")));
        return;
    }
    if (highlighted) {
        fillRounded(painter, frame, cornerRadius(), ColorExtensions::darkenColorByValue(face, 0.2f));
        return;
    }
    QRectF inner = frame;
    if (style_ == 2) {
        fillRounded(painter, frame, cornerRadius(), ColorExtensions::darkenColorByValue(face, 0.3f));
        inner = frame.adjusted(1, 1, -1, -1);
    }
    fillRounded(painter, inner, cornerRadius(), face);
}

QRectF ButtonCell::titleRectForBounds(const QRectF& bounds)
{
    return bounds.translated(0, -2.5);
}

void ButtonCell::drawTitle(QPainter& painter, const QString& title, const QFont& font, const QRectF& frame) const
{
    const QRectF titleRect = titleRectForBounds(frame);
    const QFontMetricsF metrics(font);
    // The 2.5 pt lift of the title rect makes up for a cell that draws its title low in the
    // rect; Qt's own centring of the line box does not, so with the lift the title sat 2 to
    // 3 px above the middle (most visibly on the short white buttons). The capitals are
    // centred on the frame's middle line instead, on a whole pixel so the strokes stay sharp.
    const qreal baseline = std::round(frame.center().y() + metrics.capHeight() / 2);
    const qreal x = titleRect.center().x() - metrics.horizontalAdvance(title) / 2;
    painter.save();
    painter.setFont(font);
    painter.setPen(titleColor());
    painter.drawText(QPointF(x, baseline), title);
    painter.restore();
}

void drawFocusRing(QPainter& painter, const QRectF& bounds, qreal cornerRadius)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1.0);
    painter.setBrush(Qt::NoBrush);
    // Each line centred on its inset, its corners round the same centres as the bounds'; a
    // corner rounder than that would reach inside the three points (over a link's title).
    const auto band = [&](const char* color, qreal inset, qreal width) {
        painter.setPen(QPen(QColor(QString::fromLatin1(color)), width));
        qreal radius = cornerRadius - inset;
        if (radius < 2.0) radius = 0.0;
        painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), radius, radius);
    };
    band(kFocusRingDarkLine, 0.5, 1.0);
    band(kFocusRingColor, 1.5, 1.0);
    band(kFocusRingLightLine, 2.5, 1.0);
    painter.restore();
}
