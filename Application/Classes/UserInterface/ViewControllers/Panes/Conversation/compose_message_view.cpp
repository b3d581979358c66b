#include "UserInterface/ViewControllers/Panes/Conversation/compose_message_view.h"

#include "UserInterface/Controls/color_extensions.h"

#include <QPaintEvent>
#include <QPainter>

ComposeMessageView::ComposeMessageView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ComposeMessageView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const QRect dirty = event->rect();
    painter.fillRect(dirty, Qt::white);
    // The green band runs along the top of the view whatever part is being redrawn.
    painter.fillRect(QRect(dirty.x(), 0, dirty.width(), 2), ColorExtensions::colorWithHex(QStringLiteral("#77BE36")));
}
