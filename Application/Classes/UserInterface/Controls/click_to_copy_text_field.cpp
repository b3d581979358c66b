#include "UserInterface/Controls/click_to_copy_text_field.h"

#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Controls/Buttons/button_cell.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

#include <cmath>

namespace {

// Room for the focus ring around the text.
constexpr int kRingMargin = 4;

QTextOption wrapping(Qt::Alignment alignment)
{
    QTextOption option(alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// The height of the text laid out in lines of the width.
int textHeight(const QString& text, const QFont& font, int width, Qt::Alignment alignment)
{
    QTextLayout layout(text, font);
    layout.setTextOption(wrapping(alignment));
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        height += line.height();
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(height));
}

}  // namespace

ClickToCopyTextField::ClickToCopyTextField(QWidget* parent) : QLabel(parent)
{
    makePlainText(this);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it; a click copies without moving the focus, as a link does.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ClickToCopyTextField::copyText()
{
    const QString copied = text();
    // Only the plain text, nothing else the clipboard held before.
    auto* data = new QMimeData;
    data->setText(copied);
    QGuiApplication::clipboard()->setMimeData(data);
    if (delegate_) delegate_->clickToCopyTextFieldDidCopyText(this, copied);
}

int ClickToCopyTextField::heightForWidth(int width) const
{
    return textHeight(text(), font(), std::max(1, width - 2 * kRingMargin), alignment()) + 2 * kRingMargin;
}

QSize ClickToCopyTextField::sizeHint() const
{
    const int width = maximumWidth() < QWIDGETSIZE_MAX ? maximumWidth() : QLabel::sizeHint().width();
    return QSize(width, heightForWidth(width));
}

QSize ClickToCopyTextField::minimumSizeHint() const { return sizeHint(); }

void ClickToCopyTextField::mousePressEvent(QMouseEvent*) { copyText(); }

void ClickToCopyTextField::keyPressEvent(QKeyEvent* event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const bool press = modifiers == Qt::NoModifier &&
                       (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space);
    if (press || event->matches(QKeySequence::Copy)) {
        copyText();
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

void ClickToCopyTextField::paintEvent(QPaintEvent*)
{
    // Drawn here rather than by the label, which would never break inside a word.
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    const QRectF area = QRectF(rect()).adjusted(kRingMargin, kRingMargin, -kRingMargin, -kRingMargin);
    painter.drawText(area, text(), wrapping(alignment()));
    if (hasFocus() && !text().isEmpty()) drawFocusRing(painter, QRectF(rect()));
}
