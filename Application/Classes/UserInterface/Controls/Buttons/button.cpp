/*
 * Draws the flat styled buttons and the style-drawn buttons with the shared focus ring. Each
 * Button hands its style number to its ButtonCell, and paints in order: bezel, title, then ring.
 */
#include "UserInterface/Controls/Buttons/button.h"

#include "UserInterface/Base/fonts.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

Button::Button(QWidget* parent) : Button(QString(), parent) {}

Button::Button(const QString& title, QWidget* parent) : QPushButton(title, parent)
{
    setFlat(true);
    setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 13));
    setCursor(Qt::PointingHandCursor);
    // Qt's own focus frame is turned off because paintEvent draws the ring instead; TabFocus means
    // a mouse click does not take the focus.
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFocusPolicy(Qt::TabFocus);
}

void Button::setButtonStyle(int style)
{
    buttonStyle_ = style;
    // The cell keeps its own copy of the style, and painting reads that copy.
    cell_.styleButtonWithButtonStyle(style);
    update();
}

QSize Button::sizeHint() const
{
    const QFontMetrics metrics(font());
    // The height is fixed and the width is the title plus 20 on each side; a title 60 px wide
    // gives 100 x 36.
    return QSize(metrics.horizontalAdvance(text()) + 40, 36);
}

void Button::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(rect());
    cell_.drawBezel(painter, frame, isEnabled(), isDown());
    cell_.drawTitle(painter, text(), font(), frame);
    // The cell's radius is 0 or 1, and drawFocusRing squares any band radius under 2, so this ring
    // is square.
    if (hasFocus()) drawFocusRing(painter, frame, cell_.cornerRadius());
}

FocusRingButton::FocusRingButton(QWidget* parent, qreal ringRadius) : QPushButton(parent), ringRadius_(ringRadius)
{
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFocusPolicy(Qt::TabFocus);
}

void FocusRingButton::paintEvent(QPaintEvent*)
{
    // Drawn as the style would, less the style's own focus frame: the ring stands for it.
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The focus state is cleared so the style draws no focus frame of its own under the ring.
    option.state &= ~QStyle::State_HasFocus;
    painter.drawControl(QStyle::CE_PushButton, option);
    if (!hasFocus()) return;
    painter.setRenderHint(QPainter::Antialiasing);
    drawFocusRing(painter, QRectF(rect()), ringRadius_);
}
