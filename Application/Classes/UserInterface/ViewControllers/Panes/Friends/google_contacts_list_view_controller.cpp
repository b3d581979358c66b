/*
 * Shows Google contacts as a table of tickable rows under a filter field, with Skip and Continue
 * buttons below. loadView builds the widgets and a GoogleContactsTable whose hooks read
 * entriesToDisplay_ and turn each row into an object value. Each value is kept in a map keyed by
 * the contact's usableIdentifier, so a tick survives filtering and re-sorting. Typing sends the
 * key to a BackgroundSearchTask over searchCache_, which needs prepareSearchCacheWithContacts to
 * have run first; its task callback replaces the sorted entries and reloads the table. Photos are
 * fetched one entry at a time through a ContactImageDownloader's notifications, and the layout is
 * redone on each resize of the view.
 */
#include "UserInterface/ViewControllers/Panes/Friends/google_contacts_list_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Foundation/app_log.h"
#include "Foundation/notification_names.h"
#include "Core/Google/contact_image_downloader.h"
#include "UserInterface/Base/fonts.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Panes/Friends/friends_pane_layout.h"
#include "UserInterface/ViewControllers/Pickers/add_friend_table_cell_view.h"
#include "UserInterface/ViewControllers/Pickers/add_friends_search_view.h"

#include <QEvent>
#include <QImage>
#include <QLabel>

#include <algorithm>

namespace {

// The pane's layout, in Qt coordinates of a 500 x 560 view.
constexpr int kViewWidth = 500;
constexpr int kViewHeight = 560;
constexpr int kMargin = 20;
constexpr int kTitleTop = 24;
constexpr int kTitleHeight = 40;
// kTitleTop + kTitleHeight is 64, so the search area starts 12 below the title, and the table
// starts at 76 + 50 = 126.
constexpr int kSearchAreaTop = 76;
constexpr int kSearchAreaHeight = 50;
constexpr int kSearchFieldHeight = 32;
constexpr int kClearButtonSize = 24;
constexpr int kSelectAllWidth = 120;
constexpr int kButtonHeight = 40;
constexpr int kButtonWidth = 140;
constexpr int kBottomMargin = 20;

// Watches the search field for focus, which starts and stops the background search.
class FocusWatcher : public QObject {
public:
    // The watcher is parented to the object it watches, so it is deleted together with the search
    // field.
    FocusWatcher(QObject* parent, std::function<void()> began, std::function<void()> ended)
        : QObject(parent), began_(std::move(began)), ended_(std::move(ended))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Both checks run for each event, and the base filter's result is returned, so focus
        // events still reach the field.
        if (event->type() == QEvent::FocusIn) began_();
        if (event->type() == QEvent::FocusOut) ended_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> began_;
    std::function<void()> ended_;
};

}  // namespace

// rowsStartTicked_ is the tick each object value gets when it is first created, not a tick applied
// to existing rows.
GoogleContactsListViewController::GoogleContactsListViewController(bool rowsStartTicked) : rowsStartTicked_(rowsStartTicked) {}

// Observers go first, so a downloader notification cannot call into a controller being torn down;
// the viewport filter is removed only while the table still exists.
GoogleContactsListViewController::~GoogleContactsListViewController()
{
    removeGetContactImageObservers();
    stopBackgroundSearchTask();
    if (tableView_) tableView_->viewport()->removeEventFilter(this);
}

// A null contact counts as an empty name. Named entries come first in case-sensitive UTF-16 order,
// and empty ones follow in their input order. Example: "bob", "", "Alice" becomes "Alice", "bob",
// "", because 'A' (65) is below 'b' (98).
GoogleContactList GoogleContactsListViewController::sortedByDisplayName(GoogleContactList entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const GoogleContactPtr& a, const GoogleContactPtr& b) {
        const QString left = a ? a->displayName() : QString();
        const QString right = b ? b->displayName() : QString();
        // When exactly one name is empty, this is true only if the right one is empty, which puts
        // the named entry first.
        if (left.isEmpty() != right.isEmpty()) return right.isEmpty();
        return QString::compare(left, right, Qt::CaseSensitive) < 0;
    });
    return entries;
}

// Every list the table shows passes through here, so rows are always in display-name order.
void GoogleContactsListViewController::setEntriesToDisplay(GoogleContactList entries)
{
    entriesToDisplay_ = sortedByDisplayName(std::move(entries));
}

