/*
 * Computes a window's Tab order from areas registered on containers. setAreas attaches a hidden
 * child object holding the area callback. chain walks Qt's focus chain and keeps the widgets that
 * can take focus now. It gives each one, via keyOf, a key with one area index per nesting level,
 * then stable-sorts by key so that Qt's order survives among equal keys. nextFocus steps through
 * that list from the current focus widget, wrapping at both ends.
 */
#include "UserInterface/Base/focus_order.h"

#include <QObject>
#include <QRect>

#include <algorithm>
#include <utility>

namespace {

const QString kObjectName = QStringLiteral("focusOrder");

// Lives as a child of its container, so the areas go with it.
class AreasHolder : public QObject {
public:
    // Parented to the container, so Qt deletes the holder, and the callback with it, along with
    // the container.
    AreasHolder(QWidget* container, FocusOrder::Areas areas) : QObject(container), areas(std::move(areas))
    {
        setObjectName(kObjectName);
    }
    FocusOrder::Areas areas;
};

AreasHolder* holderOf(const QWidget* container)
{
    for (QObject* child : container->children())
        if (auto* holder = dynamic_cast<AreasHolder*>(child)) return holder;
    return nullptr;
}

bool takesTabFocus(const QWidget* widget, const QWidget* window)
{
    // Leaves out widgets of other windows, widgets that pass focus to a proxy, and widgets wholly
    // clipped by an ancestor.
    return widget->window() == window && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
           !widget->focusProxy() && widget->isEnabled() && widget->isVisibleTo(window) &&
           FocusOrder::hasVisibleArea(widget, window);
}

// Where the widget stands among the areas: one index per level of areas it lies in.
QList<int> keyOf(const QWidget* widget, QWidget* window)
{
    QList<int> key;
    const QWidget* container = window;
    // Each pass descends one level. Say the window's areas are [header, body] and body's areas are
    // [list, footer]. A widget in footer gets [1, 1]. Body itself gets [1, -1], so it sorts before
    // its areas. A widget in body but in neither area gets [1, 2], after them.
    while (true) {
        if (widget == container) {
            key.append(-1);
            break;
        }
        const AreasHolder* holder = holderOf(container);
        // With no holder, or an empty callback, the key ends here, and deeper widgets keep Qt's
        // order.
        if (!holder || !holder->areas) break;
        const QList<QWidget*> areas = holder->areas();
        // The default index of areas.size() marks "in none of the areas", which sorts after every
        // area.
        int index = static_cast<int>(areas.size());
        for (int i = 0; i < areas.size(); ++i) {
            if (areas[i] && (areas[i] == widget || areas[i]->isAncestorOf(widget))) {
                index = i;
                break;
            }
        }
        key.append(index);
        if (index == areas.size()) break;
        container = areas[index];
    }
    return key;
}

}  // namespace

namespace FocusOrder {

void setAreas(QWidget* container, Areas areas)
{
    if (!container) return;
    delete holderOf(container);
    new AreasHolder(container, std::move(areas));
}

bool hasAreas(const QWidget* container)
{
    return container && holderOf(container);
}

bool hasVisibleArea(const QWidget* widget, const QWidget* window)
{
    QRect area = widget->rect();
    for (const QWidget* each = widget; each && each != window; each = each->parentWidget()) {
        if (each->isWindow()) break;
        const QWidget* parent = each->parentWidget();
        if (!parent) break;
        area = area.translated(each->pos()).intersected(parent->rect());
        if (area.isEmpty()) return false;
    }
    return !area.isEmpty();
}

QList<QWidget*> chain(QWidget* window)
{
    struct Entry {
        QWidget* widget;
        QList<int> key;
    };
    std::vector<Entry> entries;
    for (QWidget* each = window->nextInFocusChain(); each && each != window; each = each->nextInFocusChain())
        if (takesTabFocus(each, window)) entries.push_back({each, keyOf(each, window)});
    // A stable sort, so widgets with equal keys stay in the order Qt's focus chain gave them.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
    });
    QList<QWidget*> widgets;
    for (const Entry& entry : entries) widgets.append(entry.widget);
    return widgets;
}

QWidget* nextFocus(QWidget* window, bool next)
{
    const QList<QWidget*> widgets = chain(window);
    if (widgets.isEmpty()) return nullptr;
    const qsizetype count = widgets.size();
    QWidget* focus = window->focusWidget();
    qsizetype at = focus ? widgets.indexOf(focus) : -1;
    // Adding count - 1 instead of subtracting 1 keeps the modulo non-negative: Shift+Tab from
    // index 0 gives count - 1.
    if (at >= 0) return widgets[(at + (next ? 1 : count - 1)) % count];
    // With no focus, or focus on the window itself, Tab starts at the first widget and Shift+Tab
    // at the last.
    if (!focus || focus == window) return next ? widgets.front() : widgets.back();
    // The focus is on a widget Tab does not stop at: go on from where it stands.
    const QList<int> key = keyOf(focus, window);
    qsizetype after = 0;
    // Finds the first widget whose key sorts after the focus's key. Tab goes there, and Shift+Tab
    // to the one before. When none sorts after, after equals count, and the picks wrap to the
    // first or the last widget.
    while (after < count) {
        const QList<int> other = keyOf(widgets[after], window);
        if (std::lexicographical_compare(key.begin(), key.end(), other.begin(), other.end())) break;
        ++after;
    }
    return next ? widgets[after % count] : widgets[(after + count - 1) % count];
}

}  // namespace FocusOrder
