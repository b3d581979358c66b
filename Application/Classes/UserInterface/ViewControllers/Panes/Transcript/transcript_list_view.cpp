/*
 * Replaces QListView's layout with a height cache. heights_ holds each row's delegate height, and
 * tree_ is a Fenwick tree over it, so prefix sums give row tops and a binary descent finds the row
 * at a y. rebuild asks every row again. Inserts and removals splice heights_ and rebuild the tree,
 * while dataChanged asks again only the rows whose size hint may have changed. Every change to
 * heights_ must be followed by buildTree or addToRow before the tree is read.
 */
#include "UserInterface/ViewControllers/Panes/Transcript/transcript_list_view.h"

#include <QAbstractItemDelegate>
#include <QScrollBar>

#include <algorithm>

TranscriptListView::TranscriptListView(QWidget* parent) : QListView(parent)
{
    // Scroll values are used directly as content y offsets by verticalOffset, so scrolling must be
    // by pixel.
    setVerticalScrollMode(ScrollPerPixel);
}

void TranscriptListView::setModel(QAbstractItemModel* model)
{
    QListView::setModel(model);
    rebuild();
}

void TranscriptListView::reset()
{
    QListView::reset();
    rebuild();
}

int TranscriptListView::askHeight(int row, const QStyleOptionViewItem& option) const
{
    // Hidden rows take height 0. A zero-height band ends where it starts, so rowAtContentY passes
    // over it.
    if (isRowHidden(row)) return 0;
    const QModelIndex index = model()->index(row, modelColumn(), rootIndex());
    QAbstractItemDelegate* delegate = itemDelegateForIndex(index);
    // Negative hints are clamped to 0, so prefix sums never decrease, which the binary descent
    // relies on.
    return delegate ? std::max(0, delegate->sizeHint(option, index).height()) : 0;
}

void TranscriptListView::rebuild()
{
    heights_.clear();
    if (model()) {
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        const int rows = model()->rowCount(rootIndex());
        heights_.reserve(static_cast<std::size_t>(rows));
        for (int row = 0; row < rows; ++row) heights_.push_back(askHeight(row, option));
    }
    buildTree();
    scheduleDelayedItemsLayout();
}

void TranscriptListView::buildTree()
{
    const std::size_t n = heights_.size();
    // Slot 0 is unused, and slot i covers the lowbit(i) rows ending at heights_[i-1].
    tree_.assign(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        tree_[i] += heights_[i - 1];
        // i & (~i + 1) is i's lowest set bit. Each node adds its finished sum once into the next
        // node covering it. For n=4: 1→2, 2→4, 3→4, and 4 stops, so tree_[4] ends as the sum of
        // all four rows.
        const std::size_t parent = i + (i & (~i + 1));
        if (parent <= n) tree_[parent] += tree_[i];
    }
}

void TranscriptListView::addToRow(int row, int delta)
{
    // Climbs by the lowest bit through every node covering row, e.g. row 2 updates nodes 3, 4, 8
    // and so on, up to the tree's end.
    for (std::size_t i = static_cast<std::size_t>(row) + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
}

int TranscriptListView::prefix(int count) const
{
    int sum = 0;
    // Strips the lowest bit each step. For example, prefix(7) = tree_[7] + tree_[6] + tree_[4],
    // which covers row 6, rows 4–5 and rows 0–3.
    for (std::size_t i = static_cast<std::size_t>(std::clamp<int>(count, 0, static_cast<int>(heights_.size()))); i > 0;
         i -= i & (~i + 1))
        sum += tree_[i];
    return sum;
}

int TranscriptListView::rowAtContentY(int y) const
{
    const std::size_t n = heights_.size();
    if (y < 0 || n == 0) return -1;
    // The number of rows that end at or above y: the row after them holds it.
    std::size_t below = 0;
    int left = y;
    std::size_t step = 1;
    while (step * 2 <= n) step *= 2;
    // A node is taken when its whole band ends at or above the target (sum ≤ left). For heights
    // 10, 20, 30 and y=25: tree_[2]=30 is refused, tree_[1]=10 is taken with 15 left, and row 1,
    // spanning 10 to 30, is found.
    for (; step > 0; step /= 2) {
        if (below + step <= n && tree_[below + step] <= left) {
            below += step;
            left -= tree_[below];
        }
    }
    // y at or past the content bottom (60 in that example) makes below reach n.
    return below < n ? static_cast<int>(below) : -1;
}

void TranscriptListView::doItemsLayout()
{
    // A row count that no longer matches the cache forces a full rebuild. It calls
    // QAbstractItemView's layout directly, skipping QListView's.
    if (model() && static_cast<int>(heights_.size()) != model()->rowCount(rootIndex())) rebuild();
    QAbstractItemView::doItemsLayout();
}

void TranscriptListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    // An empty role list means any role, so only those lists and ones naming the size hint can
    // move rows.
    if (!roles.isEmpty() && !roles.contains(Qt::SizeHintRole)) return;
    if (!topLeft.isValid() || !bottomRight.isValid() || topLeft.parent() != rootIndex()) return;
    const int first = std::max(0, topLeft.row());
    // Rows beyond the cache are left to the insertion handler.
    const int last = std::min(bottomRight.row(), static_cast<int>(heights_.size()) - 1);
    if (first > last) return;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    // Past a few rows one pass over the tree is cheaper than a walk for each.
    const bool many = last - first > 64;
    bool changed = false;
    for (int row = first; row <= last; ++row) {
        const int height = askHeight(row, option);
        int& kept = heights_[static_cast<std::size_t>(row)];
        if (height == kept) continue;
        // A few rows are pushed into the tree one by one. For more than 65, only heights_ is
        // updated, and the tree is rebuilt once.
        if (!many) addToRow(row, height - kept);
        kept = height;
        changed = true;
    }
    if (!changed) return;
    if (many) buildTree();
    scheduleDelayedItemsLayout();
}