void GoogleContactsListViewController::loadView()
{
    View* view = FriendsPaneLayout::makePaneView(kViewWidth, kViewHeight);
    windowTitle_ = FriendsPaneLayout::makeTitleLabel(view);

    auto* searchArea = new AddFriendsSearchView(view);
    searchArea->setObjectName(QStringLiteral("searchArea"));
    searchTextField_ = new TextField(searchArea);
    searchTextField_->setObjectName(QStringLiteral("searchTextField"));
    searchTextField_->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    // textChanged also fires for text set in code, except where signals are blocked, as in
    // didPressSearchClearButton.
    QObject::connect(searchTextField_, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
    searchTextField_->installEventFilter(new FocusWatcher(
        searchTextField_, [this] { controlTextDidBeginEditing(); }, [this] { controlTextDidEndEditing(); }));

    // The clear button sits in the search area over the right end of the field, and stays hidden
    // until there is text.
    searchClearButton_ = new Button(QStringLiteral("\u00d7"), searchArea);
    searchClearButton_->setObjectName(QStringLiteral("searchClearButton"));
    searchClearButton_->setButtonStyle(1);
    searchClearButton_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
    searchClearButton_->setHidden(true);
    QObject::connect(searchClearButton_, &QPushButton::clicked, this, [this] { didPressSearchClearButton(); });

    selectAllToggleButton_ = new Button(searchArea);
    selectAllToggleButton_->setObjectName(QStringLiteral("selectAllToggleButton"));
    selectAllToggleButton_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 12));
    QObject::connect(selectAllToggleButton_, &QPushButton::clicked, this, [this] { didPressSelectAllToggleButton(); });

    tableView_ = new TableView(view);
    tableView_->setObjectName(QStringLiteral("tableView"));
    // The row hook creates an object value on first use, so the map fills as rows are asked for,
    // not all at once.
    table_ = std::make_unique<GoogleContactsTable>(
        tableView_, kRowHeight, QString::fromLatin1(AddFriendTableCellView::kIdentifier),
        GoogleContactsTable::Hooks{[this] { return static_cast<int>(entriesToDisplay_.size()); },
                                   [this](int row) {
                                       return objectValueForContact(entriesToDisplay_[static_cast<std::size_t>(row)]);
                                   },
                                   [this](int row) { didSelectFromTableView(row); }});
    rows_ = table_->model();

    skipButton_ = new Button(view);
    skipButton_->setObjectName(QStringLiteral("skipButton"));
    skipButton_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
    QObject::connect(skipButton_, &QPushButton::clicked, this, [this] { didPressSkipButton(); });
    continueButton_ = new Button(view);
    continueButton_->setObjectName(QStringLiteral("continueButton"));
    continueButton_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
    QObject::connect(continueButton_, &QPushButton::clicked, this, [this] { didPressContinueButton(); });

    // The filter on the view is what calls layOut on each resize; see eventFilter.
    view->installEventFilter(this);
    // Skip is the way out of the list; typing starts in the filter.
    PaneKeys::install(view, continueButton_, skipButton_, searchTextField_);
    setView(view);
    layOut();
}

// Positions follow the view's size. Example at 500 x 560: the field is 500 - 60 - 120 = 320 wide
// at y 9, and the clear button is at x 20 + 320 - 24 - 4 = 312. Select all is at x 360, the
// buttons at y 500, and the table is 500 - 20 - 126 = 354 high.
void GoogleContactsListViewController::layOut()
{
    QWidget* host = view();
    // Returns when called before loadView has built the table.
    if (!host || !tableView_) return;
    const int width = host->width();
    const int height = host->height();
    windowTitle_->setGeometry(kMargin, kTitleTop, width - 2 * kMargin, kTitleHeight);
    QWidget* searchArea = searchTextField_->parentWidget();
    searchArea->setGeometry(0, kSearchAreaTop, width, kSearchAreaHeight);
    const int fieldTop = (kSearchAreaHeight - kSearchFieldHeight) / 2;
    const int fieldWidth = std::max(0, width - 3 * kMargin - kSelectAllWidth);
    searchTextField_->setGeometry(kMargin, fieldTop, fieldWidth, kSearchFieldHeight);
    searchClearButton_->setGeometry(kMargin + fieldWidth - kClearButtonSize - 4, (kSearchAreaHeight - kClearButtonSize) / 2,
                                    kClearButtonSize, kClearButtonSize);
    selectAllToggleButton_->setGeometry(width - kMargin - kSelectAllWidth, fieldTop, kSelectAllWidth, kSearchFieldHeight);
    const int tableTop = kSearchAreaTop + kSearchAreaHeight;
    const int buttonsTop = height - kBottomMargin - kButtonHeight;
    tableView_->setGeometry(0, tableTop, width, std::max(0, buttonsTop - kBottomMargin - tableTop));
    skipButton_->setGeometry(kMargin, buttonsTop, kButtonWidth, kButtonHeight);
    continueButton_->setGeometry(width - kMargin - kButtonWidth, buttonsTop, kButtonWidth, kButtonHeight);
    // A taller table can show more rows, so their cells are brought in after the resize.
    showCellsOfVisibleRows();
}

