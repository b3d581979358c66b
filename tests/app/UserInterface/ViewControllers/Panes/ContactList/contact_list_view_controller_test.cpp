/*
 * Drives the whole contact list pane against real managers over a temporary store, with alerts
 * answered by a scripted responder. Tests store contacts, open the list, then act as a user would
 * (clicks, keys, menus, search, the add button) or post manager notices, some from other threads.
 * Results are read from rows, cell widgets, recorded alerts, SIP requests, the dock badge, and
 * message rows counted in the store. The add-contact tests put the list in a modal navigation
 * stack with a manual animation clock, so slides finish on demand.
 */
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Core/alert_manager.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/dock_manager.h"
#include "Core/invite_manager.h"
#include "Core/messages_coordinator.h"
#include "Core/presence_manager.h"
#include "Models/message_model.h"
#include "UserInterface/Base/animation_clock.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Base/window_controller.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_view_controller.h"

#include "app/support/conversation_fakes.h"
#include "app/support/peer_text_checks.h"
#include "app/support/pixel_probe.h"
#include "app/support/store_fixture.h"
#include "contact_list_fixtures.h"
#include "contact_list_services.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

using namespace tavlo::test;

namespace {

const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

// The references are aliases into services, so tests can use short names. They are bound during
// member initialization, after services is built, because they are declared after it.
class ContactListViewControllerTest : public StoreFixture {
protected:
    ScopedConversationReporters reporters;
    ContactListServices services{folder()};
    std::shared_ptr<MessagesCoordinator>& messages = services.messages;
    std::shared_ptr<ContactsManager>& contacts = services.contacts;
    std::shared_ptr<ConversationsManager>& conversations = services.conversations;
    std::shared_ptr<RecordingSIP>& sip = services.sip;
    std::shared_ptr<PresenceManager>& presence = services.presence;
    std::shared_ptr<InviteManager>& invites = services.invites;
    std::shared_ptr<DockManager>& dock = services.dock;
    std::shared_ptr<ContactListViewController> list;
    // Index of the alert button the responder reports as pressed; tests set it before the action
    // that asks.
    int alertAnswer = 0;
    QStringList alertTitles;
    QStringList alertTexts;
    std::vector<AlertManager::Alert> alerts;
    std::vector<ContactModelPtr> made;

    // Every alert goes to this responder instead of a dialog. It records the title, the text and
    // the whole alert, then returns alertAnswer at once.
    void SetUp() override
    {
        AlertManager::setResponder([this](const AlertManager::Alert& alert) {
            alertTitles.append(alert.title);
            alertTexts.append(alert.text);
            alerts.push_back(alert);
            return alertAnswer;
        });
    }
    void TearDown() override
    {
        list.reset();
        AlertManager::setResponder({});
        for (const auto& c : made) c->forget();
    }

    // Adds a keyed contact through the contacts manager and waits for its completion handler, so
    // the contact is stored before any list loads.
    ContactModelPtr stored(const QString& name, bool online = false, bool pending = false,
                           const std::optional<QString>& identity = std::nullopt)
    {
        auto contact = keyed_contact(name, online, pending, identity);
        made.push_back(contact);
        auto [added, error] = await_handler<ContactModelPtr, OptionalError>(
            [&](auto done) { contacts->addContact(contact, done, false); });
        EXPECT_EQ(error, std::nullopt);
        return contact;
    }
    // Makes the list, shows it and waits for its first rows.
    void open()
    {
        // viewWillAppear is called by hand after showing. The wait ends at the first delivered
        // rows, and layoutVisibleCells creates cells for the rows in view so that cellOf can find
        // them.
        list = std::make_shared<ContactListViewController>();
        list->view()->resize(400, 700);
        list->view()->show();
        list->viewWillAppear(false);
        ASSERT_TRUE(spin_until([&] { return !list->objectValues().isEmpty(); }));
        list->layoutVisibleCells();
    }
    // Makes the list in a window of the program (which presses the focused button on Return)
    // and shows it.
    void openIn(Window& window, int height)
    {
        // Unlike open(), this does not wait for rows; callers wait with shows() or spin_until.
        window.resize(400, height);
        list = std::make_shared<ContactListViewController>();
        list->view()->setParent(&window);
        list->view()->resize(400, height);
        window.show();
        list->viewWillAppear(false);
    }
    // Waits until the rows read as expected.
    bool shows(const QStringList& expected)
    {
        // Spins the main loop until the rows read as expected, and on time-out reports the rows
        // actually shown. Cells are laid out either way, so a following cellOf finds them.
        const bool ok = spin_until([&] { return describe(list->objectValues()) == expected; });
        if (!ok) ADD_FAILURE() << describe(list->objectValues()).join(QLatin1Char(',')).toStdString();
        list->layoutVisibleCells();
        return ok;
    }
    // Gives -1 when the contact has no row, which tests use to wait for a removal.
    int rowOf(const ContactModelPtr& contact) const
    {
        const auto rows = list->objectValues();
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i]->contact() == contact) return i;
        return -1;
    }
    ContactListTableCellView* cellOf(const ContactModelPtr& contact) const
    {
        return dynamic_cast<ContactListTableCellView*>(list->viewForRow(rowOf(contact)));
    }
    // The same expected text for a header row as in the adapter tests: '#' and the localized
    // title.
    QString h(const char* key) const { return QLatin1Char('#') + LanguageManager::stringForString(QString::fromLatin1(key)); }
    void postFromThread(const char* name, const QVariant& object, const UserInfo& userInfo)
    {
        // The thread is joined before returning, so the post has happened, but its effect on the
        // list may still be waiting on the main loop; callers wait for it.
        std::thread([=] { NotificationCenter::defaultCenter().post(QString::fromLatin1(name), object, userInfo); }).join();
    }
    qint64 messageRowsOf(const QString& key) const
    {
        // Counts stored messages for a key straight from the store's table, bypassing the
        // managers; gives -1 when the query returns no value.
        const QByteArray sql = "SELECT count(*) FROM Message WHERE conversationKey = '" + key.toLatin1() + "'";
        return rawInteger(sql.constData()).value_or(-1);
    }
    void storeMessages(const QString& key, int count, int unread)
    {
        // Stores count received messages, the first unread of them unread, one second apart
        // starting 1000 seconds before kNow. For example, count 30 with unread 3 makes messages 0
        // to 2 unread and 3 to 29 read.
        for (int i = 0; i < count; ++i) {
            auto m = MessageModel::model();
            m->setConversationKey(key);
            m->setFromKey(key);
            m->setStringValue(QStringLiteral("stored %1").arg(i));
            m->setStatus(MessageModel::StatusReceived);
            m->setHasBeenRead(i >= unread);
            m->setTimestamp(kNow.addSecs(-1000 + i));
            auto [error] = await_handler<OptionalError>([&](auto done) { messages->addMessage(m, done); });
            ASSERT_EQ(error, std::nullopt);
            m->forget();
        }
    }
};

}  // namespace

