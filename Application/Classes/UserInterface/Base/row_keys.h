#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>

class QAbstractItemView;
class QKeyEvent;

// The ring that shows which row of a list has the keyboard: around the current row while the
// list has the focus, around the whole list when no current row is in view. It stays above
// the widgets the list lays over its rows and follows scrolling, resizing and the rows'
// changes. A child of the list's viewport.
class RowFocusRing : public QWidget {
public:
    explicit RowFocusRing(QAbstractItemView* view);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void place();
    void schedulePlace();

    QPointer<QAbstractItemView> view_;
    bool placeScheduled_ = false;
};

// The keyboard of a list whose rows are widgets of their own, as in a desktop list: the list
// takes the focus from Tab, a ring shows the row that has the keyboard (the current row, or
// the whole list when it has none), the arrow, page, Home and End keys move it among the rows
// it may stop at and keep it in view, Return, Enter and Space press the row, Delete removes
// it and the menu key or Shift+F10 opens its menu. The rows' selection is the owner's. The
// object lives as a child of the list. Main thread.
class RowKeys : public QObject {
public:
    struct Hooks {
        // The rows the keyboard stops at (not headers or spacers); all rows when unset.
        std::function<bool(int row)> canBeCurrent;
        // The row the keyboard starts on whenever it comes to the list (back from a menu or
        // another window it stays where it was). Unset (or -1), it stays on the current row
        // while that is in view, else the first row in view it may stop at.
        std::function<int()> startRow;
        // Return, Enter and Space.
        std::function<void(int row)> press;
        // Delete; the key is left alone when unset.
        std::function<void(int row)> remove;
        // The menu key and Shift+F10, with where the menu should open.
        std::function<void(int row, const QPoint& globalPosition)> showMenu;
        // Up or Page Up with no row above the current one to stop at, and Home after its move:
        // the owner may bring rows from before the first (for Home, all of them). Unset, the
        // keys stop at the first row.
        std::function<void(bool toTheStart)> beforeFirstRow;
    };

    // Makes the list take the focus from the keyboard only: a click means what the list's
    // owner says.
    RowKeys(QAbstractItemView* view, Hooks hooks);

    int currentRow() const;
    // Makes the row current (-1 for none) and scrolls it into view.
    void setCurrentRow(int row);
    // The ring; hidden while the list lacks the focus.
    QWidget* focusRing() const { return ring_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool canBeCurrent(int row) const;
    int rowCount() const;
    // The next row the keyboard may stop at from the row, by step (+1 or -1); -1 when none.
    int rowFrom(int row, int step) const;
    // The row a page up or down from the current one lands on.
    int rowAPageAway(int step) const;
    bool isRowInView(int row) const;
    bool handleKey(const QKeyEvent& key);

    QPointer<QAbstractItemView> view_;
    Hooks hooks_;
    QPointer<RowFocusRing> ring_;
};