void GoogleContactsListViewController::prepareButtons()
{
    selectAllToggleButton_->setButtonStyle(2);
    skipButton_->setButtonStyle(1);
    continueButton_->setButtonStyle(0);
}

void GoogleContactsListViewController::prepareSearchField()
{
    searchTextField_->setTextFieldType(3);
    searchClearButton_->setHidden(true);
}

// Without a cache startBackgroundSearchTask does nothing, so filtering stays off until this has
// run.
void GoogleContactsListViewController::prepareSearchCacheWithContacts(const GoogleContactList& contacts)
{
    searchCache_ = GoogleContactsSearchCache::cacheWithContacts(contacts);
}

void GoogleContactsListViewController::localizeOutlets(const QString& titleKey, const QString& selectAllKey)
{
    localizeWithString(windowTitle_.data(), titleKey);
    localizeWithString(selectAllToggleButton_.data(), selectAllKey);
    // The filter's key is its placeholder: the field starts empty.
    searchTextField_->setPlaceholderText(LanguageManager::stringForString(QStringLiteral("SPLASH_FRIENDS_FILTER")));
    localizeWithString(continueButton_.data(), QStringLiteral("CONTINUE"));
    localizeWithString(skipButton_.data(), QStringLiteral("SKIP"));
}

// ---- Rows and ticks -------------------------------------------------------------------

GoogleContactObjectValuePtr GoogleContactsListViewController::addObjectValuesByContact(const GoogleContactPtr& contact)
{
    // Contacts that share a usableIdentifier share a map slot, and inserting here replaces any
    // value already there. The new value is not added to selectedObjectValues_.
    if (!contact) return nullptr;
    GoogleContactObjectValuePtr value = GoogleContactObjectValue::objectValueWithContact(contact);
    value->setSelection(rowsStartTicked_);
    objectValuesByIdentifierMap_.insert(contact->usableIdentifier(), value);
    return value;
}

// Looks the value up by identifier first, so a row keeps its tick and photo when it moves or
// reappears after filtering.
GoogleContactObjectValuePtr GoogleContactsListViewController::objectValueForContact(const GoogleContactPtr& contact)
{
    if (!contact) return nullptr;
    auto found = objectValuesByIdentifierMap_.constFind(contact->usableIdentifier());
    if (found != objectValuesByIdentifierMap_.constEnd()) return found.value();
    return addObjectValuesByContact(contact);
}

// Ticks only contacts that already have a value in the map, that is, those whose rows or photos
// were asked for. The ticked list is rebuilt from those values.
void GoogleContactsListViewController::selectAllContacts()
{
    selectedObjectValues_.clear();
    for (const GoogleContactObjectValuePtr& value : std::as_const(objectValuesByIdentifierMap_)) {
        value->setSelection(true);
        selectedObjectValues_.push_back(value);
    }
    reloadData();
}

void GoogleContactsListViewController::unselectAllContacts()
{
    for (const GoogleContactObjectValuePtr& value : std::as_const(objectValuesByIdentifierMap_)) value->setSelection(false);
    selectedObjectValues_.clear();
    reloadData();
}

// selectAllIsToggled_ set means this press ticks everything, and the label then offers the
// reverse. The flag flips on each press.
void GoogleContactsListViewController::didPressSelectAllToggleButton()
{
    if (selectAllIsToggled_) {
        selectAllContacts();
        selectAllToggleButton_->setText(LanguageManager::stringForString(QStringLiteral("UNSELECT_ALL")));
    } else {
        unselectAllContacts();
        selectAllToggleButton_->setText(LanguageManager::stringForString(QStringLiteral("SELECT_ALL")));
    }
    selectAllIsToggled_ = !selectAllIsToggled_;
}

