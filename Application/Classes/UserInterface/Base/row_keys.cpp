/*
 * Gives a one-column item view keyboard handling, through RowKeys, an event filter on the view,
 * and a focus ring around the current row, through RowFocusRing, a child of the viewport. RowKeys
 * moves the current index, without touching the selection, over rows that the canBeCurrent hook
 * allows. It turns Return, Space, Delete and the menu keys into calls to the other hooks.
 * Scrolling, focus and model changes only schedule one queued place() call, which hides the ring
 * when the view lacks focus and otherwise fits it to the current row or the whole viewport.
 */
#include "UserInterface/Base/row_keys.h"

#include "UserInterface/Controls/Buttons/button_cell.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

namespace {

QModelIndex indexOfRow(const QAbstractItemView* view, int row)
{
    const QAbstractItemModel* model = view->model();
    // A missing model or an out-of-range row such as -1 gives an invalid index, whose visualRect
    // is empty.
    return model && row >= 0 && row < model->rowCount() ? model->index(row, 0) : QModelIndex();
}

// The row's band across the whole viewport.
QRect rowRect(const QAbstractItemView* view, int row)
{
    const QRect cell = view->visualRect(indexOfRow(view, row));
    if (cell.isEmpty()) return {};
    // Spans the full viewport width whatever the cell's own width; e.g. a 300 px viewport and a
    // cell at top 40 with height 24 give (0, 40, 300, 24).
    return QRect(0, cell.top(), view->viewport()->width(), cell.height());
}

}  // namespace

RowFocusRing::RowFocusRing(QAbstractItemView* view) : QWidget(view->viewport()), view_(view)
{
    setObjectName(QStringLiteral("focusRing"));
    // Clicks pass through to the rows under the ring, and the ring never takes the keyboard from
    // the view.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    view->installEventFilter(this);
    view->viewport()->installEventFilter(this);
    // Every trigger goes through schedulePlace, so a burst of signals leads to one placement.
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { schedulePlace(); });
    if (QItemSelectionModel* selection = view->selectionModel())
        connect(selection, &QItemSelectionModel::currentChanged, this, [this] { schedulePlace(); });
    if (QAbstractItemModel* model = view->model()) {
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
            connect(model, signal, this, [this] { schedulePlace(); });
        connect(model, &QAbstractItemModel::modelReset, this, [this] { schedulePlace(); });
        connect(model, &QAbstractItemModel::layoutChanged, this, [this] { schedulePlace(); });
    }
}

bool RowFocusRing::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::Resize:
    case QEvent::LayoutRequest:
        schedulePlace();
        break;
    case QEvent::ChildAdded:
        // A row's widget made after the ring would cover it.
        if (watched == parentWidget()) schedulePlace();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void RowFocusRing::schedulePlace()
{
    // The flag merges all requests made before the event loop runs into one place() call, which
    // comes after the view has finished the change.
    if (placeScheduled_) return;
    placeScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            placeScheduled_ = false;
            place();
        },
        Qt::QueuedConnection);
}

void RowFocusRing::place()
{
    if (!view_ || !view_->hasFocus()) {
        hide();
        return;
    }
    const QRect viewport = view_->viewport()->rect();
    const QModelIndex current = view_->currentIndex();
    QRect ring = current.isValid() ? rowRect(view_, current.row()) : QRect();
    // A row scrolled away (or none) leaves the ring around the whole list.
    if (!ring.intersects(viewport)) ring = viewport;
    // Clipped to the viewport, so a row scrolled partly out of sight gets a ring only on its
    // visible part.
    setGeometry(ring.intersected(viewport));
    show();
    raise();
    update();
}

void RowFocusRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawFocusRing(painter, QRectF(rect()), 4.0);
}

RowKeys::RowKeys(QAbstractItemView* view, Hooks hooks) : QObject(view), view_(view), hooks_(std::move(hooks))
{
    setObjectName(QStringLiteral("rowKeys"));
    // Only Tab gives the list the focus, and Tab inside the list moves on to the next widget
    // instead of walking its items.
    view->setFocusPolicy(Qt::TabFocus);
    view->setTabKeyNavigation(false);
    view->installEventFilter(this);
    ring_ = new RowFocusRing(view);
}

int RowKeys::currentRow() const
{
    return view_ && view_->currentIndex().isValid() ? view_->currentIndex().row() : -1;
}

void RowKeys::setCurrentRow(int row)
{
    if (!view_ || !view_->selectionModel()) return;
    const QModelIndex index = indexOfRow(view_, row);
    // NoUpdate moves the current index and leaves the selection as it was.
    view_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    if (index.isValid()) view_->scrollTo(index);
}

bool RowKeys::canBeCurrent(int row) const
{
    return row >= 0 && row < rowCount() && (!hooks_.canBeCurrent || hooks_.canBeCurrent(row));
}

int RowKeys::rowCount() const
{
    return view_ && view_->model() ? view_->model()->rowCount() : 0;
}

