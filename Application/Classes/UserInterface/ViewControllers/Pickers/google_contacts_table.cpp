/*
 * Drives a TableView of contacts whose cells are created lazily. The row count comes from
 * hooks_.rowCount through a RowTableModel. showCellsOfVisibleRows places an AddFriendTableCellView
 * on each visible row that has no widget yet, filled from hooks_.objectValueForRow. It runs after
 * a scroll, a viewport resize and reloadData. An event filter on the viewport turns left-button
 * releases into didClickRow calls.
 */
#include "UserInterface/ViewControllers/Pickers/google_contacts_table.h"

#include "UserInterface/Base/row_table_model.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/ViewControllers/Pickers/add_friend_table_cell_view.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QScrollBar>

#include <algorithm>

GoogleContactsTable::GoogleContactsTable(TableView* table, int rowHeight, QString cellName, Hooks hooks)
    : table_(table), rowHeight_(rowHeight), cellName_(std::move(cellName)), hooks_(std::move(hooks))
{
    model_ = new RowTableModel(table, hooks_.rowCount);
    table->setModel(model_);
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(rowHeight);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setShowGrid(false);
    table->setFrameShape(QFrame::NoFrame);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setFocusPolicy(Qt::NoFocus);
    // The filter sees the viewport's mouse releases and resizes.
    table->viewport()->installEventFilter(this);
    // Scrolling brings new rows into view, and those rows need cells.
    QObject::connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { showCellsOfVisibleRows(); });
}

QAbstractTableModel* GoogleContactsTable::model() const
{
    return model_;
}

QWidget* GoogleContactsTable::cellForRow(int row) const
{
    // table_ is a QPointer, so it becomes null once the TableView is destroyed.
    if (!table_ || row < 0 || row >= model_->rowCount({})) return nullptr;
    return table_->indexWidget(model_->index(row, 0));
}

void GoogleContactsTable::reloadData()
{
    // The cast holds because the constructor always creates model_ as a RowTableModel.
    static_cast<RowTableModel*>(model_)->reload();
    showCellsOfVisibleRows();
}

void GoogleContactsTable::showCellsOfVisibleRows()
{
    if (!table_) return;
    const int count = model_->rowCount({});
    if (count == 0) return;
    const int height = table_->viewport()->height();
    int first = table_->rowAt(0);
    // rowAt gives -1 when no row lies under that y, either before layout or when the rows end
    // above the viewport's bottom.
    int last = table_->rowAt(std::max(0, height - 1));
    if (first < 0) first = 0;
    // Before the first layout the table knows no row positions: as many rows as fit.
    if (last < 0) last = std::min(count - 1, first + std::max(1, height / rowHeight_) + 1);
    for (int row = first; row <= last && row < count; ++row) {
        const QModelIndex index = model_->index(row, 0);
        // Existing cells are kept, so each row's value is read only once until the next reload.
        if (table_->indexWidget(index)) continue;
        auto* cell = new AddFriendTableCellView();
        if (!cellName_.isEmpty()) cell->setObjectName(cellName_);
        // The table takes the clicks and runs its action.
        cell->setAttribute(Qt::WA_TransparentForMouseEvents);
        cell->setObjectValue(hooks_.objectValueForRow(row));
        table_->setIndexWidget(index, cell);
    }
}

bool GoogleContactsTable::eventFilter(QObject* watched, QEvent* event)
{
    if (table_ && watched == table_->viewport()) {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Below the last row, rowAt returns -1 and the hook receives -1. Releases of other
            // buttons are ignored.
            if (mouse->button() == Qt::LeftButton && hooks_.didClickRow)
                hooks_.didClickRow(table_->rowAt(mouse->position().toPoint().y()));
        } else if (event->type() == QEvent::Resize) {
            showCellsOfVisibleRows();
        }
    }
    // Events are never consumed, so the table still handles them itself.
    return QObject::eventFilter(watched, event);
}
