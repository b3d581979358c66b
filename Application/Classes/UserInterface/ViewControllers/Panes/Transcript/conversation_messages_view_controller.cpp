/*
 * Shows one conversation's messages as a virtualized Qt list, with an empty-state label sharing
 * the same layout cell for when no contact and conversation are chosen. The list's model,
 * TranscriptListModel, holds a snapshot of the adapter's object values plus a trailing spacer row.
 * Notifications pick the contact and conversation, and updateUsingContact builds an adapter whose
 * delegate callbacks funnel into reloadData, which diffs the new snapshot into the model. Row
 * heights come from message text, are cached per message, kind and width, and are measured lazily
 * around the viewport; refreshVisibleCells then puts real cell widgets only on rows near the
 * viewport. Reaching the top, keyboard paging and a transcript shorter than the viewport page in
 * older messages, one request at a time.
 */
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_view_controller.h"

#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "UserInterface/Base/fonts.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/ViewControllers/Panes/Transcript/datestamp_util.h"
#include "UserInterface/ViewControllers/Panes/Transcript/transcript_keys.h"
#include "UserInterface/ViewControllers/Panes/Transcript/transcript_list_view.h"

#include <QAbstractListModel>
#include <QEvent>
#include <QGridLayout>
#include <QHash>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// White space added to a message row's text height, by cell kind 0 to 9.
constexpr int kWhiteSpaceByKind[] = {32, 32, 32, 50, 39, 39, 0, 32, 32, 32};

// Identifies one measured height; width is part of the key, so every window width keeps its own
// entry for the same message.
struct HeightKey {
    QString messageID;
    std::int64_t kind;
    int width;
    bool operator==(const HeightKey&) const = default;
};

// QHash finds this overload through argument-dependent lookup in the same namespace; all three
// fields are combined with the seed.
size_t qHash(const HeightKey& key, size_t seed = 0)
{
    return qHashMulti(seed, key.messageID, static_cast<qint64>(key.kind), key.width);
}

// Heights of message rows by message, kind and width; a message's text never changes, so an
// entry stays right for as long as the process lives. Main thread only.
QHash<HeightKey, int>& heightCache()
{
    // A function-local static is built on first use, so the cache exists before any row is
    // measured.
    static QHash<HeightKey, int> cache;
    return cache;
}

}  // namespace

// The table's rows: the adapter's snapshot and the spacer row. Heights are kept per row, so
// the list asks no text measurement again. After a change of width a row keeps its old height
// as an estimate until it is measured again, which happens only near the viewport: measuring
// every row of a long conversation at once would stall a resize.
class TranscriptListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // A valid parent means a child query, and a flat list has no children. The extra row at index
    // rows.size() is the spacer, so an empty conversation still has one row.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(rows.size()) + 1;
    }
    // Returns no data for any role; sizes come from the delegate and the content from index
    // widgets.
    QVariant data(const QModelIndex&, int) const override { return {}; }

    // Keeps the unchanged head and tail of the old rows and replaces only the middle, so the list
    // view keeps its scroll position and the widgets on untouched rows. For example, old [A,B,C,D]
    // and new [A,X,D] give prefix 1 and suffix 1, so rows 1 to 2 (B,C) are removed and row 1 (X)
    // is inserted.
    void replaceRows(const ConversationMessagesObjectValues& newRows)
    {
        const std::size_t oldCount = rows.size();
        const std::size_t newCount = newRows.size();
        std::size_t prefix = 0;
        while (prefix < oldCount && prefix < newCount && rows[prefix] == newRows[prefix]) ++prefix;
        std::size_t suffix = 0;
        // The bounds stop the suffix from reaching into the matched prefix, which matters when one
        // list is the other with rows added or removed at one end.
        while (suffix < oldCount - prefix && suffix < newCount - prefix &&
               rows[oldCount - 1 - suffix] == newRows[newCount - 1 - suffix])
            ++suffix;
        const int first = static_cast<int>(prefix);
        // The parallel heights and exact vectors are erased inside the same begin/end pair, so
        // they stay index-aligned with rows whenever the view reacts.
        if (oldCount - prefix - suffix > 0) {
            beginRemoveRows({}, first, static_cast<int>(oldCount - suffix) - 1);
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(prefix),
                       rows.begin() + static_cast<std::ptrdiff_t>(oldCount - suffix));
            heights.erase(heights.begin() + static_cast<std::ptrdiff_t>(prefix),
                          heights.begin() + static_cast<std::ptrdiff_t>(oldCount - suffix));
            exact.erase(exact.begin() + static_cast<std::ptrdiff_t>(prefix),
                        exact.begin() + static_cast<std::ptrdiff_t>(oldCount - suffix));
            endRemoveRows();
        }
        if (newCount - prefix - suffix > 0) {
            beginInsertRows({}, first, static_cast<int>(newCount - suffix) - 1);
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(prefix),
                        newRows.begin() + static_cast<std::ptrdiff_t>(prefix),
                        newRows.begin() + static_cast<std::ptrdiff_t>(newCount - suffix));
            // New rows start at -1 (unmeasured) and not exact; heightOfRow measures them on first
            // request.
            heights.insert(heights.begin() + static_cast<std::ptrdiff_t>(prefix), newCount - prefix - suffix, -1);
            exact.insert(exact.begin() + static_cast<std::ptrdiff_t>(prefix), newCount - prefix - suffix, false);
            endInsertRows();
        }
    }

    // The kept heights become estimates for the new width.
    void resetHeights(int width)
    {
        // The old heights stay as estimates, so the view's layout does not collapse while rows are
        // measured again near the viewport.
        heightsWidth = width;
        std::fill(exact.begin(), exact.end(), false);
    }

    // Same order as the adapter's snapshot; index rows.size() is the spacer row.
    ConversationMessagesObjectValues rows;
    // -1 until first measured.
    std::vector<int> heights;
    // Measured at heightsWidth rather than estimated.
    std::vector<bool> exact;
    // -1 forces the first heightOfRow or reloadData call to set the width.
    int heightsWidth = -1;
};

