/*
 * Moves the keyboard focus back to a saved widget, or to the nearest control around it when the
 * widget itself can no longer take focus. restore climbs the widget's ancestors and asks
 * firstControlIn, which follows FocusOrder's Tab order, for the first control in each visible one.
 * A shown but inactive window is raised and activated before the focus is set.
 */
#include "UserInterface/Base/focus_return.h"

#include "UserInterface/Base/focus_order.h"

#include <QApplication>

namespace FocusReturn {

namespace {

bool canTakeFocus(const QWidget* widget)
{
    return widget && widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus);
}

}  // namespace

QPointer<QWidget> current() { return QApplication::focusWidget(); }

QWidget* firstControlIn(QWidget* area)
{
    if (!area) return nullptr;
    // The first Tab stop inside the area; failing that, the area itself if it can take focus.
    for (QWidget* candidate : FocusOrder::chain(area->window()))
        if (candidate == area || area->isAncestorOf(candidate)) return candidate;
    return canTakeFocus(area) ? area : nullptr;
}

bool restore(QWidget* previous)
{
    if (!previous) return false;
    QWidget* target = canTakeFocus(previous) ? previous : nullptr;
    // Stops at the first visible ancestor that yields a target.
    for (QWidget* area = previous->parentWidget(); !target && area; area = area->parentWidget())
        if (area->isVisible()) target = firstControlIn(area);
    if (!target) return false;
    QWidget* window = target->window();
    if (window->isVisible() && !window->isActiveWindow()) {
        window->raise();
        window->activateWindow();
    }
    target->setFocus(Qt::OtherFocusReason);
    return true;
}

}  // namespace FocusReturn
