#pragma once

#include "Foundation/notification_center.h"
#include "UserInterface/Base/background_search_task.h"
#include "UserInterface/Base/row_keys.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/Base/widget_cell_table.h"
#include "UserInterface/Controls/search_view.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_object_value_adapter.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_table_cell_view.h"

#include <QPointer>
#include <QPushButton>
#include <QStringList>

#include <memory>
#include <vector>

class RowTableModel;
class QAbstractScrollArea;
class QKeyEvent;

// The contact list of the main window's sidebar, the root of the sidebar's modal stack. It
// shows the rows of its adapter (headers, contacts, a spacer row at the end), keeps them
// current from the invitation, presence and notice notifications, and carries the list's
// actions: select a contact ("kDidSelectContactFromList"), answer an invitation, delete a
// contact with its messages, search by name, open the add-contact pane. Main thread.
class ContactListViewController : public ViewController,
                                  public ContactListObjectValueAdapterDelegate,
                                  public ContactListTableCellViewDelegate,
                                  public BackgroundSearchTaskDelegate,
                                  public SearchViewDelegate {
public:
    // Indexes into cellIdentifiers().
    enum CellType { kCategoryCell = 0, kContactPendingCell = 1, kContactOnlineCell = 2, kContactOfflineCell = 3, kSpacerCell = 4 };
    static constexpr int kCategoryRowHeight = 24;
    static constexpr int kContactRowHeight = 35;
    static constexpr int kSpacerRowHeight = 62;
    static constexpr double kSearchRate = 0.2;
    static constexpr const char kUnknownSortTypeReason[] = "Cannot create a cell type from an unknown sort type";

    ContactListViewController();
    ~ContactListViewController() override;

    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;

    // Outlets (valid once the view is loaded).
    TableView* contactListTableView() const { return contactListTableView_; }
    QAbstractScrollArea* scrollView() const;
    SearchView* searchView() const { return searchView_; }
    QPushButton* addButton() const { return addButton_; }

    ContactListObjectValues objectValues() const { return objectValues_; }
    // Shows the rows (the table reloads).
    void setObjectValues(const ContactListObjectValues& objectValues);
    std::shared_ptr<ContactListObjectValueAdapter> objectValuesAdapter() const { return objectValuesAdapter_; }
    bool isPerformingSearch() const { return backgroundSearchTask_ != nullptr; }
    ContactListObjectValuePtr selectedObjectValue() const { return selectedObjectValue_; }
    void selectObjectValue(const ContactListObjectValuePtr& objectValue);
    bool isObjectValueSelected(const ContactListObjectValuePtr& objectValue) const;
    QStringList cellIdentifiers() const { return cellIdentifiers_; }
    bool didPerformSetup() const { return didPerformSetup_; }

    // Throws std::out_of_range for a contact row outside the three sections.
    static int cellTypeFromObjectValue(const ContactListObjectValue& objectValue);
    static bool isObjectValueAContact(const ContactListObjectValue& objectValue);

    // The table's rows: the adapter's rows and the spacer row after them.
    int numberOfRowsInTableView() const;
    bool isRowASpacerRow(int row) const;
    int heightOfRow(int row) const;
    ContactListObjectValuePtr objectValueForRow(int row) const;
    // What a click on the row does; YES when the row takes the selection.
    bool shouldSelectRow(int row);
    // The cell shown for the row, when it is on screen.
    QWidget* viewForRow(int row) const;
    // Lays the cells of the visible rows out now (otherwise done once per event-loop turn).
    void layoutVisibleCells();
    // The table's opacity (faded out while the pane is covered).
    double tableAlpha() const;

    // Actions.
    // Opens the add-contact pane, or closes it when it is open. A press while the button's
    // own slide runs is part of that request; a press while another slide runs (the pane
    // closing itself) is carried out when that slide has ended.
    void didPressAddContactButton();
    void cellView(ContactListTableCellView* cell, bool didAcceptInvitation,
                  const ContactListObjectValuePtr& forObjectValue) override;
    void deleteContactAndMessages(const QString& identifier) override;
    void deleteContact(const ContactModelPtr& contact, bool andUnsubscribeFromContact);

    // Adapter delegate.
    void adapterDidIndex(ContactListObjectValueAdapter* adapter, const ContactListObjectValues& objectValues) override;
    void adapterDidUpdate(ContactListObjectValueAdapter* adapter, const ContactListObjectValues& objectValues) override;

    // Search.
    void searchViewDidBeginSearch(SearchView* view, const QString& text) override;
    void searchViewDidChangeSearch(SearchView* view, const QString& text) override;
    void searchViewDidEndSearch(SearchView* view, const QString& text) override;
    void task(BackgroundSearchTask* task, const QString& didCompleteSearchForKey, const QVariant& withResults) override;
    void startBackgroundSearchTask();
    void searchWithKey(const QString& key);
    void stopBackgroundSearchTask();

protected:
    void loadView() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void prepareReuseIdentifiers();
    void prepareNotifications();
    void prepareSearch();
    void prepareKeyboard();
    bool handleSearchFieldKey(const QKeyEvent& key);
    // A click on the row, or Return on it: its conversation opens.
    void pressRow(int row);
    // The first row of a contact shown; -1 when none.
    int firstContactRow() const;
    void prepareObjectValuesWithContacts(const QList<ContactModelPtr>& contacts);
    void observe(const char* name, const QVariant& object, NotificationDelivery delivery,
                 void (ContactListViewController::*handler)(const Notification&));

    static void onAutoAddedContact(ContactListObjectValueAdapter& adapter, const Notification& notification);
    static void onLoadedContacts(ContactListObjectValueAdapter& adapter, const Notification& notification);
    static void onSummonedContacts(ContactListObjectValueAdapter& adapter, const Notification& notification);
    static void onReceivedInvitations(ContactListObjectValueAdapter& adapter, const Notification& notification);
    static void onPresenceDidUpdateForContacts(ContactListObjectValueAdapter& adapter, const Notification& notification);
    void onDidAcceptInvitationFromNotification(const Notification& notification);
    void onDidRejectInvitationFromNotification(const Notification& notification);
    void selectCurrentVoiceCallContactInList(const Notification& notification);
    void onDidReceiveBackgroundMessage(const Notification& notification);
    void onDidReceiveWhisperMessage(const Notification& notification);
    void onShouldDeleteContact(const Notification& notification);

    void acceptSummons(const ContactModelPtr& contact);
    void finishAnswer(const ContactModelPtr& contact, bool accepted);
    // An answer given from the keyboard on the cell's marks: the keyboard goes to the list,
    // on the contact's row.
    void takeKeyboardFromAnsweredCell(ContactListTableCellView* cell, const ContactModelPtr& contact);
    int rowOfContact(const ContactModelPtr& contact) const;
    void layoutView();
    // The row the keyboard is on, by its contact: the table forgets it when its rows are
    // reset.
    struct KeyboardPlace {
        int row = -1;
        ContactModelPtr contact;
    };
    KeyboardPlace keyboardPlace() const;
    void reloadData();
    void reloadData(const KeyboardPlace& place);
    void scheduleLayout();
    void selectRow(int row);
    QWidget* dequeueCell(int cellType);
    void animateTableAlpha(double alpha);
    void showAddButtonAsClose(bool close);
    void placeAddButton();
    void slideDidEnd();

    QPointer<QWidget> rootView_;
    QPointer<TableView> contactListTableView_;
    QPointer<SearchView> searchView_;
    QPointer<QPushButton> addButton_;
    std::unique_ptr<WidgetCellTable> cells_;
    RowTableModel* tableModel_ = nullptr;
    QPointer<RowKeys> rowKeys_;

    ContactListObjectValues objectValues_;
    std::shared_ptr<ContactListObjectValueAdapter> objectValuesAdapter_;
    std::unique_ptr<BackgroundSearchTask> backgroundSearchTask_;
    ContactListObjectValuePtr selectedObjectValue_;
    QStringList cellIdentifiers_;
    bool didPerformSetup_ = false;
    // The search text whose results are shown, and a Return that waits for the results of
    // the text typed.
    QString shownSearchKey_;
    bool openFirstResultWhenShown_ = false;
    // A pane above the list covers it.
    bool coveredByPane_ = false;
    // The contact answered from the keyboard, whose row the view follows as it moves; any
    // other row keeps the view where the user scrolled it.
    ContactModelPtr followedContact_;
    // The slide running on the stack was started by the add button.
    bool addButtonSlideRunning_ = false;
    // A press came during a slide the button did not start.
    bool addButtonPressPending_ = false;

    // The cells on screen by row, and the spare ones by cell type.
    struct VisibleCell {
        int type;
        const ContactListObjectValue* objectValue;
        QPointer<QWidget> cell;
    };
    std::vector<VisibleCell> visibleCells_;
    // The next layout refreshes every cell (their badges).
    bool refreshCells_ = false;
    WidgetCellPool<QWidget> reusableCells_;

    std::vector<ScopedNotificationObserver> observers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
