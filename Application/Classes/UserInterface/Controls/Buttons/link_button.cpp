/*
 * Draws an underlined text button that shows the shared focus ring over the style's own painting.
 */
#include "UserInterface/Controls/Buttons/link_button.h"

#include "UserInterface/Controls/Buttons/button_cell.h"

#include <QPainter>

LinkButton::LinkButton(QWidget* parent) : QPushButton(parent)
{
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // The padding holds the ring clear of the title and the underline.
    setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 3px 5px; }"));
}

void LinkButton::setTitle(const QString& title)
{
    QFont underlined = font();
    underlined.setUnderline(true);
    // The underline goes onto the font, so the size hint is measured with the underlined font.
    setFont(underlined);
    setText(title);
}

void LinkButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    if (!hasFocus()) return;
    QPainter painter(this);
    // The ring uses the default radius of 4 and lies in the 3 px by 5 px padding that the style
    // sheet keeps.
    drawFocusRing(painter, QRectF(rect()));
}
