#pragma once

#include <QList>
#include <QWidget>

#include <functional>

// The order Tab and Shift+Tab take through a window whose parts are built, replaced and moved
// at different times, so that the order Qt keeps (the order the widgets joined the window) is
// not the order on screen. A container names its areas in the order the keyboard visits them;
// an area may name areas of its own. Among widgets of the same area the joining order holds;
// widgets in none of the areas come after them, and the container itself before them.
// Only widgets that can take the focus now count: enabled, shown, with some of their area on
// screen. Main thread.
namespace FocusOrder {

using Areas = std::function<QList<QWidget*>()>;

// Replaces the container's areas; asked anew at every key, null entries are skipped.
void setAreas(QWidget* container, Areas areas);
bool hasAreas(const QWidget* container);

// The widgets of the window that Tab visits, in order.
QList<QWidget*> chain(QWidget* window);
// The widget Tab (next) or Shift+Tab reaches from the window's focus widget, wrapping around;
// null when nothing can take the focus.
QWidget* nextFocus(QWidget* window, bool next);
// Whether any of the widget is on screen inside the window (no ancestor clips it away).
bool hasVisibleArea(const QWidget* widget, const QWidget* window);

}  // namespace FocusOrder
