/*
 * Runs the contact list sidebar: a search field, a table whose row cells this controller places
 * itself, and a "+" button that slides the add-contact pane in and out of the surrounding stack.
 * Contacts reach an adapter from notifications on any thread; the adapter calls back
 * adapterDidUpdate, which stores the rows through setObjectValues, and reloadData sets row
 * heights, restores the selection and keyboard row, then schedules layoutVisibleCells to reuse or
 * make cells. Searches run through a BackgroundSearchTask whose results come back in task().
 * Callbacks that may outlive the controller check the weak alive_ token, and loadView must run
 * before anything else, since it makes every widget and the adapter.
 */
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_view_controller.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Core/alert_manager.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/dock_manager.h"
#include "Core/invite_manager.h"
#include "Core/presence_manager.h"
#include "Core/user_manager.h"
#include "Core/voice_call_manager.h"
#include "Models/identity_model.h"
#include "Models/user_model.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/row_table_model.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/focus_order.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/row_keys.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_panes.h"

#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <stdexcept>

namespace {

// The view's layout (points); the sidebar is 400 wide.
constexpr int kViewWidth = 400;
constexpr int kViewHeight = 560;
constexpr int kSearchViewHeight = 44;
constexpr int kAddButtonSize = 62;
constexpr int kAddButtonMargin = 12;
constexpr int kSetupGrowth = 12;
constexpr int kFadeMilliseconds = 200;
// What the list's lowest strip shows while the add-contact pane covers the rest: the table
// fades out there, and the list takes the pane's grey so that the strip reads as the top of
// the pane, with the add button as its close button.
const char* const kCoveredBackground = "#EFEFEF";
const char* const kAddTitle = "+";
const char* const kCloseTitle = "\u00D7";

// Wraps the Latin-1 notification names and keys, all given as C strings, in QStrings.
QString text(const char* value)
{
    return QString::fromLatin1(value);
}

// A missing key gives an empty QVariant, whose value<>() is a default-constructed, null pointer.
ContactModelPtr contactFrom(const UserInfo& userInfo, const char* key)
{
    return userInfo.value(text(key)).value<ContactModelPtr>();
}

QList<ContactModelPtr> contactsFrom(const UserInfo& userInfo, const char* key)
{
    return userInfo.value(text(key)).value<QList<ContactModelPtr>>();
}

// With a null contact the user info is left empty, which tells listeners that no contact is
// selected any more.
void postSelection(const ContactModelPtr& contact)
{
    UserInfo userInfo;
    if (contact) userInfo.insert(text(ContactListNotificationSelectedContactKey), QVariant::fromValue(contact));
    NotificationCenter::defaultCenter().post(text(kDidSelectContactFromList), QVariant(), userInfo);
}

// Lowers the dock badge by one answered invitation; does nothing without a dock manager.
void decreaseBadge()
{
    if (auto dock = DockManager::sharedManager()) dock->decreaseBadgeBy(1);
}

void subscribe(const ContactModelPtr& contact)
{
    if (auto presence = PresenceManager::sharedManager()) presence->subscribeToContact(contact);
}

// How a contact's cell and its deletion name it: its public key, else its identity.
QString identOf(const ContactModelPtr& contact)
{
    // Prefers the public key. Only when it is absent does the identity stand in, and only when
    // both are absent is the result empty.
    return contact ? contact->publicKey().value_or(contact->identity().value_or(QString())) : QString();
}

// Everything after the first ":" (the "email:" or "phone:" prefix).
QString withoutPrefix(const QString& identity)
{
    // Only the first colon counts: "phone:12:3" gives "12:3", and a string without a colon comes
    // back unchanged.
    const qsizetype colon = identity.indexOf(QLatin1Char(':'));
    return colon < 0 ? identity : identity.mid(colon + 1);
}

}  // namespace

ContactListViewController::ContactListViewController() = default;

// Observers go first so no new notification reaches this object. Resetting alive_ then makes
// queued main-thread calls and pending callbacks return early, and the adapter, which notification
// lambdas on other threads may still hold, loses its pointer back to this controller.
ContactListViewController::~ContactListViewController()
{
    observers_.clear();
    alive_.reset();
    backgroundSearchTask_.reset();
    if (objectValuesAdapter_) objectValuesAdapter_->setDelegate(nullptr);
}

// Builds every widget, then the adapter, then the observers. Later steps read members set by
// earlier ones.
void ContactListViewController::loadView()
{
    auto* view = new View;
    view->setObjectName(QStringLiteral("ContactListViewController"));
    view->resize(kViewWidth, kViewHeight);

    auto* search = new SearchView(view);
    search->setObjectName(QStringLiteral("searchView"));
    search->setPlaceholderText(LanguageManager::stringForString(QStringLiteral("Search")));
    search->setDelegate(this);
    searchView_ = search;

    auto* table = new TableView(view);
    table->setObjectName(QStringLiteral("contactListTableView"));
    // The table asks shouldSelectRow before a row is selected, and calls layoutVisibleCells
    // whenever its visible rows must be drawn again.
    cells_ = std::make_unique<WidgetCellTable>(
        table, kContactRowHeight,
        WidgetCellTable::Hooks{[this](int row) { return shouldSelectRow(row); }, [this] { layoutVisibleCells(); }});
    // Headers are shorter than the style's smallest row.
    table->verticalHeader()->setMinimumSectionSize(1);
    // The model comes from the cell table; reloadData sizes it as the object values plus one
    // spacer row.
    tableModel_ = cells_->model();
    contactListTableView_ = table;
    // Needs the table made just above; the row keys it installs call back into the rows below.
    prepareKeyboard();

    auto* add = new FocusRingButton(view, kAddButtonSize / 2.0);
    add->setObjectName(QStringLiteral("addButton"));
    add->setFlat(true);
    add->setCursor(Qt::PointingHandCursor);
    add->setText(QString::fromUtf8(kAddTitle));
    add->setToolTip(LanguageManager::stringForKey(QStringLiteral("CHAT_ADD_CONTACT_TIP")));
    add->setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 31px; background: #77BE36; color: white;"
                                      " font-size: 32px; } QPushButton:pressed { background: #5E9A2A; }"));
    QObject::connect(add, &QPushButton::clicked, this, [this] { didPressAddContactButton(); });
    addButton_ = add;

    // The view's resizes and moves drive the layout, and the search field's keys are read in
    // eventFilter before the field handles them.
    view->installEventFilter(this);
    search->searchField()->installEventFilter(this);
    rootView_ = view;
    setView(view);
    // Only now do all three widgets exist for layoutView to place.
    layoutView();
    // Top to bottom, the "+" last: it floats over the list's foot. The marks of a row come
    // right after the list, row by row.
    FocusOrder::setAreas(view, [this] {
        return QList<QWidget*>{searchView_.data(), contactListTableView_.data(), addButton_.data()};
    });
    FocusOrder::setAreas(table, [this] {
        QList<QWidget*> cells;
        for (const VisibleCell& visible : visibleCells_) cells.append(visible.cell.data());
        return cells;
    });

    // The cell pool must exist before the adapter's first update can lay out cells.
    prepareReuseIdentifiers();
    // The adapter exists before the observations that feed it, which may run on any thread.
    QList<ContactModelPtr> contacts;
    if (auto manager = ContactsManager::sharedManager()) contacts = manager->contacts();
    // Without a contacts manager the adapter starts empty; contacts can still arrive later through
    // kDidLoadContacts.
    prepareObjectValuesWithContacts(contacts);
    prepareNotifications();
    prepareSearch();
}

