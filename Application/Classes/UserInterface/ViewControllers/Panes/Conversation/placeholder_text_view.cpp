/*
 * A plain-text compose field that paints a grey hint over its empty, unfocused viewport and offers
 * Return and Enter to an outside hook before handling them itself. placeholderStringValue picks
 * the hint, or the offline text while the view is read-only. setPlaceholderText, setEditable and
 * the focus handlers each request a viewport repaint, so paintEvent checks isShowingPlaceholder
 * again. paintEvent lets QTextEdit paint first and then draws the hint on top.
 */
#include "UserInterface/ViewControllers/Panes/Conversation/placeholder_text_view.h"

#include "UserInterface/Base/fonts.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/plain_text.h"

#include <QKeyEvent>
#include <QPainter>

namespace {

constexpr int PlaceholderFontSize = 16;
// Where the hint is drawn, from the view's top-left corner.
constexpr QPointF PlaceholderOrigin(5.0, -5.0);

}  // namespace

PlaceholderTextView::PlaceholderTextView(QWidget* parent) : QTextEdit(parent)
{
    makePlainText(this);
    // A message has no use for a tab character; Tab goes on to the next control.
    setTabChangesFocus(true);
}

QString PlaceholderTextView::placeholderText() const
{
    // An unset optional falls back to the localised default on each call, so a language change
    // shows on the next paint. An explicitly set empty string stays empty and does not revert.
    return placeholderText_ ? *placeholderText_ : LanguageManager::stringForKey(QStringLiteral("CHAT_SEND_MESSAGE"));
}

void PlaceholderTextView::setPlaceholderText(const QString& text)
{
    placeholderText_ = text;
    // The viewport is repainted rather than the widget, because the hint is drawn on the viewport.
    viewport()->update();
}

QString PlaceholderTextView::placeholderStringValue() const
{
    return isEditable() ? placeholderText() : LanguageManager::stringForKey(QStringLiteral("CHAT_USER_IS_OFFLINE"));
}

void PlaceholderTextView::setEditable(bool editable)
{
    setReadOnly(!editable);
    // A view that cannot be edited refuses focus.
    setFocusPolicy(editable ? Qt::StrongFocus : Qt::NoFocus);
    // Focus is dropped when the view turns read-only; otherwise isShowingPlaceholder stays false
    // while the view holds focus, and the offline text is not drawn.
    if (!editable && window()->focusWidget() == this) clearFocus();
    viewport()->update();
}

bool PlaceholderTextView::isShowingPlaceholder() const
{
    // The window's focus widget, whether or not the window is active.
    return document()->isEmpty() && window()->focusWidget() != this;
}

void PlaceholderTextView::keyPressEvent(QKeyEvent* event)
{
    // Only Return and Enter are offered, and only when a hook is set. A hook that returns false
    // lets the key fall through to QTextEdit, which inserts a newline.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && doCommandBySelector &&
        doCommandBySelector(QStringLiteral("insertNewline:"), event->modifiers())) {
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

void PlaceholderTextView::focusInEvent(QFocusEvent* event)
{
    // While read-only, the event stops here without a repaint or a call to the base handler.
    if (!isEditable()) return;
    viewport()->update();
    QTextEdit::focusInEvent(event);
}

void PlaceholderTextView::focusOutEvent(QFocusEvent* event)
{
    if (!isEditable()) return;
    viewport()->update();
    QTextEdit::focusOutEvent(event);
}

void PlaceholderTextView::paintEvent(QPaintEvent* event)
{
    QTextEdit::paintEvent(event);
    // Painting after the base puts the hint over the document area. Nothing extra is drawn once
    // there is text or the view has focus.
    if (!isShowingPlaceholder()) return;
    QPainter painter(viewport());
    painter.setFont(applicationFont(QStringLiteral("OpenSans"), PlaceholderFontSize));
    painter.setPen(QColor(Qt::gray));
    // The width shrinks by the origin's x offset so the right edge stays at the viewport's edge; a
    // 300-wide viewport gives a 295-wide area starting at x = 5.
    const QRectF area(PlaceholderOrigin, QSizeF(viewport()->width() - PlaceholderOrigin.x(), viewport()->height()));
    // TextSingleLine treats any newline in the hint as a space.
    painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, placeholderStringValue());
}
