/*
 * Shows a searchable list of Google contact entries in which rows can be ticked. setUp builds the
 * search area, field and table, fills entriesToDisplay_ with the default list and makes one
 * GoogleContactObjectValue per entry, keyed by usableIdentifier, so ticks survive searches that
 * hide and reshow rows. Typing feeds a BackgroundSearchTask made on first use, whose task()
 * callback replaces entriesToDisplay_, tells the delegate and reloads the table. Clicks return
 * through the table hooks to didSelectFromTableView, which keeps selectedObjectValues_, the
 * values' ticks and the visible cells in step.
 */
#include "UserInterface/ViewControllers/Pickers/contact_list_selection_view.h"

#include "Core/contacts_manager.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/ViewControllers/Pickers/add_friend_table_cell_view.h"
#include "UserInterface/ViewControllers/Pickers/add_friends_search_view.h"


#include <algorithm>

namespace {

// The field inside the search area.
constexpr int kSearchFieldMargin = 10;
constexpr int kSearchFieldHeight = 32;

}  // namespace

void ContactListSelectionViewDelegate::contactListSelectionView(ContactListSelectionView*, const QString&,
                                                                const GoogleContactList&,
                                                                const std::vector<GoogleContactObjectValuePtr>&)
{
}

void ContactListSelectionViewDelegate::contactListSelectionView(ContactListSelectionView*, TextField*) {}

bool ContactListSelectionViewDataSource::contactListSelectionViewShouldAllowMultipleSelection(ContactListSelectionView*)
{
    return false;
}

bool ContactListSelectionViewDataSource::contactListSelectionViewShouldDefaultToEmpty(ContactListSelectionView*)
{
    return false;
}

ContactListSelectionView::ContactListSelectionView(ContactListSelectionViewDelegate* delegate,
                                                   ContactListSelectionViewDataSource* dataSource, QWidget* parent)
    : View(parent), delegate_(delegate), dataSource_(dataSource)
{
    // QVariant::value gives a null pointer when the stored feed is not a GoogleContactsFeedPtr,
    // and setUp then uses an empty feed.
    setUp(ContactsManager::sharedManager()->googleContactsFeed().value<GoogleContactsFeedPtr>());
}

ContactListSelectionView::ContactListSelectionView(ContactListSelectionViewDelegate* delegate,
                                                   ContactListSelectionViewDataSource* dataSource,
                                                   GoogleContactsFeedPtr feed, QWidget* parent)
    : View(parent), delegate_(delegate), dataSource_(dataSource)
{
    setUp(std::move(feed));
}

ContactListSelectionView::~ContactListSelectionView()
{
    // The task holds this view as its delegate, so it is stopped and dropped before the view goes
    // away.
    stopBackgroundSearchTask();
}

