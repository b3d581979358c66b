#pragma once

#include "UserInterface/Base/background_search_task.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Pickers/google_contact_object_value.h"
#include "UserInterface/ViewControllers/Pickers/google_contacts_search_cache.h"
#include "UserInterface/ViewControllers/Pickers/google_contacts_table.h"

#include <QHash>
#include <QPointer>

#include <memory>
#include <vector>

class ContactListSelectionView;
class QAbstractTableModel;

// The hosting pane hears about every change of search term or selection and about Return in
// the search field. Both calls are optional.
class ContactListSelectionViewDelegate {
public:
    virtual ~ContactListSelectionViewDelegate() = default;
    virtual void contactListSelectionView(ContactListSelectionView* view, const QString& didUpdateWithSearchTerm,
                                          const GoogleContactList& andMatchingContacts,
                                          const std::vector<GoogleContactObjectValuePtr>& andSelectedContacts);
    virtual void contactListSelectionView(ContactListSelectionView* view, TextField* didReceiveEnterKeyOnTextField);
};

// The hosting pane chooses single or multiple selection and whether the list starts empty;
// both answer NO unless overridden.
class ContactListSelectionViewDataSource {
public:
    virtual ~ContactListSelectionViewDataSource() = default;
    virtual bool contactListSelectionViewShouldAllowMultipleSelection(ContactListSelectionView* view);
    virtual bool contactListSelectionViewShouldDefaultToEmpty(ContactListSelectionView* view);
};

// A list of the user's Google contacts with a search field above it, in which the user ticks
// one of them. It reads the Google contacts feed once, when it is made.
class ContactListSelectionView : public View, public BackgroundSearchTaskDelegate {
public:
    static constexpr double kSearchRate = 0.2;
    static constexpr int kSearchAreaHeight = 50;

    // Reads the feed from the shared contacts manager.
    ContactListSelectionView(ContactListSelectionViewDelegate* delegate, ContactListSelectionViewDataSource* dataSource,
                             QWidget* parent = nullptr);
    // Over the given feed.
    ContactListSelectionView(ContactListSelectionViewDelegate* delegate, ContactListSelectionViewDataSource* dataSource,
                             GoogleContactsFeedPtr feed, QWidget* parent = nullptr);
    ~ContactListSelectionView() override;

    ContactListSelectionViewDelegate* delegate() const { return delegate_; }
    void setDelegate(ContactListSelectionViewDelegate* delegate) { delegate_ = delegate; }
    ContactListSelectionViewDataSource* dataSource() const { return dataSource_; }
    void setDataSource(ContactListSelectionViewDataSource* dataSource) { dataSource_ = dataSource; }

    TextField* searchTextField() const { return searchTextField_; }
    TableView* tableView() const { return tableView_; }
    const GoogleContactList& entriesToDisplay() const { return entriesToDisplay_; }

    // The ticked rows, in no particular order.
    std::vector<GoogleContactObjectValuePtr> selectedContacts() const;
    QString searchTerm() const;

    void resetContactsListToDefaultState();
    void prepareAllObjectValues();
    // A new value for the entry, replacing any stored one.
    GoogleContactObjectValuePtr addObjectValuesByContact(const GoogleContactPtr& contact);
    // The stored value for the entry, made when there is none.
    GoogleContactObjectValuePtr objectValueForContact(const GoogleContactPtr& contact);
    void notifyDelegateOfSearchTermOrSelectionChange();

    // The search field's text changed.
    void controlTextDidChange();
    void searchWithKey(const QString& key);
    void stopBackgroundSearchTask();
    // BackgroundSearchTaskDelegate, on the main thread.
    void task(BackgroundSearchTask* task, const QString& didCompleteSearchForKey, const QVariant& withResults) override;

    // The table's action: the clicked row, negative for none.
    void didSelectFromTableView(int clickedRow);

    // The cell shown for the row, when the table shows one.
    QWidget* cellForRow(int row) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setUp(GoogleContactsFeedPtr feed);
    void prepareSearchField();
    void prepareTableView();
    void prepareSearchCache();
    void reloadData();
    void showCellsOfVisibleRows();
    void layOut();
    bool allowsMultipleSelection();

    ContactListSelectionViewDelegate* delegate_ = nullptr;
    ContactListSelectionViewDataSource* dataSource_ = nullptr;
    QPointer<View> searchArea_;
    QPointer<TextField> searchTextField_;
    QPointer<TableView> tableView_;
    std::unique_ptr<GoogleContactsTable> table_;
    QAbstractTableModel* rows_ = nullptr;
    GoogleContactsFeedPtr feed_;
    GoogleContactList entriesToDisplay_;
    QHash<QString, GoogleContactObjectValuePtr> objectValuesByIdentifierMap_;
    std::vector<GoogleContactObjectValuePtr> selectedObjectValues_;
    std::shared_ptr<GoogleContactsSearchCache> searchCache_;
    std::unique_ptr<BackgroundSearchTask> backgroundSearchTask_;
};