// An empty list has three header rows 24 high, then a spacer row 62 high. Each table row height
// matches heightOfRow, and each cell's object name is its cell identifier.
TEST_F(ContactListViewControllerTest, AnEmptyListShowsTheHeadersAndTheSpacerRow)
{
    open();
    ASSERT_EQ(list->numberOfRowsInTableView(), 4);
    const int heights[] = {24, 24, 24, 62};
    const char* identifiers[] = {"CategoryCell", "CategoryCell", "CategoryCell", "SpacerCell"};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(list->heightOfRow(row), heights[row]);
        EXPECT_EQ(list->contactListTableView()->rowHeight(row), heights[row]);
        ASSERT_NE(list->viewForRow(row), nullptr);
        EXPECT_EQ(list->viewForRow(row)->objectName(), QString::fromLatin1(identifiers[row]));
    }
    EXPECT_TRUE(list->isRowASpacerRow(3));
    // Every cell type the controller registers, in this order.
    EXPECT_EQ(list->cellIdentifiers(),
              (QStringList{"CategoryCell", "ContactPendingCell", "ContactOnlineCell", "ContactOfflineCell", "SpacerCell"}));
    EXPECT_TRUE(list->didPerformSetup());
}

// A presence notice from the presence manager, posted from another thread, re-sorts the listed
// contacts and switches their cell type.
TEST_F(ContactListViewControllerTest, SectionsFollowPresenceReportedFromAnyThread)
{
    auto ann = stored(QStringLiteral("Ann"));
    auto bob = stored(QStringLiteral("Bob"), true);
    open();
    ASSERT_TRUE(shows({h("PENDING"), h("ONLINE"), "Bob", h("OFFLINE"), "Ann"}));
    EXPECT_EQ(cellOf(ann)->objectName(), QStringLiteral("ContactOfflineCell"));

    set_online(ann, true);
    set_online(bob, false);
    // The updated contacts travel in the user info under the presence manager's key. Their state
    // was set beforehand; the notice only triggers the re-sort.
    postFromThread(kPresenceDidChangeForContacts, presence->notificationObject(),
                   {{QString::fromLatin1(PresenceManagerNotificationUpdatedContactsKey),
                     QVariant::fromValue(QList<ContactModelPtr>{ann, bob})}});
    ASSERT_TRUE(shows({h("PENDING"), h("ONLINE"), "Ann", h("OFFLINE"), "Bob"}));
    EXPECT_EQ(cellOf(ann)->objectName(), QStringLiteral("ContactOnlineCell"));
    EXPECT_EQ(cellOf(bob)->objectName(), QStringLiteral("ContactOfflineCell"));

    // Another sender's presence list is not ours.
    set_online(bob, true);
    // The same notice from another sender object must not re-sort, even though Bob is online now.
    // The queue wait and short spin give a wrongly accepted notice time to show.
    postFromThread(kPresenceDidChangeForContacts, QVariant::fromValue(static_cast<void*>(this)),
                   {{QString::fromLatin1(PresenceManagerNotificationUpdatedContactsKey),
                     QVariant::fromValue(QList<ContactModelPtr>{bob})}});
    ASSERT_TRUE(list->objectValuesAdapter()->waitForQueue());
    spin_for(std::chrono::milliseconds(50));
    EXPECT_EQ(describe(list->objectValues()), (QStringList{h("PENDING"), h("ONLINE"), "Ann", h("OFFLINE"), "Bob"}));
}

// An invitation notice lists Ivy as pending, and her cell is a pending cell that is neither
// selectable nor has a menu. Accepting her moves her online, clears her pending flag, subscribes
// to her over SIP and brings the dock badge back to 0, all without an alert.
TEST_F(ContactListViewControllerTest, AnInvitationShowsPendingAndAcceptingMovesItOnline)
{
    open();
    dock->increaseBadgeBy(1);
    auto ivy = stored(QStringLiteral("Ivy"), true, true);
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(kDidReceiveInvitations), invites->notificationObject(),
        {{QString::fromLatin1(InviteManagerNotificationPendingContactsKey), QVariant::fromValue(QList<ContactModelPtr>{ivy})}});
    ASSERT_TRUE(shows({h("PENDING"), "Ivy", h("ONLINE"), h("OFFLINE")}));
    auto* cell = cellOf(ivy);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->objectName(), QStringLiteral("ContactPendingCell"));
    EXPECT_FALSE(cell->selectable());
    EXPECT_EQ(cell->menuForEvent(), nullptr) << "no menu for a pending contact";

    auto* accept = cell->findChild<QPushButton*>(QStringLiteral("acceptButton"));
    ASSERT_NE(accept, nullptr);
    QTest::mouseClick(accept, Qt::LeftButton);
    ASSERT_TRUE(shows({h("PENDING"), h("ONLINE"), "Ivy", h("OFFLINE")}));
    // Ivy's row stood where a header was: it takes a contact row's height, the rows after it theirs.
    for (int row = 0; row < list->numberOfRowsInTableView(); ++row)
        EXPECT_EQ(list->contactListTableView()->rowHeight(row), list->heightOfRow(row)) << "row " << row;
    EXPECT_FALSE(ivy->hasPendingInvitation());
    EXPECT_TRUE(spin_until([&] { return sip->requests().contains("subscribe " + *ivy->publicKey()); }));
    EXPECT_EQ(dock->badgeCount(), 0);
    EXPECT_TRUE(alertTitles.isEmpty());
}

