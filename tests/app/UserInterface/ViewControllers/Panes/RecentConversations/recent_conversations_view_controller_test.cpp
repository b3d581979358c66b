/*
 * Tests the recent-conversations pane against conversations that the fixture builds with contact()
 * and receive(). Each test opens the pane, or in two cases a standalone cell, and waits until the
 * adapter has passed its lists to the pane. It then checks the widgets, the cells, the selection
 * notification, history search and the new-conversation picker. Lists reach the pane
 * asynchronously, so the helpers spin the event loop rather than reading state right away.
 * SelectionRecorder captures each selection post, so a click's outcome can be checked as soon as
 * the click returns.
 */
#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "Foundation/notification_names.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Controls/badge_view.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/new_conversation_view_controller.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversations_view_controller.h"

#include "app/support/peer_text_checks.h"
#include "app/support/pixel_probe.h"
#include "recent_conversations_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

using namespace tavlo::test;
using tavlo::test::near;
using tavlo::test::pixelAt;

namespace {

// Every selection the list posts.
struct SelectionRecorder {
    // One captured post. The results list is empty when the post has no results key, so hasResults
    // is what tells an absent list from an empty one.
    struct Selection {
        ConversationModelPtr conversation;
        bool hasResults;
        QList<MessageModelPtr> results;
    };
    // Delivery on the posting thread runs the handler inside the post itself, so a selection made
    // by a click is already in selections when QTest::mouseClick returns. The lambda captures
    // this, so the recorder has to stay where it was built while it is registered.
    SelectionRecorder()
    {
        NotificationCenter& center = NotificationCenter::defaultCenter();
        observer = ScopedNotificationObserver(
            center, center.addObserver(QString::fromLatin1(kDidSelectConversationFromList), {},
                                       NotificationDelivery::PostingThread, [this](const Notification& n) {
                                           // Checked with contains() rather than by the list being
                                           // empty, because a missing key and an empty list
                                           // convert to the same empty QList.
                                           const QString resultsKey = QString::fromLatin1(ConversationListNotificationSearchResultsKey);
                                           selections.push_back(
                                               {n.userInfo.value(QString::fromLatin1(ConversationListNotificationSelectedConversationKey))
                                                    .value<ConversationModelPtr>(),
                                                n.userInfo.contains(resultsKey),
                                                n.userInfo.value(resultsKey).value<QList<MessageModelPtr>>()});
                                       }));
    }
    // In the order posted; the tests expect exactly one entry per click.
    std::vector<Selection> selections;
    ScopedNotificationObserver observer;
};

class RecentConversationsPaneTest : public RecentConversationsFixture {
protected:
    // Shared because ModalNavigationController takes the pane as its root in the picker tests;
    // TearDown drops it before the fixture itself goes away.
    std::shared_ptr<RecentConversationsViewController> pane;

    void TearDown() override { pane.reset(); }

    // Builds a fresh pane, shows it at 400x600 and makes it appear, then waits for the adapter to
    // be ready and for its lists to arrive. Every helper below that touches pane needs this to
    // have run first.
    void open()
    {
        pane = std::make_shared<RecentConversationsViewController>();
        pane->view()->resize(400, 600);
        pane->view()->show();
        // The first appearance runs the pane's one-time setup, as
        // TheFirstAppearanceGrowsTheViewOnce shows.
        pane->viewWillAppear(false);
        ASSERT_TRUE(spin_until([&] { return pane->objectValuesAdapter()->isReady(); }));
        settle();
    }
    // Lets the adapter's lists reach the pane, then lays the cells out.
    void settle()
    {
        // Waiting for the adapter's queue is not enough on its own: the result still has to reach
        // the main thread, hence the short spin before laying the cells out.
        ASSERT_TRUE(pane->objectValuesAdapter()->waitForQueue());
        spin_for(std::chrono::milliseconds(30));
        pane->layoutVisibleCells();
    }
    // Polls until the pane's names match expected in order, for example {"Bob","Ann"} when Bob's
    // message is the later one. On timeout it records the names it did see, joined by commas. It
    // lays the cells out in either case so that the test can read viewForRow next.
    bool shows(const QStringList& expected)
    {
        const bool ok = spin_until([&] { return names(pane->objectValues()) == expected; });
        if (!ok) ADD_FAILURE() << names(pane->objectValues()).join(QLatin1Char(',')).toStdString();
        pane->layoutVisibleCells();
        return ok;
    }
    // visualRect is in viewport coordinates, so the click goes to the viewport at the row's centre
    // rather than to the table view.
    void clickRow(int row)
    {
        QWidget* viewport = pane->recentChatsTableView()->viewport();
        const QRect rect = pane->recentChatsTableView()->visualRect(pane->recentChatsTableView()->model()->index(row, 0));
        QTest::mouseClick(viewport, Qt::LeftButton, {}, rect.center());
    }
    // The list state needs all three: the list container visible, the empty view hidden and the
    // search field enabled.
    bool listShown() const
    {
        return !pane->conversationListContainer()->isHidden() && pane->emptyConversationListView()->isHidden() &&
               pane->searchView()->searchField()->isEnabled();
    }
    // The mirror of listShown. The search field is disabled while there is nothing to search.
    bool emptyShown() const
    {
        return pane->conversationListContainer()->isHidden() && !pane->emptyConversationListView()->isHidden() &&
               !pane->searchView()->searchField()->isEnabled();
    }
};

}  // namespace

