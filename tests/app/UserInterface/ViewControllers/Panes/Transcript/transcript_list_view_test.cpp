/*
 * Tests that TranscriptListView places each row at the running sum of the row heights above it,
 * moved up by the scroll bar's value. Hit testing and the scroll range must agree with that
 * placement. HeightsModel supplies the heights only as size hints and changes them the way a real
 * model would, inside begin/end calls or with dataChanged. CountingDelegate counts the size-hint
 * requests, so one test can show that stored heights are reused and only new or changed rows are
 * measured. The fixture installs the delegate and model, shows the list at 200x300, and drains
 * events after every change because layout is deferred.
 */
#include "UserInterface/ViewControllers/Panes/Transcript/transcript_list_view.h"

#include <QAbstractListModel>
#include <QCoreApplication>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Rows of the heights given, as size hints.
class HeightsModel : public QAbstractListModel {
public:
    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        // A flat list: a valid parent has no children.
        return parent.isValid() ? 0 : static_cast<int>(heights.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // QStyledItemDelegate::sizeHint returns a valid SizeHintRole value as it is, so these
        // heights reach the view unchanged.
        if (role != Qt::SizeHintRole) return {};
        // The width of 10 does not matter, because the test expects every row to span the
        // viewport's width.
        return QSize(10, heights[static_cast<std::size_t>(index.row())]);
    }
    void insert(int at, const std::vector<int>& added)
    {
        // The last row is inclusive, so inserting n rows at `at` announces at through at + n - 1.
        beginInsertRows({}, at, at + static_cast<int>(added.size()) - 1);
        heights.insert(heights.begin() + at, added.begin(), added.end());
        endInsertRows();
    }
    void remove(int first, int last)
    {
        beginRemoveRows({}, first, last);
        // remove() takes an inclusive last row, hence the + 1 for erase.
        heights.erase(heights.begin() + first, heights.begin() + last + 1);
        endRemoveRows();
    }
    void change(int row, int height)
    {
        heights[static_cast<std::size_t>(row)] = height;
        Q_EMIT dataChanged(index(row), index(row), {Qt::SizeHintRole});
    }
    // The rows from `first` on take the heights, told in one signal (for every role when the
    // roles are empty).
    void changeAtOnce(int first, const std::vector<int>& changed, const QList<int>& roles = {Qt::SizeHintRole})
    {
        // The rows from first through first + changed.size() - 1 must already exist.
        std::copy(changed.begin(), changed.end(), heights.begin() + first);
        Q_EMIT dataChanged(index(first), index(first + static_cast<int>(changed.size()) - 1), roles);
    }
    std::vector<int> heights;
};

// Counts the size hints asked of it.
class CountingDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        ++asked;
        return QStyledItemDelegate::sizeHint(option, index);
    }
    // Mutable because sizeHint is const.
    mutable int asked = 0;
};

// `count` heights from 10 up, different in neighbours, some `zeroEvery` of them 0 (none for 0).
std::vector<int> sequence(int count, int zeroEvery)
{
    std::vector<int> heights;
    // The precedence is 10 + ((i * 7) % 53). For example, i = 3 gives 31 and i = 8 gives 13, so
    // heights range over 10 to 62 and neighbours always differ. With zeroEvery 20, rows 0, 20, 40
    // and so on are 0.
    for (int i = 0; i < count; ++i) heights.push_back(zeroEvery > 0 && i % zeroEvery == 0 ? 0 : 10 + i * 7 % 53);
    return heights;
}

class TranscriptListViewTest : public testing::Test {
protected:
    void SetUp() override
    {
        list.setItemDelegate(&delegate);
        list.setModel(&model);
        list.resize(200, 300);
        list.show();
        settle();
    }
    static void settle()
    {
        // One pass may post further events, such as a deferred layout; three passes let those run
        // too.
        for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    }

    // Every row where the running sum of the heights puts it, found there by a point at its
    // first and last line, and nothing found past the last row.
    void expectRowsWhereTheHeightsPutThem(const std::string& step)
    {
        SCOPED_TRACE(step);
        // visualRect and indexAt are in viewport coordinates, so each expected top is shifted by
        // the scroll offset.
        const int offset = list.verticalScrollBar()->value();
        int top = 0;
        for (int row = 0; row < model.rowCount(); ++row) {
            const int height = model.heights[static_cast<std::size_t>(row)];
            const QModelIndex index = model.index(row);
            EXPECT_EQ(list.visualRect(index), QRect(0, top - offset, list.viewport()->width(), height)) << "row " << row;
            // A zero-height row still gets an empty rect at its top but covers no point, so it is
            // not hit tested.
            if (height > 0) {
                EXPECT_EQ(list.indexAt(QPoint(5, top - offset)), index) << "top of row " << row;
                EXPECT_EQ(list.indexAt(QPoint(5, top + height - 1 - offset)), index) << "bottom of row " << row;
            }
            top += height;
        }
        EXPECT_FALSE(list.indexAt(QPoint(5, top - offset)).isValid()) << "below the last row";
        // The scroll range is in pixels: the total height less the viewport's height, and never
        // below 0.
        EXPECT_EQ(list.verticalScrollBar()->maximum(), std::max(0, top - list.viewport()->height()));
    }

    HeightsModel model;
    CountingDelegate delegate;
    TranscriptListView list;
};

