#include "UserInterface/Controls/hyperlink.h"

#include "UserInterface/Controls/Buttons/button_cell.h"

#include <QFocusEvent>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

Hyperlink::Hyperlink(QWidget* parent) : QLabel(parent)
{
    setCursor(Qt::PointingHandCursor);
    setAlignment(Qt::AlignCenter);
}

void Hyperlink::setLinkInTextField(const QUrl& url, const QString& text)
{
    // The link is built here, so rich text is chosen on purpose; both parts are escaped.
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    setOpenExternalLinks(true);
    QFont linkFont = font();
    linkFont.setPixelSize(18);
    setFont(linkFont);
    linkText_ = text;
    setText(QStringLiteral("<a href=\"%1\" style=\"color:#0000FF; text-decoration:underline;\">%2</a>")
                .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped()));
}

void Hyperlink::focusInEvent(QFocusEvent* event)
{
    QLabel::focusInEvent(event);
    // A label gives its links the keyboard only at the next Tab; the link is the stop here,
    // whichever way the keyboard came.
    const bool byTab = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    if (byTab && !text().isEmpty()) QLabel::focusNextPrevChild(true);
}

bool Hyperlink::focusNextPrevChild(bool next)
{
    // The one link is the whole stop: Tab and Shift+Tab both leave it, never step inside it.
    return QWidget::focusNextPrevChild(next);
}

void Hyperlink::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (!hasFocus()) return;
    // Round the link's words, not the whole width of the label.
    const QRect area = contentsRect();
    const QFontMetrics metrics(font());
    const int width = std::min(area.width(), metrics.horizontalAdvance(linkText_) + 16);
    const int height = std::min(area.height(), metrics.height() + 6);
    QPainter painter(this);
    drawFocusRing(painter, QRectF(area.center().x() - width / 2.0, area.center().y() - height / 2.0, width, height));
}