TEST_F(RecentConversationsPaneTest, WithoutConversationsTheEmptyViewInvitesToStartOne)
{
    open();
    EXPECT_TRUE(emptyShown());
    // The expected texts come from LanguageManager with the same keys, so the test holds for
    // whatever string table is loaded.
    EXPECT_EQ(pane->startConversationLabel()->toPlainText(), LanguageManager::stringForKey(QStringLiteral("START_A_CONVERSATION")));
    EXPECT_EQ(pane->searchView()->placeholderText(), LanguageManager::stringForKey(QStringLiteral("SEARCH_HISTORY")));
    // The label must also be reachable by its object name from the pane's view.
    EXPECT_EQ(pane->view()->findChild<QTextEdit*>(QStringLiteral("startConversationLabel")), pane->startConversationLabel());
    // The first conversation that starts switches to the list.
    auto ann = contact(QStringLiteral("Ann"));
    // The third argument orders the messages: a higher value is a later message. A call without a
    // fourth argument leaves no unread count, as Bob's badge "0" below shows.
    receive(ann, QStringLiteral("hello"), 10);
    ASSERT_TRUE(shows({QStringLiteral("Ann")}));
    EXPECT_TRUE(listShown());
}

TEST_F(RecentConversationsPaneTest, RowsShowNameExcerptAndUnreadBadge)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    // Passing false leaves the message unread, so Ann's two messages give her badge "2". The
    // markup checks that the excerpt label shows text as plain text, although only Ann's later
    // message is expected as the excerpt.
    receive(ann, QStringLiteral("see you at <b>noon</b>"), 10, false);
    receive(ann, QStringLiteral("and bring the map"), 11, false);
    receive(bob, QStringLiteral("ok"), 5);
    open();
    // Ann's latest message is at 11 and Bob's is at 5, so Ann is row 0. The rows are sorted by
    // latest message, newest first.
    ASSERT_TRUE(shows({QStringLiteral("Ann"), QStringLiteral("Bob")}));
    EXPECT_TRUE(listShown());
    ASSERT_EQ(pane->numberOfRowsInTableView(), 2);
    EXPECT_EQ(pane->heightOfRow(0), 72);
    // A row past the end (two rows, index 2) yields nullptr rather than failing.
    EXPECT_EQ(pane->objectValueForRow(2), nullptr);
    struct Case {
        int row;
        QString name;
        QString excerpt;
        QString badge;
    } cases[] = {{0, QStringLiteral("Ann"), QStringLiteral("and bring the map"), QStringLiteral("2")},
                 {1, QStringLiteral("Bob"), QStringLiteral("ok"), QStringLiteral("0")}};
    for (const auto& c : cases) {
        RecentConversationTableCellView* cell = pane->viewForRow(c.row);
        ASSERT_NE(cell, nullptr) << c.row;
        EXPECT_EQ(cell->objectName(), QStringLiteral("ConversationCell"));
        EXPECT_EQ(cell->height(), 72);
        EXPECT_EQ(cell->nameLabel()->text(), c.name);
        EXPECT_EQ(cell->excerpt(), c.excerpt);
        EXPECT_EQ(cell->conversationExcerptLabel()->text(), c.excerpt);
        EXPECT_EQ(cell->conversationExcerptLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(cell->badgeView()->badgeText(), c.badge);
    }
    // The badge follows the unread count.
    conversationOf(ann)->resetUnreadCountAndNotify();
    ASSERT_TRUE(spin_until([&] { return pane->viewForRow(0)->badgeView()->badgeText() == QStringLiteral("0"); }));
}