namespace {

// Gives the list its row sizes from the controller; painting is left to the index widgets.
class TranscriptItemDelegate : public QStyledItemDelegate {
public:
    explicit TranscriptItemDelegate(ConversationMessagesViewController* controller, QObject* parent)
        : QStyledItemDelegate(parent), controller_(controller)
    {
    }
    // Rows span the whole width, so any point across a row finds it.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        // heightOfRow may measure the row here, the first time the view lays it out.
        return QSize(controller_->tableView()->viewport()->width(), controller_->heightOfRow(index.row()));
    }
    // The cells are widgets of their own.
    void paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&) const override {}

private:
    // Not owned; the delegate is parented to the table view, which the controller's view holds.
    ConversationMessagesViewController* controller_;
};

}  // namespace

// One identifier per cell kind 0 to 9, built once on first call and shared afterwards.
const QStringList& ConversationMessagesViewController::cellIdentifiers()
{
    static const QStringList identifiers = [] {
        QStringList list;
        for (std::int64_t kind = 0; kind <= 9; ++kind) list.append(ConversationMessagesObjectValue::cellIdentifierForType(kind));
        return list;
    }();
    return identifiers;
}

// These two notifications arrive on the posting thread, so they only schedule a reload;
// scheduleReload posts the actual reload to the main queue and merges repeated requests.
ConversationMessagesViewController::ConversationMessagesViewController()
{
    view();
    auto& center = NotificationCenter::defaultCenter();
    // Every deferred callback holds this weak pointer and returns once it has expired, so no
    // callback reaches a destroyed controller.
    std::weak_ptr<bool> alive = alive_;
    auto reload = [this, alive](const Notification&) {
        if (!alive.expired()) scheduleReload();
    };
    observers_.emplace_back(center, center.addObserver(QString::fromLatin1(kDidActivateWhisperMessage), {},
                                                       NotificationDelivery::PostingThread, reload));
    observers_.emplace_back(center, center.addObserver(QString::fromLatin1(kDidRemoveMessagesFromConversation), {},
                                                       NotificationDelivery::PostingThread, reload));
}

// The adapter is detached only while it still points here, so a delegate set elsewhere is left as
// it is.
ConversationMessagesViewController::~ConversationMessagesViewController()
{
    *alive_ = false;
    observers_.clear();
    if (auto adapter = objectValuesAdapter(); adapter && adapter->delegate() == this) adapter->setDelegate(nullptr);
}

QWidget* ConversationMessagesViewController::scrollView()
{
    view();
    return scrollView_;
}

QListView* ConversationMessagesViewController::tableView()
{
    view();
    return tableView_;
}

QLabel* ConversationMessagesViewController::emptyLabel()
{
    view();
    return emptyLabel_;
}

// The scroll view and the empty label share grid cell 0,0; displayEmptyView and displayTableView
// show one and hide the other.
void ConversationMessagesViewController::loadView()
{
    auto* root = new View();
    root->setBackgroundColor(ColorExtensions::colorWithHex(QStringLiteral("#EBEBEB")));
    auto* grid = new QGridLayout(root);
    grid->setContentsMargins(0, 0, 0, 0);

    scrollView_ = new QWidget(root);
    scrollView_->setObjectName(QStringLiteral("scrollView"));
    auto* scrollLayout = new QGridLayout(scrollView_);
    scrollLayout->setContentsMargins(0, 0, 0, 0);
    tableView_ = new TranscriptListView(scrollView_);
    tableView_->setObjectName(QStringLiteral("tableView"));
    tableView_->setFrameShape(QFrame::NoFrame);
    tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    tableView_->setAutoFillBackground(false);
    tableView_->viewport()->setAutoFillBackground(false);
    // The model is parented to the table view and the controller keeps a plain pointer to it.
    model_ = new TranscriptListModel(tableView_);
    tableView_->setModel(model_);
    tableView_->setItemDelegate(new TranscriptItemDelegate(this, tableView_));
    installTranscriptKeys(this, tableView_);
    // The filter catches the table's resize events, which change every message row's height.
    tableView_->installEventFilter(this);
    scrollLayout->addWidget(tableView_, 0, 0);
    // Any scroll measures and places cells anew, and reaching the top loads an older page.
    QObject::connect(tableView_->verticalScrollBar(), &QScrollBar::valueChanged, this,
                     [this] { onContentViewBoundsDidChange(); });
    // A change of content height (rows added, removed or measured) can bring new rows into the
    // viewport without a scroll value change.
    QObject::connect(tableView_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { refreshVisibleCells(); });
    grid->addWidget(scrollView_, 0, 0);

    emptyLabel_ = plainLabel(QStringLiteral("emptyLabel"), {}, root);
    emptyLabel_->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setWordWrap(true);
    setTextColor(emptyLabel_, QStringLiteral("#8A8A8A"));
    grid->addWidget(emptyLabel_, 0, 0);
    setView(root);

    // The observers and the empty text need emptyLabel_, so they come after it is built.
    prepareNotificationObservers();
    displayEmptyView();
}

