/*
 * Paints the copy alert as a green pill filling the widget. A corner radius of half the height
 * gives round ends at any width, and the area around the pill stays transparent.
 */
#include "UserInterface/Controls/copy_alert_view.h"

#include "UserInterface/Controls/color_extensions.h"

#include <QPainter>
#include <QPainterPath>

CopyAlertView::CopyAlertView(QWidget* parent) : View(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void CopyAlertView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    const qreal radius = height() * 0.5;
    pill.addRoundedRect(QRectF(rect()), radius, radius);
    painter.fillPath(pill, ColorExtensions::colorWithHex(QStringLiteral("#77BE36")));
}
