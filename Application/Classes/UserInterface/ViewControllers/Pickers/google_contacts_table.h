#pragma once

#include "UserInterface/ViewControllers/Pickers/google_contact_object_value.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QAbstractTableModel;
class QWidget;
class TableView;

// The table of Google contacts that the friends list and the contact picker show: one
// AddFriendTableCellView a row, made when the row first comes on screen and kept as the
// row's widget until the next reload. The table takes the clicks (the cells let them
// through); a left-button release on the viewport is a click on the row under it, or on
// row -1 below the last. Main thread.
class GoogleContactsTable : public QObject {
public:
    struct Hooks {
        // How many rows there are (the owner's list of entries).
        std::function<int()> rowCount;
        // The value a new cell shows.
        std::function<GoogleContactObjectValuePtr(int row)> objectValueForRow;
        std::function<void(int row)> didClickRow;
    };

    // Sets the table up (no headers, selection, grid, frame or focus, fixed rows of the
    // height, scrolling by pixel) over a row model of its own and starts watching it.
    // Cells take the object name when one is given.
    GoogleContactsTable(TableView* table, int rowHeight, QString cellName, Hooks hooks);

    QAbstractTableModel* model() const;
    // The row's cell, null before the row came on screen.
    QWidget* cellForRow(int row) const;
    // The rows changed: every cell goes, those of the visible rows are made again.
    void reloadData();
    void showCellsOfVisibleRows();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<TableView> table_;
    QAbstractTableModel* model_ = nullptr;
    int rowHeight_;
    QString cellName_;
    Hooks hooks_;
};