// Rejecting blocks the contact and removes her from the list and from the contacts manager. It
// lowers the badge from 2 to 1 and sends no unsubscribe request.
TEST_F(ContactListViewControllerTest, RejectingBlocksAndRemovesWithoutUnsubscribing)
{
    open();
    dock->increaseBadgeBy(2);
    auto ivy = stored(QStringLiteral("Ivy"), false, true);
    // Ivy reaches the adapter directly, not through a notice.
    list->objectValuesAdapter()->updateOrAddContact(ivy);
    ASSERT_TRUE(shows({h("PENDING"), "Ivy", h("ONLINE"), h("OFFLINE")}));
    QTest::mouseClick(cellOf(ivy)->findChild<QPushButton*>(QStringLiteral("rejectButton")), Qt::LeftButton);
    ASSERT_TRUE(shows({h("PENDING"), h("ONLINE"), h("OFFLINE")}));
    EXPECT_TRUE(ivy->isBlocked());
    EXPECT_TRUE(spin_until([&] { return !contacts->contacts().contains(ivy); }));
    EXPECT_EQ(dock->badgeCount(), 1);
    EXPECT_TRUE(sip->requests().filter(QStringLiteral("unsubscribe")).isEmpty());
}

// A request answered from the keyboard takes its marks away with its row. The keyboard then
// stays on the list, on the friend's row (on the row that took the refused one's place), and
// never lands on the next request's marks, where one more key would answer that person
// unseen: Space after the answer turns nobody away.
TEST_F(ContactListViewControllerTest, AnAnswerFromTheKeyboardLeavesItOnTheListNeverOnAnotherRequestsMarks)
{
    struct Case {
        const char* what;
        const char* mark;
        Qt::Key key;
        // Answer to the merge question, when Pat's address is listed already; -1: not listed.
        int merge;
        bool accepted;
    };
    const Case cases[] = {
        {"Return on accept", "acceptButton", Qt::Key_Return, -1, true},
        {"Space on accept", "acceptButton", Qt::Key_Space, -1, true},
        {"Return on accept, both contacts kept after the merge question", "acceptButton", Qt::Key_Return, 1, true},
        {"Space on decline", "rejectButton", Qt::Key_Space, -1, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        // Each round has its own identity, so contacts left from earlier rounds cannot match.
        const QString identity = QStringLiteral("email:pat%1@example.org").arg(round);
        auto pat = stored(QStringLiteral("Pat"), true, true, identity);
        auto quinn = stored(QStringLiteral("Quinn"), false, true);
        // When merge is 0 or more, Ann shares Pat's identity, so accepting Pat raises the merge
        // question.
        auto ann = stored(QStringLiteral("Ann"), true, false,
                          c.merge >= 0 ? identity : QStringLiteral("email:ann%1@example.org").arg(round));
        Window window;
        openIn(window, 700);
        ASSERT_TRUE(shows({h("PENDING"), "Pat", "Quinn", h("ONLINE"), "Ann", h("OFFLINE")}));
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        // The responder answers the merge question with c.merge; when no question comes, the value
        // is never read.
        alertAnswer = std::max(c.merge, 0);
        auto* mark = cellOf(pat)->findChild<QPushButton*>(QString::fromLatin1(c.mark));
        ASSERT_NE(mark, nullptr);
        mark->setFocus(Qt::TabFocusReason);
        QTest::keyClick(mark, c.key);
        // If accepted, Pat moves to the online section after Ann; if declined, Pat's row goes.
        if (c.accepted)
            ASSERT_TRUE(shows({h("PENDING"), "Quinn", h("ONLINE"), "Ann", "Pat", h("OFFLINE")}));
        else
            ASSERT_TRUE(shows({h("PENDING"), "Quinn", h("ONLINE"), "Ann", h("OFFLINE")}));
        EXPECT_EQ(alerts.size(), c.merge >= 0 ? 1u : 0u);

        QWidget* focus = window.focusWidget();
        const int current = list->contactListTableView()->currentIndex().row();
        EXPECT_EQ(focus, list->contactListTableView()) << "the keyboard is on " << (focus ? focus->objectName().toStdString() : "nothing");
        EXPECT_EQ(current, rowOf(c.accepted ? pat : quinn));
        // Falls back to the window when nothing has focus, so the key is always delivered
        // somewhere.
        QTest::keyClick(focus ? focus : &window, Qt::Key_Space);
        // The queue wait and event processing let anything that Space started finish before
        // Quinn's state is read.
        ASSERT_TRUE(list->objectValuesAdapter()->waitForQueue());
        QApplication::processEvents();
        EXPECT_FALSE(quinn->isBlocked()) << "one more Space turned Quinn away";
        EXPECT_TRUE(quinn->hasPendingInvitation());

        alerts.clear();
        // Each round removes its own contacts and drops the list, and its window goes out of
        // scope, so the next round starts fresh.
        for (const auto& contact : {pat, quinn, ann}) contacts->removeContact(contact, {});
        list.reset();
    }
}

// The list keeps the keyboard on its contact when presence re-sorts it, but the view stays
// where the user scrolled it: only a contact answered from the keyboard is followed.
TEST_F(ContactListViewControllerTest, APresenceChangeKeepsTheKeyboardsContactAndLeavesTheViewWhereTheUserScrolledIt)
{
    std::vector<ContactModelPtr> friends;
    // Thirty offline friends overflow the 500-high window, which gives a scroll range; the
    // keyboard is then put on Friend 01 and the view scrolled to the bottom.
    for (int i = 0; i < 30; ++i) friends.push_back(stored(QStringLiteral("Friend %1").arg(i, 2, 10, QLatin1Char('0'))));
    Window window;
    openIn(window, 500);
    // 33 rows: three headers and thirty contacts.
    ASSERT_TRUE(spin_until([&] { return list->objectValues().size() == 33; }));
    list->layoutVisibleCells();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    TableView* table = list->contactListTableView();
    table->setFocus(Qt::TabFocusReason);
    table->setCurrentIndex(table->model()->index(rowOf(friends[1]), 0));
    QScrollBar* bar = table->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());

    set_online(friends[1], true);
    postFromThread(kPresenceDidChangeForContacts, presence->notificationObject(),
                   {{QString::fromLatin1(PresenceManagerNotificationUpdatedContactsKey),
                     QVariant::fromValue(QList<ContactModelPtr>{friends[1]})}});
    // Row 2 is the online section's only contact row, right after its header.
    ASSERT_TRUE(spin_until([&] { return rowOf(friends[1]) == 2; }));
    QApplication::processEvents();
    EXPECT_EQ(table->currentIndex().row(), 2) << "the keyboard left its contact";
    EXPECT_EQ(bar->value(), bar->maximum()) << "the view was scrolled away from where the user had it";
    list.reset();
}