void GoogleContactsListViewController::didSelectFromTableView(int clickedRow)
{
    // Out-of-range rows, including -1, are ignored.
    if (clickedRow < 0 || clickedRow >= static_cast<int>(entriesToDisplay_.size())) return;
    GoogleContactObjectValuePtr value = objectValueForContact(entriesToDisplay_[static_cast<std::size_t>(clickedRow)]);
    if (!value) return;
    value->setSelection(!value->selection());
    // The ticked list is kept free of duplicates: a value is added only when newly ticked and
    // absent, and removed only when unticked and present.
    auto member = std::find(selectedObjectValues_.begin(), selectedObjectValues_.end(), value);
    if (value->selection() && member == selectedObjectValues_.end()) selectedObjectValues_.push_back(value);
    if (!value->selection() && member != selectedObjectValues_.end()) selectedObjectValues_.erase(member);
    // Only the clicked cell is updated, not the whole table. There is no cell when the row is not
    // on screen, and the cast assumes the table's cells are AddFriendTableCellView.
    if (auto* cell = static_cast<AddFriendTableCellView*>(cellForRow(clickedRow))) cell->setSelection(value->selection());
}

// ---- Filter ---------------------------------------------------------------------------

void GoogleContactsListViewController::controlTextDidBeginEditing() { startBackgroundSearchTask(); }

// Losing focus stops the task; the next keystroke starts it again through searchWithKey.
void GoogleContactsListViewController::controlTextDidEndEditing() { stopBackgroundSearchTask(); }

void GoogleContactsListViewController::controlTextDidChange()
{
    if (!searchTextField_) return;
    // The clear button is shown only while the field has text.
    searchClearButton_->setHidden(searchTextField_->text().isEmpty());
    searchWithKey(searchTextField_->text());
}

void GoogleContactsListViewController::didPressSearchClearButton()
{
    // Blocking signals keeps clear() from firing textChanged, so the search runs once here with
    // the empty key.
    const QSignalBlocker quiet(searchTextField_.data());
    searchTextField_->clear();
    searchClearButton_->setHidden(true);
    searchWithKey(QString());
}

void GoogleContactsListViewController::startBackgroundSearchTask()
{
    // Calling this again while a task runs does nothing. Without a search cache no task is made.
    if (backgroundSearchTask_ || !searchCache_) return;
    backgroundSearchTask_ = BackgroundSearchTask::taskWithSearchRate(kSearchRate, searchCache_, this);
}

void GoogleContactsListViewController::searchWithKey(const QString& key)
{
    startBackgroundSearchTask();
    // Without a cache there is no task, so the key is dropped and the list stays as it is.
    if (backgroundSearchTask_) backgroundSearchTask_->searchWithKey(key);
}

void GoogleContactsListViewController::stopBackgroundSearchTask()
{
    if (!backgroundSearchTask_) return;
    backgroundSearchTask_->stop();
    backgroundSearchTask_.reset();
}

void GoogleContactsListViewController::task(BackgroundSearchTask*, const QString& didCompleteSearchForKey,
                                            const QVariant& withResults)
{
    // An empty key shows entriesForEmptySearch rather than the task's results; any other key shows
    // the results, read as a GoogleContactList.
    if (didCompleteSearchForKey.isEmpty())
        setEntriesToDisplay(entriesForEmptySearch());
    else
        setEntriesToDisplay(withResults.value<GoogleContactList>());
    reloadData();
}

// ---- Photos ---------------------------------------------------------------------------

void GoogleContactsListViewController::loadContactImages()
{
    // One downloader is made on first use and kept for later runs.
    if (!downloader_) downloader_ = std::make_unique<ContactImageDownloader>();
    removeGetContactImageObservers();
    performGetContactImageWithDownloader(downloader_.get(), entriesToDisplay_);
}

void GoogleContactsListViewController::removeGetContactImageObservers()
{
    successObserver_.reset();
    failedObserver_.reset();
}

