#pragma once

#include "Foundation/notification_center.h"
#include "Models/contact_model.h"
#include "Models/conversation_model.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_object_value_adapter.h"
#include "UserInterface/ViewControllers/Panes/Transcript/message_bubble_table_cell_view.h"

#include <QHash>
#include <QList>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

class QLabel;
class QListView;
class QWidget;
class TranscriptListModel;

// The transcript of the open conversation: a one-column list of message rows and date rows
// followed by one spacer row, or a label asking the user to pick a contact. Follows the
// selection and display notifications, marks the conversation read when it is shown, loads
// older messages at the top, keeps the newest message in view as messages arrive, and sizes
// rows from their text alone. Main thread only.
class ConversationMessagesViewController : public ViewController,
                                           public ConversationMessagesObjectValueAdapterDelegate,
                                           public MessageBubbleTableCellViewDelegate {
public:
    // The cell identifiers of the kinds 0 to 9, and the spacer row's.
    static const QStringList& cellIdentifiers();
    static inline const QString kSpacerCellIdentifier = QStringLiteral("SpacerCell");
    // Heights of the rows that have no text.
    static constexpr int kSpacerRowHeight = 16;
    static constexpr int kDateRowHeight = 30;
    // The text wraps at the table's width minus this.
    static constexpr int kTextWidthInset = 220;

    ConversationMessagesViewController();
    ~ConversationMessagesViewController() override;

    ContactModelPtr contact() const { return contact_; }
    ConversationModelPtr conversation() const { return conversation_; }
    ConversationMessagesObjectValueAdapterPtr objectValuesAdapter() const { return objectValuesAdapter_.lock(); }

    // Outlets (built with the view).
    QWidget* scrollView();
    QListView* tableView();
    QLabel* emptyLabel();

    void updateUsingContact(const ContactModelPtr& contact, const ConversationModelPtr& conversation);
    void updateUsingContact(const ContactModelPtr& contact, const ConversationModelPtr& conversation,
                            const QList<MessageModelPtr>& searchResults);
    void updateWithoutContactAndConversation();
    void displayEmptyView();
    // The key of the empty label's text for the contacts as they are now.
    static QString emptyTextKey();
    void displayTableView();

    // Takes the adapter's rows anew and refreshes the cells on screen.
    void reloadData();
    // Rows of the table: the adapter's rows, then the spacer row.
    int numberOfRows() const;
    // The row value of a table row; none for the spacer row and beyond.
    ConversationMessagesObjectValuePtr objectValueForRow(int row) const;
    // The height of a row from its text alone, cached per message, kind and width; after a
    // change of width, rows away from the viewport keep their old height until they near it.
    int heightOfRow(int row) const;
    // Message and date rows whose height is measured at the current width.
    int measuredRowCount() const;
    // The cell shown for a row now, if any.
    QWidget* viewForRow(int row) const;
    // A row the keyboard stops at: a message's, not a date row, a row shown as nothing or the spacer.
    bool isMessageRow(int row) const;
    // The keyboard at the first message loaded: loads the page before it and keeps the current
    // row on its message; or (toTheFirst) pages on, a page per answer of the store, making the
    // first message loaded current each time, until the conversation's first message is. The
    // window goes on answering meanwhile; moving the current row drops the request.
    void loadOlderMessagesForKeyboard(bool toTheFirst);

    void scrollToLatestMessage();
    void scrollRowToVisible(int row);
    bool isAtBottom() const;
    // First and last row (inclusive) in the visible rectangle; (-1, -1) when none.
    std::pair<int, int> rangeOfVisibleRows() const;
    bool isRowVisible(int row) const;

    // ConversationMessagesObjectValueAdapterDelegate
    void adapterDidIndexObjectValues(ConversationMessagesObjectValueAdapter& adapter,
                                     const ConversationMessagesObjectValues& objectValues) override;
    void adapterDidSendNewMessagesAsObjectValues(ConversationMessagesObjectValueAdapter& adapter,
                                                 const ConversationMessagesObjectValues& objectValues) override;
    void adapterDidReceiveNewMessagesAsObjectValues(ConversationMessagesObjectValueAdapter& adapter,
                                                    const ConversationMessagesObjectValues& objectValues) override;
    void adapterDidUpdateMessageStatus(ConversationMessagesObjectValueAdapter& adapter, const MessageModelPtr& message,
                                       std::size_t index) override;
    void adapterDidRemoveMessages(ConversationMessagesObjectValueAdapter& adapter) override;

protected:
    void loadView() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void prepareNotificationObservers();
    // Opens the conversation of the selected contact and marks it read.
    void showSelectedContact();
    void onContentViewBoundsDidChange();
    void loadOlderMessages();
    enum class KeyboardPaging { None, OnePage, ToTheFirst };
    bool isKeyboardAsking(KeyboardPaging paging) const;
    // Answers the keyboard's request once a page has come (or none, when all are loaded).
    void continueKeyboardPaging(bool allLoaded);
    void makeCurrent(int row);
    // Without a scroll bar the user cannot scroll up to ask for older messages: while the
    // rows fit the view, the next older page is loaded.
    void loadOlderMessagesWhileRowsFit();
    void refreshVisibleCells();
    // Where the view stands: a row and its top's offset in the viewport, or no row for the bottom.
    struct ScrollAnchor {
        QPersistentModelIndex row;
        int offset = 0;
    };
    ScrollAnchor scrollAnchor() const;
    void restoreScrollAnchor(const ScrollAnchor& anchor);
    // Measures the rows in and near the viewport that carry an estimate and lays the list out
    // again (always, with layOut) keeping the view on the same message.
    void measureRowsNearViewport(bool layOut);
    // Measures a row at the current width unless it is; true when its height changed.
    bool measureRow(int row) const;
    int exactHeightOfRow(std::size_t index, int width) const;
    void dropCell(const QModelIndex& index);
    QWidget* makeViewForRow(int row);
    void scheduleReload();

    ContactModelPtr contact_;
    ConversationModelPtr conversation_;
    // The contact last selected in either list, and whether the conversation view is shown.
    ContactModelPtr selectedContact_;
    bool isShown_ = false;
    std::weak_ptr<ConversationMessagesObjectValueAdapter> objectValuesAdapter_;

    QPointer<QWidget> scrollView_;
    QPointer<QListView> tableView_;
    QPointer<QLabel> emptyLabel_;
    TranscriptListModel* model_ = nullptr;
    // What each message cell was last configured with.
    struct CellState {
        const void* row = nullptr;
        std::int64_t kind = -1;
        std::int64_t status = -1;
        std::int64_t whisperViewed = -1;
        int width = -1;
        bool latest = false;
        bool operator==(const CellState&) const = default;
    };
    QHash<const QWidget*, CellState> configured_;
    // Rows that have a cell now (the visible ones and a few around them).
    std::vector<QPersistentModelIndex> cellIndexes_;
    // Rows beyond the visible ones that get a cell and an exact height, so scrolling a little
    // shows ready cells.
    static constexpr int kRowsAroundViewport = 4;
    bool measuringRows_ = false;
    bool loadingOlderMessages_ = false;
    KeyboardPaging keyboardPaging_ = KeyboardPaging::None;
    // The page Home asks for next, and the most it grows to: each row that comes is measured on
    // the main thread, about 10 us a row, so a page's turn stays near 25 ms.
    std::uint64_t keyboardPageSize_ = ConversationModel::kMaximumMessagesToLoad;
    static constexpr std::uint64_t kLargestKeyboardPage = 2560;
    // The current row when the keyboard asked.
    QPersistentModelIndex keyboardRow_;
    bool reloadScheduled_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<ScopedNotificationObserver> observers_;
};