void ConversationMessagesViewController::prepareNotificationObservers()
{
    auto& center = NotificationCenter::defaultCenter();
    std::weak_ptr<bool> alive = alive_;
    // Wraps each handler with the liveness check and registers it for main-thread delivery.
    auto observe = [&](const char* name, std::function<void(const Notification&)> handler) {
        observers_.emplace_back(center, center.addObserver(QString::fromLatin1(name), {}, NotificationDelivery::MainThread,
                                                           [alive, handler](const Notification& notification) {
                                                               if (!alive.expired()) handler(notification);
                                                           }));
    };
    observe(kDidShowConversationView, [this](const Notification&) {
        isShown_ = true;
        showSelectedContact();
    });
    observe(kDidHideConversationView, [this](const Notification&) { isShown_ = false; });
    // The split pane shows the conversation view while a selection is still being announced,
    // before the contact manager may have heard of it: the transcript keeps the selection it
    // heard, and one heard after the view was shown opens that contact's conversation.
    observe(kDidSelectContactFromList, [this](const Notification& notification) {
        selectedContact_ = notification.userInfo.value(QString::fromLatin1(ContactListNotificationSelectedContactKey))
                               .value<ContactModelPtr>();
        if (isShown_) showSelectedContact();
    });
    // The kept contact's conversation is looked up again; after a delete-all it is normally gone,
    // and updateUsingContact then shows the empty view.
    observe(kDidDeleteAllConversations, [this](const Notification&) {
        const ContactModelPtr kept = contact_;
        const ConversationModelPtr again =
            kept ? ConversationsManager::sharedManager()->conversationForConversationKey(kept->publicKey()) : nullptr;
        updateUsingContact(kept, again);
    });
    // A conversation chosen from the list also becomes the remembered selection, so a later
    // kDidShowConversationView reopens the same contact.
    observe(kDidSelectConversationFromList, [this](const Notification& notification) {
        const auto selected = notification.userInfo.value(QString::fromLatin1(ConversationListNotificationSelectedConversationKey))
                                  .value<ConversationModelPtr>();
        const auto results = notification.userInfo.value(QString::fromLatin1(ConversationListNotificationSearchResultsKey))
                                 .value<QList<MessageModelPtr>>();
        const ContactModelPtr person = selected ? ContactsManager::contactForPublicKey(selected->conversationKey()) : nullptr;
        selectedContact_ = person;
        updateUsingContact(person, selected, results);
    });
    observe(kDidResizeApplicationWindow, [this](const Notification&) {
        // Reloading rebuilds the snapshot and resets heights when the table's width differs from
        // the measured width.
        if (auto adapter = objectValuesAdapter(); adapter && adapter->isReady()) reloadData();
    });
    // Contacts are approved, added and removed without this pane being told, so the empty
    // label would keep the words of the moment it was shown; it reads the list again after
    // each of these, a turn later, once the list has taken the change.
    for (const char* name : {kDidAutoAddContact, kDidReceiveInvitations, kDidSummonContacts,
                             kDidAcceptInviteForReceivedNotification, kPresenceDidChangeForContacts,
                             kPresenceDidChangeForContact, kShouldDeleteContact, kDidSelectContactFromList}) {
        // Only the empty label depends on the contact list, so a shown transcript is left alone.
        observe(name, [this, alive](const Notification&) {
            mainQueue().async([this, alive] {
                if (!alive.expired() && (!contact_ || !conversation_)) displayEmptyView();
            });
        });
    }
}

// Prefers the selection heard from the list and falls back on the contacts manager's current
// contact; with neither, the view stays as it is.
void ConversationMessagesViewController::showSelectedContact()
{
    ContactModelPtr current = selectedContact_;
    if (!current) {
        auto contacts = ContactsManager::sharedManager();
        current = contacts ? contacts->currentContact() : nullptr;
    }
    if (!current) return;
    auto conversations = ConversationsManager::sharedManager();
    const ConversationModelPtr shown = conversations->conversationForConversationKey(current->publicKey());
    updateUsingContact(current, shown);
    // Reading happens only once a conversation exists for the contact.
    if (shown) conversations->markAllMessagesAsReadForConversation(shown);
}

void ConversationMessagesViewController::updateUsingContact(const ContactModelPtr& contact,
                                                            const ConversationModelPtr& conversation)
{
    updateUsingContact(contact, conversation, {});
}

