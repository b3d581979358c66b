#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <cstdlib>
#include <string>

namespace tavlo::test {

// The widget as drawn, one pixel per point.
inline QImage drawn(QWidget& widget)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// "#RRGGBB/AA" for failure messages.
inline std::string describe(const QColor& c)
{
    return QStringLiteral("#%1%2%3/%4")
        .arg(c.red(), 2, 16, QLatin1Char('0'))
        .arg(c.green(), 2, 16, QLatin1Char('0'))
        .arg(c.blue(), 2, 16, QLatin1Char('0'))
        .arg(c.alpha(), 2, 16, QLatin1Char('0'))
        .toStdString();
}

// Colours equal within a step or two of rounding.
inline bool near(const QColor& a, const QColor& b, int tolerance = 2)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

inline QColor pixelAt(const QImage& image, int x, int y)
{
    return QColor::fromRgba(image.pixel(x, y));
}

}  // namespace tavlo::test
