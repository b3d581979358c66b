/*
 * Builds the conversation pane: a search field over a table of conversation rows, an empty view
 * with a centred prompt, and a floating new-conversation button in the lower right. The adapter
 * created at the end of loadView delivers row lists through adapterDidIndex and adapterDidUpdate,
 * and each one replaces objectValues_ and reloads the table. While a search runs, the background
 * search task feeds its result rows through task() instead, and an empty key falls back to the
 * adapter's current list. Cells are widgets placed by WidgetCellTable: layoutVisibleCells keeps
 * the cells that already show a row, rebinds invalidated ones and pools the rest. Selecting a row
 * posts the selection notification.
 */
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversations_view_controller.h"

#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Core/conversations_manager.h"
#include "UserInterface/Base/row_table_model.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/widget_cell_table.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/new_conversation_view_controller.h"

#include <QEvent>
#include <QLineEdit>
#include <QTextEdit>

namespace {

// The view's layout (points); the sidebar is 400 wide.
constexpr int kViewWidth = 400;
constexpr int kViewHeight = 560;
constexpr int kSearchViewHeight = 44;
constexpr int kConversationButtonSize = 62;
constexpr int kConversationButtonMargin = 12;
constexpr int kSetupGrowth = 12;
constexpr int kStartLabelWidth = 260;
constexpr int kStartLabelHeight = 60;
const char kStartLabelColor[] = "#9B9B9B";

// Wraps a Latin-1 C string, such as the notification keys and the colour constant, as a QString.
QString text(const char* value)
{
    return QString::fromLatin1(value);
}

// A missing shared manager counts as having no conversations, which selects the empty view.
bool hasConversations()
{
    auto manager = ConversationsManager::sharedManager();
    return manager && manager->hasConversations();
}

}  // namespace

RecentConversationsViewController::RecentConversationsViewController() = default;

// The search task is dropped before the adapter is detached. The adapter is shared (the search
// task receives it too), so clearing its delegate keeps it from calling into this destroyed
// controller.
RecentConversationsViewController::~RecentConversationsViewController()
{
    backgroundSearchTask_.reset();
    if (objectValuesAdapter_) objectValuesAdapter_->setDelegate(nullptr);
}

// The container (search field over table) and the empty view both cover the whole root, and
// shouldDisplayConversationsList shows only one of them. The button is a direct child of the root,
// so it stays visible in either state.
void RecentConversationsViewController::loadView()
{
    auto* view = new View;
    view->setObjectName(QStringLiteral("RecentConversationsViewController"));
    view->setBackgroundColor(QColor(Qt::white));
    view->resize(kViewWidth, kViewHeight);

    auto* container = new QWidget(view);
    container->setObjectName(QStringLiteral("conversationListContainer"));
    conversationListContainer_ = container;

    auto* search = new SearchView(container);
    search->setObjectName(QStringLiteral("searchView"));
    search->setDelegate(this);
    search->setPlaceholderText(LanguageManager::stringForKey(QStringLiteral("SEARCH_HISTORY")));
    searchView_ = search;

    auto* table = new TableView(container);
    table->setObjectName(QStringLiteral("recentChatsTableView"));
    // The hooks send row selection through shouldSelectRow and let WidgetCellTable ask this
    // controller to place the cells each time it runs a layout.
    cells_ = std::make_unique<WidgetCellTable>(
        table, kRowHeight,
        WidgetCellTable::Hooks{[this](int row) { return shouldSelectRow(row); }, [this] { layoutVisibleCells(); }});
    tableModel_ = cells_->model();
    recentChatsTableView_ = table;

    auto* empty = new View(view);
    empty->setObjectName(QStringLiteral("emptyConversationListView"));
    empty->setBackgroundColor(QColor(Qt::white));
    emptyConversationListView_ = empty;

    auto* label = new QTextEdit(empty);
    label->setObjectName(QStringLiteral("startConversationLabel"));
    makePlainText(label);
    label->setReadOnly(true);
    label->setFrameStyle(0);
    label->setFocusPolicy(Qt::NoFocus);
    label->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    label->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    label->viewport()->setCursor(Qt::ArrowCursor);
    label->setFont(applicationFont(QStringLiteral("OpenSans-Regular"), 15));
    label->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: %1; }").arg(text(kStartLabelColor)));
    localizeWithString(label, QStringLiteral("START_A_CONVERSATION"));
    label->setAlignment(Qt::AlignCenter);
    startConversationLabel_ = label;

    auto* button = new ModalActionButton(QStringLiteral("new-conversation"), view);
    button->setObjectName(QStringLiteral("conversationButton"));
    button->setToolTip(LanguageManager::stringForKey(QStringLiteral("CHAT_NEW_CONVERSATION_TIP")));
    button->setFocusPolicy(Qt::NoFocus);
    QObject::connect(button, &QAbstractButton::clicked, this, [this] { didPressNewConversationButton(); });
    conversationButton_ = button;

    // Resizes of the root are caught in eventFilter, which runs layoutView again.
    view->installEventFilter(this);
    rootView_ = view;
    setView(view);
    layoutView();

    // Sets the initial empty-or-list state. adapterDidIndex leaves it alone; only adapterDidUpdate
    // checks it again.
    shouldDisplayConversationsList(hasConversations());
    QList<ConversationModelPtr> conversations;
    if (auto manager = ConversationsManager::sharedManager()) conversations = manager->conversations();
    // The adapter is created last, after every outlet exists, because each of its deliveries
    // reloads the table.
    objectValuesAdapter_ = RecentConversationsObjectValueAdapter::adapterWithConversations(conversations, this);
}