// A missing contact or conversation clears the adapter and shows the empty view.
void ConversationMessagesViewController::updateUsingContact(const ContactModelPtr& contact,
                                                            const ConversationModelPtr& conversation,
                                                            const QList<MessageModelPtr>& searchResults)
{
    view();
    contact_ = contact;
    conversation_ = conversation;
    if (!contact_ || !conversation_) {
        updateWithoutContactAndConversation();
        return;
    }
    // The old adapter is detached first, so its pending callbacks no longer reach this controller.
    if (auto held = objectValuesAdapter()) held->setDelegate(nullptr);
    auto adapter = ConversationMessagesObjectValueAdapter::adapterWithConversation(conversation_, this);
    objectValuesAdapter_ = adapter;
    // A page request or keyboard paging for the old conversation must not block or steer the new
    // one.
    loadingOlderMessages_ = false;
    keyboardPaging_ = KeyboardPaging::None;
    displayTableView();
    if (!searchResults.isEmpty() && adapter) {
        std::weak_ptr<bool> alive = alive_;
        std::weak_ptr<ConversationMessagesObjectValueAdapter> weak = adapter;
        // The callback checks the adapter is still the current one, since the user may pick
        // another conversation before loading finishes. NotFound leaves the view at the reloaded
        // position.
        adapter->loadMessagesUntilSearchResult(searchResults.first(), [this, alive, weak](std::size_t index) {
            if (alive.expired() || objectValuesAdapter() != weak.lock()) return;
            reloadData();
            if (index != ConversationMessagesObjectValueAdapter::NotFound) scrollRowToVisible(static_cast<int>(index));
        });
        return;
    }
    reloadData();
    scrollToLatestMessage();
}

void ConversationMessagesViewController::updateWithoutContactAndConversation()
{
    if (auto held = objectValuesAdapter()) held->setDelegate(nullptr);
    objectValuesAdapter_.reset();
    reloadData();
    displayEmptyView();
}

// Picks the empty label's key from the contacts. Any contact that is neither awaiting this user's
// answer nor a sent, unconnected request ends the loop with CHAT_SELECT_CONTACT. For example, one
// contact with a pending invitation and one with a sent request gives
// CHAT_CONTACT_REQUEST_RECEIVED, and only sent requests give CHAT_CONTACT_REQUEST_PENDING.
QString ConversationMessagesViewController::emptyTextKey()
{
    auto contacts = ContactsManager::sharedManager();
    const QList<ContactModelPtr> list = contacts ? contacts->contacts() : QList<ContactModelPtr>();
    if (list.isEmpty()) return QStringLiteral("CHAT_NO_CONTACTS");
    // Until a request is answered there is no one to chat with, yet "no contacts" would send
    // the user to add the same friend again. Who waits for whom depends on who asked.
    bool received = false;
    bool sent = false;
    for (const ContactModelPtr& contact : list) {
        if (contact->hasPendingInvitation())
            received = true;
        else if (contact->wasSentInvitation() && !contact->isConnected())
            sent = true;
        else
            return QStringLiteral("CHAT_SELECT_CONTACT");
    }
    if (received) return QStringLiteral("CHAT_CONTACT_REQUEST_RECEIVED");
    return sent ? QStringLiteral("CHAT_CONTACT_REQUEST_PENDING") : QStringLiteral("CHAT_SELECT_CONTACT");
}

void ConversationMessagesViewController::displayEmptyView()
{
    view();
    emptyLabel_->setText(LanguageManager::stringForKey(emptyTextKey()));
    emptyLabel_->show();
    scrollView_->hide();
}

void ConversationMessagesViewController::displayTableView()
{
    view();
    scrollView_->show();
    emptyLabel_->hide();
}

// Clearing the flag first makes an already queued scheduleReload do nothing, since this reload has
// taken its place.
void ConversationMessagesViewController::reloadData()
{
    view();
    reloadScheduled_ = false;
    const auto adapter = objectValuesAdapter();
    ConversationMessagesObjectValues rows = adapter ? adapter->objectValues() : ConversationMessagesObjectValues();
    // Only the last object value carries the latest-message mark, which the cell's CellState
    // includes. The old last row loses it when it is removed or no longer last, and the new last
    // row gains it.
    const bool newestChanged = !rows.empty() && (model_->rows.empty() || model_->rows.back() != rows.back());
    if (!model_->rows.empty() && (rows.empty() || model_->rows.back() != rows.back()))
        model_->rows.back()->setIsLatestMessage(false);
    if (!rows.empty()) rows.back()->setIsLatestMessage(true);
    // Resetting before the diff makes rows kept from the old snapshot count as estimates at the
    // new width.
    if (model_->heightsWidth != tableView_->width()) model_->resetHeights(tableView_->width());
    // The adapter's rows may already hold a message whose arrival is still on its way here (a
    // status change reloads first); by then the view would no longer count as at the bottom.
    const bool wasAtBottom = isAtBottom();
    model_->replaceRows(rows);
    // A new newest row keeps a bottom-anchored view at the bottom; any other change only re-places
    // the cells.
    if (wasAtBottom && newestChanged)
        scrollToLatestMessage();
    else
        refreshVisibleCells();
}

// Merges bursts of requests into one reload on the next main-queue turn.
void ConversationMessagesViewController::scheduleReload()
{
    if (reloadScheduled_) return;
    reloadScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    mainQueue().async([this, alive] {
        if (!alive.expired() && reloadScheduled_) reloadData();
    });
}

int ConversationMessagesViewController::numberOfRows() const { return model_ ? model_->rowCount() : 0; }

ConversationMessagesObjectValuePtr ConversationMessagesViewController::objectValueForRow(int row) const
{
    if (!model_ || row < 0 || static_cast<std::size_t>(row) >= model_->rows.size()) return nullptr;
    return model_->rows[static_cast<std::size_t>(row)];
}