// Answer 0 leaves one of the two rows and answer 1 keeps both; in either case the inviter's row
// remains.
TEST_F(ContactListViewControllerTest, AcceptingAnInviterWithAListedIdentityAsksWhetherToMerge)
{
    struct Case {
        int answer;
        int rowsLeft;
    } cases[] = {{0, 1}, {1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // A fresh identity for each case, so the previous case's contacts cannot match.
        const QString identity = fresh_identity();
        auto listed = stored(QStringLiteral("Listed"), false, false, identity);
        auto inviter = stored(QStringLiteral("Inviter"), false, true, identity);
        open();
        ASSERT_TRUE(shows({h("PENDING"), "Inviter", h("ONLINE"), h("OFFLINE"), "Listed"}));
        alertAnswer = c.answer;
        alertTitles.clear();
        QTest::mouseClick(cellOf(inviter)->findChild<QPushButton*>(QStringLiteral("acceptButton")), Qt::LeftButton);
        // Exactly one alert, titled with the localized merge title.
        EXPECT_EQ(alertTitles, QStringList{LanguageManager::stringForKey(QStringLiteral("MERGE_CONTACTS_TITLE"))});
        EXPECT_TRUE(spin_until([&] {
            const auto rows = describe(list->objectValues());
            return rows.count(QStringLiteral("Listed")) + rows.count(QStringLiteral("Inviter")) == c.rowsLeft &&
                   rows.contains(QStringLiteral("Inviter"));
        })) << describe(list->objectValues()).join(QLatin1Char(',')).toStdString();
        contacts->removeContact(listed, {});
        contacts->removeContact(inviter, {});
        list.reset();
    }
}

// An inviter's name that could read as another name, or as none, is not taken: the pending
// row shows the key, as for a contact added by key.
TEST_F(ContactListViewControllerTest, AnInvitationsNameThatCouldReadAsAnotherIsShownByTheKey)
{
    // The shared hostile texts plus more: tag characters above U+FFFF, line breaks and separators,
    // zero-width characters, and names that draw nothing.
    std::vector<HostilePeerText> names = hostile_peer_texts();
    names.push_back({"tags above U+FFFF", QStringLiteral("Ann") + QString::fromUcs4(U"\U000E0041\U000E0064")});
    names.push_back({"line break", QStringLiteral("Ann\nAdmin")});
    names.push_back({"line separator", QStringLiteral("Ann") + QChar(0x2028) + QStringLiteral("Admin")});
    names.push_back({"zero width characters",
                     QStringLiteral("A") + QChar(0x200b) + QStringLiteral("B") + QChar(0x2060) + QStringLiteral("C")});
    // Names that draw nothing, which made blank rows.
    names.push_back({"Braille pattern blank", QString(QChar(0x2800))});
    names.push_back({"combining marks alone", QString::fromUcs4(U"\u0301\u0308")});
    names.push_back({"halfwidth Hangul filler", QString(QChar(0xffa0))});
    open();
    for (const HostilePeerText& c : names) {
        SCOPED_TRACE(c.what);
        const QString key = fresh_public_key();
        // Each invitation arrives with a fresh key and the hostile name; the test waits until a
        // model exists for that key and has a row.
        invites->processInvitations({InvitationModel{false, false, {}, key, c.text, {}}});
        ContactModelPtr inviter;
        ASSERT_TRUE(spin_until([&] {
            inviter = ContactModel::findModelForPublicKey(key);
            return inviter && rowOf(inviter) >= 0;
        }));
        made.push_back(inviter);
        list->layoutVisibleCells();
        auto* cell = cellOf(inviter);
        ASSERT_NE(cell, nullptr);
        // The name label falls back to the key, and no nickname is stored at all.
        EXPECT_EQ(cell->findChild<QLabel*>(QStringLiteral("nameLabel"))->text(), key);
        EXPECT_EQ(inviter->nickname(), std::nullopt);
    }
    // A name that reads as it is stays.
    const QString key = fresh_public_key();
    const QString hebrew = QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");
    // By contrast, this name must be stored unchanged as the nickname.
    invites->processInvitations({InvitationModel{false, false, {}, key, hebrew, {}}});
    ASSERT_TRUE(spin_until([&] { return ContactModel::findModelForPublicKey(key) != nullptr; }));
    made.push_back(ContactModel::findModelForPublicKey(key));
    EXPECT_EQ(made.back()->nickname(), hebrew);
}

// The question whether to merge names the listed contact inside the sentence: what the
// contact information leaves open is closed before the sentence goes on.
TEST_F(ContactListViewControllerTest, TheMergeQuestionKeepsItsSentenceAroundTheContactInformation)
{
    const QString format = LanguageManager::stringForKey(QStringLiteral("MERGE_CONTACTS_TEXT"));
    ASSERT_TRUE(format.contains(QLatin1String("%1")));
    // The tail is the format text after %1. The question must end with it, and the contact
    // information placed before it must not change how it is laid out.
    const QString tail = format.mid(format.indexOf(QLatin1String("%1")) + 2);
    ASSERT_FALSE(tail.isEmpty());
    for (const HostilePeerText& c : hostile_peer_texts()) {
        SCOPED_TRACE(c.what);
        // Each hostile text goes inside the identity, so it appears in the contact information the
        // question names.
        const QString identity = QStringLiteral("email:") + c.text + QStringLiteral("@example.org");
        auto listed = stored(QStringLiteral("Listed"), false, false, identity);
        auto inviter = stored(QStringLiteral("Inviter"), false, true, identity);
        open();
        ASSERT_TRUE(shows({h("PENDING"), "Inviter", h("ONLINE"), h("OFFLINE"), "Listed"}));
        alertAnswer = 1;
        alertTexts.clear();
        QTest::mouseClick(cellOf(inviter)->findChild<QPushButton*>(QStringLiteral("acceptButton")), Qt::LeftButton);
        ASSERT_EQ(alertTexts.size(), 1);
        const QString text = alertTexts[0];
        EXPECT_TRUE(text.endsWith(tail)) << text.toStdString();
        EXPECT_TRUE(keeps_the_rest_of_the_line(text, text.size() - tail.size(), list->view()->font()));
        contacts->removeContact(listed, {});
        contacts->removeContact(inviter, {});
        list.reset();
    }
}

// Ann has 30 stored messages, 3 of them unread; Bob has 2, all read. The dock reporter starts at
// 3, the unread total, and deleting Ann must bring it to 0.
TEST_F(ContactListViewControllerTest, DeletingAContactDeletesEveryStoredMessageAndLowersTheBadge)
{
    auto ann = stored(QStringLiteral("Ann"), true);
    auto bob = stored(QStringLiteral("Bob"));
    storeMessages(*ann->publicKey(), 30, 3);
    storeMessages(*bob->publicKey(), 2, 0);
    // Loads the conversations from the stored messages before the list opens.
    auto [loaded] = await_handler<QList<ConversationModelPtr>>(
        [&](auto done) { conversations->fetchConversationsWithCompletionHandler(done); });
    ASSERT_FALSE(loaded.isEmpty());
    reporters.dock->badge = 3;
    open();
    ASSERT_TRUE(shows({h("PENDING"), h("ONLINE"), "Ann", h("OFFLINE"), "Bob"}));
    auto* cell = cellOf(ann);
    EXPECT_EQ(cell->ident(), *ann->publicKey());
    QMenu* menu = cell->menuForEvent();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), LanguageManager::stringForString(QStringLiteral("Delete Contact")));

    // A question that cannot be undone: Cancel first (the default), then the button that
    // says what it does. Cancel changes nothing.
    alertAnswer = 0;
    menu->actions()[0]->trigger();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].style, AlertManager::Style::Question);
    EXPECT_EQ(alerts[0].title, QStringLiteral("Delete contact"));
    EXPECT_EQ(alerts[0].buttons, (QStringList{LanguageManager::stringForString(QStringLiteral("CANCEL")),
                                              QStringLiteral("Delete contact")}));
    spin_for(std::chrono::milliseconds(50));
    EXPECT_EQ(messageRowsOf(*ann->publicKey()), 30);

    // Answer 1 confirms. Ann's row and every message row for her key go, Bob's two stay, the badge
    // falls to 0, and she is unsubscribed.
    alertAnswer = 1;
    menu->actions()[0]->trigger();
    ASSERT_TRUE(shows({h("PENDING"), h("ONLINE"), h("OFFLINE"), "Bob"}));
    EXPECT_TRUE(spin_until([&] { return messageRowsOf(*ann->publicKey()) == 0; })) << messageRowsOf(*ann->publicKey());
    EXPECT_EQ(messageRowsOf(*bob->publicKey()), 2);
    EXPECT_EQ(reporters.dock->badge, 0);
    EXPECT_TRUE(spin_until([&] { return sip->requests().contains("unsubscribe " + *ann->publicKey()); }));
    EXPECT_FALSE(contacts->contacts().contains(ann));
}

