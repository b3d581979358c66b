/*
 * Paints the search area's background by hand. A white fill covers the whole view, then three
 * #CFCFCF strips 1 pt thick are drawn: one the full width, and two 10 pt long at x = 0 and x = w −
 * 1. Each rect is passed through rectFromBottomLeft with the view's height.
 */
#include "UserInterface/ViewControllers/Pickers/add_friends_search_view.h"

#include "UserInterface/Base/geometry.h"
#include "UserInterface/Controls/color_extensions.h"

#include <QPainter>

AddFriendsSearchView::AddFriendsSearchView(QWidget* parent) : View(parent)
{
    setObjectName(QStringLiteral("AddFriendsSearchView"));
    setAttribute(Qt::WA_TranslucentBackground);
}

void AddFriendsSearchView::paintEvent(QPaintEvent* event)
{
    View::paintEvent(event);
    QPainter painter(this);
    const double w = width();
    const double h = height();
    painter.fillRect(rectFromBottomLeft(QRectF(0, 0, w, h), h), Qt::white);
    const QColor line = ColorExtensions::colorWithHex(QStringLiteral("#CFCFCF"));
    painter.fillRect(rectFromBottomLeft(QRectF(0, 0, w, 1), h), line);
    painter.fillRect(rectFromBottomLeft(QRectF(0, 0, 1, 10), h), line);
    painter.fillRect(rectFromBottomLeft(QRectF(w - 1, 0, 1, 10), h), line);
}