// Places every subview for the root's current size and does nothing if any checked outlet is gone.
// For the 400x560 view: the table sits at y=44 with height 516, the label at (70, 250) with size
// 260x60, and the button at (326, 486) with size 62x62.
void RecentConversationsViewController::layoutView()
{
    QWidget* root = rootView_;
    if (!root || !conversationListContainer_ || !recentChatsTableView_ || !searchView_ || !emptyConversationListView_ ||
        !conversationButton_)
        return;
    const int w = root->width();
    const int h = root->height();
    conversationListContainer_->setGeometry(0, 0, w, h);
    searchView_->setGeometry(0, 0, w, kSearchViewHeight);
    // std::max keeps the table height from going negative when the root is shorter than the search
    // bar.
    recentChatsTableView_->setGeometry(0, kSearchViewHeight, w, std::max(0, h - kSearchViewHeight));
    emptyConversationListView_->setGeometry(0, 0, w, h);
    startConversationLabel_->setGeometry((w - kStartLabelWidth) / 2, (h - kStartLabelHeight) / 2, kStartLabelWidth,
                                         kStartLabelHeight);
    conversationButton_->setGeometry(w - kConversationButtonSize - kConversationButtonMargin,
                                     h - kConversationButtonSize - kConversationButtonMargin, kConversationButtonSize,
                                     kConversationButtonSize);
    // Keeps the button stacked above its two full-size siblings, the container and the empty view.
    conversationButton_->raise();
    // Cell positions depend on the table's size, so a cell layout is queued as well.
    scheduleLayout();
}

QAbstractScrollArea* RecentConversationsViewController::scrollView() const
{
    return recentChatsTableView_;
}

void RecentConversationsViewController::shouldDisplayConversationsList(bool display)
{
    // Called only for its effect on the view, before the outlets below are dereferenced.
    view();
    conversationListContainer_->setHidden(!display);
    emptyConversationListView_->setHidden(display);
    searchView_->shouldEnableSearchField(display);
}

void RecentConversationsViewController::viewWillAppear(bool animated)
{
    ViewController::viewWillAppear(animated);
    QWidget* root = view();
    // didPerformSetup_ limits the growth to the first appearance; without it, every later
    // appearance would add another 12 points.
    if (didPerformSetup_) return;
    // Twelve points more at the bottom (the origin, counted from the bottom, moves down).
    root->setGeometry(root->x(), root->y(), root->width(), root->height() + kSetupGrowth);
    didPerformSetup_ = true;
}

// ---- Rows --------------------------------------------------------------------------------

void RecentConversationsViewController::setObjectValues(const RecentConversationsObjectValues& objectValues)
{
    objectValues_ = objectValues;
    reloadData();
}