TEST_F(ContactListViewControllerTest, DeletingTheCurrentContactFirstClearsTheSelection)
{
    auto ann = stored(QStringLiteral("Ann"));
    open();
    ASSERT_TRUE(shows({h("PENDING"), h("ONLINE"), h("OFFLINE"), "Ann"}));
    // shouldSelectRow makes Ann the contacts manager's current contact, which the test waits for.
    ASSERT_TRUE(list->shouldSelectRow(rowOf(ann)));
    ASSERT_TRUE(spin_until([&] { return contacts->currentContact() == ann; }));
    NotificationRecorder recorder({QString::fromLatin1(kDidSelectContactFromList)});
    alertAnswer = 1;
    list->deleteContactAndMessages(*ann->publicKey());
    // The first selection notice after the delete call carries empty user info, so the selection
    // is cleared before the row goes.
    ASSERT_GE(recorder.posted().size(), 1u);
    EXPECT_TRUE(recorder.posted()[0].userInfo.isEmpty());
    ASSERT_TRUE(shows({h("PENDING"), h("ONLINE"), h("OFFLINE")}));
}

// Clicks on headers and on the spacer (row 5: three headers, two contacts, then the spacer) post
// nothing and select nothing. Clicking a contact selects it and posts it in the notice. The
// selection mark shows for Ann but not for pending Pat, whose cell is not selectable.
TEST_F(ContactListViewControllerTest, ClickingAContactSelectsItAndHeadersSelectNothing)
{
    auto ann = stored(QStringLiteral("Ann"));
    auto pat = stored(QStringLiteral("Pat"), false, true);
    open();
    ASSERT_TRUE(shows({h("PENDING"), "Pat", h("ONLINE"), h("OFFLINE"), "Ann"}));
    NotificationRecorder recorder({QString::fromLatin1(kDidSelectContactFromList)});
    auto* viewport = list->contactListTableView()->viewport();
    auto click = [&](int row) {
        const QRect rect = list->contactListTableView()->visualRect(list->contactListTableView()->model()->index(row, 0));
        QTest::mouseClick(viewport, Qt::LeftButton, {}, rect.center());
    };
    click(0);
    click(2);
    click(5);  // the spacer row
    EXPECT_TRUE(recorder.posted().empty());
    EXPECT_EQ(list->selectedObjectValue(), nullptr);

    struct Case {
        ContactModelPtr contact;
        bool markShown;
    } cases[] = {{ann, true}, {pat, false}};
    for (const auto& c : cases) {
        const int row = rowOf(c.contact);
        QTest::mouseClick(list->viewForRow(row), Qt::LeftButton, {}, QPoint(60, 10));
        ASSERT_FALSE(recorder.posted().empty());
        EXPECT_EQ(recorder.posted().back().userInfo.value(QString::fromLatin1(ContactListNotificationSelectedContactKey))
                      .value<ContactModelPtr>(),
                  c.contact);
        EXPECT_TRUE(list->isObjectValueSelected(list->objectValues()[row]));
        list->layoutVisibleCells();
        EXPECT_EQ(list->viewForRow(row)->findChild<QWidget*>(QStringLiteral("selectedView"))->isVisible(), c.markShown);
    }
    EXPECT_FALSE(list->isObjectValueSelected(nullptr));
}

