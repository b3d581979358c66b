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

// Room the label may shrink to, in characters of its font.
constexpr int kMinimumCharacters = 16;

QTextOption wrapping(Qt::Alignment alignment)
{
    QTextOption option(alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LeftToRight);
    return option;
}

// The text laid out in lines of the width, one under the other from the top; its height. The
// same layout measures the label and draws it, so the label is never shorter than its lines.
qreal layOut(QTextLayout& layout, int width, Qt::Alignment alignment)
{
    layout.setTextOption(wrapping(alignment));
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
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

void ClickToCopyTextField::setText(const QString& text, const QString& shown)
{
    shown_ = shown;
    shownFor_ = text;
    QLabel::setText(text);
    updateGeometry();
    update();
}

QString ClickToCopyTextField::shownText() const
{
    // A plain setText since shows the text as it is.
    return shownFor_ == text() ? shown_ : text();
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
    QTextLayout layout(shownText(), font(), const_cast<ClickToCopyTextField*>(this));
    return static_cast<int>(std::ceil(layOut(layout, std::max(1, width - 2 * kRingMargin), alignment()))) + 2 * kRingMargin;
}

QSize ClickToCopyTextField::sizeHint() const
{
    const int width = maximumWidth() < QWIDGETSIZE_MAX ? maximumWidth() : QLabel::sizeHint().width();
    return QSize(width, heightForWidth(width));
}

// Narrower than its hint when the pane is: the lines break sooner and the label grows down.
QSize ClickToCopyTextField::minimumSizeHint() const
{
    const int width = std::min(sizeHint().width(), fontMetrics().averageCharWidth() * kMinimumCharacters + 2 * kRingMargin);
    return QSize(width, heightForWidth(std::max(width, this->width())));
}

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
    painter.setPen(palette().color(foregroundRole()));
    QTextLayout layout(shownText(), font(), this);
    layOut(layout, std::max(1, width() - 2 * kRingMargin), alignment());
    layout.draw(&painter, QPointF(kRingMargin, kRingMargin));
    if (hasFocus() && !text().isEmpty()) drawFocusRing(painter, QRectF(rect()));
}