// Returns the kept height, even an estimate from an older width, and measures only rows never
// measured. The spacer row has a fixed height and rows past it have none.
int ConversationMessagesViewController::heightOfRow(int row) const
{
    if (!model_ || row < 0) return 0;
    const std::size_t index = static_cast<std::size_t>(row);
    if (index == model_->rows.size()) return kSpacerRowHeight;
    if (index > model_->rows.size()) return 0;
    const int width = tableView_ ? tableView_->width() : 0;
    // Rows asked for right after a resize must not mix widths, so the width is checked on every
    // call.
    if (model_->heightsWidth != width) model_->resetHeights(width);
    const int kept = model_->heights[index];
    if (kept >= 0) return kept;
    measureRow(row);
    return model_->heights[index];
}

int ConversationMessagesViewController::measuredRowCount() const
{
    if (!model_) return 0;
    return static_cast<int>(std::count(model_->exact.begin(), model_->exact.end(), true));
}

// Returns true when the row's height changed, including its first measurement, where before is -1.
// A row already exact at the current width is left alone.
bool ConversationMessagesViewController::measureRow(int row) const
{
    const std::size_t index = static_cast<std::size_t>(row);
    if (row < 0 || index >= model_->rows.size()) return false;
    const int width = tableView_ ? tableView_->width() : 0;
    if (model_->heightsWidth != width) model_->resetHeights(width);
    if (model_->exact[index]) return false;
    const int before = model_->heights[index];
    const int after = exactHeightOfRow(index, width);
    model_->heights[index] = after;
    model_->exact[index] = true;
    // A row the list holds already is placed again; a new one the list is asking for.
    if (before >= 0 && after != before) {
        const QModelIndex changed = model_->index(row);
        Q_EMIT model_->dataChanged(changed, changed, {Qt::SizeHintRole});
    }
    return after != before;
}

// Date rows have a fixed height; non-default values and kinds outside 0 to 9 get 0, which also
// keeps kind within kWhiteSpaceByKind. For example, kind 3 with text 37.2 high gives 50 + 37.2 =
// 87.2, rounded up to 88.
int ConversationMessagesViewController::exactHeightOfRow(std::size_t index, int width) const
{
    const ConversationMessagesObjectValuePtr& value = model_->rows[index];
    const std::int64_t kind = value->cellViewType();
    if (value->isDateRow()) return kDateRowHeight;
    if (value->type() != ConversationMessagesObjectValue::ConversationMessagesObjectValueTypeDefault || kind < 0 ||
        kind > 9)
        return 0;
    const MessageModelPtr message = value->message();
    const HeightKey key{message->id(), kind, width};
    // A hit skips the text layout, which is the costly part of measuring.
    if (auto cached = heightCache().constFind(key); cached != heightCache().constEnd()) return *cached;

    const QString text = MessageBubbleTableCellView::messageStringForObjectValue(value);
    // At least 1, so a table narrower than the inset still wraps at a positive width.
    const double wrapWidth = std::max(1, width - kTextWidthInset);
    const double textHeight = MessageBubbleTableCellView::messageTextHeight(text, wrapWidth);
    double height = kWhiteSpaceByKind[kind] + textHeight;
    if (kind == CellViewTypeReceivedImage) {
        const QSizeF size = MessageBubbleTableCellView::displayedImageSizeForMessage(message);
        // The picture is scaled to kPictureWidth with its aspect ratio kept, plus 10. For example,
        // a 400 by 300 image adds 300 × kPictureWidth / 400 + 10.
        height += size.height() * MessageBubbleTableCellView::kPictureWidth / size.width() + 10;
    }
    const int result = static_cast<int>(std::ceil(height));
    heightCache().insert(key, result);
    return result;
}

QWidget* ConversationMessagesViewController::viewForRow(int row) const
{
    if (!model_ || row < 0 || row >= model_->rowCount()) return nullptr;
    return tableView_->indexWidget(model_->index(row));
}

// The spacer row has no object value, so it is never a message row.
bool ConversationMessagesViewController::isMessageRow(int row) const
{
    const ConversationMessagesObjectValuePtr value = objectValueForRow(row);
    return value && !value->isDateRow() && value->cellViewType() >= 0;
}

// The last row is always the spacer; its object name is the identifier refreshVisibleCells
// compares against.
QWidget* ConversationMessagesViewController::makeViewForRow(int row)
{
    const int count = model_->rowCount();
    if (row == count - 1) {
        auto* spacer = new SpacerCellView();
        spacer->setObjectName(kSpacerCellIdentifier);
        return spacer;
    }
    const ConversationMessagesObjectValuePtr value = objectValueForRow(row);
    if (!value) return nullptr;
    const std::int64_t kind = value->cellViewType();
    if (kind < 0) return nullptr;
    if (kind == CellViewTypeDateDivider) return new DateDividerCellView();
    auto* cell = new MessageBubbleTableCellView(ConversationMessagesObjectValue::cellIdentifierForType(kind));
    cell->setDelegate(this);
    return cell;
}

// The table deletes a dropped cell only on the event loop's next turn; hidden at once, it
// cannot show at its old place over the rows laid out meanwhile.
void ConversationMessagesViewController::dropCell(const QModelIndex& index)
{
    QWidget* cell = tableView_->indexWidget(index);
    if (!cell) return;
    // Without this, a later widget allocated at the same address could be taken as already
    // configured.
    configured_.remove(cell);
    cell->hide();
    tableView_->setIndexWidget(index, nullptr);
}

