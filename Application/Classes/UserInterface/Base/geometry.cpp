/*
 * Converts frames between the interface's bottom-left, y-up coordinates and Qt's top-left geometry
 * by flipping y against the height of the parent, or of the screen for a window. The setters and
 * getters find that height themselves and use the pure conversions.
 */
#include "UserInterface/Base/geometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace {

double containerHeight(const QWidget* widget)
{
    // A window has no parent, so it is measured against its screen's available height. The primary
    // screen is used when the widget has none, and the height is 0 when there is no screen at all.
    if (const QWidget* parent = widget->parentWidget()) return parent->height();
    const QScreen* screen = widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry().height() : 0.0;
}

int whole(double value)
{
    return static_cast<int>(std::lround(value));
}

}  // namespace

QRect rectFromBottomLeft(const QRectF& frame, double parentHeight)
{
    // Round the edges rather than origin and size, so neighbouring frames keep touching.
    const int left = whole(frame.x());
    const int right = whole(frame.x() + frame.width());
    // Example: frame (10.4, 20.6, 50.3, 30.2) in height 100. Left is 10 and right is round(60.7) =
    // 61. Top is round(100 - 20.6 - 30.2 = 49.2) = 49 and bottom is round(79.4) = 79, which gives
    // QRect(10, 49, 51, 30).
    const int top = whole(parentHeight - frame.y() - frame.height());
    const int bottom = whole(parentHeight - frame.y());
    return QRect(left, top, right - left, bottom - top);
}

QRectF rectToBottomLeft(const QRect& geometry, double parentHeight)
{
    return QRectF(geometry.x(), parentHeight - geometry.y() - geometry.height(), geometry.width(),
                  geometry.height());
}

QPointF pointFromBottomLeft(const QPointF& point, double parentHeight)
{
    // Flipping y is its own inverse, so this and pointToBottomLeft use the same formula.
    return QPointF(point.x(), parentHeight - point.y());
}

QPointF pointToBottomLeft(const QPointF& point, double parentHeight)
{
    return QPointF(point.x(), parentHeight - point.y());
}

void setBottomLeftFrame(QWidget* widget, const QRectF& frame)
{
    if (!widget) return;
    widget->setGeometry(rectFromBottomLeft(frame, containerHeight(widget)));
}

QRectF bottomLeftFrame(const QWidget* widget)
{
    if (!widget) return {};
    return rectToBottomLeft(widget->geometry(), containerHeight(widget));
}
