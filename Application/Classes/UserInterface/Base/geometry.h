#pragma once

#include <QPointF>
#include <QRect>
#include <QRectF>

class QWidget;

// The interface's frames are written with the origin at the bottom-left corner of the parent
// and y growing upwards, in points; Qt places widgets from the top-left corner with y growing
// downwards, in pixels (one point is one pixel). Every conversion goes through these.

// A frame (x, y from the bottom, width, height) inside a parent of the given height, as a
// Qt geometry; edges are rounded to whole pixels.
QRect rectFromBottomLeft(const QRectF& frame, double parentHeight);
// The reverse: a Qt geometry inside a parent of the given height as a bottom-left frame.
QRectF rectToBottomLeft(const QRect& geometry, double parentHeight);
// A point measured from the bottom-left corner as a Qt point, and back.
QPointF pointFromBottomLeft(const QPointF& point, double parentHeight);
QPointF pointToBottomLeft(const QPointF& point, double parentHeight);

// Places a widget by a bottom-left frame inside its parent (a window without a parent: inside
// its screen's available area).
void setBottomLeftFrame(QWidget* widget, const QRectF& frame);
// The widget's frame measured from its parent's bottom-left corner.
QRectF bottomLeftFrame(const QWidget* widget);
