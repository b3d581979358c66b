#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversations_view_controller.h"

#include "Core/Buttons/image_buttons.h"
#include "Core/Foundation/notification_center.h"
#include "Core/Foundation/notification_names.h"
#include "Core/conversations_manager.h"
#include "UserInterface/Base/row_table_model.h"
#include "UserInterface/Base/language_manager.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/new_conversation_view_controller.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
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

QString text(const char* value)
{
    return QString::fromLatin1(value);
}

bool hasConversations()
{
    auto manager = ConversationsManager::sharedManager();
    return manager && manager->hasConversations();
}

}  // namespace

RecentConversationsViewController::RecentConversationsViewController() = default;

RecentConversationsViewController::~RecentConversationsViewController()
{
    alive_.reset();
    backgroundSearchTask_.reset();
    if (objectValuesAdapter_) objectValuesAdapter_->setDelegate(nullptr);
}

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
    table->horizontalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(kRowHeight);
    table->setShowGrid(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    tableModel_ = new RowTableModel(table);
    table->setModel(tableModel_);
    table->viewport()->installEventFilter(this);
    table->installEventFilter(this);
    QObject::connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scheduleLayout(); });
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
    button->setFocusPolicy(Qt::NoFocus);
    QObject::connect(button, &QAbstractButton::clicked, this, [this] { didPressNewConversationButton(); });
    conversationButton_ = button;

    view->installEventFilter(this);
    rootView_ = view;
    setView(view);
    layoutView();

    shouldDisplayConversationsList(hasConversations());
    QList<ConversationModelPtr> conversations;
    if (auto manager = ConversationsManager::sharedManager()) conversations = manager->conversations();
    objectValuesAdapter_ = RecentConversationsObjectValueAdapter::adapterWithConversations(conversations, this);
}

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
    recentChatsTableView_->setGeometry(0, kSearchViewHeight, w, std::max(0, h - kSearchViewHeight));
    emptyConversationListView_->setGeometry(0, 0, w, h);
    startConversationLabel_->setGeometry((w - kStartLabelWidth) / 2, (h - kStartLabelHeight) / 2, kStartLabelWidth,
                                         kStartLabelHeight);
    conversationButton_->setGeometry(w - kConversationButtonSize - kConversationButtonMargin,
                                     h - kConversationButtonSize - kConversationButtonMargin, kConversationButtonSize,
                                     kConversationButtonSize);
    conversationButton_->raise();
    scheduleLayout();
}

QAbstractScrollArea* RecentConversationsViewController::scrollView() const
{
    return recentChatsTableView_;
}

void RecentConversationsViewController::shouldDisplayConversationsList(bool display)
{
    view();
    conversationListContainer_->setHidden(!display);
    emptyConversationListView_->setHidden(display);
    searchView_->shouldEnableSearchField(display);
}

void RecentConversationsViewController::viewWillAppear(bool animated)
{
    ViewController::viewWillAppear(animated);
    QWidget* root = view();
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
    if (row < 0 || row >= static_cast<int>(objectValues_.size())) return nullptr;
    return objectValues_[row];
}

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
    for (const auto& visible : visibleCells_) {
        if (visible.cell && visible.row == row) return visible.cell;
    }
    return nullptr;
}

bool RecentConversationsViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (recentChatsTableView_ && watched == recentChatsTableView_->viewport()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton && !recentChatsTableView_->disablesInteraction()) {
                const int row = recentChatsTableView_->rowAt(static_cast<int>(mouse->position().y()));
                if (row >= 0 && shouldSelectRow(row)) {
                    recentChatsTableView_->selectionModel()->select(
                        tableModel_->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                    scheduleLayout();
                }
            }
            return true;
        }
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
            return true;
        case QEvent::Resize:
            scheduleLayout();
            break;
        default:
            break;
        }
    } else if (recentChatsTableView_ && watched == recentChatsTableView_.data()) {
        // No type-to-select.
        if (event->type() == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->text().isEmpty()) return true;
    } else if (rootView_ && watched == rootView_.data() && event->type() == QEvent::Resize) {
        layoutView();
    }
    return ViewController::eventFilter(watched, event);
}

// ---- Cells -------------------------------------------------------------------------------

void RecentConversationsViewController::scheduleLayout()
{
    if (layoutScheduled_) return;
    layoutScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
            if (!alive.lock()) return;
            layoutScheduled_ = false;
            layoutVisibleCells();
        },
        Qt::QueuedConnection);
}

RecentConversationTableCellView* RecentConversationsViewController::dequeueCell()
{
    while (!reusableCells_.empty()) {
        QPointer<RecentConversationTableCellView> cell = reusableCells_.back();
        reusableCells_.pop_back();
        if (cell) return cell;
    }
    return new RecentConversationTableCellView(recentChatsTableView_->viewport());
}

void RecentConversationsViewController::layoutVisibleCells()
{
    if (!recentChatsTableView_) return;
    QWidget* viewport = recentChatsTableView_->viewport();
    const int rows = numberOfRowsInTableView();
    int first = recentChatsTableView_->rowAt(0);
    int last = recentChatsTableView_->rowAt(viewport->height() - 1);
    if (first < 0) first = 0;
    if (last < 0) last = rows - 1;

    std::vector<VisibleCell> previous;
    previous.swap(visibleCells_);
    QItemSelectionModel* selection = recentChatsTableView_->selectionModel();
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
            cell->setObjectValue(objectValues_[row]);
        }
        cell->setRowSelected(selection->isRowSelected(row, QModelIndex()));
        const QRect rect = recentChatsTableView_->visualRect(tableModel_->index(row, 0));
        cell->setGeometry(0, rect.y(), viewport->width(), rect.height());
        if (cell->isHidden()) cell->show();
        visibleCells_.push_back({row, cell});
    }
    for (auto& unused : previous) {
        if (!unused.cell) continue;
        unused.cell->hide();
        reusableCells_.push_back(unused.cell);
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
    setObjectValues(objectValues);
    shouldDisplayConversationsList(hasConversations());
}

// ---- Actions -----------------------------------------------------------------------------

void RecentConversationsViewController::didPressNewConversationButton()
{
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
    startBackgroundSearchTask();
}

void RecentConversationsViewController::searchViewDidChangeSearch(SearchView*, const QString& key)
{
    startBackgroundSearchTask();
    backgroundSearchTask_->searchWithKey(key);
}

void RecentConversationsViewController::searchViewDidEndSearch(SearchView*, const QString&)
{
    stopBackgroundSearchTask();
}

void RecentConversationsViewController::startBackgroundSearchTask()
{
    if (backgroundSearchTask_) return;
    backgroundSearchTask_ = BackgroundSearchTask::taskWithSearchRate(kSearchRate, objectValuesAdapter_, this);
}

void RecentConversationsViewController::stopBackgroundSearchTask()
{
    if (!backgroundSearchTask_) return;
    backgroundSearchTask_->stop();
    backgroundSearchTask_.reset();
}

void RecentConversationsViewController::task(BackgroundSearchTask*, const QString& key, const QVariant& results)
{
    if (key.isEmpty()) {
        setObjectValues(objectValuesAdapter_->objectValues());
    } else {
        setObjectValues(results.value<RecentConversationsObjectValues>());
    }
}