// Returns until all the widgets exist. The search view takes the top 44 pt and the table the rest,
// for example 560 - 44 = 516.
void ContactListViewController::layoutView()
{
    QWidget* root = rootView_;
    if (!root || !contactListTableView_ || !searchView_ || !addButton_) return;
    const int w = root->width();
    const int h = root->height();
    searchView_->setGeometry(0, 0, w, kSearchViewHeight);
    contactListTableView_->setGeometry(0, kSearchViewHeight, w, std::max(0, h - kSearchViewHeight));
    addButton_->resize(kAddButtonSize, kAddButtonSize);
    placeAddButton();
    // Raised so the button floats over the table's last rows.
    addButton_->raise();
    // The table's size may have changed which rows are visible, so the cells are laid out again.
    scheduleLayout();
}

// The list is 12 pt taller than the sidebar, its lowest 12 pt below the sidebar's edge while
// it is uncovered: the button keeps its margin from whichever bottom edge shows, the
// sidebar's or, in the strip above the add-contact pane, the list's own.
void ContactListViewController::placeAddButton()
{
    QWidget* root = rootView_;
    if (!root || !addButton_) return;
    int bottom = root->height();
    // Example: after setup the list is 572 tall; in a 560 tall sidebar with the list at y 0,
    // bottom is min(572, 560) = 560, putting the button at 326, 486 in a 400 wide list. When the
    // list moves, bottom follows the sidebar's edge as seen from the list, until the list's own
    // bottom is higher.
    if (const QWidget* sidebar = root->parentWidget()) bottom = std::min(bottom, sidebar->height() - root->y());
    addButton_->move(root->width() - kAddButtonSize - kAddButtonMargin, bottom - kAddButtonSize - kAddButtonMargin);
}

void ContactListViewController::prepareReuseIdentifiers()
{
    // dequeueCell indexes this list by cell type, so the order must match the type numbers: sort
    // types 1 to 3 land on the pending, online and offline identifiers.
    cellIdentifiers_ = {QStringLiteral("CategoryCell"), QStringLiteral("ContactPendingCell"),
                        QStringLiteral("ContactOnlineCell"), QStringLiteral("ContactOfflineCell"),
                        QStringLiteral("SpacerCell")};
    // One queue of spare cells for each identifier.
    reusableCells_ = WidgetCellPool<QWidget>(static_cast<std::size_t>(cellIdentifiers_.size()));
}

// The callback runs the member handler only while alive_ still exists, so a notification delivered
// during or after destruction does nothing.
void ContactListViewController::observe(const char* name, const QVariant& object, NotificationDelivery delivery,
                                        void (ContactListViewController::*handler)(const Notification&))
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    std::weak_ptr<bool> alive = alive_;
    observers_.emplace_back(center, center.addObserver(text(name), object, delivery,
                                                       [this, alive, handler](const Notification& notification) {
                                                           if (auto living = alive.lock()) (this->*handler)(notification);
                                                       }));
}

void ContactListViewController::prepareNotifications()
{
    // The invite and presence managers' notification objects are passed to the observers that
    // listen to those managers; they stay empty when a manager is absent.
    QVariant inviteObject;
    if (auto invites = InviteManager::sharedManager()) inviteObject = invites->notificationObject();
    QVariant presenceObject;
    if (auto presence = PresenceManager::sharedManager()) presenceObject = presence->notificationObject();

    // These only hand contacts to the adapter, which takes them on any thread; they hold the
    // adapter weakly, as a call may still run on another thread while the list goes away.
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // The lambdas capture only this weak pointer and a static handler, never this, so they can run
    // on a posting thread after the controller is gone.
    std::weak_ptr<ContactListObjectValueAdapter> adapter = objectValuesAdapter_;
    auto feed = [&](const char* name, const QVariant& object,
                    void (*handler)(ContactListObjectValueAdapter&, const Notification&)) {
        observers_.emplace_back(center, center.addObserver(text(name), object, NotificationDelivery::PostingThread,
                                                           [adapter, handler](const Notification& notification) {
                                                               if (auto living = adapter.lock()) handler(*living, notification);
                                                           }));
    };
    feed(kDidAutoAddContact, inviteObject, &ContactListViewController::onAutoAddedContact);
    // A list read only after the window was made: the store could not be read at the start.
    feed(kDidLoadContacts, {}, &ContactListViewController::onLoadedContacts);
    feed(kDidSummonContacts, inviteObject, &ContactListViewController::onSummonedContacts);
    feed(kDidReceiveInvitations, inviteObject, &ContactListViewController::onReceivedInvitations);
    feed(kPresenceDidChangeForContacts, presenceObject, &ContactListViewController::onPresenceDidUpdateForContacts);
    // These reach the controller's own state: main thread.
    observe(kDidAcceptInviteForReceivedNotification, {}, NotificationDelivery::MainThread,
            &ContactListViewController::onDidAcceptInvitationFromNotification);
    observe(kDidRejectInviteForReceivedNotification, {}, NotificationDelivery::MainThread,
            &ContactListViewController::onDidRejectInvitationFromNotification);
    observe(kDidRequestToSelectContactInList, {}, NotificationDelivery::MainThread,
            &ContactListViewController::selectCurrentVoiceCallContactInList);
    observe(kDidReceiveMessageNotificationForConversationKey, {}, NotificationDelivery::MainThread,
            &ContactListViewController::onDidReceiveBackgroundMessage);
    observe(kDidGetWhisperMessage, {}, NotificationDelivery::MainThread,
            &ContactListViewController::onDidReceiveWhisperMessage);
    observe(kShouldDeleteContact, {}, NotificationDelivery::MainThread, &ContactListViewController::onShouldDeleteContact);
}

