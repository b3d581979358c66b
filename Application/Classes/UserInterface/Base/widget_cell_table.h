#pragma once

#include <QObject>
#include <QPointer>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

class QWidget;
class RowTableModel;
class TableView;

// What a table whose rows are drawn by widgets laid over its viewport needs besides its
// rows: the table set up as one plain column, a left press that selects a row when the owner
// lets it, no other mouse or type-to-select handling, and one layout of the cells per
// event-loop turn after any scroll, resize or change. The owner keeps the rows and the cells.
// Main thread.
class WidgetCellTable : public QObject {
public:
    struct Hooks {
        // A left press on the row; true when the row takes the selection.
        std::function<bool(int row)> shouldSelectRow;
        // Lays the cells of the visible rows out.
        std::function<void()> layoutCells;
    };

    // Sets the table up (no headers or grid, fixed rows of the height, one selected row,
    // no editing, focus or horizontal scrolling, scrolling by pixel) over a row model of its
    // own and starts watching it. An owner that gives the table a keyboard (RowKeys) lets
    // it take the focus.
    WidgetCellTable(TableView* table, int rowHeight, Hooks hooks);

    RowTableModel* model() const { return model_; }

    // Lays the cells out on the next event-loop turn (once, however often it is asked).
    void scheduleLayout();
    // Selects the row alone, makes it current and lays the cells out again.
    void selectRow(int row);
    // The first and last row with a pixel on screen, within rowCount (last < first when none).
    std::pair<int, int> visibleRows(int rowCount) const;
    // Puts the cell over the row, across the viewport, and shows it.
    void placeCell(QWidget* cell, int row) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<TableView> table_;
    RowTableModel* model_ = nullptr;
    Hooks hooks_;
    bool layoutScheduled_ = false;
};

// The cells a table has taken off screen, by cell type, for the next rows that need one.
template <typename Cell>
class WidgetCellPool {
public:
    explicit WidgetCellPool(std::size_t types = 1) : cells_(types) {}

    // A spare cell of the type that still exists; null when there is none.
    Cell* dequeue(std::size_t type = 0)
    {
        auto& pool = cells_.at(type);
        while (!pool.empty()) {
            QPointer<Cell> cell = pool.back();
            pool.pop_back();
            if (cell) return cell;
        }
        return nullptr;
    }
    void enqueue(Cell* cell, std::size_t type = 0) { cells_.at(type).push_back(cell); }

private:
    std::vector<std::vector<QPointer<Cell>>> cells_;
};
