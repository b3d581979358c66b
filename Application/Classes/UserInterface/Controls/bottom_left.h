#pragma once

#include <QPointF>
#include <QRectF>

// The interface's measures are written from the bottom-left corner of the view, y upwards;
// Qt draws from the top-left, y downwards. Every conversion goes through these.
namespace BottomLeft {

inline QRectF toTopLeft(const QRectF& rect, qreal height)
{
    return QRectF(rect.x(), height - rect.y() - rect.height(), rect.width(), rect.height());
}

inline QPointF toTopLeft(const QPointF& point, qreal height)
{
    return QPointF(point.x(), height - point.y());
}

}  // namespace BottomLeft