void ContactListViewController::prepareSearch()
{
    // Enables the field but takes the keyboard away from it, so the list does not open with the
    // cursor in search.
    searchView_->shouldEnableSearchField(true);
    if (searchView_->searchField()) searchView_->searchField()->clearFocus();
}

void ContactListViewController::prepareKeyboard()
{
    RowKeys::Hooks keys;
    // Only contact rows can take the keyboard; headers and the spacer row, which has no object
    // value, are skipped.
    keys.canBeCurrent = [this](int row) {
        const ContactListObjectValuePtr value = objectValueForRow(row);
        return value && isObjectValueAContact(*value);
    };
    keys.press = [this](int row) { pressRow(row); };
    keys.remove = [this](int row) {
        // As its menu: a pending invitation is answered, not deleted.
        const ContactListObjectValuePtr value = objectValueForRow(row);
        const ContactModelPtr contact = value ? value->contact() : nullptr;
        // Deletion goes through deleteContactAndMessages and its confirmation, using the same
        // ident the row's cell carries.
        if (contact && !contact->hasPendingInvitation()) deleteContactAndMessages(identOf(contact));
    };
    keys.showMenu = [this](int row, const QPoint& at) {
        // Laid out first so the keyboard's row has its cell, and so viewForRow finds the row
        // number that the layout just wrote on it.
        layoutVisibleCells();
        auto* cell = dynamic_cast<ContactListTableCellView*>(viewForRow(row));
        QMenu* menu = cell ? cell->menuForEvent() : nullptr;
        if (!menu) return;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(at);
    };
    rowKeys_ = new RowKeys(contactListTableView_, std::move(keys));
}

void ContactListViewController::pressRow(int row)
{
    // shouldSelectRow announces and records the selection; only then does the table select the
    // row. A row of -1 selects nothing.
    if (shouldSelectRow(row)) selectRow(row);
}

// Returns -1 when the list holds only headers or nothing at all.
int ContactListViewController::firstContactRow() const
{
    for (int row = 0; row < static_cast<int>(objectValues_.size()); ++row)
        if (isObjectValueAContact(*objectValues_[row])) return row;
    return -1;
}