// Works through the entries one at a time. It sends one request and returns, and the notification
// handlers call continueImageChain to go on. When the answer comes during the request itself, the
// loop takes the next entry instead of nesting a call.
void GoogleContactsListViewController::performGetContactImageWithDownloader(ContactImageDownloader* downloader,
                                                                            GoogleContactList entries)
{
    // Replaces any queue left from an earlier run.
    imageQueue_ = std::move(entries);
    // An entry without a picture fails within the request: such runs are walked in this
    // loop, not by one nested call per entry.
    while (true) {
        removeGetContactImageObservers();
        // An empty queue or a missing downloader ends the run and calls the completion hook.
        if (imageQueue_.empty() || !downloader) {
            onGetContactImagesForEntriesComplete();
            return;
        }
        GoogleContactPtr entry = imageQueue_.front();
        imageQueue_.erase(imageQueue_.begin());
        if (!entry) continue;

        NotificationCenter& center = NotificationCenter::defaultCenter();
        // Both observers listen only to this downloader's notification object, so posts from other
        // downloaders are not seen.
        const QVariant object = downloader->notificationObject();
        successObserver_ = ScopedNotificationObserver(
            center, center.addObserver(QString::fromLatin1(kDidGetImageForGoogleContact), object,
                                       NotificationDelivery::PostingThread, [this](const Notification& notification) {
                                           // Observers are dropped first, so a second post for the
                                           // same request cannot move the chain on twice.
                                           removeGetContactImageObservers();
                                           const auto image = notification.userInfo.value(
                                               QString::fromLatin1(ContactImageDownloaderNotificationImageKey));
                                           const auto contact = notification.userInfo
                                                                    .value(QString::fromLatin1(
                                                                        ContactImageDownloaderNotificationContactKey))
                                                                    .value<GoogleContactPtr>();
                                           QPixmap pixmap;
                                           // A QImage is used when the value converts to one; a
                                           // QPixmap only when that gave nothing.
                                           if (image.canConvert<QImage>()) pixmap = QPixmap::fromImage(image.value<QImage>());
                                           if (image.canConvert<QPixmap>() && pixmap.isNull()) pixmap = image.value<QPixmap>();
                                           if (!pixmap.isNull()) addImage(pixmap, contact);
                                           // The table reloads even when no picture arrived.
                                           reloadData();
                                           continueImageChain();
                                       }));
        failedObserver_ = ScopedNotificationObserver(
            center, center.addObserver(QString::fromLatin1(kDidFailToGetImageForGoogleContact), object,
                                       NotificationDelivery::PostingThread, [this](const Notification&) {
                                           removeGetContactImageObservers();
                                           continueImageChain();
                                       }));
        // The flags tell continueImageChain whether it is running inside this request. If it is,
        // continueImageChain only sets finishedWithinRequest_, and the loop goes on to the next
        // entry.
        requestingImage_ = true;
        finishedWithinRequest_ = false;
        try {
            downloader->getImageForGoogleContact(entry);
        } catch (const std::exception& error) {
            appLog(QStringLiteral("Could not ask for a contact picture: %1").arg(QString::fromUtf8(error.what())));
            // A throwing request counts as finished, so the chain moves on instead of stalling on
            // that entry.
            finishedWithinRequest_ = true;
        }
        requestingImage_ = false;
        if (!finishedWithinRequest_) return;
    }
}

void GoogleContactsListViewController::continueImageChain()
{
    // Called during the request, this only marks the request finished for the loop above to act
    // on.
    if (requestingImage_) {
        finishedWithinRequest_ = true;
        return;
    }
    // Hands the rest of the queue back, and it is moved into imageQueue_ again.
    performGetContactImageWithDownloader(downloader_.get(), std::move(imageQueue_));
}

void GoogleContactsListViewController::addImage(const QPixmap& image, const GoogleContactPtr& contact)
{
    if (!contact) return;
    // Goes through objectValueForContact, so a photo for a contact whose row has not been shown
    // yet creates its value.
    if (GoogleContactObjectValuePtr value = objectValueForContact(contact)) value->setImage(image);
}

// Called once a run ends; it does nothing here.
void GoogleContactsListViewController::onGetContactImagesForEntriesComplete() {}

// ---- Loading --------------------------------------------------------------------------

void GoogleContactsListViewController::beginLoading()
{
    // Disables select all, Skip and Continue; the filter field and the table stay enabled.
    // cancelLoading turns the same three back on.
    for (Button* button : {selectAllToggleButton_.data(), skipButton_.data(), continueButton_.data()})
        if (button) button->setEnabled(false);
}

void GoogleContactsListViewController::cancelLoading()
{
    for (Button* button : {selectAllToggleButton_.data(), skipButton_.data(), continueButton_.data()})
        if (button) button->setEnabled(true);
}

// ---- Table ----------------------------------------------------------------------------

QWidget* GoogleContactsListViewController::cellForRow(int row) const
{
    // Gives null before loadView has made the table.
    return table_ ? table_->cellForRow(row) : nullptr;
}

void GoogleContactsListViewController::reloadData()
{
    if (table_) table_->reloadData();
}

void GoogleContactsListViewController::showCellsOfVisibleRows()
{
    if (table_) table_->showCellsOfVisibleRows();
}

bool GoogleContactsListViewController::eventFilter(QObject* watched, QEvent* event)
{
    // Only resizes of the pane's own view trigger a layout; all events go on to the base filter.
    if (watched == view() && event->type() == QEvent::Resize) layOut();
    return ViewController::eventFilter(watched, event);
}