void TranscriptListView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    // start may equal the cache size, which appends. When the guard fails, doItemsLayout's
    // row-count check rebuilds later.
    if (parent == rootIndex() && start >= 0 && start <= static_cast<int>(heights_.size()) && end >= start) {
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        std::vector<int> added;
        added.reserve(static_cast<std::size_t>(end - start + 1));
        for (int row = start; row <= end; ++row) added.push_back(askHeight(row, option));
        heights_.insert(heights_.begin() + start, added.begin(), added.end());
        buildTree();
    }
    QAbstractItemView::rowsInserted(parent, start, end);
    scheduleDelayedItemsLayout();
}

void TranscriptListView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    // Handled before removal, while the rows still exist. The range is inclusive, hence end + 1.
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    if (parent == rootIndex() && start >= 0 && end >= start && end < static_cast<int>(heights_.size())) {
        heights_.erase(heights_.begin() + start, heights_.begin() + end + 1);
        buildTree();
    }
    scheduleDelayedItemsLayout();
}

QRect TranscriptListView::visualRect(const QModelIndex& index) const
{
    if (!index.isValid() || index.parent() != rootIndex() || index.column() != modelColumn()) return {};
    const int row = index.row();
    if (row < 0 || row >= static_cast<int>(heights_.size()) || isRowHidden(row)) return {};
    // The top is the rows above minus the scroll. With heights 10, 20, 30 scrolled by 5, row 2
    // sits at y 25 with height 30.
    return {0, prefix(row) - verticalOffset(), viewport()->width(), heights_[static_cast<std::size_t>(row)]};
}

QModelIndex TranscriptListView::indexAt(const QPoint& point) const
{
    if (!model() || point.x() < 0 || point.x() >= viewport()->width()) return {};
    // Viewport y becomes content y by adding the scroll offset.
    const int row = rowAtContentY(point.y() + verticalOffset());
    return row < 0 ? QModelIndex() : model()->index(row, modelColumn(), rootIndex());
}

void TranscriptListView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!index.isValid() || index.parent() != rootIndex()) return;
    // Runs any pending layout first, so the cache and scroll range are current.
    executeDelayedItemsLayout();
    const int row = index.row();
    if (row < 0 || row >= static_cast<int>(heights_.size())) return;
    const int top = prefix(row);
    const int bottom = top + heights_[static_cast<std::size_t>(row)];
    const int visible = viewport()->height();
    QScrollBar* bar = verticalScrollBar();
    int value = bar->value();
    switch (hint) {
    case PositionAtTop:
        value = top;
        break;
    case PositionAtBottom:
        value = bottom - visible;
        break;
    case PositionAtCenter:
        // For a 100-pixel viewport and a row at 300 to 340: 300 − (100 − 40)/2 = 270, which leaves
        // 30 pixels above and below it.
        value = top - (visible - (bottom - top)) / 2;
        break;
    case EnsureVisible:
        // Scrolls the least needed. A row taller than the viewport keeps its top in view: for
        // viewport 100 and row 300 to 450, min(300, 350) = 300.
        if (top < value)
            value = top;
        else if (bottom > value + visible)
            value = std::min(top, bottom - visible);
        break;
    }
    // The scroll bar clamps to its range, so values like a negative PositionAtBottom end at the
    // edge.
    bar->setValue(value);
}