// A peer's name and the excerpt of a peer's message leave no isolate open in their row.
TEST_F(RecentConversationsPaneTest, APeersNameAndExcerptLeaveNoIsolateOpen)
{
    // Each hostile text is both a contact name and that contact's message. The times 100 - i make
    // case 0 the latest, so row i shows case i. With three cases, for example, the times are 100,
    // 99 and 98.
    const std::vector<HostilePeerText> cases = hostile_peer_texts();
    for (std::size_t i = 0; i < cases.size(); ++i)
        receive(contact(cases[i].text), cases[i].text, int(100 - i));
    open();
    ASSERT_TRUE(spin_until([&] { return pane->numberOfRowsInTableView() == int(cases.size()); }));
    pane->layoutVisibleCells();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        RecentConversationTableCellView* cell = pane->viewForRow(int(i));
        ASSERT_NE(cell, nullptr);
        for (const QLabel* label : {cell->nameLabel(), cell->conversationExcerptLabel()}) {
            // The last two characters must still appear in the label, so the end of the text is
            // not dropped. keeps_the_rest_of_the_line then checks the whole label text in the
            // label's own font.
            EXPECT_TRUE(label->text().contains(cases[i].text.right(2))) << label->text().toStdString();
            EXPECT_TRUE(keeps_the_rest_of_the_line(label->text(), label->text().size(), label->font()));
        }
    }
}

TEST_F(RecentConversationsPaneTest, ACellFollowsOnlyTheConversationItShows)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    receive(ann, QStringLiteral("a"), 10, false);
    receive(bob, QStringLiteral("b"), 5, false);
    // A standalone cell outside any pane, so only the cell's own observation of its conversation
    // can change its badge.
    RecentConversationTableCellView cell;
    cell.setObjectValue(RecentConversationsObjectValue::objectValueWithConversation(conversationOf(ann)));
    EXPECT_EQ(cell.badgeView()->badgeText(), QStringLiteral("1"));
    cell.setObjectValue(RecentConversationsObjectValue::objectValueWithConversation(conversationOf(bob)));
    EXPECT_EQ(cell.observedConversation(), conversationOf(bob));
    // Ann's count no longer reaches the cell; Bob's does.
    receive(ann, QStringLiteral("a2"), 11, false);
    // A fixed wait, because an update that must not happen cannot be polled for; the badge must
    // still read Ann's old "1" afterwards.
    spin_for(std::chrono::milliseconds(30));
    EXPECT_EQ(cell.badgeView()->badgeText(), QStringLiteral("1"));
    receive(bob, QStringLiteral("b2"), 12, false);
    ASSERT_TRUE(spin_until([&] { return cell.badgeView()->badgeText() == QStringLiteral("2"); }));
    // The excerpt follows the observed conversation just as the badge does.
    EXPECT_EQ(cell.excerpt(), QStringLiteral("b2"));
}

TEST_F(RecentConversationsPaneTest, ACellIsWhiteOrGreyWhenSelectedWithALineAtTheBottom)
{
    auto ann = contact(QStringLiteral("Ann"));
    receive(ann, QStringLiteral("a"), 10);
    RecentConversationTableCellView cell;
    // 300 wide and 72 high, the row height the pane uses, so y 71 is the cell's last line of
    // pixels.
    cell.resize(300, 72);
    cell.setObjectValue(RecentConversationsObjectValue::objectValueWithConversation(conversationOf(ann)));
    cell.show();
    struct Case {
        bool selected;
        QColor fill;
    } cases[] = {{false, QColor(Qt::white)}, {true, QColor(QStringLiteral("#D2D2D2"))}};
    for (const auto& c : cases) {
        cell.setRowSelected(c.selected);
        const QImage drawn = tavlo::test::drawn(cell);
        // The point near the right edge at mid-height lies clear of the name and excerpt, so it
        // shows only the fill.
        EXPECT_TRUE(near(pixelAt(drawn, 290, 30), c.fill)) << c.selected;
        // The bottom line is light grey in both states, and the fill still shows at y 70, so the
        // line is one pixel thick.
        EXPECT_TRUE(near(pixelAt(drawn, 150, 71), QColor::fromRgbF(0.93, 0.93, 0.93))) << c.selected;
        EXPECT_TRUE(near(pixelAt(drawn, 150, 70), c.fill)) << c.selected;
    }
}