// Down goes into the rows; Return opens the first of them, once the rows shown answer the
// text typed.
bool ContactListViewController::handleSearchFieldKey(const QKeyEvent& key)
{
    // Keypad Enter carries the keypad modifier, so that modifier is ignored; any other modifier
    // leaves the key to the field.
    if ((key.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    switch (key.key()) {
    case Qt::Key_Down:
        // Down with no contact row is swallowed, so the keyboard stays in the field.
        if (firstContactRow() < 0) return true;
        contactListTableView_->setFocus(Qt::TabFocusReason);
        rowKeys_->setCurrentRow(firstContactRow());
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        const QString text = searchView_->searchField()->text();
        // Return in an empty field does nothing, but is swallowed all the same.
        if (text.isEmpty()) return true;
        // task() stores the key of the rows it showed, so this checks whether those rows answer
        // the lowercased text now in the field.
        if (shownSearchKey_ == text.toLower()) {
            pressRow(firstContactRow());
            return true;
        }
        // The rows shown answer another text, or none: search this one and open its first.
        openFirstResultWhenShown_ = true;
        // Makes the search task if none runs, then asks for this text; task() opens the first
        // result once its key matches the field.
        startBackgroundSearchTask();
        searchWithKey(text);
        return true;
    }
    default:
        return false;
    }
}

void ContactListViewController::prepareObjectValuesWithContacts(const QList<ContactModelPtr>& contacts)
{
    // The controller is the adapter's delegate and receives its indexing and updates.
    objectValuesAdapter_ = ContactListObjectValueAdapter::adapterWithContacts(contacts, this);
}

QAbstractScrollArea* ContactListViewController::scrollView() const
{
    return contactListTableView_;
}

// ---- Appearance ------------------------------------------------------------------------

void ContactListViewController::viewWillAppear(bool animated)
{
    ViewController::viewWillAppear(animated);
    QWidget* root = view();
    // The keyboard in the pane that closes comes back to "+", which opens it again; so does
    // the keyboard the pane gave up for its wait (a key added with Return), which the window
    // would hand to its first control once an alert went. At once: an alert that comes as
    // the pane goes hands the keyboard back to the control that had it when it came.
    QWidget* focus = root->window()->focusWidget();
    QWidget* stack = root->parentWidget();
    // The keyboard is in the surrounding stack but outside this list, so it sits in the pane that
    // is closing.
    const bool inClosingPane = focus && stack && stack->isAncestorOf(focus) && !root->isAncestorOf(focus);
    // Nothing has the keyboard while the list was covered: the pane gave it up.
    const bool givenUp = !focus && coveredByPane_;
    // Read above before clearing, because the flag is what tells the two cases apart.
    coveredByPane_ = false;
    contactListTableView_->setDisablesInteraction(false);
    contactListTableView_->setFocusPolicy(Qt::TabFocus);
    searchView_->searchField()->setFocusPolicy(Qt::StrongFocus);
    if (!didPerformSetup_) {
        // Done once: the list grows by 12 pt, for example from 560 to 572, so that its lowest
        // strip hangs below the sidebar as placeAddButton expects.
        root->setGeometry(root->x(), root->y(), root->width(), root->height() + kSetupGrowth);
        didPerformSetup_ = true;
    }
    animateTableAlpha(1.0);
    showAddButtonAsClose(false);
    // Done last, after the list's controls can take focus again.
    if ((inClosingPane || givenUp) && addButton_) addButton_->setFocus(Qt::OtherFocusReason);
}

void ContactListViewController::viewDidAppear(bool animated)
{
    ViewController::viewDidAppear(animated);
    slideDidEnd();
}

void ContactListViewController::viewWillDisappear(bool animated)
{
    ViewController::viewWillDisappear(animated);
    view();
    // Read in viewWillAppear to tell whether the keyboard was given up while the pane covered the
    // list.
    coveredByPane_ = true;
    contactListTableView_->setDisablesInteraction(true);
    // Covered by the add-contact pane: only "+", now its close button, stays in reach.
    contactListTableView_->setFocusPolicy(Qt::NoFocus);
    searchView_->searchField()->setFocusPolicy(Qt::NoFocus);
    animateTableAlpha(0.0);
    showAddButtonAsClose(true);
}

void ContactListViewController::viewDidDisappear(bool animated)
{
    ViewController::viewDidDisappear(animated);
    slideDidEnd();
}

void ContactListViewController::showAddButtonAsClose(bool close)
{
    if (addButton_) {
        addButton_->setText(QString::fromUtf8(close ? kCloseTitle : kAddTitle));
        addButton_->setToolTip(LanguageManager::stringForKey(close ? QStringLiteral("CHAT_CLOSE_ADD_CONTACT_TIP")
                                                                   : QStringLiteral("CHAT_ADD_CONTACT_TIP")));
    }
    if (auto* root = dynamic_cast<View*>(rootView_.data())) {
        root->setBackgroundColor(close ? std::optional<QColor>(ColorExtensions::colorWithHex(QString::fromLatin1(kCoveredBackground)))
                                       : std::nullopt);
    }
}

// The opacity effect is made once at full opacity and kept. Each call starts a new 200 ms
// animation from the current opacity to alpha, and the animation frees itself when it stops.
void ContactListViewController::animateTableAlpha(double alpha)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(contactListTableView_->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(contactListTableView_);
        effect->setOpacity(1.0);
        contactListTableView_->setGraphicsEffect(effect);
    }
    auto* animation = new QPropertyAnimation(effect, "opacity", effect);
    animation->setDuration(kFadeMilliseconds);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setEndValue(alpha);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

double ContactListViewController::tableAlpha() const
{
    auto* effect = contactListTableView_ ? qobject_cast<QGraphicsOpacityEffect*>(contactListTableView_->graphicsEffect())
                                         : nullptr;
    // Reads as fully opaque before the first fade has installed an effect.
    return effect ? effect->opacity() : 1.0;
}

// ---- Rows --------------------------------------------------------------------------------

void ContactListViewController::setObjectValues(const ContactListObjectValues& objectValues)
{
    // The keyboard's row and contact are read before the rows change, while the row number still
    // refers to the old list.
    const KeyboardPlace place = keyboardPlace();
    objectValues_ = objectValues;
    reloadData(place);
}

ContactListViewController::KeyboardPlace ContactListViewController::keyboardPlace() const
{
    // Row -1 when nothing is current, which gives a null value and thus no contact; the spacer row
    // also gives no contact.
    if (!contactListTableView_) return {};
    const int row = contactListTableView_->currentIndex().row();
    const ContactListObjectValuePtr value = objectValueForRow(row);
    return {row, value ? value->contact() : nullptr};
}

int ContactListViewController::rowOfContact(const ContactModelPtr& contact) const
{
    // Matches the same contact object, not an equal one; a null contact gives -1.
    for (int row = 0; contact && row < static_cast<int>(objectValues_.size()); ++row)
        if (objectValues_[row]->contact() == contact) return row;
    return -1;
}

void ContactListViewController::reloadData()
{
    reloadData(keyboardPlace());
}

void ContactListViewController::reloadData(const KeyboardPlace& place)
{
    // Nothing to do before loadView has made the table.
    if (!contactListTableView_) return;
    const int n = static_cast<int>(objectValues_.size());
    // One row more than the object values: the last row is the spacer, so three values make four
    // rows.
    tableModel_->setRowCount(n + 1);
    // A row keeps the height of whatever stood there before, so each row is set again; only
    // changed ones are touched, which keeps a re-sort that moves nothing cheap.
    QHeaderView* rows = contactListTableView_->verticalHeader();
    int selectedRow = -1;
    for (int row = 0; row <= n; ++row) {
        const int height = heightOfRow(row);
        if (rows->sectionSize(row) != height) rows->resizeSection(row, height);
        // The remembered selection is found again by pointer; it is restored only if that same
        // object value is still in the list.
        if (row < n && selectedObjectValue_ && objectValues_[row] == selectedObjectValue_) selectedRow = row;
    }
    if (selectedRow >= 0) {
        contactListTableView_->selectionModel()->select(
            tableModel_->index(selectedRow, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // The keyboard stays with its contact wherever the row went (an accepted friend moves
    // down among the friends); when the contact went, on the contact row that took its place.
    if (place.row >= 0) {
        // First the contact's new row; failing that, the first contact row at or after the old
        // row, then the nearest contact row before it. Example: old row 5 in a list of 4 values
        // searches 3, 2, 1, 0.
        int row = rowOfContact(place.contact);
        for (int next = place.row; row < 0 && next < n; ++next)
            if (isObjectValueAContact(*objectValues_[next])) row = next;
        for (int before = std::min(place.row, n) - 1; row < 0 && before >= 0; --before)
            if (isObjectValueAContact(*objectValues_[before])) row = before;
        // The current row is moved with scrolling only while the table has the keyboard and
        // follows the contact of an answered invitation.
        if (row >= 0 && contactListTableView_->hasFocus() && place.contact && place.contact == followedContact_) {
            rowKeys_->setCurrentRow(row);
        } else if (row >= 0) {
            // A presence change that re-sorts the list must not scroll it away from where the
            // user is reading.
            QScrollBar* bar = contactListTableView_->verticalScrollBar();
            const int scrolled = bar->value();
            contactListTableView_->selectionModel()->setCurrentIndex(tableModel_->index(row, 0), QItemSelectionModel::NoUpdate);
            bar->setValue(scrolled);
        }
        // The follow lasts only while the keyboard stays on that contact.
        if (place.contact != followedContact_) followedContact_.reset();
    }
    // Drawn later, once per batch of changes, by layoutVisibleCells.
    scheduleLayout();
}

int ContactListViewController::cellTypeFromObjectValue(const ContactListObjectValue& objectValue)
{
    // Headers map to the category cell; contacts map their sort type 1 to 3 straight to a cell
    // type.
    if (objectValue.isMetaObjectValue()) return kCategoryCell;
    const std::uint64_t sortType = objectValue.sortType();
    if (sortType >= 1 && sortType <= 3) return static_cast<int>(sortType);
    // Callers catch this, log it and skip the row.
    throw std::out_of_range(kUnknownSortTypeReason);
}

bool ContactListViewController::isObjectValueAContact(const ContactListObjectValue& objectValue)
{
    return !objectValue.isMetaObjectValue();
}

int ContactListViewController::numberOfRowsInTableView() const
{
    return static_cast<int>(objectValues_.size()) + 1;
}

bool ContactListViewController::isRowASpacerRow(int row) const
{
    // The spacer row is the one past the last object value.
    return row == static_cast<int>(objectValues_.size());
}

ContactListObjectValuePtr ContactListViewController::objectValueForRow(int row) const
{
    // Negative rows and the spacer row give null.
    if (row < 0 || row >= static_cast<int>(objectValues_.size())) return nullptr;
    return objectValues_[row];
}

int ContactListViewController::heightOfRow(int row) const
{
    // The spacer comes first because it has no object value.
    if (isRowASpacerRow(row)) return kSpacerRowHeight;
    const ContactListObjectValuePtr value = objectValueForRow(row);
    // Rows outside the list are zero tall.
    if (!value) return 0;
    return value->isMetaObjectValue() ? kCategoryRowHeight : kContactRowHeight;
}

void ContactListViewController::selectObjectValue(const ContactListObjectValuePtr& objectValue)
{
    selectedObjectValue_ = objectValue;
}

bool ContactListViewController::isObjectValueSelected(const ContactListObjectValuePtr& objectValue) const
{
    return objectValue && objectValue == selectedObjectValue_;
}

// Called by the table before it selects a row, and by pressRow. Besides answering yes or no,
// accepting a row already posts the selection and records its value.
bool ContactListViewController::shouldSelectRow(int row)
{
    const ContactListObjectValuePtr value = objectValueForRow(row);
    if (!value || value->isMetaObjectValue()) return false;
    int type = -1;
    try {
        type = cellTypeFromObjectValue(*value);
    } catch (const std::out_of_range& error) {
        appLog(QStringLiteral("ERROR: %1").arg(QString::fromLatin1(error.what())));
        return false;
    }
    // Only the three contact cell types are selectable.
    if (type < kContactPendingCell || type > kContactOfflineCell) return false;
    postSelection(value->contact());
    selectObjectValue(value);
    return true;
}

void ContactListViewController::selectRow(int row)
{
    cells_->selectRow(row);
}

bool ContactListViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (searchView_ && watched == searchView_->searchField() && event->type() == QEvent::KeyPress)
        if (handleSearchFieldKey(*static_cast<QKeyEvent*>(event))) return true;
    if (rootView_ && watched == rootView_.data()) {
        // A resize lays everything out again.
        if (event->type() == QEvent::Resize) layoutView();
        // The stack's slides move the list.
        if (event->type() == QEvent::Move) placeAddButton();
    }
    return ViewController::eventFilter(watched, event);
}

// ---- Cells -------------------------------------------------------------------------------

void ContactListViewController::scheduleLayout()
{
    if (cells_) cells_->scheduleLayout();
}

// A spare cell of the type is reused when there is one; otherwise a new cell is made on the
// table's viewport.
QWidget* ContactListViewController::dequeueCell(int cellType)
{
    if (QWidget* cell = reusableCells_.dequeue(static_cast<std::size_t>(cellType))) return cell;
    QWidget* parent = contactListTableView_->viewport();
    const QString& identifier = cellIdentifiers_[cellType];
    switch (cellType) {
    case kCategoryCell: return new ContactListCategoryCellView(parent);
    case kSpacerCell: {
        auto* spacer = new SpacerCellView(parent);
        spacer->setObjectName(identifier);
        spacer->setAttribute(Qt::WA_TransparentForMouseEvents);
        return spacer;
    }
    // Types 1 to 3 make contact cells; the identifier decides whether the answer buttons exist.
    default: return new ContactListTableCellView(identifier, parent);
    }
}

void ContactListViewController::layoutVisibleCells()
{
    if (!contactListTableView_) return;
    const int rows = numberOfRowsInTableView();
    // Only the rows on screen get cells.
    const auto [first, last] = cells_->visibleRows(rows);

    // A cell that still shows the same row keeps it: a re-sort that leaves the screen as it
    // was costs no cell work.
    std::vector<VisibleCell> previous;
    previous.swap(visibleCells_);
    // Takes a previous cell showing the same object value with the same type, clearing it in
    // previous so it is neither used twice nor put back in the pool.
    auto keep = [&](const ContactListObjectValue* shown, int type) -> QPointer<QWidget> {
        for (auto& candidate : previous) {
            if (candidate.cell && candidate.objectValue == shown && candidate.type == type) {
                QPointer<QWidget> cell = candidate.cell;
                candidate.cell.clear();
                return cell;
            }
        }
        return nullptr;
    };

    QItemSelectionModel* selection = contactListTableView_->selectionModel();
    std::vector<VisibleCell> current;
    for (int row = first; row <= last && row < rows; ++row) {
        int type = kSpacerCell;
        const ContactListObjectValuePtr value = objectValueForRow(row);
        if (value) {
            try {
                type = cellTypeFromObjectValue(*value);
            } catch (const std::out_of_range& error) {
                appLog(QStringLiteral("ERROR: %1").arg(QString::fromLatin1(error.what())));
                // A row of unknown type is logged and gets no cell.
                continue;
            }
        }
        // refreshCells_ forces every visible row to take a cell from the pool and be set up again.
        QPointer<QWidget> cell = refreshCells_ ? nullptr : keep(value.get(), type);
        const bool reused = !cell.isNull();
        if (!cell) cell = dequeueCell(type);
        if (type == kCategoryCell) {
            // A kept header still shows its title, so only a new one is given it.
            if (!reused) static_cast<ContactListCategoryCellView*>(cell.data())->setStringValue(value->title());
        } else if (type != kSpacerCell) {
            auto* contactCell = static_cast<ContactListTableCellView*>(cell.data());
            // A kept cell already shows its contact and updates its own badge; only a new or
            // pooled cell is set up.
            if (!reused) {
                contactCell->setDelegate(this);
                if (type == kContactPendingCell) {
                    // Pending rows cannot show the selection mark, and their empty ident leaves
                    // nothing to delete.
                    contactCell->setSelectable(false);
                    contactCell->setIdent(QString());
                } else {
                    contactCell->setSelectable(true);
                    contactCell->setIdent(identOf(value->contact()));
                }
                contactCell->setObjectValue(value);
            }
            // Selection is set even on kept cells, because it can change without the row's value
            // changing.
            contactCell->setRowSelected(selection->isRowSelected(row, QModelIndex()));
        }
        cells_->placeCell(cell, row);
        // viewForRow finds a cell by this property.
        cell->setProperty("row", row);
        current.push_back({type, value.get(), cell});
    }
    // Cells off screen go back to the spare cells of their kind.
    for (auto& unused : previous) {
        if (!unused.cell) continue;
        unused.cell->hide();
        // A spare cell has no delegate, so it cannot report a press while it is off screen.
        if (auto* contactCell = dynamic_cast<ContactListTableCellView*>(unused.cell.data())) contactCell->setDelegate(nullptr);
        reusableCells_.enqueue(unused.cell, static_cast<std::size_t>(unused.type));
    }
    visibleCells_ = std::move(current);
    // The forced refresh applies to one layout only.
    refreshCells_ = false;
}

// Null for a row that has no cell on screen.
QWidget* ContactListViewController::viewForRow(int row) const
{
    for (const auto& visible : visibleCells_) {
        if (visible.cell && visible.cell->property("row").toInt() == row) return visible.cell;
    }
    return nullptr;
}

// ---- Adapter -----------------------------------------------------------------------------

void ContactListViewController::adapterDidIndex(ContactListObjectValueAdapter* adapter, const ContactListObjectValues& objectValues)
{
    adapterDidUpdate(adapter, objectValues);
}

void ContactListViewController::adapterDidUpdate(ContactListObjectValueAdapter*, const ContactListObjectValues& objectValues)
{
    // While a search is performing, the adapter's updates do not replace the rows shown.
    if (isPerformingSearch()) return;
    setObjectValues(objectValues);
    // Every contact shows again, whatever was searched before.
    shownSearchKey_.clear();
}

// ---- Notifications -----------------------------------------------------------------------

void ContactListViewController::onAutoAddedContact(ContactListObjectValueAdapter& adapter, const Notification& notification)
{
    const ContactModelPtr contact = contactFrom(notification.userInfo, InviteManagerAutoAddedContactKey);
    if (!contact) return;
    // Subscribes to the contact's presence before adding it.
    subscribe(contact);
    adapter.updateOrAddContact(contact);
}

void ContactListViewController::onLoadedContacts(ContactListObjectValueAdapter& adapter, const Notification& notification)
{
    // Each loaded contact is subscribed for presence, then all of them are handed to the adapter
    // at once.
    const QList<ContactModelPtr> contacts = contactsFrom(notification.userInfo, ContactsManagerLoadedContactsKey);
    for (const ContactModelPtr& contact : contacts) subscribe(contact);
    adapter.updateOrAddContacts(contacts);
}

void ContactListViewController::onSummonedContacts(ContactListObjectValueAdapter& adapter, const Notification& notification)
{
    adapter.updateOrAddContacts(contactsFrom(notification.userInfo, SummonedContactsKey));
}

void ContactListViewController::onReceivedInvitations(ContactListObjectValueAdapter& adapter, const Notification& notification)
{
    // A notification without pending contacts is ignored, rather than handing the adapter an empty
    // list.
    if (!notification.userInfo.contains(text(InviteManagerNotificationPendingContactsKey))) return;
    adapter.updateOrAddContacts(contactsFrom(notification.userInfo, InviteManagerNotificationPendingContactsKey));
}

void ContactListViewController::onPresenceDidUpdateForContacts(ContactListObjectValueAdapter& adapter, const Notification& notification)
{
    adapter.updateOrAddContacts(contactsFrom(notification.userInfo, PresenceManagerNotificationUpdatedContactsKey));
}

void ContactListViewController::onDidAcceptInvitationFromNotification(const Notification& notification)
{
    const QString publicKey = notification.userInfo.value(text(NotificationCenterReceivedInvitePublicKey)).toString();
    if (publicKey.isEmpty()) return;
    // The accepted contact is looked up by public key and refreshed in the list.
    objectValuesAdapter_->updateOrAddContact(ContactsManager::contactForPublicKey(publicKey));
}

void ContactListViewController::onDidRejectInvitationFromNotification(const Notification& notification)
{
    const QString publicKey = notification.userInfo.value(text(NotificationCenterReceivedInvitePublicKey)).toString();
    if (publicKey.isEmpty()) return;
    // Removed from the list and the store, but presence is not unsubscribed.
    deleteContact(ContactsManager::contactForPublicKey(publicKey), false);
}

void ContactListViewController::selectCurrentVoiceCallContactInList(const Notification&)
{
    auto calls = VoiceCallManager::sharedManager();
    const VoiceCallSessionPtr session = calls ? calls->currentSession() : nullptr;
    const ContactModelPtr callContact = session ? session->contact() : nullptr;
    const std::optional<QString> callKey = callContact ? callContact->publicKey() : std::nullopt;
    if (!callKey) return;
    // Searches the adapter's full list, not only the rows shown, so a search that hides the
    // contact still selects it.
    for (const ContactListObjectValuePtr& value : objectValuesAdapter_->objectValues()) {
        const ContactModelPtr contact = value->contact();
        if (!contact || contact->publicKey() != callKey) continue;
        selectObjectValue(value);
        // Reloads so the highlight appears on the newly selected value.
        reloadData();
        const int row = static_cast<int>(objectValues_.indexOf(value));
        // Scrolls only if the search results show the row.
        if (row >= 0) contactListTableView_->scrollTo(tableModel_->index(row, 0));
        postSelection(contact);
        return;
    }
}

void ContactListViewController::onDidReceiveBackgroundMessage(const Notification& notification)
{
    const QString key = notification.userInfo.value(text(NotificationCenterReceivedMessageConversationKey)).toString();
    if (key.isEmpty()) return;
    // Only the rows shown are searched; a contact hidden by a search is not selected.
    for (int row = 0; row < static_cast<int>(objectValues_.size()); ++row) {
        const ContactListObjectValuePtr& value = objectValues_[row];
        const ContactModelPtr contact = value->contact();
        if (!contact || contact->publicKey() != std::optional<QString>(key)) continue;
        selectObjectValue(value);
        selectRow(row);
        // Refreshes the contact in the adapter so its row can take its new place in the sort.
        objectValuesAdapter_->updateOrAddContact(contact);
        postSelection(contact);
        return;
    }
}

void ContactListViewController::onDidReceiveWhisperMessage(const Notification&)
{
    std::weak_ptr<bool> alive = alive_;
    // On the next turn of the main loop; the queued call does nothing if the controller has gone
    // by then.
    runOnMain([this, alive] {
        if (!alive.lock()) return;
        // Kept cells would not refresh, so every visible cell is set up again to show the "W"
        // badge.
        refreshCells_ = true;
        reloadData();
    });
}

void ContactListViewController::onShouldDeleteContact(const Notification& notification)
{
    // Deletion asked for elsewhere also unsubscribes from the contact's presence.
    deleteContact(contactFrom(notification.userInfo, DeletedContactsKey), true);
}

// ---- Actions -----------------------------------------------------------------------------

void ContactListViewController::didPressAddContactButton()
{
    ModalNavigationController* stack = modalNavigationController();
    if (!stack) return;
    // While the stack slides, a press is saved for slideDidEnd to replay, unless the slide is the
    // one this button started.
    if (stack->isAnimating()) {
        if (!addButtonSlideRunning_) addButtonPressPending_ = true;
        return;
    }
    // Only the list is on the stack, so the press opens the pane; otherwise it pops back to the
    // list.
    if (stack->viewControllers().size() <= 1) {
        ViewControllerPtr root = ContactListPanes::shared().makeAddContactViewController
                                     ? ContactListPanes::shared().makeAddContactViewController()
                                     : nullptr;
        // A missing or empty factory, such as one a test put in place, leaves the press doing
        // nothing.
        if (!root) return;
        // The pane opens wrapped in a navigation controller with the list's own geometry.
        auto navigation = std::make_shared<NavigationController>(view()->geometry(), root);
        addButtonSlideRunning_ = true;
        stack->pushViewController(navigation, true);
    } else {
        addButtonSlideRunning_ = true;
        stack->popToRootViewControllerAnimated(true);
    }
    // A transition without animation has ended already.
    if (!stack->isAnimating()) addButtonSlideRunning_ = false;
}

// Every slide of the button's stack moves this list in or out, so its end reaches here.
void ContactListViewController::slideDidEnd()
{
    // Called from viewDidAppear and viewDidDisappear.
    addButtonSlideRunning_ = false;
    if (!addButtonPressPending_) return;
    addButtonPressPending_ = false;
    // On the loop's next turn: the stack is still telling its panes about the slide's end.
    std::weak_ptr<bool> alive = alive_;
    // The weak token makes the replayed press a no-op if the controller has gone before the loop
    // turns.
    mainQueue().async([this, alive] {
        if (!alive.expired()) didPressAddContactButton();
    });
}

void ContactListViewController::cellView(ContactListTableCellView* cell, bool accepted,
                                         const ContactListObjectValuePtr& objectValue)
{
    // Handles both answer buttons. A summons is accepted by inviting back; a rejection blocks and
    // removes the contact; an acceptance checks for another contact with the same identity and
    // asks whether to merge.
    const ContactModelPtr contact = objectValue ? objectValue->contact() : nullptr;
    if (!contact) return;
    // Done first, while the answered cell still holds the keyboard.
    takeKeyboardFromAnsweredCell(cell, contact);
    if (accepted && contact->didSummonMe()) {
        acceptSummons(contact);
        return;
    }
    if (!accepted) {
        // The rejected contact is stored as pending and blocked; finishAnswer then removes it from
        // the list.
        contact->setHasPendingInvitation(true);
        contact->setIsBlocked(true);
        finishAnswer(contact, false);
        return;
    }
    ContactModelPtr duplicate;
    const std::optional<QString> identity = contact->identity();
    if (identity && !identity->isEmpty()) {
        // Among the listed contacts: only a listed duplicate can be merged or kept.
        const auto manager = ContactsManager::sharedManager();
        // Exact string equality on the identity; the first match wins.
        for (const ContactModelPtr& other : manager ? manager->contacts() : QList<ContactModelPtr>()) {
            if (other == contact) continue;
            const std::optional<QString> otherIdentity = other->identity();
            if (otherIdentity && *otherIdentity == *identity) {
                duplicate = other;
                break;
            }
        }
    }
    // Cleared before the merge question, so either answer stores the contact as no longer pending.
    contact->setHasPendingInvitation(false);
    if (!duplicate) {
        finishAnswer(contact, true);
        return;
    }
    AlertManager::Alert alert;
    alert.title = LanguageManager::stringForKey(QStringLiteral("MERGE_CONTACTS_TITLE"));
    alert.text = LanguageManager::stringForKey(QStringLiteral("MERGE_CONTACTS_TEXT"))
                     .arg(PeerTextFormatter::isolated(withoutPrefix(duplicate->identity().value_or(QString()))));
    alert.buttons = {LanguageManager::stringForKey(QStringLiteral("MERGE_CONTACTS_ACCEPT")),
                     LanguageManager::stringForKey(QStringLiteral("MERGE_CONTACTS_DECLINE"))};
    alert.style = AlertManager::Style::Informational;
    const int answer = AlertManager::runAlert(alert);
    auto contacts = ContactsManager::sharedManager();
    // The first button merges: the duplicate is replaced in the store and removed from the list.
    // Any other answer stores the new contact beside the duplicate.
    if (answer == 0) {
        contacts->replaceContact(duplicate, contact, [](const OptionalError&) { decreaseBadge(); });
        objectValuesAdapter_->removeContact(duplicate);
        return;
    }
    std::weak_ptr<ContactListObjectValueAdapter> adapter = objectValuesAdapter_;
    // An error leaves the list and badge as they are; on success the contact is listed, subscribed
    // and counted off the badge.
    contacts->updateContact(contact, [adapter, contact](const OptionalError& error) {
        if (error) return;
        if (auto living = adapter.lock()) living->updateOrAddContact(contact);
        subscribe(contact);
        decreaseBadge();
    });
}

// The answered row's marks go with the row, and Qt would hand their keyboard to the next
// control, another request's marks, where one more key answers that request unseen. The
// keyboard goes to the list instead, on this contact's row, and stays with the contact there
// (see reloadData).
void ContactListViewController::takeKeyboardFromAnsweredCell(ContactListTableCellView* cell, const ContactModelPtr& contact)
{
    QWidget* focus = cell ? cell->window()->focusWidget() : nullptr;
    // Acts only when the keyboard is inside the answered cell, that is, on its buttons.
    if (!focus || !cell->isAncestorOf(focus) || !contactListTableView_) return;
    contactListTableView_->setFocus(Qt::OtherFocusReason);
    // rowOfContact gives -1 if the contact is not shown.
    rowKeys_->setCurrentRow(rowOfContact(contact));
    followedContact_ = contact;
}

void ContactListViewController::acceptSummons(const ContactModelPtr& contact)
{
    // Looks for one of the user's verified identities matching the summoned identity, ignoring
    // case; none leaves it empty.
    std::optional<QString> myIdentity;
    const std::optional<QString> summoned = contact->summonedIdentity();
    auto users = UserManager::sharedManager();
    if (auto user = users ? users->user() : nullptr; user && summoned) {
        for (const IdentityModelPtr& identity : user->identities()) {
            if (identity && identity->isVerified() &&
                identity->stringValue().compare(*summoned, Qt::CaseInsensitive) == 0) {
                myIdentity = identity->stringValue();
                break;
            }
        }
    }
    std::weak_ptr<ContactListObjectValueAdapter> adapter = objectValuesAdapter_;
    InviteManager::sharedManager()->inviteInviteeWithPublicKey(
        contact->publicKey().value_or(QString()), contact->identity(), myIdentity,
        [adapter, contact](const OptionalError& error) {
            // A failed answer leaves the invitation pending; the user can answer again.
            if (error) return;
            // Only after the invitation has gone out is the contact stored as no longer pending.
            contact->setHasPendingInvitation(false);
            ContactsManager::sharedManager()->updateContact(contact, [adapter, contact](const OptionalError& stored) {
                if (stored) return;
                if (auto living = adapter.lock()) living->updateOrAddContact(contact);
                subscribe(contact);
                decreaseBadge();
            });
        });
}

void ContactListViewController::finishAnswer(const ContactModelPtr& contact, bool accepted)
{
    std::weak_ptr<ContactListObjectValueAdapter> adapter = objectValuesAdapter_;
    std::weak_ptr<bool> alive = alive_;
    // The rejected path needs this for deleteContact, so it also checks alive_. The accepted path
    // only needs the adapter.
    ContactsManager::sharedManager()->updateContact(contact, [this, alive, adapter, contact,
                                                              accepted](const OptionalError& error) {
        if (error) return;
        if (accepted) {
            if (auto living = adapter.lock()) living->updateOrAddContact(contact);
            subscribe(contact);
        } else if (alive.lock()) {
            deleteContact(contact, false);
        }
        // The badge drops whenever the store succeeds, whichever the answer was.
        decreaseBadge();
    });
}

void ContactListViewController::deleteContactAndMessages(const QString& identifier)
{
    // Empty identifiers, which pending cells carry, delete nothing.
    if (identifier.isEmpty()) return;
    // The same order identOf uses: public key first, then identity.
    ContactModelPtr contact = ContactsManager::contactForPublicKey(identifier);
    if (!contact) contact = ContactsManager::contactForIdentity(identifier);
    std::weak_ptr<bool> alive = alive_;
    AlertManager::handleDestructiveQuestion(
        QStringLiteral("WARNING_CONFIRM_DELETE_CONTACT"), QStringLiteral("DELETE_CONTACT_BUTTON"),
        [this, alive, contact, identifier] {
            if (!alive.lock()) return;
            auto contacts = ContactsManager::sharedManager();
            // Clears the selection when the deleted contact is the one open.
            if (contact && contacts && contacts->currentContact() == contact) postSelection(nullptr);
            // Every stored message of the key goes, not only those loaded so far; the badge
            // drops by the conversation's unread messages.
            if (auto conversations = ConversationsManager::sharedManager())
                conversations->deleteAllMessagesForConversationKey(identifier, [](const OptionalError&) {});
            // Presence is unsubscribed only for a contact that has a public key; a null contact
            // returns at once in deleteContact.
            deleteContact(contact, contact && contact->publicKey().has_value());
        },
        {});
}

void ContactListViewController::deleteContact(const ContactModelPtr& contact, bool andUnsubscribeFromContact)
{
    if (!contact) return;
    std::weak_ptr<ContactListObjectValueAdapter> adapter = objectValuesAdapter_;
    // The callback ignores both arguments, so the contact leaves the list whatever the outcome.
    ContactsManager::sharedManager()->removeContact(
        contact, [adapter, contact, andUnsubscribeFromContact](const std::optional<QString>&, const OptionalError&) {
            if (auto living = adapter.lock()) living->removeContact(contact);
            if (andUnsubscribeFromContact) {
                if (auto presence = PresenceManager::sharedManager()) presence->unsubscribeFromContact(contact);
            }
        });
}

// ---- Search ------------------------------------------------------------------------------

void ContactListViewController::searchViewDidBeginSearch(SearchView*, const QString&)
{
    startBackgroundSearchTask();
}

void ContactListViewController::searchViewDidChangeSearch(SearchView*, const QString& text)
{
    // A new text cancels the open that Return asked for on the previous text.
    openFirstResultWhenShown_ = false;
    startBackgroundSearchTask();
    searchWithKey(text);
}

void ContactListViewController::searchViewDidEndSearch(SearchView*, const QString&)
{
    stopBackgroundSearchTask();
}

void ContactListViewController::startBackgroundSearchTask()
{
    // At most one task runs; later searches reuse it until the search ends.
    if (backgroundSearchTask_) return;
    backgroundSearchTask_ = BackgroundSearchTask::taskWithSearchRate(kSearchRate, objectValuesAdapter_, this);
}

void ContactListViewController::searchWithKey(const QString& key)
{
    if (backgroundSearchTask_) backgroundSearchTask_->searchWithKey(key);
}

void ContactListViewController::stopBackgroundSearchTask()
{
    if (!backgroundSearchTask_) return;
    // Stopped before it is released, so it delivers no more results.
    backgroundSearchTask_->stop();
    backgroundSearchTask_.reset();
}

void ContactListViewController::task(BackgroundSearchTask*, const QString& key, const QVariant& results)
{
    // Old rows' selection would be stale in the new list.
    contactListTableView_->clearSelection();
    // An empty key shows the adapter's full list again.
    if (key.isEmpty()) {
        setObjectValues(objectValuesAdapter_->objectValues());
    } else {
        setObjectValues(results.value<ContactListObjectValues>());
    }
    // handleSearchFieldKey compares this with the field's text to know whether the rows shown
    // answer it.
    shownSearchKey_ = key;
    if (contactListTableView_->hasFocus()) rowKeys_->setCurrentRow(firstContactRow());
    // Opens only results for the text still in the field; a result for an older text leaves the
    // request pending.
    if (openFirstResultWhenShown_ && searchView_ && key == searchView_->searchField()->text().toLower()) {
        openFirstResultWhenShown_ = false;
        pressRow(firstContactRow());
    }
}