// Search rows come in creation order: Joanne was stored before ANNA. A search shows only matches
// without headers, and the row count is one more than the matches because of the spacer. Empty
// text brings back the full sorted list.
TEST_F(ContactListViewControllerTest, SearchShowsMatchingContactsAndClearingShowsAll)
{
    stored(QStringLiteral("Joanne"));
    stored(QStringLiteral("ANNA"), true);
    stored(QStringLiteral("Bob"));
    open();
    const QStringList all{h("PENDING"), h("ONLINE"), "ANNA", h("OFFLINE"), "Bob", "Joanne"};
    ASSERT_TRUE(shows(all));

    struct Case {
        QString text;
        QStringList rows;
    } cases[] = {{"ann", {"Joanne", "ANNA"}}, {"zzz", {}}, {"", all}};
    list->searchViewDidBeginSearch(list->searchView(), QString());
    EXPECT_TRUE(list->isPerformingSearch());
    for (const auto& c : cases) {
        list->searchViewDidChangeSearch(list->searchView(), c.text);
        EXPECT_TRUE(shows(c.rows)) << c.text.toStdString();
        EXPECT_EQ(list->numberOfRowsInTableView(), c.rows.size() + 1);
    }
    list->searchViewDidEndSearch(list->searchView(), QString());
    EXPECT_FALSE(list->isPerformingSearch());
}

// The list from the keyboard: Tab brings it the keyboard on its first contact (or on the one
// chosen), the keys move among the contacts and past the headers, and a blue ring shows the
// row; Return opens, Delete asks and the menu key opens the menu, all for the row the ring is
// on, and a pending invitation is answered, never deleted.
TEST_F(ContactListViewControllerTest, TheKeyboardMovesAmongTheContactsAndActsOnTheRowItStandsOn)
{
    // Pat is pending, Ann online, and Bob and Cy offline, so the keys below move among Pat, Ann,
    // Bob and Cy and skip the headers. Down at Cy and Up at Pat stay put; Page Up and Page Down
    // reach the first and last contact here.
    auto pat = stored(QStringLiteral("Pat"), false, true);
    auto ann = stored(QStringLiteral("Ann"), true);
    auto bob = stored(QStringLiteral("Bob"));
    auto cy = stored(QStringLiteral("Cy"));
    open();
    ASSERT_TRUE(shows({h("PENDING"), "Pat", h("ONLINE"), "Ann", h("OFFLINE"), "Bob", "Cy"}));
    QWidget* window = list->view();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    TableView* table = list->contactListTableView();
    QWidget* ring = table->viewport()->findChild<QWidget*>(QStringLiteral("focusRing"));
    ASSERT_NE(ring, nullptr);
    EXPECT_FALSE(ring->isVisible()) << "no ring without the keyboard";
    table->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(table->hasFocus());

    // Name of the row the keyboard is on, or empty when there is none.
    const auto current = [&] {
        const int row = table->currentIndex().row();
        return row >= 0 && row < list->objectValues().size() ? describe({list->objectValues()[row]}).value(0) : QString();
    };
    struct Step {
        Qt::Key key;
        const char* to;
    };
    const Step steps[] = {{Qt::Key_Down, "Ann"}, {Qt::Key_Down, "Bob"}, {Qt::Key_Down, "Cy"}, {Qt::Key_Down, "Cy"},
                          {Qt::Key_Up, "Bob"},   {Qt::Key_Home, "Pat"}, {Qt::Key_Up, "Pat"},  {Qt::Key_End, "Cy"},
                          {Qt::Key_PageUp, "Pat"}, {Qt::Key_PageDown, "Cy"}};
    EXPECT_EQ(current(), "Pat") << "the first contact when none is chosen";
    for (const Step& step : steps) {
        QTest::keyClick(table, step.key);
        EXPECT_EQ(current(), step.to) << QKeySequence(step.key).toString().toStdString();
    }
    // The ring must be visible and sit at the top of the current row. Its pixel one in from the
    // left at mid-height must be within 40 of the blue.
    ASSERT_TRUE(spin_until([&] { return ring->isVisible() && ring->geometry().top() == table->visualRect(table->currentIndex()).top(); }));
    const QImage drawnRing = drawn(*ring);
    EXPECT_TRUE(near(pixelAt(drawnRing, 1, drawnRing.height() / 2), QColor(QStringLiteral("#2B7BDE")), 40))
        << describe(pixelAt(drawnRing, 1, drawnRing.height() / 2));

    NotificationRecorder recorder({QString::fromLatin1(kDidSelectContactFromList)});
    // Up from Cy goes to Bob. Return opens him, which posts one selection notice and selects his
    // row.
    QTest::keyClick(table, Qt::Key_Up);
    QTest::keyClick(table, Qt::Key_Return);
    ASSERT_EQ(recorder.posted().size(), 1u);
    EXPECT_EQ(recorder.posted().back().userInfo.value(QString::fromLatin1(ContactListNotificationSelectedContactKey)).value<ContactModelPtr>(), bob);
    EXPECT_TRUE(list->isObjectValueSelected(list->objectValues()[rowOf(bob)]));

    // Pending: no question, no menu.
    QTest::keyClick(table, Qt::Key_Home);
    QTest::keyClick(table, Qt::Key_Delete);
    QTest::keyClick(table, Qt::Key_Menu);
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    alertAnswer = 1;
    // End goes to Cy; Delete asks, and answer 1 removes him.
    QTest::keyClick(table, Qt::Key_End);
    QTest::keyClick(table, Qt::Key_Delete);
    ASSERT_EQ(alerts.size(), 1u) << "the delete question for Cy";
    EXPECT_TRUE(spin_until([&] { return rowOf(cy) < 0; })) << "answered, Cy goes";

    // With Cy gone, End reaches Bob. Shift+F10 opens the context menu as a popup, and its first
    // action is deleteContact.
    QTest::keyClick(table, Qt::Key_End);
    EXPECT_EQ(current(), "Bob");
    QTest::keyClick(table, Qt::Key_F10, Qt::ShiftModifier);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions().value(0)->objectName(), "deleteContact");
    menu->close();

    table->clearFocus();
    EXPECT_TRUE(spin_until([&] { return !ring->isVisible(); })) << "the ring goes with the keyboard";
}