// Sets the model's row count, then selects the remembered object again by pointer identity. If it
// now sits at index 3 after a re-sort, row 3 is selected. If it is absent, as with search rows,
// which are new objects, nothing is selected anew.
void RecentConversationsViewController::reloadData()
{
    if (!recentChatsTableView_) return;
    tableModel_->setRowCount(static_cast<int>(objectValues_.size()));
    const int selected = selectedObjectValue_ ? static_cast<int>(objectValues_.indexOf(selectedObjectValue_)) : -1;
    if (selected >= 0) {
        recentChatsTableView_->selectionModel()->select(tableModel_->index(selected, 0),
                                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Rows may show other objects now: every visible cell takes its row again.
    for (auto& visible : visibleCells_) visible.row = -1;
    scheduleLayout();
}

int RecentConversationsViewController::numberOfRowsInTableView() const
{
    return static_cast<int>(objectValues_.size());
}

int RecentConversationsViewController::heightOfRow(int) const
{
    return kRowHeight;
}

RecentConversationsObjectValuePtr RecentConversationsViewController::objectValueForRow(int row) const
{
    // Out-of-range rows, -1 included, give null instead of failing; shouldSelectRow relies on
    // this.
    if (row < 0 || row >= static_cast<int>(objectValues_.size())) return nullptr;
    return objectValues_[row];
}

// A row without an object still posts the notification, with empty user info, and clears the
// remembered selection. The search-results key is added only when the row reports search results.
bool RecentConversationsViewController::shouldSelectRow(int row)
{
    const RecentConversationsObjectValuePtr value = objectValueForRow(row);
    UserInfo userInfo;
    if (value) {
        userInfo.insert(text(ConversationListNotificationSelectedConversationKey), QVariant::fromValue(value->conversation()));
        if (value->hasSearchResults())
            userInfo.insert(text(ConversationListNotificationSearchResultsKey), QVariant::fromValue(value->searchResults()));
    }
    selectedObjectValue_ = value;
    NotificationCenter::defaultCenter().post(text(kDidSelectConversationFromList), QVariant(), userInfo);
    return true;
}

RecentConversationTableCellView* RecentConversationsViewController::viewForRow(int row) const
{
    // Linear scan of the cells placed by the last layout. A cell whose row reloadData reset to -1
    // counts as not shown.
    for (const auto& visible : visibleCells_) {
        if (visible.cell && visible.row == row) return visible.cell;
    }
    return nullptr;
}

bool RecentConversationsViewController::eventFilter(QObject* watched, QEvent* event)
{
    // Only resizes of the root itself trigger a layout; every event still passes on to the base
    // filter.
    if (rootView_ && watched == rootView_.data() && event->type() == QEvent::Resize) layoutView();
    return ViewController::eventFilter(watched, event);
}

// ---- Cells -------------------------------------------------------------------------------

void RecentConversationsViewController::scheduleLayout()
{
    if (cells_) cells_->scheduleLayout();
}

RecentConversationTableCellView* RecentConversationsViewController::dequeueCell()
{
    // Pooled cells are reused first. New cells are parented to the table's viewport.
    if (RecentConversationTableCellView* cell = reusableCells_.dequeue()) return cell;
    return new RecentConversationTableCellView(recentChatsTableView_->viewport());
}

// For each visible row, in order, it takes the cell already showing that row, else a cell reset to
// -1 by reloadData, else one from the pool or a new one. Only the last two cases call
// setObjectValue. For example, scrolling from rows 0-9 to 2-11 keeps the eight cells of rows 2-9
// as they are, and takes cells for rows 10 and 11 from the pool (or new ones). The cells of rows 0
// and 1 are pooled only afterwards.
void RecentConversationsViewController::layoutVisibleCells()
{
    if (!recentChatsTableView_) return;
    const int rows = numberOfRowsInTableView();
    const auto [first, last] = cells_->visibleRows(rows);

    std::vector<VisibleCell> previous;
    // The swap leaves visibleCells_ empty for this pass. Each cell claimed from previous is
    // cleared there, so the final loop pools only the unclaimed ones.
    previous.swap(visibleCells_);
    QItemSelectionModel* selection = recentChatsTableView_->selectionModel();
    // The row < rows test stops a visible range that reaches past the last row.
    for (int row = first; row <= last && row < rows; ++row) {
        QPointer<RecentConversationTableCellView> cell;
        // A cell that shows the row already keeps it (scrolling costs no cell work).
        for (auto& candidate : previous) {
            if (candidate.cell && candidate.row == row) {
                cell = candidate.cell;
                candidate.cell.clear();
                break;
            }
        }
        if (!cell) {
            for (auto& candidate : previous) {
                if (candidate.cell && candidate.row < 0) {
                    cell = candidate.cell;
                    candidate.cell.clear();
                    break;
                }
            }
            if (!cell) cell = dequeueCell();
            // Indexing is in range because row < rows, and rows is the size of objectValues_.
            cell->setObjectValue(objectValues_[row]);
        }
        // Selection is set on every placed cell, kept ones included, because it can change while
        // the row stays the same.
        cell->setRowSelected(selection->isRowSelected(row, QModelIndex()));
        cells_->placeCell(cell, row);
        visibleCells_.push_back({row, cell});
    }
    for (auto& unused : previous) {
        if (!unused.cell) continue;
        // Surplus cells are hidden rather than deleted, and wait in the pool for dequeueCell.
        unused.cell->hide();
        reusableCells_.enqueue(unused.cell);
    }
}

// ---- Adapter -----------------------------------------------------------------------------

void RecentConversationsViewController::adapterDidIndex(RecentConversationsObjectValueAdapter*,
                                                        const RecentConversationsObjectValues& objectValues)
{
    setObjectValues(objectValues);
}

void RecentConversationsViewController::adapterDidUpdate(RecentConversationsObjectValueAdapter*,
                                                         const RecentConversationsObjectValues& objectValues)
{
    // Updates follow conversations starting and ending, so the empty view may need to appear or
    // disappear.
    setObjectValues(objectValues);
    shouldDisplayConversationsList(hasConversations());
}

// ---- Actions -----------------------------------------------------------------------------

void RecentConversationsViewController::didPressNewConversationButton()
{
    // The button toggles. With only the root on the modal stack, it pushes a new-conversation pane
    // sized to this view; with anything pushed, it pops back to the root. Presses during an
    // animation are ignored, so a push and a pop never overlap.
    ModalNavigationController* stack = modalNavigationController();
    if (!stack || stack->isAnimating()) return;
    if (stack->viewControllers().size() <= 1) {
        auto navigation = std::make_shared<NavigationController>(view()->geometry(),
                                                                 std::make_shared<NewConversationViewController>());
        stack->pushViewController(navigation, true);
    } else {
        stack->popToRootViewControllerAnimated(true);
    }
}

// ---- Search ------------------------------------------------------------------------------

void RecentConversationsViewController::searchViewDidBeginSearch(SearchView*, const QString&)
{
    // Begin only creates the task; its text is not searched. Only change events pass a key on.
    startBackgroundSearchTask();
}

void RecentConversationsViewController::searchViewDidChangeSearch(SearchView*, const QString& key)
{
    // The task is created here too, so a change that arrives without a begin event still searches.
    startBackgroundSearchTask();
    backgroundSearchTask_->searchWithKey(key);
}

void RecentConversationsViewController::searchViewDidEndSearch(SearchView*, const QString&)
{
    stopBackgroundSearchTask();
}

void RecentConversationsViewController::startBackgroundSearchTask()
{
    // Only one task exists at a time. It is built with kSearchRate and the adapter as its data
    // source, and reports to task().
    if (backgroundSearchTask_) return;
    backgroundSearchTask_ = BackgroundSearchTask::taskWithSearchRate(kSearchRate, objectValuesAdapter_, this);
}

void RecentConversationsViewController::stopBackgroundSearchTask()
{
    if (!backgroundSearchTask_) return;
    backgroundSearchTask_->stop();
    backgroundSearchTask_.reset();
}

// An empty key shows the adapter's full current list again. Otherwise the variant is read as a row
// list, which gives an empty list if it holds any other type.
void RecentConversationsViewController::task(BackgroundSearchTask*, const QString& key, const QVariant& results)
{
    if (key.isEmpty()) {
        setObjectValues(objectValuesAdapter_->objectValues());
    } else {
        setObjectValues(results.value<RecentConversationsObjectValues>());
    }
}