TEST_F(RecentConversationsPaneTest, AClickSelectsTheConversationOfTheRow)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    receive(ann, QStringLiteral("a"), 10);
    receive(bob, QStringLiteral("b"), 20);
    open();
    // Bob's message at 20 is later than Ann's at 10, so Bob is row 0 and Ann is row 1.
    ASSERT_TRUE(shows({QStringLiteral("Bob"), QStringLiteral("Ann")}));
    SelectionRecorder recorder;
    clickRow(1);
    ASSERT_EQ(recorder.selections.size(), 1u);
    EXPECT_EQ(recorder.selections[0].conversation, conversationOf(ann));
    // A plain list selection carries no results key at all.
    EXPECT_FALSE(recorder.selections[0].hasResults);
    // Selection is read from the cells after a new layout, because the click changes only the
    // table's selection.
    pane->layoutVisibleCells();
    EXPECT_TRUE(pane->viewForRow(1)->isRowSelected());
    EXPECT_FALSE(pane->viewForRow(0)->isRowSelected());
}

TEST_F(RecentConversationsPaneTest, SearchingHistoryShowsOneRowPerMessageAndClearingRestoresTheList)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    // Only these two messages contain "blue" in some case. The later "nothing here" and "latest"
    // do not, so the search rows cannot come from each conversation's excerpt.
    const auto first = receive(ann, QStringLiteral("the blue boat"), 10);
    receive(ann, QStringLiteral("nothing here"), 15);
    const auto second = receive(bob, QStringLiteral("a Blue door"), 20);
    receive(bob, QStringLiteral("latest"), 25);
    open();
    ASSERT_TRUE(shows({QStringLiteral("Bob"), QStringLiteral("Ann")}));
    QLineEdit* field = pane->searchView()->searchField();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("blue"));
    // Typing starts the search asynchronously, and the list may pass through intermediate states.
    // The test waits until exactly two rows are both search results.
    ASSERT_TRUE(spin_until([&] {
        const auto rows = pane->objectValues();
        return rows.size() == 2 && rows[0]->hasSearchResults() && rows[1]->hasSearchResults();
    }));
    EXPECT_TRUE(pane->isPerformingSearch());
    pane->layoutVisibleCells();
    QStringList excerpts;
    for (int row = 0; row < 2; ++row) excerpts.append(pane->viewForRow(row)->excerpt());
    // The order of the result rows is not under test, so the excerpts are sorted before comparing.
    // "a Blue door" matching "blue" shows that the search ignores case.
    excerpts.sort();
    EXPECT_EQ(excerpts, (QStringList{QStringLiteral("a Blue door"), QStringLiteral("the blue boat")}));
    // A result row selects its conversation with the message found.
    SelectionRecorder recorder;
    // Row 0 may be either result, so the checks accept either message and compare conversation
    // keys instead of names.
    clickRow(0);
    ASSERT_EQ(recorder.selections.size(), 1u);
    ASSERT_TRUE(recorder.selections[0].hasResults);
    ASSERT_EQ(recorder.selections[0].results.size(), 1);
    const MessageModelPtr result = recorder.selections[0].results.first();
    EXPECT_TRUE(result->stringValue() == first->stringValue() || result->stringValue() == second->stringValue());
    // A message's conversation key is optional; an empty string stands in for a missing one, which
    // would then fail against the real key.
    EXPECT_EQ(recorder.selections[0].conversation->conversationKey(), result->conversationKey().value_or(QString()));
    // Clearing the field shows the list again.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    // The restored list must be the adapter's own list again, not a copy with the same names.
    ASSERT_TRUE(spin_until([&] { return pane->objectValues() == pane->objectValuesAdapter()->objectValues(); }));
    EXPECT_EQ(names(pane->objectValues()), (QStringList{QStringLiteral("Bob"), QStringLiteral("Ann")}));
}

TEST_F(RecentConversationsPaneTest, DeletingAllConversationsEndsWithTheEmptyView)
{
    auto ann = contact(QStringLiteral("Ann"));
    auto bob = contact(QStringLiteral("Bob"));
    receive(ann, QStringLiteral("a"), 10);
    receive(bob, QStringLiteral("b"), 20);
    open();
    ASSERT_TRUE(shows({QStringLiteral("Bob"), QStringLiteral("Ann")}));
    // The deletion goes through the fixture's conversation service, not through the pane.
    services.conversations->deleteAllConversations();
    ASSERT_TRUE(shows({}));
    // Polled separately, because the rows can empty before the pane switches to the empty view.
    ASSERT_TRUE(spin_until([&] { return emptyShown(); }));
}

TEST_F(RecentConversationsPaneTest, TheFirstAppearanceGrowsTheViewOnce)
{
    open();
    const QRect before = pane->view()->geometry();
    // A second appearance must leave the geometry as it was.
    pane->viewWillAppear(false);
    EXPECT_EQ(pane->view()->geometry(), before);
    EXPECT_TRUE(pane->didPerformSetup());

    auto fresh = std::make_shared<RecentConversationsViewController>();
    fresh->view()->setGeometry(0, 0, 400, 500);
    EXPECT_FALSE(fresh->didPerformSetup());
    fresh->viewWillAppear(false);
    // A fresh controller set to 500 high grows to 512 on its first appearance; nothing else about
    // its geometry changes.
    EXPECT_EQ(fresh->view()->geometry(), QRect(0, 0, 400, 512));
}