int RowKeys::rowFrom(int row, int step) const
{
    // Skips rows that the hook refuses and gives -1 when none is left; -1 and rowCount() as start
    // mean before the first and after the last row. E.g. with rows 0 to 4 and row 0 refused,
    // rowFrom(-1, 1) gives 1.
    for (int each = row + step; each >= 0 && each < rowCount(); each += step)
        if (canBeCurrent(each)) return each;
    return -1;
}

bool RowKeys::isRowInView(int row) const
{
    return view_ && rowRect(view_, row).intersects(view_->viewport()->rect());
}

int RowKeys::rowAPageAway(int step) const
{
    const int current = currentRow();
    // With no current row, PageDown goes to the first allowed row and PageUp to the last.
    if (current < 0) return rowFrom(step > 0 ? -1 : rowCount(), step);
    const QRect from = rowRect(view_, current);
    const QModelIndex landing =
        view_->indexAt(QPoint(1, from.center().y() + step * view_->viewport()->height()));
    // Past the end of the list: the farthest allowed row in the key's direction, e.g. for PageDown
    // rowFrom(rowCount(), -1), the last allowed row.
    if (!landing.isValid()) return rowFrom(step > 0 ? rowCount() : -1, -step);
    const int row = landing.row();
    if (canBeCurrent(row)) return row;
    const int further = rowFrom(row, step);
    // A refused landing row moves on in the key's direction, else back toward the current row.
    return further >= 0 ? further : rowFrom(row, -step);
}

bool RowKeys::handleKey(const QKeyEvent& key)
{
    const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
    const int current = currentRow();
    auto moveTo = [this](int row) {
        if (row >= 0) setCurrentRow(row);
        return true;
    };
    // True when the current row is allowed and no allowed row lies above it.
    const auto onFirstRow = [&] { return canBeCurrent(current) && rowFrom(current, -1) < 0; };
    auto beforeFirst = [this](bool toTheStart) {
        if (hooks_.beforeFirstRow) hooks_.beforeFirstRow(toTheStart);
        return true;
    };
    switch (key.key()) {
    case Qt::Key_Up:
        if (onFirstRow()) return beforeFirst(false);
        // Up with no current row starts from the last allowed row.
        return moveTo(current < 0 ? rowFrom(rowCount(), -1) : rowFrom(current, -1));
    case Qt::Key_Down: return moveTo(rowFrom(current, 1));
    // moveTo always returns true, so Home also calls beforeFirstRow(true), even with no allowed
    // row.
    case Qt::Key_Home: return moveTo(rowFrom(-1, 1)) && beforeFirst(true);
    case Qt::Key_End: return moveTo(rowFrom(rowCount(), -1));
    case Qt::Key_PageUp:
        if (onFirstRow()) return beforeFirst(false);
        return moveTo(rowAPageAway(-1));
    case Qt::Key_PageDown: return moveTo(rowAPageAway(1));
    case Qt::Key_Left:
    case Qt::Key_Right:
        // One column: nowhere to go, and the list must not move its current row by itself.
        return true;
    default:
        break;
    }
    const bool hasRow = canBeCurrent(current);
    if (modifiers == Qt::NoModifier) {
        switch (key.key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // These keys are taken even with no row or no hook, so the view does not act on them
            // itself.
            if (hasRow && hooks_.press) hooks_.press(current);
            return true;
        case Qt::Key_Delete:
            // With no remove hook, Delete passes on to the view and the pane.
            if (!hooks_.remove) return false;
            if (hasRow) hooks_.remove(current);
            return true;
        default:
            break;
        }
    }
    const bool menuKey = (key.key() == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
                         (key.key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier);
    if (menuKey && hooks_.showMenu) {
        if (hasRow) {
            const QRect row = rowRect(view_, current);
            // Opens the menu one row height in from the left, at the row's last pixel line; e.g.
            // row (0, 40, 300, 24) gives viewport point (24, 63), mapped to the screen.
            hooks_.showMenu(current, view_->viewport()->mapToGlobal(QPoint(row.left() + row.height(), row.bottom())));
        }
        return true;
    }
    return false;
}

bool RowKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != view_) return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::FocusIn: {
        // Back from a menu or another window, the keyboard is where it was.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        const int current = currentRow();
        const bool keep = canBeCurrent(current) && isRowInView(current);
        // Coming back from window activation or a popup keeps a current row that is allowed and
        // visible.
        if (keep && (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)) break;
        // Otherwise the hook's start row, else the first allowed row in view, else the first
        // allowed row at all.
        int start = hooks_.startRow ? hooks_.startRow() : -1;
        if (!canBeCurrent(start)) {
            // A current row that is allowed and visible stays when the hook offers no usable row.
            if (keep) break;
            for (int row = 0; row < rowCount() && start < 0; ++row)
                if (canBeCurrent(row) && isRowInView(row)) start = row;
            if (start < 0) start = rowFrom(-1, 1);
        }
        setCurrentRow(start);
        break;
    }
    case QEvent::KeyPress:
        // Keys a widget inside a row left unused pass by on their way up.
        if (view_->hasFocus() && handleKey(*static_cast<QKeyEvent*>(event))) {
            event->accept();
            return true;
        }
        break;
    case QEvent::ContextMenu:
        // The window system's own menu-key event: the key press opens the row's menu.
        if (hooks_.showMenu && static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard)
            return true;
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
