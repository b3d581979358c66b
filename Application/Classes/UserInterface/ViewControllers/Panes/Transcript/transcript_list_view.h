#pragma once

#include <QListView>

#include <vector>

// A one-column list of rows of their own heights, top to bottom, each as wide as the viewport.
// A row's height is asked of the delegate when the row comes and again only when the model
// says that row's size hint changed; the rows' tops are kept as running sums in a Fenwick
// tree. So placing, finding and scrolling to a row, and laying the list out after a resize or
// a changed height, cost the logarithm of the rows, where a plain list view walks every row.
class TranscriptListView : public QListView {
public:
    explicit TranscriptListView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;
    void reset() override;
    // Places what is known: the heights are kept up to date as rows come and change.
    void doItemsLayout() override;
    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    // The rows are widgets of their own; the delegate draws nothing.
    void paintEvent(QPaintEvent* event) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void updateGeometries() override;
    QSize viewportSizeHint() const override;

private:
    int askHeight(int row, const QStyleOptionViewItem& option) const;
    // Asks every row again.
    void rebuild();
    void buildTree();
    void addToRow(int row, int delta);
    // Height of the first `count` rows.
    int prefix(int count) const;
    // The row whose band holds y (in content coordinates); -1 outside the rows.
    int rowAtContentY(int y) const;
    int contentHeight() const { return prefix(static_cast<int>(heights_.size())); }

    std::vector<int> heights_;
    // 1-based Fenwick tree over heights_.
    std::vector<int> tree_;
};