// An empty anchor stands for "at the bottom"; otherwise it is the row at the top edge and its
// top's offset in the viewport, zero or negative when the row is partly scrolled off.
ConversationMessagesViewController::ScrollAnchor ConversationMessagesViewController::scrollAnchor() const
{
    if (isAtBottom()) return {};
    const QModelIndex top = tableView_->indexAt(QPoint(std::max(0, tableView_->viewport()->rect().center().x()), 0));
    if (!top.isValid()) return {};
    return {top, tableView_->visualRect(top).top()};
}

void ConversationMessagesViewController::restoreScrollAnchor(const ScrollAnchor& anchor)
{
    QScrollBar* bar = tableView_->verticalScrollBar();
    if (!anchor.row.isValid()) {
        bar->setValue(bar->maximum());
        return;
    }
    // Shifts the scroll value by how far the anchor row moved. For example, a top that was -12 and
    // is now -40 after rows above shrank lowers the value by 28.
    bar->setValue(bar->value() + tableView_->visualRect(anchor.row).top() - anchor.offset);
}

void ConversationMessagesViewController::measureRowsNearViewport(bool layOut)
{
    // doItemsLayout and the scroll bar changes below emit signals that lead back here through
    // refreshVisibleCells; the flag stops that recursion.
    if (!tableView_ || !model_ || measuringRows_) return;
    measuringRows_ = true;
    const int rows = model_->rowCount();
    const int viewportHeight = tableView_->viewport()->height();
    // The rows that will fill the viewport from where it stands are measured, then the view is
    // put back on the same message; again while that brings rows in that were not measured.
    for (int round = 0; round < 8; ++round) {
        const ScrollAnchor anchor = scrollAnchor();
        bool changed = false;
        const auto measure = [&](int row) {
            changed = measureRow(row) || changed;
            return heightOfRow(row);
        };
        // Measures kRowsAroundViewport rows above the anchor, then rows from the anchor until the
        // viewport height is covered, starting from its negative offset, then the same margin
        // below.
        if (anchor.row.isValid()) {
            const int top = anchor.row.row();
            for (int row = std::max(0, top - kRowsAroundViewport); row < top; ++row) measure(row);
            int covered = anchor.offset;
            int row = top;
            for (; row < rows && covered < viewportHeight; ++row) covered += measure(row);
            for (int extra = 0; row < rows && extra < kRowsAroundViewport; ++extra, ++row) measure(row);
        } else {
            int covered = 0;
            int row = rows - 1;
            for (; row >= 0 && covered < viewportHeight; --row) covered += measure(row);
            for (int extra = 0; row >= 0 && extra < kRowsAroundViewport; ++extra, --row) measure(row);
        }
        // layOut forces one layout even when nothing changed, as after a resize where only
        // estimates are in place.
        if (!changed && !layOut) break;
        layOut = false;
        tableView_->doItemsLayout();
        restoreScrollAnchor(anchor);
    }
    measuringRows_ = false;
}

// Measures near the viewport, then keeps widgets only on visible rows plus kRowsAroundViewport on
// each side. With no visible rows the range is 0 to -1, so every cell is dropped.
void ConversationMessagesViewController::refreshVisibleCells()
{
    if (!tableView_ || !model_) return;
    measureRowsNearViewport(false);
    const auto [first, last] = rangeOfVisibleRows();
    const int from = first < 0 ? 0 : std::max(0, first - kRowsAroundViewport);
    const int to = last < 0 ? -1 : std::min(model_->rowCount() - 1, last + kRowsAroundViewport);
    const int count = model_->rowCount();
    std::vector<QPersistentModelIndex> kept;
    // Persistent indexes follow rows through inserts and removals; an invalid one belongs to a
    // removed row.
    for (const QPersistentModelIndex& index : cellIndexes_) {
        if (!index.isValid()) continue;
        if (index.row() < from || index.row() > to) {
            dropCell(index);
            continue;
        }
        kept.push_back(index);
    }
    cellIndexes_ = std::move(kept);
    for (int row = from; row <= to; ++row) {
        const QModelIndex index = model_->index(row);
        QWidget* existing = tableView_->indexWidget(index);
        const ConversationMessagesObjectValuePtr value = objectValueForRow(row);
        const std::int64_t kind = value ? value->cellViewType() : CellViewTypeNone;
        QString wanted;
        if (row == count - 1)
            wanted = kSpacerCellIdentifier;
        else if (kind >= 0)
            wanted = ConversationMessagesObjectValue::cellIdentifierForType(kind);
        // A row whose kind changed needs a widget of the other kind.
        if (existing && existing->objectName() != wanted) {
            dropCell(index);
            existing = nullptr;
        }
        // Rows with no object value or a negative kind stay without a widget.
        if (wanted.isEmpty()) continue;
        if (!existing) {
            existing = makeViewForRow(row);
            if (!existing) continue;
            // A new cell may sit where a deleted one was.
            configured_.remove(existing);
            tableView_->setIndexWidget(index, existing);
            cellIndexes_.emplace_back(index);
        }
        if (auto* cell = dynamic_cast<MessageBubbleTableCellView*>(existing)) {
            const MessageModelPtr message = value->message();
            // A cell that shows this very state already is left alone; reloads come often.
            const CellState state{value.get(), kind, message ? message->status() : -1,
                                  message ? message->whisperViewed() : -1, tableView_->width(), value->isLatestMessage()};
            // The state includes the width and latest-message mark, so a resize or a new last row
            // configures the cell again.
            if (configured_.value(existing) == state) continue;
            configured_.insert(existing, state);
            // A whisper's view belongs to its message while it counts down.
            if (message && message->timeout() > 0) cell->setIdentifier(message->id());
            cell->setTextWrapWidth(tableView_->width() - kTextWidthInset);
            cell->resize(tableView_->viewport()->width(), heightOfRow(row));
            cell->setObjectValue(value);
        } else if (auto* date = dynamic_cast<DateDividerCellView*>(existing)) {
            // Date texts are cheap, so they are set on every pass.
            date->textField()->setText(DatestampUtil::datestampWithTimestampStringForDate(value->timestamp()));
        }
    }
}