// Down in the search field goes into the rows found; Return opens the first of them, waiting
// for the rows of the text typed rather than opening what an older search showed.
TEST_F(ContactListViewControllerTest, TheSearchFieldAnswersDownAndReturn)
{
    stored(QStringLiteral("Ann"), true);
    auto dee = stored(QStringLiteral("Dee"));
    open();
    ASSERT_TRUE(shows({h("PENDING"), h("ONLINE"), "Ann", h("OFFLINE"), "Dee"}));
    QWidget* window = list->view();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QLineEdit* field = list->searchView()->searchField();
    field->setFocus();
    NotificationRecorder recorder({QString::fromLatin1(kDidSelectContactFromList)});
    QTest::keyClicks(field, QStringLiteral("de"));
    // Return is pressed right after typing, before that search's rows need have arrived.
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(spin_until([&] { return !recorder.posted().empty(); }));
    ASSERT_EQ(recorder.posted().size(), 1u);
    EXPECT_EQ(recorder.posted().back().userInfo.value(QString::fromLatin1(ContactListNotificationSelectedContactKey)).value<ContactModelPtr>(), dee);

    field->setFocus();
    QTest::keyClick(field, Qt::Key_Down);
    EXPECT_TRUE(list->contactListTableView()->hasFocus());
    // Under a search row 0 is the first match, since search rows have no headers.
    EXPECT_EQ(list->contactListTableView()->currentIndex().row(), 0) << "on Dee, the only row found";
    EXPECT_EQ(recorder.posted().size(), 1u) << "Down opens nothing";
}

// A sort type that has no cell type makes cellTypeFromObjectValue throw std::out_of_range, while a
// header row maps to 0.
TEST_F(ContactListViewControllerTest, AnUnknownSectionCannotMakeACellType)
{
    auto odd = ContactListObjectValue::objectValueWithContact(keyed_contact(QStringLiteral("Odd")));
    odd->setSortType(7);
    EXPECT_THROW(ContactListViewController::cellTypeFromObjectValue(*odd), std::out_of_range);
    EXPECT_EQ(ContactListViewController::cellTypeFromObjectValue(
                  *ContactListObjectValue::objectValueWithSortType(2, QStringLiteral("ONLINE"))),
              0);
}

TEST_F(ContactListViewControllerTest, TheAddButtonTogglesTheAddContactPaneOnce)
{
    list = std::make_shared<ContactListViewController>();
    auto stack = std::make_shared<ModalNavigationController>(QRect(0, 0, 400, 700), list);
    stack->view()->show();
    QTest::mouseClick(list->addButton(), Qt::LeftButton);
    QTest::mouseClick(list->addButton(), Qt::LeftButton);
    // The second press comes while the push still animates and is dropped, leaving two
    // controllers; a press after the slide has ended pops the pane.
    EXPECT_EQ(stack->viewControllers().size(), 2u) << "a press while the stack animates does nothing";
    ASSERT_TRUE(spin_until([&] { return !stack->isAnimating(); }));
    QTest::mouseClick(list->addButton(), Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] { return !stack->isAnimating() && stack->viewControllers().size() == 1; }));
    list.reset();
}

// The open add-contact pane has the keyboard: typing goes into its field, Return with
// nothing to add does nothing, and Escape closes it as its cancel button would.
TEST_F(ContactListViewControllerTest, TheAddContactPaneTakesTheKeyboardAndEscapeClosesIt)
{
    list = std::make_shared<ContactListViewController>();
    // The manual clock ends each slide once the test advances it by one transition duration.
    auto clock = std::make_shared<ManualAnimationClock>();
    auto stack = std::make_shared<ModalNavigationController>(QRect(0, 0, 400, 700), list, clock);
    stack->view()->show();
    QTest::mouseClick(list->addButton(), Qt::LeftButton);
    clock->advance(ModalNavigationController::kTransitionDuration);
    ASSERT_EQ(stack->viewControllers().size(), 2u);
    QWidget* focus = stack->view()->focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_NE(qobject_cast<QLineEdit*>(focus), nullptr) << "focus on " << focus->objectName().toStdString();

    // Return on the empty field leaves the pane open, while Escape pops it.
    QTest::keyClick(focus, Qt::Key_Return);
    clock->advance(ModalNavigationController::kTransitionDuration);
    EXPECT_EQ(stack->viewControllers().size(), 2u) << "Return with nothing to add";
    QTest::keyClick(focus, Qt::Key_Escape);
    clock->advance(ModalNavigationController::kTransitionDuration);
    EXPECT_EQ(stack->viewControllers().size(), 1u) << "Escape closes the pane";
    stack.reset();
    list.reset();
}