// QWidget::scroll moves the viewport's pixels and its child widgets together.
void TranscriptListView::scrollContentsBy(int dx, int dy) { viewport()->scroll(dx, dy); }

// The list's own resize handling would lay every row out again.
void TranscriptListView::resizeEvent(QResizeEvent* event) { QAbstractItemView::resizeEvent(event); }

void TranscriptListView::paintEvent(QPaintEvent*) {}

int TranscriptListView::horizontalOffset() const { return 0; }

// The scroll value is the content y at the viewport's top.
int TranscriptListView::verticalOffset() const { return verticalScrollBar()->value(); }

QModelIndex TranscriptListView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers)
{
    const int rows = static_cast<int>(heights_.size());
    if (!model() || rows == 0) return {};
    const QModelIndex current = currentIndex();
    const int row = current.isValid() ? current.row() : -1;
    int next = row;
    switch (cursorAction) {
    case MoveUp:
    case MovePrevious:
    case MoveLeft:
        // With no current row, up starts at the last row, and down goes from -1 to row 0.
        next = row < 0 ? rows - 1 : row - 1;
        break;
    case MoveDown:
    case MoveNext:
    case MoveRight:
        next = row + 1;
        break;
    case MoveHome:
        next = 0;
        break;
    case MoveEnd:
        next = rows - 1;
        break;
    case MovePageUp:
        // Takes the row one viewport height above the current row's top. For a top of 500 and a
        // viewport of 200, that is the row at y 300.
        next = rowAtContentY(std::max(0, prefix(std::max(row, 0)) - viewport()->height()));
        break;
    case MovePageDown: {
        const int found = rowAtContentY(prefix(std::max(row, 0)) + viewport()->height());
        // Paging down past the content lands on the last row.
        next = found < 0 ? rows - 1 : found;
        break;
    }
    }
    // Keeps moves beyond either end on the first or last row.
    next = std::clamp(next, 0, rows - 1);
    return model()->index(next, modelColumn(), rootIndex());
}

void TranscriptListView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command)
{
    if (!model() || !selectionModel()) return;
    const QRect area = rect.normalized();
    // The top is clamped to the content start. A bottom below the content gives -1, which then
    // means the last row.
    const int first = rowAtContentY(std::max(0, area.top() + verticalOffset()));
    int last = rowAtContentY(area.bottom() + verticalOffset());
    if (first < 0) return;
    if (last < 0) last = static_cast<int>(heights_.size()) - 1;
    selectionModel()->select(QItemSelection(model()->index(first, modelColumn(), rootIndex()),
                                            model()->index(last, modelColumn(), rootIndex())),
                             command);
}

QRegion TranscriptListView::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    for (const QItemSelectionRange& range : selection) {
        if (range.parent() != rootIndex() || range.top() < 0) continue;
        const int last = std::min(range.bottom(), static_cast<int>(heights_.size()) - 1);
        if (last < range.top()) continue;
        const int top = prefix(range.top()) - verticalOffset();
        // One full-width band from the first row's top to the last row's bottom.
        region += QRect(0, top, viewport()->width(), prefix(last + 1) - verticalOffset() - top);
    }
    return region;
}

void TranscriptListView::updateGeometries()
{
    QScrollBar* bar = verticalScrollBar();
    const int visible = viewport()->height();
    // At least 1, even for an empty viewport.
    bar->setPageStep(std::max(1, visible));
    // A wheel notch moves as far as it does in a plain list: by the height of the first row.
    if (!heights_.empty() && heights_.front() > 0) bar->setSingleStep(heights_.front());
    // At full scroll, the bottom of the last row meets the bottom of the viewport. The range is 0
    // when everything fits.
    bar->setRange(0, std::max(0, contentHeight() - visible));
    horizontalScrollBar()->setRange(0, 0);
    QAbstractItemView::updateGeometries();
}

QSize TranscriptListView::viewportSizeHint() const { return {viewport()->width(), contentHeight()}; }