void ConversationMessagesViewController::scrollToLatestMessage()
{
    if (!tableView_ || !model_) return;
    // The spacer row is last, so scrolling it to the bottom shows the newest message above it.
    tableView_->scrollTo(model_->index(model_->rowCount() - 1), QAbstractItemView::PositionAtBottom);
    refreshVisibleCells();
}

void ConversationMessagesViewController::scrollRowToVisible(int row)
{
    if (!tableView_ || !model_ || row < 0) return;
    // A row past the end is clamped to the spacer row.
    row = std::min(row, model_->rowCount() - 1);
    tableView_->scrollTo(model_->index(row), QAbstractItemView::EnsureVisible);
    refreshVisibleCells();
}

bool ConversationMessagesViewController::isAtBottom() const
{
    if (!tableView_) return true;
    const QScrollBar* bar = tableView_->verticalScrollBar();
    return bar->value() >= bar->maximum();
}

// Probes the viewport's top and bottom edges at its horizontal centre. An empty bottom edge means
// the rows end inside the viewport, so the last row counts as the last visible.
std::pair<int, int> ConversationMessagesViewController::rangeOfVisibleRows() const
{
    if (!tableView_ || !model_ || model_->rowCount() == 0) return {-1, -1};
    const QRect visible = tableView_->viewport()->rect();
    const int x = std::max(0, visible.center().x());
    const QModelIndex top = tableView_->indexAt(QPoint(x, visible.top()));
    const QModelIndex bottom = tableView_->indexAt(QPoint(x, visible.bottom()));
    const int last = bottom.isValid() ? bottom.row() : model_->rowCount() - 1;
    // Nothing at the top edge means the rows end above it.
    const int first = top.isValid() ? top.row() : (bottom.isValid() ? 0 : last);
    return {first, last};
}

bool ConversationMessagesViewController::isRowVisible(int row) const
{
    const auto [first, last] = rangeOfVisibleRows();
    return first >= 0 && row >= first && row <= last;
}

void ConversationMessagesViewController::onContentViewBoundsDidChange()
{
    const QScrollBar* bar = tableView_->verticalScrollBar();
    const double visibleHeight = tableView_->viewport()->height();
    // Content height is the scroll range plus the viewport height.
    const double tableHeight = bar->maximum() + visibleHeight;
    appLog(QStringLiteral("bounds did change %1, %2, %3, %4")
               .arg(static_cast<double>(bar->value()), 0, 'f', 6)
               .arg(tableHeight, 0, 'f', 6)
               .arg(visibleHeight, 0, 'f', 6)
               .arg(tableHeight - visibleHeight, 0, 'f', 6));
    refreshVisibleCells();
    // Reaching the top is what asks for older messages while scrolling.
    if (bar->value() == bar->minimum()) loadOlderMessages();
}

void ConversationMessagesViewController::loadOlderMessages()
{
    auto adapter = objectValuesAdapter();
    // One page at a time: a second request before the first answers would ask for the same page.
    if (!adapter || !adapter->isReady() || loadingOlderMessages_) return;
    loadingOlderMessages_ = true;
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<ConversationMessagesObjectValueAdapter> weak = adapter;
    // Keyboard paging to the first message uses the growing page size; every other request uses
    // the model's fixed page size.
    const std::uint64_t pageSize =
        keyboardPaging_ == KeyboardPaging::ToTheFirst ? keyboardPageSize_ : ConversationModel::kMaximumMessagesToLoad;
    adapter->loadMessagesWithCompletionHandler([this, alive, weak](const std::vector<std::size_t>& indexes) {
        if (alive.expired() || objectValuesAdapter() != weak.lock()) return;
        loadingOlderMessages_ = false;
        // The visible row count is taken before the reload inserts rows above the viewport.
        const auto [first, last] = rangeOfVisibleRows();
        const int visibleRows = first < 0 ? 0 : last - first + 1;
        reloadData();
        // Home puts the view at the top anyway.
        if (!indexes.empty() && !isKeyboardAsking(KeyboardPaging::ToTheFirst))
            scrollRowToVisible(static_cast<int>(indexes.back()) + visibleRows);
        // An empty answer means nothing older is left to load.
        continueKeyboardPaging(indexes.empty());
        // A page that still leaves the viewport unfilled asks for the next one.
        if (!indexes.empty()) loadOlderMessagesWhileRowsFit();
    }, pageSize);
}

