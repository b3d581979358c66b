#pragma once

#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "UserInterface/Base/background_search_task.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/Base/widget_cell_table.h"
#include "UserInterface/Controls/search_view.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversation_table_cell_view.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversations_object_value_adapter.h"

#include <QPointer>
#include <QTextEdit>

#include <memory>
#include <vector>

class QAbstractScrollArea;
class RowTableModel;

// The user's conversations, newest first, with a search through the message history, the
// view that invites to start a conversation while there is none, and the button that opens
// the pane for picking a contact to start one with. A click on a row selects its
// conversation ("kDidSelectConversationFromList"). Main thread.
class RecentConversationsViewController : public ViewController,
                                          public RecentConversationsObjectValueDelegate,
                                          public BackgroundSearchTaskDelegate,
                                          public SearchViewDelegate {
public:
    static constexpr int kRowHeight = RecentConversationTableCellView::kHeight;
    static constexpr double kSearchRate = 0.2;

    RecentConversationsViewController();
    ~RecentConversationsViewController() override;

    void viewWillAppear(bool animated) override;

    // Outlets (valid once the view is loaded).
    TableView* recentChatsTableView() const { return recentChatsTableView_; }
    QAbstractScrollArea* scrollView() const;
    QWidget* conversationListContainer() const { return conversationListContainer_; }
    QWidget* emptyConversationListView() const { return emptyConversationListView_; }
    QTextEdit* startConversationLabel() const { return startConversationLabel_; }
    SearchView* searchView() const { return searchView_; }
    ModalActionButton* conversationButton() const { return conversationButton_; }

    RecentConversationsObjectValues objectValues() const { return objectValues_; }
    // Shows the rows (the table reloads).
    void setObjectValues(const RecentConversationsObjectValues& objectValues);
    std::shared_ptr<RecentConversationsObjectValueAdapter> objectValuesAdapter() const { return objectValuesAdapter_; }
    bool isPerformingSearch() const { return backgroundSearchTask_ != nullptr; }
    bool didPerformSetup() const { return didPerformSetup_; }

    // The list when the flag is set, else the empty view; the search field follows.
    void shouldDisplayConversationsList(bool display);

    // Table.
    int numberOfRowsInTableView() const;
    int heightOfRow(int row) const;
    RecentConversationsObjectValuePtr objectValueForRow(int row) const;
    // Posts the row's conversation (and its search result) as the selection; always YES.
    bool shouldSelectRow(int row);
    // The cell shown for the row, when it is on screen.
    RecentConversationTableCellView* viewForRow(int row) const;
    // Lays the cells of the visible rows out now (otherwise done once per event-loop turn).
    void layoutVisibleCells();

    void didPressNewConversationButton();

    // Adapter delegate.
    void adapterDidIndex(RecentConversationsObjectValueAdapter* adapter,
                         const RecentConversationsObjectValues& objectValues) override;
    void adapterDidUpdate(RecentConversationsObjectValueAdapter* adapter,
                          const RecentConversationsObjectValues& objectValues) override;

    // Search.
    void searchViewDidBeginSearch(SearchView* view, const QString& text) override;
    void searchViewDidChangeSearch(SearchView* view, const QString& text) override;
    void searchViewDidEndSearch(SearchView* view, const QString& text) override;
    void task(BackgroundSearchTask* task, const QString& didCompleteSearchForKey, const QVariant& withResults) override;

protected:
    void loadView() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutView();
    void reloadData();
    void scheduleLayout();
    void startBackgroundSearchTask();
    void stopBackgroundSearchTask();
    RecentConversationTableCellView* dequeueCell();

    QPointer<QWidget> rootView_;
    QPointer<QWidget> conversationListContainer_;
    QPointer<QWidget> emptyConversationListView_;
    QPointer<QTextEdit> startConversationLabel_;
    QPointer<SearchView> searchView_;
    QPointer<TableView> recentChatsTableView_;
    QPointer<ModalActionButton> conversationButton_;
    std::unique_ptr<WidgetCellTable> cells_;
    RowTableModel* tableModel_ = nullptr;

    RecentConversationsObjectValues objectValues_;
    std::shared_ptr<RecentConversationsObjectValueAdapter> objectValuesAdapter_;
    std::unique_ptr<BackgroundSearchTask> backgroundSearchTask_;
    bool didPerformSetup_ = false;
    // The selected row object; its row shows grey.
    RecentConversationsObjectValuePtr selectedObjectValue_;

    struct VisibleCell {
        int row;
        QPointer<RecentConversationTableCellView> cell;
    };
    std::vector<VisibleCell> visibleCells_;
    WidgetCellPool<RecentConversationTableCellView> reusableCells_;
};