TEST_F(TranscriptListViewTest, RowsStayWhereTheirHeightsPutThemAsRowsComeGoAndChange)
{
    // Totals 273 pixels. Row 3, for example, starts at 30 + 45 + 0 = 75.
    model.insert(0, {30, 45, 0, 60, 25, 80, 33});
    settle();
    expectRowsWhereTheHeightsPutThem("first rows, one of no height");

    struct step {
        const char* what;
        void (*act)(HeightsModel&);
    };
    // The steps build on each other: each acts on the rows that the previous step left.
    const step steps[] = {
        {"rows inserted in the middle", [](HeightsModel& m) { m.insert(3, {17, 90, 41}); }},
        {"rows removed at the top", [](HeightsModel& m) { m.remove(0, 1); }},
        {"a row grows", [](HeightsModel& m) { m.change(4, 150); }},
        {"a row shrinks to nothing", [](HeightsModel& m) { m.change(1, 0); }},
        {"rows appended", [](HeightsModel& m) { m.insert(static_cast<int>(m.heights.size()), {70, 70, 70, 70}); }},
        {"the last rows removed",
         [](HeightsModel& m) {
             const int rows = static_cast<int>(m.heights.size());
             m.remove(rows - 3, rows - 1);
         }},
        {"a hundred rows appended", [](HeightsModel& m) { m.insert(static_cast<int>(m.heights.size()), sequence(100, 20)); }},
        // Up to 65 rows a change is walked into the tree row by row, past that the tree is built anew.
        {"65 rows change at once", [](HeightsModel& m) { m.changeAtOnce(2, sequence(65, 11)); }},
        {"70 rows change at once, some to the height they had and some to nothing",
         [](HeightsModel& m) {
             std::vector<int> changed = sequence(70, 4);
             // Every third row takes the height it already had; sequence(70, 4) zeroes every
             // fourth row, so the change mixes unchanged rows, zeros and new heights.
             for (std::size_t i = 0; i < changed.size(); i += 3) changed[i] = m.heights[5 + i];
             m.changeAtOnce(5, changed);
         }},
        {"every row changes at once, all roles", [](HeightsModel& m) { m.changeAtOnce(0, sequence(m.rowCount(), 7), {}); }},
    };
    for (const step& s : steps) {
        s.act(model);
        settle();
        // Each step is checked both unscrolled and scrolled just past the middle, so wrong offsets
        // cannot hide behind a zero scroll value.
        list.verticalScrollBar()->setValue(0);
        expectRowsWhereTheHeightsPutThem(std::string(s.what) + ", at the top");
        list.verticalScrollBar()->setValue(list.verticalScrollBar()->maximum() / 2 + 1);
        expectRowsWhereTheHeightsPutThem(std::string(s.what) + ", scrolled");
    }
}

TEST_F(TranscriptListViewTest, ScrollingToARowPutsItWhereAsked)
{
    std::vector<int> heights;
    // Heights cycle 20, 30, … 80 every seven rows, so rows overflow the 300-pixel view many times
    // over.
    for (int row = 0; row < 100; ++row) heights.push_back(20 + row % 7 * 10);
    model.insert(0, heights);
    settle();
    const int visible = list.viewport()->height();
    const auto topOf = [&](int row) { return list.visualRect(model.index(row)).top(); };
    const auto bottomOf = [&](int row) { return list.visualRect(model.index(row)).bottom() + 1; };

    list.scrollTo(model.index(50), QAbstractItemView::PositionAtTop);
    EXPECT_EQ(topOf(50), 0);
    list.scrollTo(model.index(50), QAbstractItemView::PositionAtBottom);
    EXPECT_EQ(bottomOf(50), visible);
    list.scrollTo(model.index(10), QAbstractItemView::EnsureVisible);
    EXPECT_EQ(topOf(10), 0) << "from below, the row comes in at the top";
    list.scrollTo(model.index(30), QAbstractItemView::EnsureVisible);
    EXPECT_EQ(bottomOf(30), visible) << "from above, the row comes in at the bottom";
    const int standing = list.verticalScrollBar()->value();
    // Row 29 is 30 high and sits directly above row 30, which is 40 high and ends at the bottom.
    // Row 29 is therefore fully in view, and EnsureVisible must not scroll.
    list.scrollTo(model.index(29), QAbstractItemView::EnsureVisible);
    EXPECT_EQ(list.verticalScrollBar()->value(), standing) << "a row in view leaves the view where it is";
    list.scrollTo(model.index(99), QAbstractItemView::PositionAtBottom);
    EXPECT_EQ(list.verticalScrollBar()->value(), list.verticalScrollBar()->maximum());
}

// Laying the list out again, scrolling and resizing place the rows from the heights kept:
// only a row that comes or changes is asked for its height.
TEST_F(TranscriptListViewTest, ALayoutAScrollOrAResizeAsksNoRowItsHeight)
{
    // Ten thousand rows make measuring every row on each layout plain in the count; the count is
    // reset after the initial fill.
    model.insert(0, std::vector<int>(10000, 40));
    settle();
    delegate.asked = 0;
    list.doItemsLayout();
    list.verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
    list.resize(260, 300);
    list.resize(260, 500);
    settle();
    EXPECT_EQ(delegate.asked, 0);

    model.change(5000, 90);
    model.insert(20, {55});
    settle();
    // One changed row plus one inserted row gives two requests.
    EXPECT_EQ(delegate.asked, 2);
}

}  // namespace