void ConversationMessagesViewController::loadOlderMessagesForKeyboard(bool toTheFirst)
{
    if (!tableView_ || !model_) return;
    keyboardPaging_ = toTheFirst ? KeyboardPaging::ToTheFirst : KeyboardPaging::OnePage;
    // The current index is kept to tell later whether the keyboard has moved on; see
    // isKeyboardAsking.
    keyboardRow_ = tableView_->currentIndex();
    keyboardPageSize_ = ConversationModel::kMaximumMessagesToLoad;
    // A page already on its way answers the request when it comes.
    loadOlderMessages();
}

bool ConversationMessagesViewController::isKeyboardAsking(KeyboardPaging paging) const
{
    // The keyboard moved on meanwhile: the request is void.
    return keyboardPaging_ == paging && keyboardRow_.isValid() && tableView_->currentIndex() == keyboardRow_;
}

// Runs after each page. One-page requests end by showing the row that was current. Home-to-first
// makes the first message row current and, unless everything is loaded, asks for a larger page.
void ConversationMessagesViewController::continueKeyboardPaging(bool allLoaded)
{
    const bool onePage = isKeyboardAsking(KeyboardPaging::OnePage);
    const bool toTheFirst = isKeyboardAsking(KeyboardPaging::ToTheFirst);
    keyboardPaging_ = KeyboardPaging::None;
    if (onePage) scrollRowToVisible(keyboardRow_.row());
    if (!toTheFirst) return;
    int first = 0;
    while (first < model_->rowCount() && !isMessageRow(first)) ++first;
    if (first < model_->rowCount()) makeCurrent(first);
    if (allLoaded) {
        // The first date row too.
        tableView_->verticalScrollBar()->setValue(0);
        return;
    }
    keyboardPaging_ = KeyboardPaging::ToTheFirst;
    keyboardRow_ = tableView_->currentIndex();
    // Each page is asked for on an answer, so the window serves its events between pages; they
    // grow, so a long conversation takes a few dozen answers rather than one per ten messages.
    keyboardPageSize_ = std::min(keyboardPageSize_ * 2, kLargestKeyboardPage);
    loadOlderMessages();
}

void ConversationMessagesViewController::makeCurrent(int row)
{
    // NoUpdate moves the current index without touching the selection.
    tableView_->selectionModel()->setCurrentIndex(model_->index(row), QItemSelectionModel::NoUpdate);
    scrollRowToVisible(row);
}

// Sums row heights from the top, spacer included, stopping once they exceed the viewport. When
// they still fit, an older page is loaded; its completion calls this again, so paging goes on
// until the viewport fills or nothing is left.
void ConversationMessagesViewController::loadOlderMessagesWhileRowsFit()
{
    const int visibleHeight = tableView_->viewport()->height();
    if (visibleHeight <= 0) return;
    int rowsHeight = 0;
    for (int row = 0; row < numberOfRows() && rowsHeight <= visibleHeight; ++row) rowsHeight += heightOfRow(row);
    if (rowsHeight <= visibleHeight) loadOlderMessages();
}

bool ConversationMessagesViewController::eventFilter(QObject* watched, QEvent* event)
{
    // The measurement runs right away so the resized layout stays on the same message. Placing
    // cells and filling the viewport wait a turn, once the resize has laid out.
    if (watched == tableView_ && event->type() == QEvent::Resize) {
        if (model_ && model_->heightsWidth != tableView_->width()) {
            model_->resetHeights(tableView_->width());
            measureRowsNearViewport(true);
        }
        mainQueue().async([alive = std::weak_ptr<bool>(alive_), this] {
            if (alive.expired()) return;
            refreshVisibleCells();
            loadOlderMessagesWhileRowsFit();
        });
    }
    // The event is passed on, so the table still handles its own resize.
    return ViewController::eventFilter(watched, event);
}

// A freshly indexed conversation opens at the newest message and pages back while rows fit.
void ConversationMessagesViewController::adapterDidIndexObjectValues(ConversationMessagesObjectValueAdapter&,
                                                                     const ConversationMessagesObjectValues&)
{
    reloadData();
    scrollToLatestMessage();
    loadOlderMessagesWhileRowsFit();
}

// Messages this user sends always bring the view to the bottom.
void ConversationMessagesViewController::adapterDidSendNewMessagesAsObjectValues(ConversationMessagesObjectValueAdapter&,
                                                                                 const ConversationMessagesObjectValues&)
{
    reloadData();
    scrollToLatestMessage();
}

// Received messages follow the bottom only if the user was already there; a user reading older
// messages keeps their place.
void ConversationMessagesViewController::adapterDidReceiveNewMessagesAsObjectValues(
    ConversationMessagesObjectValueAdapter&, const ConversationMessagesObjectValues&)
{
    const bool wasAtBottom = isAtBottom();
    reloadData();
    if (wasAtBottom) scrollToLatestMessage();
}

void ConversationMessagesViewController::adapterDidUpdateMessageStatus(ConversationMessagesObjectValueAdapter&,
                                                                       const MessageModelPtr&, std::size_t index)
{
    // Only a visible row's status is worth a reload; NotFound means the message has no row.
    if (index != ConversationMessagesObjectValueAdapter::NotFound && isRowVisible(static_cast<int>(index))) reloadData();
}

void ConversationMessagesViewController::adapterDidRemoveMessages(ConversationMessagesObjectValueAdapter&) { reloadData(); }
