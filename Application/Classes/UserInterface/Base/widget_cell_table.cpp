/*
 * Drives a TableView whose rows are drawn by separate widgets. The constructor configures the
 * table, gives it its own RowTableModel and filters both the table and its viewport. The viewport
 * filter swallows mouse presses, releases and moves, and a left press selects only when
 * shouldSelectRow agrees. The table filter drops printable keys. Scrolling, resizing and selection
 * call scheduleLayout, which merges requests into one queued layoutCells; visibleRows and
 * placeCell serve that pass.
 */
#include "UserInterface/Base/widget_cell_table.h"

#include "UserInterface/Base/row_table_model.h"
#include "UserInterface/Base/table_view.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>

WidgetCellTable::WidgetCellTable(TableView* table, int rowHeight, Hooks hooks) : table_(table), hooks_(std::move(hooks))
{
    table->horizontalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    // Rows have a fixed height, so rowAt and visualRect give positions without asking any cell.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(rowHeight);
    table->setShowGrid(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The model is parented to the table, so it is deleted with the table, not with this object.
    model_ = new RowTableModel(table);
    table->setModel(model_);
    table->viewport()->installEventFilter(this);
    table->installEventFilter(this);
    // Every change of the vertical scroll position asks for a layout.
    QObject::connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scheduleLayout(); });
}

void WidgetCellTable::scheduleLayout()
{
    // A request made before the queued call runs is dropped, so three scroll steps in one turn lay
    // the cells out once.
    if (layoutScheduled_) return;
    layoutScheduled_ = true;
    // Queued on this object, so that a layout still pending when the owner (and with it
    // this object) goes away never runs.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The flag is cleared before layoutCells runs, so a layout that asks for another one
            // gets a fresh queued call.
            layoutScheduled_ = false;
            if (hooks_.layoutCells) hooks_.layoutCells();
        },
        Qt::QueuedConnection);
}

void WidgetCellTable::selectRow(int row)
{
    if (!table_) return;
    // The keyboard goes on from the row chosen.
    table_->selectionModel()->setCurrentIndex(model_->index(row, 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scheduleLayout();
}

std::pair<int, int> WidgetCellTable::visibleRows(int rowCount) const
{
    // With no table the range is empty: first 0, last -1.
    if (!table_) return {0, -1};
    int first = table_->rowAt(0);
    int last = table_->rowAt(table_->viewport()->height() - 1);
    // rowAt gives -1 outside the rows, so a missing top becomes row 0 and a missing bottom becomes
    // the last row. With 3 rows of 40 px in a 200 px viewport, rowAt(199) is -1, so last is 2.
    // With no rows, last becomes -1.
    if (first < 0) first = 0;
    if (last < 0 || last >= rowCount) last = rowCount - 1;
    return {first, last};
}

void WidgetCellTable::placeCell(QWidget* cell, int row) const
{
    if (!table_ || !cell) return;
    const QRect rect = table_->visualRect(model_->index(row, 0));
    // The cell takes the row's y and height but the viewport's full width.
    cell->setGeometry(0, rect.y(), table_->viewport()->width(), rect.height());
    if (cell->isHidden()) cell->show();
}

bool WidgetCellTable::eventFilter(QObject* watched, QEvent* event)
{
    if (table_ && watched == table_->viewport()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Only a left press on a table that allows interaction can select. The event is
            // swallowed in every case, so QTableView's own click handling never runs.
            if (mouse->button() == Qt::LeftButton && !table_->disablesInteraction()) {
                const int row = table_->rowAt(static_cast<int>(mouse->position().y()));
                if (row >= 0 && hooks_.shouldSelectRow && hooks_.shouldSelectRow(row)) selectRow(row);
            }
            return true;
        }
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
            // Releases and moves are swallowed too, so no drag selection starts.
            return true;
        case QEvent::Resize:
            // Resize is not consumed; the table handles it as usual, and the cells are laid out
            // again afterwards.
            scheduleLayout();
            break;
        default:
            break;
        }
    } else if (table_ && watched == table_.data()) {
        // No type-to-select; Tab, Return and the other keys that only look like text go on.
        if (event->type() == QEvent::KeyPress) {
            const QString text = static_cast<QKeyEvent*>(event)->text();
            // Space and keys with no printable text, such as arrows, pass through; 'a' or '5' is
            // swallowed.
            if (!text.isEmpty() && text.front().isPrint() && text.front() != QLatin1Char(' ')) return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