void ContactListSelectionView::setUp(GoogleContactsFeedPtr feed)
{
    setObjectName(QStringLiteral("ContactListSelectionView"));
    // From here on feed_ is never null, which resetContactsListToDefaultState and
    // prepareSearchCache rely on.
    feed_ = feed ? std::move(feed) : std::make_shared<const GoogleContactsFeed>();

    searchArea_ = new AddFriendsSearchView(this);
    searchTextField_ = new TextField(searchArea_);
    searchTextField_->setObjectName(QStringLiteral("searchTextField"));
    searchTextField_->setTextFieldType(0);
    searchTextField_->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    // textEdited fires only for the user's edits, not for setText, so setting the field's text in
    // code starts no search.
    QObject::connect(searchTextField_, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
    // The field goes on with its own handling of Return.
    QObject::connect(searchTextField_, &QLineEdit::returnPressed, this, [this] {
        if (delegate_) delegate_->contactListSelectionView(this, searchTextField_.data());
    });

    tableView_ = new TableView(this);
    tableView_->setObjectName(QStringLiteral("tableView"));
    // The hooks read entriesToDisplay_ when the table asks, so replacing that list and calling
    // reloadData is all a search needs to change the rows.
    table_ = std::make_unique<GoogleContactsTable>(
        tableView_, AddFriendTableCellView::kRowHeight, QString(),
        GoogleContactsTable::Hooks{[this] { return static_cast<int>(entriesToDisplay_.size()); },
                                   [this](int row) {
                                       return objectValueForContact(entriesToDisplay_[static_cast<std::size_t>(row)]);
                                   },
                                   [this](int row) { didSelectFromTableView(row); }});
    rows_ = table_->model();

    resize(400, 500);
    layOut();

    // Order matters: the table must exist before prepareTableView reloads it. The cache is built
    // from all feed entries, not the displayed ones, so a search finds contacts even when the list
    // starts empty.
    prepareSearchField();
    prepareTableView();
    prepareSearchCache();
}

void ContactListSelectionView::prepareSearchField() {}

void ContactListSelectionView::prepareTableView()
{
    resetContactsListToDefaultState();
    prepareAllObjectValues();
    reloadData();
}

void ContactListSelectionView::prepareSearchCache()
{
    searchCache_ = GoogleContactsSearchCache::cacheWithContacts(feed_->entries);
}

bool ContactListSelectionView::allowsMultipleSelection()
{
    return dataSource_ && dataSource_->contactListSelectionViewShouldAllowMultipleSelection(this);
}

void ContactListSelectionView::resetContactsListToDefaultState()
{
    // With "default to empty" the list shows nothing until a term is typed, and clearing the field
    // returns to this empty state.
    if (dataSource_ && dataSource_->contactListSelectionViewShouldDefaultToEmpty(this))
        entriesToDisplay_.clear();
    else
        entriesToDisplay_ = feed_->entries;
}

void ContactListSelectionView::prepareAllObjectValues()
{
    selectedObjectValues_.clear();
    // Only the displayed entries get values here. In multiple selection each value starts ticked,
    // so all of them land in selectedObjectValues_; in single selection none is ticked and the
    // vector stays empty.
    for (const GoogleContactPtr& entry : entriesToDisplay_) {
        GoogleContactObjectValuePtr value = addObjectValuesByContact(entry);
        if (value && value->selection()) selectedObjectValues_.push_back(value);
    }
}

GoogleContactObjectValuePtr ContactListSelectionView::addObjectValuesByContact(const GoogleContactPtr& contact)
{
    if (!contact) return nullptr;
    GoogleContactObjectValuePtr value = GoogleContactObjectValue::objectValueWithContact(contact);
    value->setSelection(allowsMultipleSelection());
    // QHash::insert replaces any value under the same identifier, so two entries with one
    // usableIdentifier share a slot and the later one wins.
    objectValuesByIdentifierMap_.insert(contact->usableIdentifier(), value);
    return value;
}

GoogleContactObjectValuePtr ContactListSelectionView::objectValueForContact(const GoogleContactPtr& contact)
{
    if (!contact) return nullptr;
    // Reusing the stored value keeps a row's tick when one search removes the row and a later
    // search brings it back.
    auto found = objectValuesByIdentifierMap_.constFind(contact->usableIdentifier());
    if (found != objectValuesByIdentifierMap_.constEnd()) return found.value();
    return addObjectValuesByContact(contact);
}

std::vector<GoogleContactObjectValuePtr> ContactListSelectionView::selectedContacts() const { return selectedObjectValues_; }

QString ContactListSelectionView::searchTerm() const { return searchTextField_ ? searchTextField_->text() : QString(); }

void ContactListSelectionView::notifyDelegateOfSearchTermOrSelectionChange()
{
    if (delegate_) delegate_->contactListSelectionView(this, searchTerm(), entriesToDisplay_, selectedContacts());
}

void ContactListSelectionView::controlTextDidChange() { searchWithKey(searchTextField_->text()); }

void ContactListSelectionView::searchWithKey(const QString& key)
{
    // One task per view, made on the first keystroke and reused for every later key; it gets the
    // rate, the search cache and this view as its delegate.
    if (!backgroundSearchTask_)
        backgroundSearchTask_ = BackgroundSearchTask::taskWithSearchRate(kSearchRate, searchCache_, this);
    backgroundSearchTask_->searchWithKey(key);
}

void ContactListSelectionView::stopBackgroundSearchTask()
{
    if (!backgroundSearchTask_) return;
    backgroundSearchTask_->stop();
    backgroundSearchTask_.reset();
}

void ContactListSelectionView::task(BackgroundSearchTask*, const QString& didCompleteSearchForKey, const QVariant& withResults)
{
    // An empty completed key means the field was cleared, so the default list (the full feed or
    // nothing) comes back instead of the results.
    if (didCompleteSearchForKey.isEmpty())
        resetContactsListToDefaultState();
    else
        entriesToDisplay_ = withResults.value<GoogleContactList>();
    notifyDelegateOfSearchTermOrSelectionChange();
    reloadData();
}

void ContactListSelectionView::didSelectFromTableView(int clickedRow)
{
    // A negative row, or one past the end after a search shrank the list, changes nothing but
    // still tells the delegate.
    if (clickedRow < 0 || clickedRow >= static_cast<int>(entriesToDisplay_.size())) {
        notifyDelegateOfSearchTermOrSelectionChange();
        return;
    }
    GoogleContactObjectValuePtr value = objectValueForContact(entriesToDisplay_[static_cast<std::size_t>(clickedRow)]);
    value->setSelection(!value->selection());
    auto member = std::find(selectedObjectValues_.begin(), selectedObjectValues_.end(), value);
    // Multiple selection adds or removes just this value and never adds it twice. In single
    // selection with A ticked, a click on B ticks B, sets selectedObjectValues_ to [B] and then
    // unticks A; a second click on B unticks it and empties the vector.
    if (allowsMultipleSelection()) {
        if (value->selection() && member == selectedObjectValues_.end())
            selectedObjectValues_.push_back(value);
        else if (!value->selection() && member != selectedObjectValues_.end())
            selectedObjectValues_.erase(member);
    } else {
        if (value->selection())
            selectedObjectValues_.assign(1, value);
        else if (member != selectedObjectValues_.end())
            selectedObjectValues_.erase(member);
        // One tick at most, also among the rows a search hides.
        for (const GoogleContactObjectValuePtr& other : objectValuesByIdentifierMap_)
            if (other != value) other->setSelection(false);
    }
    // Only cells the table currently shows are redrawn. Each takes its tick from its own value, so
    // rows unticked by the loop above update too.
    for (int row = 0; row < rows_->rowCount({}); ++row)
        if (auto* cell = static_cast<AddFriendTableCellView*>(cellForRow(row)))
            cell->setSelection(cell->objectValue() && cell->objectValue()->selection());
    notifyDelegateOfSearchTermOrSelectionChange();
}

QWidget* ContactListSelectionView::cellForRow(int row) const
{
    return table_->cellForRow(row);
}

void ContactListSelectionView::reloadData()
{
    table_->reloadData();
}

void ContactListSelectionView::showCellsOfVisibleRows()
{
    table_->showCellsOfVisibleRows();
}

void ContactListSelectionView::resizeEvent(QResizeEvent* event)
{
    View::resizeEvent(event);
    layOut();
}

void ContactListSelectionView::layOut()
{
    if (!searchArea_ || !tableView_) return;
    searchArea_->setGeometry(0, 0, width(), kSearchAreaHeight);
    // The field sits 10 pt in from each side and is centred in the 50 pt area at y = (50 − 32) / 2
    // = 9. The table fills the rest below, with widths and heights clamped at 0.
    searchTextField_->setGeometry(kSearchFieldMargin, (kSearchAreaHeight - kSearchFieldHeight) / 2,
                                  std::max(0, width() - 2 * kSearchFieldMargin), kSearchFieldHeight);
    tableView_->setGeometry(0, kSearchAreaHeight, width(), std::max(0, height() - kSearchAreaHeight));
}
