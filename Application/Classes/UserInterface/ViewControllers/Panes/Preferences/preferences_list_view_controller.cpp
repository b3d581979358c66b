/*
 * Builds the sidebar list of preference panes: one column of custom cells, one per entry of
 * PreferencesManager's list, placed as index widgets over an item model with no data. loadView
 * creates the table and calls prepareTable, which fills the rows, selects row 0 quietly and
 * listens for nickname updates, because row 0 is titled with the nickname. A user's selection
 * passes through PreferencesListTable::selectionCommand, which asks tableViewShouldSelectRow, and
 * that method posts the row's entry before the selection happens. Every selection change ends in
 * updateArrows, which shows the arrow only on the selected cell.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_list_view_controller.h"

#include "Foundation/notification_names.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/row_keys.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_manager.h"

#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <functional>

namespace {

// Row layout, in the cell's own coordinates.
constexpr int kTextLeft = 20;
constexpr int kArrowWidth = 8;
constexpr int kArrowHeight = 13;
constexpr int kArrowRight = 18;
constexpr int kTitleTop = 12;
constexpr int kTitleHeight = 22;
constexpr int kSubtitleTop = 34;
constexpr int kSubtitleHeight = 18;
constexpr int kTitlePixelSize = 15;
constexpr int kSubtitlePixelSize = 11;

// The table asks the controller before every selection the user makes (a press on a row,
// a key that moves the selection); selections the program makes go through unasked.
class PreferencesListTable : public TableView {
public:
    explicit PreferencesListTable(std::function<bool(int)> shouldSelectRow) : shouldSelectRow_(std::move(shouldSelectRow))
    {
    }

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override
    {
        // Dragging over the rows selects nothing: every selection is one the list was asked for.
        if (event && event->type() == QEvent::MouseMove) return QItemSelectionModel::NoUpdate;
        // Only mouse presses and key presses count as the user's. Releases, other events and a
        // null event fall through to the base command without asking, so the release after an
        // accepted press posts no second notice.
        const bool byUser =
            event && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress);
        // A refusal leaves the selection unchanged; tableViewShouldSelectRow refuses rows outside
        // the preferences list. An invalid index, such as a press below the last row, goes to the
        // base class without asking.
        if (byUser && index.isValid() && !shouldSelectRow_(index.row())) return QItemSelectionModel::NoUpdate;
        return TableView::selectionCommand(index, event);
    }

    // One column: Home and End go to the first and the last pane, as in a list.
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override
    {
        // With the eight panes, End returns row 7 and Home returns row 0. With no rows, the base
        // class handles the move.
        if ((action == MoveHome || action == MoveEnd) && model() && model()->rowCount() > 0)
            return model()->index(action == MoveHome ? 0 : model()->rowCount() - 1, 0);
        return TableView::moveCursor(action, modifiers);
    }

private:
    std::function<bool(int)> shouldSelectRow_;
};

}  // namespace

PreferencesListTableCellView::PreferencesListTableCellView(QWidget* parent)
    : TableCellView(parent),
      titleLabel_(plainLabel(QStringLiteral("titleLabel"), {}, this)),
      subtitleLabel_(plainLabel(QStringLiteral("subtitleLabel"), {}, this)),
      arrow_(new QLabel(this))
{
    setObjectName(QStringLiteral("PreferencesListCell"));
    setBackgroundColor(QColor(Qt::white));
    titleLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), kTitlePixelSize));
    titleLabel_->setStyleSheet(QStringLiteral("color: #333333; background: transparent;"));
    subtitleLabel_->setFont(applicationFont(QStringLiteral("OpenSans"), kSubtitlePixelSize));
    subtitleLabel_->setStyleSheet(QStringLiteral("color: #8A8A8A; background: transparent;"));
    arrow_->setObjectName(QStringLiteral("arrow"));
    arrow_->setPixmap(ImageResources::imageNamed(QStringLiteral("preferences-arrow")));
    arrow_->setScaledContents(true);
    arrow_->hide();
    // The labels, the arrow and the cell itself let mouse events through to the table beneath, so
    // a press on a cell reaches the table's selection logic instead of stopping at the index
    // widget.
    for (QLabel* label : {titleLabel_, subtitleLabel_}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    arrow_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PreferencesListTableCellView::setTitle(const QString& title)
{
    title_ = title;
    titleLabel_->setText(title.isNull() ? QString() : title);
}

void PreferencesListTableCellView::setSubtitle(const QString& subtitle)
{
    subtitle_ = subtitle;
    subtitleLabel_->setText(subtitle.isNull() ? QString() : subtitle);
}

void PreferencesListTableCellView::setBackgroundStyle(bool rowIsSelected)
{
    // Selected rows keep the white background and dark text; only the arrow tells.
    setBackgroundColor(QColor(Qt::white));
    arrow_->setVisible(rowIsSelected);
}

void PreferencesListTableCellView::resizeEvent(QResizeEvent* event)
{
    TableCellView::resizeEvent(event);
    // Example: for a 250-wide cell the text gets 250 − 20 − 18 − 8 − 4 = 200 points. The arrow
    // sits at x 250 − 18 − 8 = 224 and, in a 64-high row, at y (64 − 13) / 2 = 25.
    const int textWidth = std::max(0, width() - kTextLeft - kArrowRight - kArrowWidth - 4);
    titleLabel_->setGeometry(kTextLeft, kTitleTop, textWidth, kTitleHeight);
    subtitleLabel_->setGeometry(kTextLeft, kSubtitleTop, textWidth, kSubtitleHeight);
    arrow_->setGeometry(width() - kArrowRight - kArrowWidth, (height() - kArrowHeight) / 2, kArrowWidth, kArrowHeight);
}

void PreferencesListTableCellView::paintEvent(QPaintEvent* event)
{
    TableCellView::paintEvent(event);
    QPainter painter(this);
    // The bottom line, one point high, across the area being drawn.
    const QRect area = event->rect();
    // Only the horizontal span of the repaint area is filled, on the cell's last pixel row, so a
    // partial repaint draws just its part of the line.
    painter.fillRect(QRect(area.left(), height() - 1, area.width(), 1), ColorExtensions::colorWithHex(QStringLiteral("#EDEDED")));
}

PreferencesListViewController::PreferencesListViewController() = default;
PreferencesListViewController::~PreferencesListViewController()
{
    // The table outlives this part of the object while the base class deletes the view.
    if (tableView_ && tableView_->selectionModel()) QObject::disconnect(tableView_->selectionModel(), nullptr, this, nullptr);
}

void PreferencesListViewController::loadView()
{
    auto* view = new View();
    view->setObjectName(QStringLiteral("PreferencesListViewController"));
    // The starting height is 8 × 64 = 512, room for eight rows of rowHeight.
    view->resize(250, 8 * rowHeight);

    // The table keeps this callback into the controller, so each press or key selection is
    // answered by tableViewShouldSelectRow before the selection changes.
    auto* table = new PreferencesListTable([this](int row) { return tableViewShouldSelectRow(row); });
    table->setParent(view);
    table->setObjectName(QStringLiteral("tableView"));
    tableView_ = table;
    // The model only supplies indexes for the cell widgets. It has the table as parent and is
    // deleted with it.
    rows_ = new QStandardItemModel(table);
    table->setModel(rows_);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The cells paint the whole row; the table's own selection colour never shows.
    table->setStyleSheet(QStringLiteral("QTableView { background: white; border: none; selection-background-color: white; }"));

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table);
    setView(view);

    // This is connected after setModel because setModel installs a new selection model; a
    // connection made earlier would watch the old one.
    QObject::connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { updateArrows(); });
    // The rows answer the arrow keys and Tab goes on into the pane; the ring shows the focus.
    new RowFocusRing(table);
    prepareTable();
}

void PreferencesListViewController::prepareTable()
{
    // A minimum section size of 0 lets each row take exactly the height from tableViewHeightOfRow,
    // so the header's default minimum cannot raise it.
    tableView_->verticalHeader()->setMinimumSectionSize(0);
    reloadData();
    // Row 0 is selected through the selection model, so the load posts no notice.
    selectRowWithoutNotice(0);
    nicknameObserver_ = ScopedNotificationObserver(
        NotificationCenter::defaultCenter(),
        NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kUserDidUpdateNickname), {},
                                                        NotificationDelivery::MainThread, [this](const Notification&) {
                                                            // The QPointer reads null once the table is gone, so
                                                            // a notice arriving after that does nothing.
                                                            // Otherwise the cells are rebuilt, since row 0's
                                                            // title is the nickname, and the list returns to row
                                                            // 0 without a notice, whatever row was selected
                                                            // before.
                                                            if (!tableView_) return;
                                                            reloadData();
                                                            selectRowWithoutNotice(0);
                                                        }));
}

int PreferencesListViewController::numberOfRowsInTableView() const
{
    // The list is read anew at each call; the manager's table gives eight rows.
    return static_cast<int>(PreferencesManager::sharedManager()->preferencesList().size());
}

int PreferencesListViewController::tableViewHeightOfRow(int) const
{
    return rowHeight;
}

PreferencesListTableCellView* PreferencesListViewController::tableViewViewForRow(int row) const
{
    if (!tableView_ || !rows_ || row < 0 || row >= rows_->rowCount()) return nullptr;
    // The dynamic_cast also gives null for a row whose index widget is not a
    // PreferencesListTableCellView.
    return dynamic_cast<PreferencesListTableCellView*>(tableView_->indexWidget(rows_->index(row, 0)));
}

bool PreferencesListViewController::tableViewShouldSelectRow(int row)
{
    // The list is built anew here as well, so the posted entry carries the texts and the nickname
    // as they are at this moment.
    const QList<QVariantMap> list = PreferencesManager::sharedManager()->preferencesList();
    if (row < 0 || row >= list.size()) return false;
    UserInfo userInfo;
    userInfo.insert(QString::fromLatin1(PreferencesListNotificationSelectedPreferenceControllerKey), list.at(row));
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidSelectPreferenceFromList), {}, userInfo);
    // True lets the base selection command run, so the notice goes out before the row is actually
    // selected.
    return true;
}

void PreferencesListViewController::reloadData()
{
    const QList<QVariantMap> list = PreferencesManager::sharedManager()->preferencesList();
    // clear removes the rows and the selection. Each row then gets a fresh cell, handed over with
    // setIndexWidget, and the table takes ownership of it.
    rows_->clear();
    // clear also resets the column count, so the single column is set again before the rows are
    // added.
    rows_->setColumnCount(1);
    rows_->setRowCount(static_cast<int>(list.size()));
    for (int row = 0; row < list.size(); ++row) {
        auto* cell = new PreferencesListTableCellView();
        cell->setTitle(list.at(row).value(QString::fromLatin1(PreferencesListTitleKey)).toString());
        cell->setSubtitle(list.at(row).value(QString::fromLatin1(PreferencesSubtitleKey)).toString());
        tableView_->setIndexWidget(rows_->index(row, 0), cell);
        tableView_->setRowHeight(row, tableViewHeightOfRow(row));
    }
    // After clear no row is selected, so this leaves every arrow hidden until a row is selected.
    updateArrows();
}

void PreferencesListViewController::selectRowWithoutNotice(int row)
{
    // Rows out of range are ignored, including row 0 of an empty list.
    if (!tableView_ || row < 0 || row >= rows_->rowCount()) return;
    // Calling setCurrentIndex on the selection model bypasses selectionCommand, so
    // tableViewShouldSelectRow is not asked and nothing is posted. ClearAndSelect with Rows leaves
    // the whole row as the only selection.
    tableView_->selectionModel()->setCurrentIndex(rows_->index(row, 0),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // This is called directly as well as through selectionChanged, because that signal does not
    // fire when the row was already selected.
    updateArrows();
}

void PreferencesListViewController::updateArrows()
{
    if (!tableView_ || !rows_) return;
    const QModelIndexList selected = tableView_->selectionModel()->selectedRows();
    for (int row = 0; row < rows_->rowCount(); ++row) {
        auto* cell = tableViewViewForRow(row);
        if (!cell) continue;
        bool isSelected = false;
        // With single selection the list holds at most one index. Only rows are compared, so any
        // index of the selected row counts.
        for (const QModelIndex& index : selected) isSelected = isSelected || index.row() == row;
        cell->setBackgroundStyle(isSelected);
    }
}
