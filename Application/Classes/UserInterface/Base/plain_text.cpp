/*
 * Switches Qt labels and text views to plain text and builds labels that start out that way;
 * ElidingLabel keeps its whole text but paints it shortened to the width it has.
 */
#include "UserInterface/Base/plain_text.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTextEdit>

#include <algorithm>

QLabel* makePlainText(QLabel* label)
{
    if (!label) return label;
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    // Only the two link flags are cleared; the other interaction flags stay, so selectable text
    // remains selectable.
    label->setTextInteractionFlags(label->textInteractionFlags() & ~Qt::LinksAccessibleByMouse &
                                   ~Qt::LinksAccessibleByKeyboard);
    return label;
}

QTextEdit* makePlainText(QTextEdit* textView)
{
    if (!textView) return textView;
    textView->setAcceptRichText(false);
    return textView;
}

QLabel* plainLabel(const QString& objectName, const QString& text, QWidget* parent)
{
    auto* label = makePlainText(new QLabel(parent));
    label->setObjectName(objectName);
    label->setText(text);
    return label;
}

QString ElidingLabel::shownText() const
{
    // Computed at each call from the present contents width, so a resize changes only what is
    // drawn.
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize ElidingLabel::minimumSizeHint() const
{
    const QSize whole = QLabel::minimumSizeHint();
    // The width floor is the narrower of the whole text and one ellipsis character, so a layout
    // may squeeze the label down to a lone ellipsis.
    return QSize(std::min(whole.width(), fontMetrics().horizontalAdvance(QChar(0x2026))), whole.height());
}

void ElidingLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawFrame(&painter);
    QStyleOption option;
    option.initFrom(this);
    // Draws the shortened text itself instead of calling QLabel's painting, keeping the label's
    // alignment, palette and enabled look.
    style()->drawItemText(&painter, contentsRect(), QStyle::visualAlignment(layoutDirection(), alignment()),
                          option.palette, isEnabled(), shownText(), foregroundRole());
}

ElidingLabel* elidingPlainLabel(const QString& objectName, const QString& text, QWidget* parent)
{
    auto* label = new ElidingLabel(parent);
    // makePlainText returns a QLabel*, so the ElidingLabel pointer is kept from new instead of
    // from its result.
    makePlainText(label);
    label->setObjectName(objectName);
    label->setText(text);
    return label;
}