TEST_F(RecentConversationsPaneTest, TheNewConversationButtonOpensAndClosesThePicker)
{
    open();
    // The pane becomes the root of a modal stack, so pressing the button can push onto it.
    auto stack = std::make_shared<ModalNavigationController>(QRect(0, 0, 400, 600), pane);
    stack->view()->show();
    auto* button = pane->view()->findChild<ModalActionButton*>(QStringLiteral("conversationButton"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    // The pane plus one NavigationController, whose root is the picker.
    ASSERT_EQ(stack->viewControllers().size(), 2u);
    auto navigation = std::dynamic_pointer_cast<NavigationController>(stack->viewControllers().back());
    ASSERT_NE(navigation, nullptr);
    auto picker = std::dynamic_pointer_cast<NewConversationViewController>(navigation->viewControllers().front());
    ASSERT_NE(picker, nullptr);
    // A press while the stack moves does nothing; once it rests, the same button closes the pane.
    if (stack->isAnimating()) {
        pane->didPressNewConversationButton();
        EXPECT_EQ(stack->viewControllers().size(), 2u);
    }
    ASSERT_TRUE(spin_until([&] { return !stack->isAnimating(); }));
    // With the stack at rest, the same press closes the picker and leaves only the pane.
    pane->didPressNewConversationButton();
    ASSERT_TRUE(spin_until([&] { return stack->viewControllers().size() == 1u && !stack->isAnimating(); }));
    EXPECT_EQ(stack->viewControllers().front(), pane);
}

TEST_F(RecentConversationsPaneTest, ThePickerPaneStartsDisabledAndItsCancelButtonClosesIt)
{
    auto feed = std::make_shared<GoogleContactsFeed>();
    // Two contacts with one address each, so the picker's list should end up with two rows.
    for (const auto& [id, name] : {std::pair{"1", "Margaret Olsen"}, std::pair{"2", "Tom Berg"}}) {
        auto entry = std::make_shared<GoogleContact>();
        entry->identifier = QStringLiteral("people/") + QString::fromLatin1(id);
        entry->fullName = QString::fromLatin1(name);
        entry->emailAddresses.push_back({QStringLiteral("p%1@example.org").arg(QString::fromLatin1(id)), false});
        feed->entries.push_back(entry);
    }
    open();
    auto stack = std::make_shared<ModalNavigationController>(QRect(0, 0, 400, 600), pane);
    stack->view()->show();
    auto picker = std::make_shared<NewConversationViewController>(feed);
    // Pushed without animation, but the test still waits for the stack to rest before using the
    // picker.
    stack->pushViewController(std::make_shared<NavigationController>(QRect(0, 0, 400, 600), picker), false);
    ASSERT_TRUE(spin_until([&] { return !stack->isAnimating(); }));

    Button* start = picker->startConversationButton();
    ASSERT_EQ(picker->view()->findChild<Button*>(QStringLiteral("startConversationButton")), start);
    EXPECT_FALSE(start->isEnabled());
    // The picker answers these questions without looking at the view it is given, so nullptr is
    // enough here.
    EXPECT_FALSE(picker->contactListSelectionViewShouldAllowMultipleSelection(nullptr));
    EXPECT_FALSE(picker->contactListSelectionViewShouldDefaultToEmpty(nullptr));
    ContactListSelectionView* list = picker->contactListSelectionView();
    ASSERT_NE(list, nullptr);
    // The selection list fills its container exactly, from the container's top-left corner.
    EXPECT_EQ(list->geometry(), QRect(QPoint(0, 0), picker->contactListSelectionViewContainer()->size()));
    // The contacts reach the table asynchronously, one row per feed entry.
    ASSERT_TRUE(spin_until([&] { return list->tableView()->model()->rowCount() == 2; }));
    // Ticking one contact enables Start; unticking disables it again.
    list->didSelectFromTableView(0);
    EXPECT_TRUE(start->isEnabled());
    list->didSelectFromTableView(0);
    EXPECT_FALSE(start->isEnabled());

    // A click on Cancel pops the picker's navigation controller, leaving only the pane.
    QTest::mouseClick(picker->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] { return stack->viewControllers().size() == 1u && !stack->isAnimating(); }));
}