// While the add-contact pane is open the list's lowest 82 pt stay in view above it: the
// table has faded out there and the strip is the pane's grey with the list's button in it,
// now a close button; a strip left bare reads as a hole in the sidebar.
TEST_F(ContactListViewControllerTest, TheStripAboveTheOpenAddContactPaneIsPartOfThePane)
{
    stored(QStringLiteral("Ann"));
    list = std::make_shared<ContactListViewController>();
    auto clock = std::make_shared<ManualAnimationClock>();
    auto stack = std::make_shared<ModalNavigationController>(QRect(0, 0, 400, 700), list, clock);
    stack->view()->resize(400, 700);
    stack->view()->show();
    ASSERT_TRUE(spin_until([&] { return !list->objectValues().isEmpty(); }));
    // The pane's grey; pixels are compared to it within a tolerance through near().
    const QColor grey(0xEF, 0xEF, 0xEF);
    // Uncovered, the list below its rows is as it always was, not grey.
    const auto belowTheRows = [&] { return pixelAt(drawn(*stack->view()), 20, 600); };
    EXPECT_FALSE(near(belowTheRows(), grey)) << describe(belowTheRows());
    EXPECT_EQ(list->addButton()->text(), QStringLiteral("+"));
    // The tool tip says what the button does in the look it has.
    const std::string addTip = LanguageManager::stringForKey(QStringLiteral("CHAT_ADD_CONTACT_TIP")).toStdString();
    const std::string closeTip = LanguageManager::stringForKey(QStringLiteral("CHAT_CLOSE_ADD_CONTACT_TIP")).toStdString();
    ASSERT_NE(addTip, closeTip);
    EXPECT_EQ(list->addButton()->toolTip().toStdString(), addTip);
    // The list reaches 12 pt below the sidebar; the button stays clear of the edge that shows.
    const auto uncoveredButton = [&] { return list->addButton()->geometry().translated(list->view()->pos()); };
    EXPECT_EQ(stack->view()->height() - 1 - uncoveredButton().bottom(), stack->view()->width() - 1 - uncoveredButton().right())
        << "as far from the bottom as from the side";

    QTest::mouseClick(list->addButton(), Qt::LeftButton);
    clock->advance(ModalNavigationController::kTransitionDuration);
    ASSERT_EQ(stack->viewControllers().size(), 2u);
    // Probes are taken only once the table has fully faded out.
    ASSERT_TRUE(spin_until([&] { return list->tableAlpha() == 0.0; }));
    const QImage open = drawn(*stack->view());
    struct Probe {
        const char* where;
        int x, y;
    } probes[] = {{"strip, left", 20, 10}, {"strip, middle", 200, 41}, {"strip, above the pane", 100, 80}, {"pane", 10, 90}};
    for (const auto& p : probes)
        EXPECT_TRUE(near(pixelAt(open, p.x, p.y), grey)) << p.where << ": " << describe(pixelAt(open, p.x, p.y));
    const QRect button = list->addButton()->geometry().translated(list->view()->pos());
    EXPECT_GE(button.top(), 0);
    // The strip is rows 0 to 81.
    EXPECT_LE(button.bottom(), 81) << "the button is whole inside the strip";
    EXPECT_EQ(list->addButton()->text(), QStringLiteral("\u00D7"));
    EXPECT_EQ(list->addButton()->toolTip().toStdString(), closeTip);

    // Closing restores the + text, its tool tip, the button's equal gaps and the uncovered look.
    QTest::mouseClick(list->addButton(), Qt::LeftButton);
    clock->advance(ModalNavigationController::kTransitionDuration);
    ASSERT_EQ(stack->viewControllers().size(), 1u);
    EXPECT_EQ(list->addButton()->text(), QStringLiteral("+"));
    EXPECT_EQ(list->addButton()->toolTip().toStdString(), addTip);
    EXPECT_EQ(stack->view()->height() - 1 - uncoveredButton().bottom(), stack->view()->width() - 1 - uncoveredButton().right());
    EXPECT_FALSE(near(belowTheRows(), grey)) << describe(belowTheRows());
    stack.reset();
    list.reset();
}

// A press on the add button while the pane slides out: when the pane closes itself (its
// cancel button) the press opens it again once the slide has ended; when the button closed
// it, a second press is part of the same request, as a second press while it opens is.
TEST_F(ContactListViewControllerTest, APressWhileThePaneSlidesOutIsCarriedOutAfterTheSlide)
{
    // Closed by cancel, the press reopens the pane, so two controllers remain; closed by the add
    // button, the press joins that close, so one remains.
    struct Case {
        const char* closedBy;
        std::size_t panesAfter;
    } cases[] = {{"cancelButton", 2}, {"addButton", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closedBy);
        list = std::make_shared<ContactListViewController>();
        auto clock = std::make_shared<ManualAnimationClock>();
        auto stack = std::make_shared<ModalNavigationController>(QRect(0, 0, 400, 700), list, clock);
        stack->view()->show();
        QTest::mouseClick(list->addButton(), Qt::LeftButton);
        clock->advance(ModalNavigationController::kTransitionDuration);
        ASSERT_EQ(stack->viewControllers().size(), 2u);
        ASSERT_FALSE(stack->isAnimating());

        auto* closer = stack->view()->findChild<QAbstractButton*>(QString::fromLatin1(c.closedBy));
        ASSERT_NE(closer, nullptr);
        QTest::mouseClick(closer, Qt::LeftButton);
        ASSERT_TRUE(stack->isAnimating());
        ASSERT_EQ(stack->viewControllers().size(), 1u);
        // The press comes halfway through the slide out.
        clock->advance(ModalNavigationController::kTransitionDuration / 2);
        QTest::mouseClick(list->addButton(), Qt::LeftButton);
        clock->advance(ModalNavigationController::kTransitionDuration / 2);
        // Whatever the press does, it does on the main queue after the slide: a block queued
        // now runs after it.
        bool queued = false;
        mainQueue().async([&queued] { queued = true; });
        ASSERT_TRUE(spin_until([&] { return queued; }));
        // One more transition lets a reopening slide started by the press finish before the count
        // is read.
        clock->advance(ModalNavigationController::kTransitionDuration);
        EXPECT_EQ(stack->viewControllers().size(), c.panesAfter);
        EXPECT_FALSE(stack->isAnimating());
        stack.reset();
        list.reset();
    }
}

// A message notice for a key with no contact selects nothing. A notice for Bob's key selects him,
// posts him in the selection notice and selects his row in the table.
TEST_F(ContactListViewControllerTest, AClickedMessageNoticeSelectsItsContact)
{
    auto ann = stored(QStringLiteral("Ann"));
    auto bob = stored(QStringLiteral("Bob"));
    open();
    ASSERT_TRUE(shows({h("PENDING"), h("ONLINE"), h("OFFLINE"), "Ann", "Bob"}));
    NotificationRecorder recorder({QString::fromLatin1(kDidSelectContactFromList)});
    struct Case {
        QString key;
        ContactModelPtr selected;
    } cases[] = {{fresh_public_key(), nullptr}, {*bob->publicKey(), bob}};
    for (const auto& c : cases) {
        // Posted on the main thread with no sender, carrying only the conversation key in the user
        // info.
        NotificationCenter::defaultCenter().post(
            QString::fromLatin1(kDidReceiveMessageNotificationForConversationKey), {},
            {{QString::fromLatin1(NotificationCenterReceivedMessageConversationKey), c.key}});
        if (!c.selected) {
            EXPECT_TRUE(recorder.posted().empty());
            continue;
        }
        ASSERT_EQ(recorder.posted().size(), 1u);
        EXPECT_EQ(recorder.posted()[0].userInfo.value(QString::fromLatin1(ContactListNotificationSelectedContactKey))
                      .value<ContactModelPtr>(),
                  c.selected);
        EXPECT_EQ(list->selectedObjectValue()->contact(), c.selected);
        EXPECT_TRUE(list->contactListTableView()->selectionModel()->isRowSelected(rowOf(c.selected), QModelIndex()));
    }
}
