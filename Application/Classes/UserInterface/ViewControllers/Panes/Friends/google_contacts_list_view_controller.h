#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Controls/text_field.h"
#include <QLabel>
#include "Foundation/notification_center.h"
#include "Core/Google/google_contact.h"
#include "UserInterface/Base/background_search_task.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Pickers/google_contact_object_value.h"
#include "UserInterface/ViewControllers/Pickers/google_contacts_search_cache.h"
#include "UserInterface/ViewControllers/Pickers/google_contacts_table.h"

#include <QHash>
#include <QPixmap>
#include <QPointer>

#include <memory>
#include <vector>

class ContactImageDownloader;
class QAbstractTableModel;

// What the two friend lists share: a title, a filter over the Google contacts they show, a
// table of ticked or unticked rows, select-all, skip and continue, and the photos fetched one
// at a time. The lists differ in whom they show, how rows start and where the buttons lead.
class GoogleContactsListViewController : public ViewController, public BackgroundSearchTaskDelegate {
public:
    static constexpr double kSearchRate = 0.2;
    static constexpr int kRowHeight = 45;

    ~GoogleContactsListViewController() override;

    QLabel* windowTitle() const { return windowTitle_; }
    Button* selectAllToggleButton() const { return selectAllToggleButton_; }
    Button* skipButton() const { return skipButton_; }
    Button* continueButton() const { return continueButton_; }
    Button* searchClearButton() const { return searchClearButton_; }
    TextField* searchTextField() const { return searchTextField_; }
    TableView* tableView() const { return tableView_; }

    const GoogleContactList& entriesToDisplay() const { return entriesToDisplay_; }
    // Kept sorted by display name, by character codes; entries without a name go last.
    void setEntriesToDisplay(GoogleContactList entries);
    static GoogleContactList sortedByDisplayName(GoogleContactList entries);

    const QHash<QString, GoogleContactObjectValuePtr>& objectValuesByIdentifierMap() const { return objectValuesByIdentifierMap_; }
    const std::vector<GoogleContactObjectValuePtr>& selectedObjectValues() const { return selectedObjectValues_; }
    bool selectAllIsToggled() const { return selectAllIsToggled_; }

    // A new row value for the entry, ticked as the list's rows start, replacing any stored one.
    GoogleContactObjectValuePtr addObjectValuesByContact(const GoogleContactPtr& contact);
    // The stored row value, made when there is none.
    GoogleContactObjectValuePtr objectValueForContact(const GoogleContactPtr& contact);
    void selectAllContacts();
    void unselectAllContacts();
    void didPressSelectAllToggleButton();
    // The table's action: the clicked row, negative for none.
    void didSelectFromTableView(int clickedRow);

    // The filter.
    void controlTextDidChange();
    void controlTextDidBeginEditing();
    void controlTextDidEndEditing();
    void didPressSearchClearButton();
    void startBackgroundSearchTask();
    void searchWithKey(const QString& key);
    void stopBackgroundSearchTask();
    bool isSearching() const { return static_cast<bool>(backgroundSearchTask_); }
    void task(BackgroundSearchTask* task, const QString& didCompleteSearchForKey, const QVariant& withResults) override;
    std::shared_ptr<GoogleContactsSearchCache> searchCache() const { return searchCache_; }

    // The photo chain over the displayed entries.
    void loadContactImages();
    void performGetContactImageWithDownloader(ContactImageDownloader* downloader, GoogleContactList entries);
    void removeGetContactImageObservers();
    void addImage(const QPixmap& image, const GoogleContactPtr& contact);
    virtual void onGetContactImagesForEntriesComplete();

    virtual void didPressSkipButton() = 0;
    virtual void didPressContinueButton() = 0;
    // Disable or enable the three buttons; subclasses add the loading animation.
    virtual void beginLoading();
    virtual void cancelLoading();

    // The cell shown for the row, when the table shows one.
    QWidget* cellForRow(int row) const;
    void reloadData();

protected:
    explicit GoogleContactsListViewController(bool rowsStartTicked);

    // Builds the widgets; the subclass then fills them.
    void loadView() override;
    void prepareButtons();
    void prepareSearchField();
    void prepareSearchCacheWithContacts(const GoogleContactList& contacts);
    void localizeOutlets(const QString& titleKey, const QString& selectAllKey);
    void setSelectAllIsToggled(bool toggled) { selectAllIsToggled_ = toggled; }
    // What an empty filter shows.
    virtual GoogleContactList entriesForEmptySearch() const = 0;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showCellsOfVisibleRows();
    void layOut();
    void continueImageChain();

    const bool rowsStartTicked_;
    QPointer<QLabel> windowTitle_;
    QPointer<Button> selectAllToggleButton_;
    QPointer<Button> skipButton_;
    QPointer<Button> continueButton_;
    QPointer<Button> searchClearButton_;
    QPointer<TextField> searchTextField_;
    QPointer<TableView> tableView_;
    std::unique_ptr<GoogleContactsTable> table_;
    QAbstractTableModel* rows_ = nullptr;

    GoogleContactList entriesToDisplay_;
    QHash<QString, GoogleContactObjectValuePtr> objectValuesByIdentifierMap_;
    std::vector<GoogleContactObjectValuePtr> selectedObjectValues_;
    bool selectAllIsToggled_ = false;
    std::shared_ptr<GoogleContactsSearchCache> searchCache_;
    std::unique_ptr<BackgroundSearchTask> backgroundSearchTask_;

    std::unique_ptr<ContactImageDownloader> downloader_;
    GoogleContactList imageQueue_;
    ScopedNotificationObserver successObserver_;
    ScopedNotificationObserver failedObserver_;
    bool requestingImage_ = false;
    bool finishedWithinRequest_ = false;
};
