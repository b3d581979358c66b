/*
 * Draws the unread-count pill. setBadgeText measures the label in the semibold 14 font, keeps the
 * width the row should give the badge and fixes the widget to that width. paintEvent fills a
 * rounded pill in the colour chosen from the text and centres the label on it in white. An empty
 * text or "0" changes neither the width nor the drawing.
 */
#include "UserInterface/Controls/badge_view.h"

#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Base/fonts.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

BadgeView::BadgeView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    resize(25, 25);
}

void BadgeView::setBadgeText(const QString& text)
{
    badgeText_ = text;
    if (!drawsNothing()) {
        const double labelWidth = QFontMetricsF(labelFont()).horizontalAdvance(text);
        // A label 30 wide gives ceil(46) = 46, and one 9.5 wide gives ceil(25.5) = 26; anything 9
        // or narrower keeps the 25-wide pill.
        badgeLabelWidth_ = labelWidth <= 9.0 ? 25 : static_cast<int>(std::ceil(labelWidth + 16.0));
        setFixedWidth(badgeLabelWidth_);
    }
    update();
}

QColor BadgeView::fillColorForText(const QString& text)
{
    return ColorExtensions::colorWithHex(text.startsWith(QLatin1Char('W')) ? QStringLiteral("#33AA33")
                                                                            : QStringLiteral("#FFA300"));
}

bool BadgeView::drawsNothing() const
{
    return badgeText_.isEmpty() || badgeText_ == QLatin1String("0");
}

QFont BadgeView::labelFont() const
{
    return applicationFont(QStringLiteral("OpenSans-Semibold"), 14);
}

void BadgeView::paintEvent(QPaintEvent*)
{
    // Returns before a painter exists, so a "0" or empty badge leaves the translucent widget fully
    // clear.
    if (drawsNothing()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    // The x radius is a fixed 12.5 and the y radius is half the height. At the default 25×25 that
    // is a circle; a wider badge only lengthens the straight middle.
    pill.addRoundedRect(QRectF(0, 0, width(), height()), 12.5, height() * 0.5);
    painter.fillPath(pill, fillColorForText(badgeText_));

    const QFont font = labelFont();
    const QFontMetricsF metrics(font);
    const QSizeF label(metrics.horizontalAdvance(badgeText_), metrics.height());
    // Centred, 2 pt above the middle as the pill is drawn.
    const QRectF labelRect((width() - label.width()) * 0.5, (height() - label.height()) * 0.5 - 2.0,
                           label.width(), label.height());
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(labelRect, Qt::AlignCenter | Qt::TextSingleLine, badgeText_);
}
