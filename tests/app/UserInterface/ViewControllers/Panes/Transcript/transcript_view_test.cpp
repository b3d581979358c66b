/*
 * Exercises the transcript pane's ConversationMessagesViewController against a real store fixture.
 * Each test builds messages at offsets from one fixed UTC time and puts them either straight into
 * a conversation or into the MessagesCoordinator's store followed by a fetch. It then opens them
 * with show and inspects rows, cells, scroll bar and keyboard focus. For every test the fixture
 * installs its own shared ContactsManager and ConversationsManager, a messenger that sends
 * nothing, and picture sources that answer null images on the main thread; TearDown undoes all of
 * this. The row helpers treat the last row as the spacer row and skip date rows, so counts and
 * lookups see only messages. Waits go through spin_until, and whisper countdowns move only when
 * the environment's clock is advanced a second at a time.
 */
#include "transcript_fixture.h"

#include "Foundation/notification_names.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/messages_coordinator.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Controls/bubble_view.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Transcript/picture_image_view.h"

#include "app/support/peer_text_checks.h"
#include "app/support/store_fixture.h"

#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

using namespace tavlo::test;

namespace {

// Lets the ConversationsManager be built without sending anything: every sendMessage call is
// dropped.
struct NoMessenger : IConversationMessenger {
    void sendMessage(const QString&, const QString&, std::int64_t, std::int64_t, const QString&) override {}
};

// Answers every picture request with a null image, delivered through runOnMain rather than inside
// getImage.
struct NoPictures : IConversationPictures {
    void getImage(const QString&, std::function<void(const QImage&)> handler) override
    {
        runOnMain([handler] { handler(QImage()); });
    }
};

// Every test message is timed as an offset from this fixed UTC moment, so date rows and ordering
// do not depend on when the tests run.
const QDateTime kBase = QDateTime(QDate(2026, 2, 1), QTime(8, 0), Qt::UTC);

class TranscriptViewTest : public StoreFixture {
protected:
    // Installs the fixture's managers as the shared ones before the controller is made, so the
    // controller finds them on creation. The 640×480 size is the width that later tests resize
    // away from and back to.
    void SetUp() override
    {
        // The managers replaced here are the members built during construction, which has already
        // added the fixture's contact through `contacts`.
        ContactsManager::replaceSharedManager(contacts);
        ConversationsManager::replaceSharedManager(manager);
        // Picture views get a loader that answers a null image on the main thread, the same way
        // NoPictures does.
        PictureImageView::setImageLoader([](const QString&, std::function<void(const QImage&)> handler) {
            runOnMain([handler] { handler(QImage()); });
        });
        controller = std::make_unique<ConversationMessagesViewController>();
        controller->view()->resize(640, 480);
        controller->view()->show();
    }
    // Undoes SetUp in reverse order: the controller goes first, while the shared managers it was
    // built against are still installed.
    void TearDown() override
    {
        controller.reset();
        PictureImageView::setImageLoader({});
        ConversationsManager::replaceSharedManager(nullptr);
        ContactsManager::replaceSharedManager(nullptr);
    }

    // Declaration order matters below: `messages` needs the fixture's store, `contacts` needs its
    // coordinator, and `contact` is initialised by addedContact(), which uses `contacts`. Moving
    // `contact` above `contacts` would use a manager that is not built yet.
    TranscriptEnvironment environment;
    std::shared_ptr<MessagesCoordinator> messages = std::make_shared<MessagesCoordinator>(store);
    std::shared_ptr<ContactsManager> contacts = ContactsManager::make(coordinator);
    // The lambda captures `this` and returns the `contacts` member at call time, so replacing that
    // member later would change what the manager sees. The clock hands out the current UTC time,
    // not kBase.
    std::shared_ptr<ConversationsManager> manager = ConversationsManager::make(
        {messages, std::make_shared<NoMessenger>(), std::make_shared<NoPictures>(), [this] { return contacts; },
         [] { return kLocalUserKey; }, [] { return QStringLiteral("default_user"); },
         [] { return QDateTime::currentDateTimeUtc(); }});
    ContactModelPtr contact = addedContact();
    std::unique_ptr<ConversationMessagesViewController> controller;

    // Creates a contact named Ada and waits for addContact to call back. An error fails the
    // current test without aborting it, and the contact is returned either way.
    ContactModelPtr addedContact()
    {
        auto made = new_contact(QStringLiteral("Ada"));
        auto [stored, error] = await_handler<ContactModelPtr, OptionalError>(
            [&](auto done) { contacts->addContact(made, done, false); });
        EXPECT_EQ(error, std::nullopt);
        return made;
    }
    // Dereferences the optional public key; every contact the fixture makes is expected to have
    // one.
    QString key() const { return *contact->publicKey(); }

    // A conversation whose messages are all loaded already (nothing in the store).
    ConversationModelPtr loadedConversation(const QList<MessageModelPtr>& loaded)
    {
        // The manager hands out the conversation for the current contact's key. The messages are
        // added as already stored, so this conversation has nothing further to page in from the
        // store.
        auto conversation = manager->conversationForConversationKey(key());
        conversation->addStoredMessages(loaded);
        return conversation;
    }
    // Builds `count` messages one minute apart, texts "message N" with N counting from
    // firstMinute. For example numbered(3, 60) gives "message 60" to "message 62", at 60, 61 and
    // 62 minutes after kBase.
    QList<MessageModelPtr> numbered(int count, int firstMinute = 0)
    {
        QList<MessageModelPtr> list;
        for (int i = 0; i < count; ++i)
            list.append(transcript_message(key(), kBase.addSecs(60 * (firstMinute + i)), QStringLiteral("message %1").arg(firstMinute + i)));
        return list;
    }
    // Binds the controller to the contact and conversation, then waits until the adapter is ready
    // and at least one row beyond the spacer exists. An empty conversation never passes this wait,
    // so tests that show one wait on the adapter directly.
    void show(const ConversationModelPtr& conversation)
    {
        controller->updateUsingContact(contact, conversation);
        ASSERT_TRUE(spin_until([&] {
            auto adapter = controller->objectValuesAdapter();
            return adapter && adapter->isReady() && controller->numberOfRows() > 1;
        }));
    }
    // The last row is the spacer, so `row + 1 < numberOfRows()` stops before it. Date rows are not
    // counted either.
    int messageRowCount() const
    {
        int count = 0;
        for (int row = 0; row + 1 < controller->numberOfRows(); ++row)
            if (!controller->objectValueForRow(row)->isDateRow()) ++count;
        return count;
    }
    // Looks the message up by pointer identity among the non-spacer rows; -1 when no row holds it.
    int rowOf(const MessageModelPtr& message) const
    {
        for (int row = 0; row + 1 < controller->numberOfRows(); ++row)
            if (controller->objectValueForRow(row)->message() == message) return row;
        return -1;
    }
    // Null whenever the row's view is not a MessageBubbleTableCellView; the tests also poll this
    // while waiting for a cell to appear.
    MessageBubbleTableCellView* cellOf(const MessageModelPtr& message) const
    {
        return dynamic_cast<MessageBubbleTableCellView*>(controller->viewForRow(rowOf(message)));
    }
    // The stored conversation of a new contact, `apart` seconds between its messages, opened on
    // its last page; the contact becomes the fixture's.
    QList<MessageModelPtr> openStoredConversation(int count, int apart)
    {
        // Replaces the fixture's contact with a fresh one, so each call, even twice in one test,
        // opens a conversation of its own. key() below then refers to the new contact.
        contact = addedContact();
        QList<MessageModelPtr> stored;
        for (int i = 0; i < count; ++i)
            stored.append(transcript_message(key(), kBase.addSecs(i * apart), QStringLiteral("stored %1").arg(i)));
        // In parts, so that a long history meets each wait's deadline on a busy machine.
        for (qsizetype from = 0; from < stored.size(); from += 10000) {
            auto [error] = await_handler<OptionalError>([&](auto done) { messages->addMessages(stored.mid(from, 10000), done); });
            EXPECT_EQ(error, std::nullopt);
        }
        // The fetch makes the manager read the stored conversations before show asks for this
        // key's conversation.
        await_handler<QList<ConversationModelPtr>>([&](auto done) { manager->fetchConversationsWithCompletionHandler(done); });
        show(manager->conversationForConversationKey(key()));
        return stored;
    }
    // The transcript with the focus, as Tab gives it.
    QListView* focusedList()
    {
        QListView* list = controller->tableView();
        controller->view()->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(controller->view()));
        list->clearFocus();
        list->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(list->hasFocus());
        return list;
    }
    MessageModelPtr currentMessage() const
    {
        // Takes the current index's row. When that row has no object value (no current index, say)
        // the result is null, which textOf prints as "(none)".
        const auto value = controller->objectValueForRow(controller->tableView()->currentIndex().row());
        return value ? value->message() : nullptr;
    }
    static std::string textOf(const MessageModelPtr& message)
    {
        return message ? message->stringValue().value_or(QString()).toStdString() : "(none)";
    }
    std::string currentText() const { return textOf(currentMessage()); }
    // Skips leading date rows to find the first message row. It stops before the spacer, so on an
    // empty transcript it returns the spacer-less end.
    int firstMessageRow() const
    {
        int row = 0;
        while (row + 1 < controller->numberOfRows() && controller->objectValueForRow(row)->isDateRow()) ++row;
        return row;
    }
};

// A freshly shown controller with no conversation hides the scroll view and shows the
// select-a-contact text. Only the spacer row remains.
TEST_F(TranscriptViewTest, WithoutAConversationTheLabelAsksForAContact)
{
    EXPECT_TRUE(controller->scrollView()->isHidden());
    EXPECT_FALSE(controller->emptyLabel()->isHidden());
    EXPECT_EQ(controller->emptyLabel()->text(), LanguageManager::stringForKey(QStringLiteral("CHAT_SELECT_CONTACT")));
    EXPECT_EQ(controller->numberOfRows(), 1) << "only the spacer row";
}

TEST_F(TranscriptViewTest, TheEmptyLabelFollowsTheContactsBecomingApprovedPendingOrNone)
{
    // The four texts must differ, or one expectation below could pass on another state's text.
    const QString none = LanguageManager::stringForKey(QStringLiteral("CHAT_NO_CONTACTS"));
    const QString waiting = LanguageManager::stringForKey(QStringLiteral("CHAT_CONTACT_REQUEST_PENDING"));
    const QString received = LanguageManager::stringForKey(QStringLiteral("CHAT_CONTACT_REQUEST_RECEIVED"));
    const QString select = LanguageManager::stringForKey(QStringLiteral("CHAT_SELECT_CONTACT"));
    ASSERT_EQ(QSet<QString>({none, waiting, received, select}).size(), 4);
    // Whatever told the program that the contacts changed, the label reads the list again.
    for (const char* name : {kDidAutoAddContact, kDidReceiveInvitations, kDidAcceptInviteForReceivedNotification,
                             kPresenceDidChangeForContacts, kPresenceDidChangeForContact, kShouldDeleteContact}) {
        SCOPED_TRACE(name);
        // The one who received the request is the one who answers it.
        contact->setHasPendingInvitation(true);
        // The notification carries no object and no user info, so the label must read the
        // contact's flags from the manager rather than from the post.
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name), {}, {});
        EXPECT_TRUE(spin_until([&] { return controller->emptyLabel()->text() == received; }))
            << "only a request received: " << controller->emptyLabel()->text().toStdString();
        // The one who sent it waits.
        contact->setHasPendingInvitation(false);
        contact->setWasSentInvitation(true);
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name), {}, {});
        EXPECT_TRUE(spin_until([&] { return controller->emptyLabel()->text() == waiting; }))
            << "only a request sent: " << controller->emptyLabel()->text().toStdString();
        contact->setIsConnected(true);
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name), {}, {});
        EXPECT_TRUE(spin_until([&] { return controller->emptyLabel()->text() == select; })) << "answered";
        contact->setWasSentInvitation(false);
        contact->setIsConnected(false);
        NotificationCenter::defaultCenter().post(QString::fromLatin1(name), {}, {});
        EXPECT_TRUE(spin_until([&] { return controller->emptyLabel()->text() == select; })) << "approved";
    }
    // A shown conversation is left alone.
    show(loadedConversation(numbered(2)));
    contact->setHasPendingInvitation(true);
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kPresenceDidChangeForContact), {}, {});
    bool after = false;
    // A block queued on the main queue after the post is waited for, giving the notification's
    // handling a turn to run before the widgets are checked.
    mainQueue().async([&] { after = true; });
    ASSERT_TRUE(spin_until([&] { return after; }));
    EXPECT_TRUE(controller->emptyLabel()->isHidden());
    EXPECT_FALSE(controller->scrollView()->isHidden());

    // Once the last contact is gone, the label asks for a first friend.
    auto [removedKey, error] = await_handler<std::optional<QString>, OptionalError>(
        [&](auto done) { contacts->removeContact(contact, done); });
    ASSERT_EQ(error, std::nullopt);
    controller->updateUsingContact(nullptr, nullptr);
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kShouldDeleteContact), {}, {});
    EXPECT_TRUE(spin_until([&] { return controller->emptyLabel()->text() == none && !controller->emptyLabel()->isHidden(); }))
        << controller->emptyLabel()->text().toStdString();
}

TEST_F(TranscriptViewTest, PagingBackThroughFiveHundredStoredMessagesShowsEachOnceInOrder)
{
    // Messages 30 minutes apart, 48 a day, so 500 of them span about ten and a half days and every
    // page boundary moves between days.
    QList<MessageModelPtr> stored;
    for (int i = 0; i < 500; ++i) {
        // Spread over several days, so date rows come and go between pages.
        auto message = transcript_message(key(), kBase.addSecs(i * 1800), QStringLiteral("stored %1").arg(i));
        stored.append(message);
    }
    auto [error] = await_handler<OptionalError>([&](auto done) { messages->addMessages(stored, done); });
    ASSERT_EQ(error, std::nullopt);
    await_handler<QList<ConversationModelPtr>>([&](auto done) { manager->fetchConversationsWithCompletionHandler(done); });
    auto conversation = manager->conversationForConversationKey(key());
    // The count comes from the store after the fetch, before any page has been loaded into the
    // view.
    ASSERT_EQ(conversation->messagesCount(), 500);
    show(conversation);

    QScrollBar* bar = controller->tableView()->verticalScrollBar();
    // Pages back at most 100 times. If the bar already sits at its minimum it is nudged up by one
    // first, because setting a QScrollBar to its current value emits no change, and nothing would
    // ask for older messages.
    for (int page = 0; page < 100 && messageRowCount() < 500; ++page) {
        const int before = messageRowCount();
        if (bar->value() == bar->minimum()) bar->setValue(bar->minimum() + 1);
        bar->setValue(bar->minimum());
        ASSERT_TRUE(spin_until([&] { return messageRowCount() > before; })) << "page " << page << " at " << before;
    }
    ASSERT_EQ(messageRowCount(), 500);
    std::set<QString> seen;
    QDateTime previous;
    int expected = 0;
    // Walks the rows top to bottom. Each message id may appear once, and the texts must count up
    // from "stored 0", so duplicates, gaps or disorder across the page seams all fail here.
    for (int row = 0; row + 1 < controller->numberOfRows(); ++row) {
        const auto value = controller->objectValueForRow(row);
        if (value->isDateRow()) continue;
        EXPECT_TRUE(seen.insert(value->message()->id()).second) << "shown twice: row " << row;
        EXPECT_EQ(value->message()->stringValue(), QStringLiteral("stored %1").arg(expected)) << "row " << row;
        ++expected;
    }
    // Once all 500 are shown the conversation must report nothing left to page in.
    EXPECT_FALSE(conversation->hasMessagesToLoad());
}

// Messages that came within one millisecond share a time stamp; read back from the store, page
// by page, they still show in the order they came, across the pages' seams too.
TEST_F(TranscriptViewTest, MessagesOfOneTimeStampReadBackShowInTheOrderTheyCame)
{
    QList<MessageModelPtr> stored;
    // `i / 3` puts three messages in each minute: 0, 1 and 2 at minute 0, and so on up to 24 alone
    // at minute 8. Ties can only be broken by the order in which the messages were stored.
    for (int i = 0; i < 25; ++i)
        stored.append(transcript_message(key(), kBase.addSecs(60 * (i / 3)), QStringLiteral("stored %1").arg(i)));
    auto [error] = await_handler<OptionalError>([&](auto done) { messages->addMessages(stored, done); });
    ASSERT_EQ(error, std::nullopt);
    await_handler<QList<ConversationModelPtr>>([&](auto done) { manager->fetchConversationsWithCompletionHandler(done); });
    auto conversation = manager->conversationForConversationKey(key());
    show(conversation);

    QScrollBar* bar = controller->tableView()->verticalScrollBar();
    // Pages back exactly as in the 500-message test, nudging the bar off its minimum when needed,
    // until all 25 rows are shown or ten pages have been tried.
    for (int page = 0; page < 10 && messageRowCount() < 25; ++page) {
        const int before = messageRowCount();
        if (bar->value() == bar->minimum()) bar->setValue(bar->minimum() + 1);
        bar->setValue(bar->minimum());
        ASSERT_TRUE(spin_until([&] { return messageRowCount() > before; })) << "page " << page << " at " << before;
    }
    ASSERT_EQ(messageRowCount(), 25);
    QStringList shown, held;
    for (int row = 0; row + 1 < controller->numberOfRows(); ++row)
        if (const auto value = controller->objectValueForRow(row); !value->isDateRow())
            shown << value->message()->stringValue().value_or(QString());
    // The conversation's own message list is checked as well as the view, so an order kept only by
    // the view would not pass.
    for (const auto& message : conversation->messages()) held << message->stringValue().value_or(QString());
    QStringList expected;
    for (int i = 0; i < 25; ++i) expected << QStringLiteral("stored %1").arg(i);
    EXPECT_EQ(shown.join(QLatin1Char(',')).toStdString(), expected.join(QLatin1Char(',')).toStdString());
    EXPECT_EQ(held.join(QLatin1Char(',')).toStdString(), expected.join(QLatin1Char(',')).toStdString());
}

TEST_F(TranscriptViewTest, DeletingAllConversationsEmptiesTheShownTranscript)
{
    // These messages go through the store, not loadedConversation, so the conversation knows them
    // only from the fetch.
    auto [error] = await_handler<OptionalError>([&](auto done) { messages->addMessages(numbered(3), done); });
    ASSERT_EQ(error, std::nullopt);
    await_handler<QList<ConversationModelPtr>>([&](auto done) { manager->fetchConversationsWithCompletionHandler(done); });
    show(manager->conversationForConversationKey(key()));
    ASSERT_EQ(messageRowCount(), 3);

    // The transcript must empty through its adapter while staying bound to the conversation object
    // the manager still returns for this key.
    manager->deleteAllConversations();
    EXPECT_TRUE(spin_until([&] {
        auto adapter = controller->objectValuesAdapter();
        return adapter && adapter->isReady() && messageRowCount() == 0;
    })) << messageRowCount() << " messages still shown";
    EXPECT_EQ(controller->objectValuesAdapter()->conversation(), manager->conversationForConversationKey(key()));
}

// Shown while the store could not be read (its conversation made empty), the transcript shows
// the history once the store opens again, filling the view as ever.
TEST_F(TranscriptViewTest, AConversationShownWhileTheStoreCouldNotBeReadShowsItsHistoryOnceItOpens)
{
    // At this point the conversation has nothing stored and nothing loaded. show() cannot be used
    // because it waits for a row beyond the spacer, so the adapter is waited on directly.
    auto conversation = manager->conversationForConversationKey(key());
    controller->updateUsingContact(contact, conversation);
    ASSERT_TRUE(spin_until([&] {
        auto adapter = controller->objectValuesAdapter();
        return adapter && adapter->isReady();
    }));
    ASSERT_EQ(messageRowCount(), 0);

    auto [error] = await_handler<OptionalError>([&](auto done) { messages->addMessages(numbered(40), done); });
    ASSERT_EQ(error, std::nullopt);
    // Messages stored after the conversation was shown appear only once the manager reloads its
    // conversations.
    manager->reloadConversations();
    auto shows = [&](const QString& text) {
        for (int row = 0; row + 1 < controller->numberOfRows(); ++row)
            if (const auto value = controller->objectValueForRow(row); !value->isDateRow() && value->message()->stringValue() == text)
                return true;
        return false;
    };
    // "message 39" is the newest, and a scroll bar with a range proves that enough older rows were
    // loaded to fill the 480-pixel view.
    EXPECT_TRUE(spin_until([&] {
        return shows(QStringLiteral("message 39")) && controller->tableView()->verticalScrollBar()->maximum() > 0;
    })) << messageRowCount() << " messages shown";
    EXPECT_EQ(conversation->messagesCount(), 40);
}

TEST_F(TranscriptViewTest, APageThatFitsTheViewLoadsOlderPagesUntilTheyFillIt)
{
    // Without a scroll bar there is no scrolling up to ask for older messages.
    QList<MessageModelPtr> stored;
    // 500 short messages a minute apart. In a 1600-pixel-tall view the first page alone may not
    // reach a scroll bar.
    for (int i = 0; i < 500; ++i)
        stored.append(transcript_message(key(), kBase.addSecs(i * 60), QStringLiteral("stored %1").arg(i)));
    auto [error] = await_handler<OptionalError>([&](auto done) { messages->addMessages(stored, done); });
    ASSERT_EQ(error, std::nullopt);
    await_handler<QList<ConversationModelPtr>>([&](auto done) { manager->fetchConversationsWithCompletionHandler(done); });
    auto conversation = manager->conversationForConversationKey(key());
    controller->view()->resize(640, 1600);
    show(conversation);

    QScrollBar* bar = controller->tableView()->verticalScrollBar();
    // Pages must keep loading until the content overflows the view. The upper check makes sure the
    // view did not just load everything instead.
    EXPECT_TRUE(spin_until([&] { return bar->maximum() > 0; })) << messageRowCount() << " messages and no scroll bar";
    EXPECT_LT(messageRowCount(), 500) << "no more than fills the view";
    const int before = messageRowCount();
    // Once the view is full, only scrolling to the top may load the next page.
    bar->setValue(bar->minimum());
    EXPECT_TRUE(spin_until([&] { return messageRowCount() > before; })) << "scrolling up still loads the next page";
}

TEST_F(TranscriptViewTest, ShowingTheConversationViewMarksItRead)
{
    // The message is stored unread, so the fetched conversation starts with one unread message.
    auto unread = transcript_message(key(), kBase, QStringLiteral("unread"));
    unread->setHasBeenRead(false);
    auto [error] = await_handler<OptionalError>([&](auto done) { messages->addMessages({unread}, done); });
    ASSERT_EQ(error, std::nullopt);
    await_handler<QList<ConversationModelPtr>>([&](auto done) { manager->fetchConversationsWithCompletionHandler(done); });
    auto conversation = manager->conversationForConversationKey(key());
    ASSERT_EQ(conversation->unreadMessagesCount(), 1);

    // The selection notification carries the contact under the contact-list key. Posting the show
    // notification afterwards must bind the controller to that contact and mark the conversation
    // read.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidSelectContactFromList), {},
                                             {{QString::fromLatin1(ContactListNotificationSelectedContactKey),
                                               QVariant::fromValue(contact)}});
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidShowConversationView));
    EXPECT_EQ(controller->contact(), contact);
    EXPECT_FALSE(controller->scrollView()->isHidden());
    // Both the in-memory unread count and the stored rows must be cleared, so the read marking has
    // to reach the Message table.
    EXPECT_TRUE(spin_until([&] {
        return conversation->unreadMessagesCount() == 0 &&
               rawInteger("SELECT count(*) FROM Message WHERE hasBeenRead = 0") == 0;
    }));
}

// The split pane answers a selection by showing the conversation view; a contact manager made
// after the pane hears of the selection only after that. Either way round the transcript
// opens the selected contact's conversation, and her messages show in it.
TEST_F(TranscriptViewTest, ASelectionShownBeforeTheContactManagerHeardOfItOpensThatConversation)
{
    auto& center = NotificationCenter::defaultCenter();
    // Runs twice with a fresh controller each time, which replaces the fixture's. The only
    // difference is whether the new ContactsManager is made before or after the pane's observer is
    // registered.
    for (const bool paneFirst : {true, false}) {
        SCOPED_TRACE(paneFirst ? "the pane hears the selection first" : "the manager hears the selection first");
        controller = std::make_unique<ConversationMessagesViewController>();
        controller->view()->resize(640, 480);
        controller->view()->show();
        std::shared_ptr<ContactsManager> later;
        // Makes and installs a new shared ContactsManager. Per the test's premise, a manager made
        // after the pane's observer hears a selection only after the pane does.
        const auto replaceManager = [&] {
            later = ContactsManager::make(coordinator);
            ContactsManager::replaceSharedManager(later);
        };
        if (!paneFirst) replaceManager();
        // Stands in for the split pane. The observer is delivered on the posting thread, so it
        // posts the show notification from inside the selection post, before that post has
        // finished.
        ScopedNotificationObserver pane(
            center, center.addObserver(QString::fromLatin1(kDidSelectContactFromList), {}, NotificationDelivery::PostingThread,
                                       [&](const Notification&) { center.post(QString::fromLatin1(kDidShowConversationView)); }));
        if (paneFirst) replaceManager();

        center.post(QString::fromLatin1(kDidSelectContactFromList), {},
                    {{QString::fromLatin1(ContactListNotificationSelectedContactKey), QVariant::fromValue(contact)}});
        // By the time the selection post returns, both the manager and the controller must hold
        // the contact.
        EXPECT_EQ(later->currentContact(), contact);
        EXPECT_EQ(controller->contact(), contact);
        EXPECT_EQ(controller->conversation(), manager->conversationForConversationKey(key()));
        EXPECT_FALSE(controller->scrollView()->isHidden());

        // A message sent through the manager must show in the transcript of the conversation that
        // was opened this way.
        const auto [sent] = await_handler<MessageModelPtr>(
            [&](auto done) { manager->sendMessageString(paneFirst ? QStringLiteral("first") : QStringLiteral("second"), 0, contact, done); });
        ASSERT_TRUE(sent);
        EXPECT_TRUE(spin_until([&] { return rowOf(sent) >= 0; })) << messageRowCount() << " message rows shown";
    }
}

TEST_F(TranscriptViewTest, TheNewestMessageStaysInViewOnlyWhenTheUserWasAtTheBottom)
{
    // Sixty messages overflow the 480-pixel view, so "at the bottom" is a real scroll position and
    // not merely an unscrollable view.
    auto conversation = loadedConversation(numbered(60));
    show(conversation);
    ASSERT_TRUE(controller->isAtBottom());

    auto arrived = transcript_message(key(), kBase.addSecs(60 * 61), QStringLiteral("arrived"));
    // A received message arriving while the user is at the bottom must keep the view there,
    // including the spacer row that closes it.
    conversation->addNewReceivedMessages({arrived});
    ASSERT_TRUE(spin_until([&] { return rowOf(arrived) >= 0; }));
    EXPECT_TRUE(controller->isAtBottom());
    EXPECT_TRUE(controller->isRowVisible(rowOf(arrived)));
    EXPECT_TRUE(controller->isRowVisible(controller->numberOfRows() - 1)) << "the spacer row closes the view";

    // Reading older messages: a new one does not move the view; one the user sends does.
    QScrollBar* bar = controller->tableView()->verticalScrollBar();
    // Halfway down the range counts as reading older messages. The bar's value must then survive a
    // received message exactly.
    bar->setValue(bar->maximum() / 2);
    const int reading = bar->value();
    auto later = transcript_message(key(), kBase.addSecs(60 * 62), QStringLiteral("later"));
    conversation->addNewReceivedMessages({later});
    ASSERT_TRUE(spin_until([&] { return rowOf(later) >= 0; }));
    EXPECT_EQ(bar->value(), reading);

    // The trailing true makes this a sent message. A sent message brings the view back to the
    // bottom even when the user was scrolled up.
    auto mine = transcript_message(key(), kBase.addSecs(60 * 63), QStringLiteral("mine"), true);
    conversation->addNewSentMessages({mine});
    ASSERT_TRUE(spin_until([&] { return rowOf(mine) >= 0; }));
    EXPECT_TRUE(controller->isAtBottom());
}
// The adapter's rows can hold a new message before its arrival reaches the view, and a reload
// for another reason (a status change) shows it first: the view still follows it to the bottom.
TEST_F(TranscriptViewTest, ANewMessageShownByAnEarlierReloadStillBringsTheViewToTheBottom)
{
    auto conversation = loadedConversation(numbered(60));
    show(conversation);
    ASSERT_TRUE(controller->isAtBottom());
    auto adapter = controller->objectValuesAdapter();
    ASSERT_TRUE(adapter);

    auto arrived = transcript_message(key(), kBase.addSecs(60 * 61), QStringLiteral("arrived"));
    // The arrival is handed to the conversation, and its effect on the view stays queued because
    // the event loop is not turned.
    conversation->addNewReceivedMessages({arrived});
    // Without turning the event loop, so that the hand-over waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto adapterHolds = [&] {
        const auto rows = adapter->objectValues();
        return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row->message() == arrived; });
    };
    while (!adapterHolds() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(adapterHolds());
    // A reload and an item layout show the new row before the arrival itself reaches the view.
    // Turning the event loop afterwards must still end at the bottom.
    controller->reloadData();
    controller->tableView()->doItemsLayout();

    ASSERT_TRUE(spin_until([&] { return rowOf(arrived) >= 0; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller->isAtBottom());
    EXPECT_TRUE(controller->isRowVisible(rowOf(arrived)));
}

// A long conversation is resized: only rows in and near the view are measured again, the rest
// when they come into view, and the view stays on the same message (or at the bottom).
TEST_F(TranscriptViewTest, AResizeMeasuresOnlyRowsNearTheViewAndKeepsItOnTheSameMessage)
{
    QList<MessageModelPtr> loaded;
    // Texts of one to forty words, repeating every 40 messages, so row heights vary and change
    // with width.
    for (int i = 0; i < 2000; ++i)
        loaded.append(transcript_message(key(), kBase.addSecs(60 * i),
                                         QStringLiteral("word ").repeated(1 + i % 40) + QString::number(i)));
    auto conversation = loadedConversation(loaded);
    show(conversation);
    ASSERT_TRUE(controller->isAtBottom());
    QListView* table = controller->tableView();
    QScrollBar* bar = table->verticalScrollBar();
    const auto settle = [] {
        for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    };
    const auto resizeTo = [&](int width) {
        controller->view()->resize(width, 480);
        settle();
    };
    settle();
    // Heights of every row, taken at the starting 640-pixel width; they are compared later, after
    // returning to 640.
    std::vector<int> narrowHeights;
    for (int row = 0; row < controller->numberOfRows(); ++row) narrowHeights.push_back(controller->heightOfRow(row));
    // The number of rows visible at 640×480 sets the budget for how many rows a resize may measure
    // again.
    const int rowsInView = [&] {
        const auto [first, last] = controller->rangeOfVisibleRows();
        return last - first + 1;
    }();

    resizeTo(1000);
    EXPECT_TRUE(controller->isAtBottom()) << "the bottom stays at the bottom";
    EXPECT_TRUE(controller->isRowVisible(controller->numberOfRows() - 2)) << "the newest message stays in view";
    // For example, with 12 rows in view a resize may measure at most 87 rows out of some 2000. A
    // resize that remeasured everything would fail this.
    EXPECT_LT(controller->measuredRowCount(), 4 * rowsInView + 40) << "of " << controller->numberOfRows() << " rows";

    // Reading in the middle, at widths new and known: the message at the top keeps its place.
    bar->setValue(bar->maximum() / 2);
    settle();
    // Widths 1200 and 480 are new, while 640 and 1000 have been seen before. For each, the row at
    // the viewport's top edge and its pixel offset must not change.
    for (const int width : {640, 1200, 1000, 480, 640}) {
        const QModelIndex top = table->indexAt(QPoint(table->viewport()->width() / 2, 0));
        ASSERT_TRUE(top.isValid());
        const int row = top.row();
        const int offset = table->visualRect(top).top();
        resizeTo(width);
        EXPECT_EQ(table->indexAt(QPoint(table->viewport()->width() / 2, 0)).row(), row) << "at width " << width;
        EXPECT_EQ(table->visualRect(table->model()->index(row, 0)).top(), offset) << "at width " << width;
        EXPECT_LT(controller->measuredRowCount(), 4 * rowsInView + 40) << "at width " << width;
    }

    // Rows scrolled into view are measured: their heights are those of a full measurement.
    for (const int value : {bar->maximum() / 4, 0, bar->maximum()}) {
        bar->setValue(value);
        settle();
        const auto [first, last] = controller->rangeOfVisibleRows();
        ASSERT_GE(first, 0);
        for (int row = first; row <= last; ++row)
            EXPECT_EQ(table->visualRect(table->model()->index(row, 0)).height(), narrowHeights[static_cast<std::size_t>(row)])
                << "row " << row << " scrolled to " << value;
    }
    EXPECT_TRUE(controller->isAtBottom());
}


// Asks the list's own delegate, counting the heights asked.
class CountingRowHeights : public QStyledItemDelegate {
public:
    // Does not own the wrapped delegate. The test puts the wrapped delegate back before this
    // object is destroyed.
    explicit CountingRowHeights(QAbstractItemDelegate* rows) : rows_(rows) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // sizeHint is const, hence the mutable counter. Each call is one height asked of the real
        // delegate.
        ++asked;
        return rows_->sizeHint(option, index);
    }
    // Draws nothing: while installed, this wrapper only measures and rows are not painted.
    void paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&) const override {}
    mutable int asked = 0;

private:
    QAbstractItemDelegate* rows_;
};

// The rows of a long conversation are placed from the heights kept: a resize, or a scroll
// step into rows measured at another width, asks only the rows near the view again.
TEST_F(TranscriptViewTest, AResizeOrAScrollStepAsksOnlyRowsNearTheViewForTheirHeights)
{
    QList<MessageModelPtr> loaded;
    for (int i = 0; i < 2000; ++i)
        loaded.append(transcript_message(key(), kBase.addSecs(60 * i),
                                         QStringLiteral("word ").repeated(1 + i % 40) + QString::number(i)));
    show(loadedConversation(loaded));
    QListView* table = controller->tableView();
    QScrollBar* bar = table->verticalScrollBar();
    const auto settle = [] {
        for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
    };
    // Lets the first layout settle before the wrapper goes in, so the opening measurement is not
    // counted.
    settle();
    QAbstractItemDelegate* rows = table->itemDelegate();
    CountingRowHeights counting(rows);
    table->setItemDelegate(&counting);
    settle();

    struct step {
        const char* what;
        std::function<void()> act;
    };
    // Mixes new and known widths with page steps and a jump. Rows measured at another width are
    // reached only by scrolling after a resize.
    const step steps[] = {
        {"a resize to a new width", [&] { controller->view()->resize(1000, 480); }},
        {"a page up", [&] { bar->triggerAction(QAbstractSlider::SliderPageStepSub); }},
        {"another page up", [&] { bar->triggerAction(QAbstractSlider::SliderPageStepSub); }},
        {"a resize to a known width", [&] { controller->view()->resize(640, 480); }},
        {"a jump to a quarter", [&] { bar->setValue(bar->maximum() / 4); }},
        {"a resize back", [&] { controller->view()->resize(1000, 480); }},
    };
    // The counter is reset before each step and checked after three event-loop turns. Fewer than
    // 200 asks out of 2000-plus rows means only rows near the view were measured.
    for (const step& s : steps) {
        counting.asked = 0;
        s.act();
        settle();
        EXPECT_LT(counting.asked, 200) << s.what << ": of " << controller->numberOfRows() << " rows";
    }
    // QAbstractItemView does not take ownership of a delegate, and `counting` is a local. The
    // original delegate is restored so the list does not keep pointing at it after it is gone.
    table->setItemDelegate(rows);
}

// On a machine with one processor Qt's pool has one thread. The conversation opens and a burst
// arrives while, between the messages, the main thread waits for that pool as when it scales
// an avatar: the pool answers every time (a job that waited for the main thread held it for
// good), and every message is shown once, in order. The deadline allows for a loaded machine.
TEST_F(TranscriptViewTest, AConversationOpensDuringABurstWithOnePoolThreadAndTheWindowKeepsAnswering)
{
    // Gives Qt's global thread pool a single thread for the rest of this test.
    OnePoolThread onePoolThread;
    auto conversation = loadedConversation(numbered(60));
    show(conversation);

    constexpr int rounds = 20;
    constexpr int perRound = 25;
    // 500 further messages, "message 60" onwards, follow the 60 already loaded in time and text.
    QList<MessageModelPtr> burst = numbered(rounds * perRound, 60);
    int held = 0;
    for (int round = 0; round < rounds; ++round) {
        // Each message arrives in its own call, 25 per round. After each round the main thread
        // checks that the pool still runs a job within ten seconds, and rounds where it did not
        // are counted.
        for (int i = 0; i < perRound; ++i) conversation->addNewReceivedMessages({burst[round * perRound + i]});
        if (!pool_answers_within(std::chrono::seconds(10))) ++held;
        // After round 10 the conversation is unbound and bound again while further arrivals are
        // still to come.
        if (round == rounds / 2) {
            // Closed and opened again in the middle of the burst.
            controller->updateUsingContact(contact, nullptr);
            controller->updateUsingContact(contact, conversation);
        }
    }
    EXPECT_EQ(held, 0) << "rounds in which Qt's pool did not answer the main thread within ten seconds";
    // All 560 message rows, the newest among them, must eventually show.
    ASSERT_TRUE(spin_until([&] { return rowOf(burst.back()) >= 0 && messageRowCount() == 60 + rounds * perRound; }))
        << messageRowCount() << " message rows";
    int previous = -1;
    // Rows must rise strictly in burst order, so a message shown twice or out of order fails the
    // check.
    for (const auto& message : burst) {
        const int row = rowOf(message);
        EXPECT_GT(row, previous) << message->stringValue()->toStdString();
        previous = row;
    }
    EXPECT_TRUE(controller->isAtBottom());
}

TEST_F(TranscriptViewTest, PeerTextIsShownAsPlainText)
{
    // Text that looks like markup must come back unchanged and be set as plain text, so it is not
    // rendered.
    auto marked = transcript_message(key(), kBase, QStringLiteral("<b>x</b>"));
    show(loadedConversation({marked}));
    auto* cell = cellOf(marked);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->messageLabel()->text(), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(cell->messageLabel()->textFormat(), Qt::PlainText);
}

TEST_F(TranscriptViewTest, APictureWithoutASizeTakesTheFailedPhotosSize)
{
    auto picture = transcript_message(key(), kBase, QString());
    // The first picture has no size. The second is 650×325, scaled to the 325-pixel width the
    // expectations use: 325 × 325 / 650 = 162.5 pixels tall.
    picture->setImageSpec(QStringLiteral("id,key,100"));
    picture->setImageSize(QSizeF(0, 0));
    auto sized = transcript_message(key(), kBase.addSecs(60), QString());
    sized->setImageSpec(QStringLiteral("id2,key,100"));
    sized->setImageSize(QSizeF(650, 325));
    show(loadedConversation({picture, sized}));

    const QSize failed = PictureImageView::failedPhotoImage().size();
    ASSERT_FALSE(failed.isEmpty());
    // The sizeless picture takes the failed-photo image's proportions at the 325-pixel width. Its
    // row height is 32 plus that height plus 10, rounded up.
    const int failedHeight = static_cast<int>(std::ceil(32 + failed.height() * 325.0 / failed.width() + 10));
    EXPECT_EQ(controller->heightOfRow(rowOf(picture)), failedHeight);
    EXPECT_EQ(controller->heightOfRow(rowOf(sized)), 32 + 162 + 11) << "32 + 162.5 + 10, rounded up";
    auto* cell = cellOf(picture);
    ASSERT_NE(cell, nullptr);
    // The cell's picture is 325 wide and 8 pixels shorter than the truncated scaled height used in
    // the row.
    EXPECT_EQ(cell->pictureImageSize(), QSize(325, static_cast<int>(failed.height() * 325.0 / failed.width()) - 8));
    EXPECT_EQ(cell->pictureImageView()->size(), cell->pictureImageSize()) << "the picture is laid out in its bubble";
    // The image loader from SetUp answers a null image, so a non-null image here must come from
    // the cell itself.
    EXPECT_TRUE(spin_until([&] { return !cell->pictureImageView()->image().isNull(); }));
}

TEST_F(TranscriptViewTest, ASentWhisperCountsDownFromItsFirstShowingAndThenLeaves)
{
    auto conversation = loadedConversation(numbered(3));
    show(conversation);
    // A sent whisper with a 25-second timeout. Being added to a shown conversation counts as its
    // first showing.
    auto whisper = transcript_message(key(), kBase.addSecs(3600), QStringLiteral("psst"), true);
    whisper->setTimeout(25);
    conversation->addNewSentMessages({whisper});
    ASSERT_TRUE(spin_until([&] { return cellOf(whisper) != nullptr; }));
    // Showing the cell once must mark it viewed once and start exactly one countdown. The label
    // counts from 24: one below the timeout.
    EXPECT_EQ(whisper->whisperViewed(), 1);
    EXPECT_EQ(environment.clock->runningTimers(), 1);
    EXPECT_TRUE(cellOf(whisper)->timestampLabel()->text().endsWith(QStringLiteral("/ 24 seconds")))
        << cellOf(whisper)->timestampLabel()->text().toStdString();
    EXPECT_EQ(cellOf(whisper)->messageLabel()->text(), QStringLiteral("psst"));

    // A second later the label must read 23, and two reloads must not start extra timers.
    environment.clock->advanceOneSecond();
    controller->reloadData();
    controller->reloadData();
    EXPECT_EQ(environment.clock->runningTimers(), 1) << "reloading keeps one countdown";
    EXPECT_TRUE(cellOf(whisper)->timestampLabel()->text().endsWith(QStringLiteral("/ 23 seconds")));

    // Together with the first advance this makes 24 advances, one short of 25. The whisper then
    // leaves the conversation and its row, and its timer is gone.
    for (int second = 2; second < 25; ++second) environment.clock->advanceOneSecond();
    EXPECT_FALSE(conversation->messages().contains(whisper));
    EXPECT_TRUE(spin_until([&] { return rowOf(whisper) < 0; }));
    EXPECT_EQ(environment.clock->runningTimers(), 0);
    EXPECT_EQ(whisper->whisperTimer(), nullptr);
}

TEST_F(TranscriptViewTest, AReceivedWhisperShowsOnlyAHintUntilItsBubbleIsClicked)
{
    auto conversation = loadedConversation(numbered(2));
    show(conversation);
    // A received whisper with a 5-second timeout starts as a hint cell with no timestamp.
    auto whisper = transcript_message(key(), kBase.addSecs(3600), QStringLiteral("secret"));
    whisper->setTimeout(5);
    conversation->addNewReceivedMessages({whisper});
    ASSERT_TRUE(spin_until([&] { return cellOf(whisper) != nullptr; }));
    auto* cell = cellOf(whisper);
    EXPECT_EQ(cell->objectName(), QStringLiteral("ReceivedWhisperMessageCell"));
    EXPECT_TRUE(cell->timestampLabel()->text().isEmpty());
    // The dark bubble says how to read it, whole, and nothing of the text.
    const QString hint = LanguageManager::stringForKey(QStringLiteral("CHAT_WHISPER_HINT"));
    // Guards against the lookup returning the key itself, which would make the hint checks pass on
    // the wrong text.
    ASSERT_NE(hint.toStdString(), "CHAT_WHISPER_HINT") << "the string table has the hint";
    const int hintWidth = QFontMetrics(cell->messageLabel()->font()).horizontalAdvance(hint);
    // The hint must be shown whole: at least its own width, at least one line tall, and laid out
    // within the bubble's rectangle.
    const auto showsTheHint = [&] {
        const QLabel* label = cell->messageLabel();
        EXPECT_EQ(label->text().toStdString(), hint.toStdString());
        EXPECT_GE(cell->messageLabelWidth(), hintWidth);
        EXPECT_GE(label->width(), hintWidth);
        EXPECT_GE(label->height(), QFontMetrics(label->font()).height()) << "a whole line";
        EXPECT_TRUE(cell->bubble()->rect().contains(label->geometry())) << "inside the bubble";
    };
    showsTheHint();
    // Narrowing the cell by 40 pixels must still leave the whole hint inside the bubble.
    cell->resize(cell->width() - 40, cell->height());
    showsTheHint();

    // Two pixels from the cell's right edge lies outside the bubble, so the click must not open
    // the whisper.
    QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(cell->width() - 2, cell->height() / 2));
    EXPECT_EQ(whisper->whisperViewed(), 0) << "a click beside the bubble does nothing";
    QTest::mouseClick(cell, Qt::LeftButton, {}, cell->bubble()->geometry().center());
    EXPECT_EQ(whisper->whisperViewed(), 1);
    // Once opened, the row is shown by a received-message cell with the real text, while the
    // bubble keeps its whisper type and the countdown reads 4 from the 5-second timeout.
    ASSERT_TRUE(spin_until([&] {
        auto* shown = cellOf(whisper);
        return shown && shown->objectName() == QStringLiteral("ReceivedMessageCell") &&
               shown->messageLabel()->text() == QStringLiteral("secret");
    }));
    EXPECT_EQ(cellOf(whisper)->bubble()->type(), 8) << "it keeps the whisper look";
    EXPECT_TRUE(cellOf(whisper)->timestampLabel()->text().endsWith(QStringLiteral("/ 4 seconds")));
}

// From the keyboard the transcript starts on the newest message in view and goes from message
// to message, passing the date rows by; Return opens a whisper as a click on its bubble does.
TEST_F(TranscriptViewTest, TheKeyboardGoesFromMessageToMessageAndOpensAWhisper)
{
    // Two messages on the first day and one the next, so a date row separates them. The whisper
    // arrives a minute after that third message.
    QList<MessageModelPtr> twoDays = numbered(2);
    twoDays.append(transcript_message(key(), kBase.addDays(1), QStringLiteral("next day")));
    auto conversation = loadedConversation(twoDays);
    show(conversation);
    auto whisper = transcript_message(key(), kBase.addDays(1).addSecs(60), QStringLiteral("secret"));
    whisper->setTimeout(5);
    conversation->addNewReceivedMessages({whisper});
    ASSERT_TRUE(spin_until([&] { return cellOf(whisper) != nullptr; }));
    // Same focus routine as focusedList, with hard assertions, since everything below relies on
    // the list having focus.
    QListView* list = controller->tableView();
    controller->view()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(controller->view()));
    list->clearFocus();
    list->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(list->hasFocus());

    // Compares the current row with a message's row, so date rows can never count as a match.
    const auto on = [&](const MessageModelPtr& message) { return list->currentIndex().row() == rowOf(message); };
    EXPECT_TRUE(on(whisper)) << "the newest message in view";
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_TRUE(on(twoDays[2]));
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_TRUE(on(twoDays[1])) << "past the date row between the days";
    QTest::keyClick(list, Qt::Key_Home);
    EXPECT_TRUE(on(twoDays[0])) << "the first message, not its date row";
    // Return on an ordinary message must not touch the whisper. Only Return on the whisper itself
    // opens it, as a click on its bubble does.
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(whisper->whisperViewed(), 0);
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_TRUE(on(whisper));
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(whisper->whisperViewed(), 1);
}

// A conversation opens on its last page. Up or Page Up on the first message loaded brings the
// page before it, the keyboard staying on that message, and goes on from there.
TEST_F(TranscriptViewTest, UpPastTheFirstLoadedMessageLoadsTheOlderPageAndKeepsTheKeyboardOnIt)
{
    // The structured binding `key` hides the fixture's key() inside the loop body. Each pass opens
    // a new contact's 40-message conversation through openStoredConversation.
    for (const auto& [key, name] : {std::pair{Qt::Key_Up, "Up"}, std::pair{Qt::Key_PageUp, "Page Up"}}) {
        SCOPED_TRACE(name);
        const QList<MessageModelPtr> stored = openStoredConversation(40, 60);
        ASSERT_LT(messageRowCount(), 40) << "the test wants a conversation longer than its first page";
        QListView* list = focusedList();
        // Moves up to the first loaded message, with one Up per step and at most 40 steps.
        for (int step = 0; step < 40 && list->currentIndex().row() > firstMessageRow(); ++step)
            QTest::keyClick(list, Qt::Key_Up);
        ASSERT_EQ(list->currentIndex().row(), firstMessageRow());
        const MessageModelPtr first = currentMessage();
        const int loaded = messageRowCount();

        // One more Up or Page Up at the first loaded message must load an older page while the
        // current item stays on that message.
        QTest::keyClick(list, key);
        ASSERT_TRUE(spin_until([&] { return messageRowCount() > loaded; }))
            << "no older page came; " << loaded << " messages loaded";
        EXPECT_EQ(currentText(), textOf(first)) << "the keyboard stays on its message";
        EXPECT_TRUE(controller->isRowVisible(list->currentIndex().row()));
        EXPECT_TRUE(list->hasFocus());
        QTest::keyClick(list, Qt::Key_Up);
        // The first loaded message is not stored[0], because the first page held fewer than 40, so
        // the one before it exists.
        EXPECT_EQ(currentText(), textOf(stored[stored.indexOf(first) - 1])) << "a further Up";
    }
}

// Home goes to the conversation's first message however many pages lie before the loaded
// ones: the pages come one per answer of the store, the key waiting for none of them.
TEST_F(TranscriptViewTest, HomeReachesTheConversationsFirstMessagePageAfterPage)
{
    // The second case needs Control+Home and spans eleven days at half-hour steps. Its many date
    // rows and pages make it harder than the first case.
    struct Case {
        const char* what;
        int count;
        int apart;
        Qt::KeyboardModifiers modifiers;
    };
    const Case cases[] = {
        {"40 messages of one day, Home", 40, 60, Qt::NoModifier},
        {"500 messages over eleven days, Control+Home", 500, 1800, Qt::ControlModifier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QList<MessageModelPtr> stored = openStoredConversation(c.count, c.apart);
        QListView* list = focusedList();
        QTest::keyClick(list, Qt::Key_Home, c.modifiers);
        // Right after the key press not every message is loaded yet. This shows that the key
        // handler returned without waiting for the pages.
        EXPECT_LT(messageRowCount(), c.count) << "the key waited for the pages";
        // However slow the machine, each page comes within the usual deadline.
        const auto reachedFirst = [&] { return currentMessage() == stored.first(); };
        // Each wait ends when the first message is current or the row count changes. Starting
        // `loaded` at -1 forces the first wait, and the loop stops once a wait sees no new rows.
        for (int loaded = -1; loaded != messageRowCount() && !reachedFirst();) {
            loaded = messageRowCount();
            spin_until([&] { return reachedFirst() || messageRowCount() != loaded; });
        }
        EXPECT_TRUE(reachedFirst()) << messageRowCount() << " messages loaded, the keyboard on " << currentText();
        EXPECT_EQ(messageRowCount(), c.count);
        // Reaching the first message must also scroll to the very top, where its date row is.
        EXPECT_TRUE(spin_until([&] { return list->verticalScrollBar()->value() == 0; }))
            << "the first date row in view: " << list->verticalScrollBar()->value();
        EXPECT_TRUE(list->hasFocus());
        QTest::keyClick(list, Qt::Key_Down);
        EXPECT_EQ(currentText(), textOf(stored[1]));
    }
}

// In a very long conversation the pages Home asks for grow as it goes on, so it reaches the
// first message in a few dozen answers of the store where ten messages a page would take ten
// thousand; every message is then loaded once, in order, and the keyboard goes on from there.
TEST_F(TranscriptViewTest, HomeReachesTheFirstOfAHundredThousandMessagesInFewPages)
{
    // Home must need at most 100 page answers; at ten messages a page it would need about ten
    // thousand.
    constexpr int kCount = 100000;
    constexpr int kMostPages = 100;
    const QList<MessageModelPtr> stored = openStoredConversation(kCount, 30);
    QListView* list = focusedList();
    QTest::keyClick(list, Qt::Key_Home);
    const auto reachedFirst = [&] { return currentMessage() == stored.first(); };
    int pages = 0;
    // Counts a page each time the row count changes, and stops when a wait gives up, when the
    // first message is reached, or once more than kMostPages changes have been counted.
    for (int rows = controller->numberOfRows(); !reachedFirst() && pages <= kMostPages;) {
        if (!spin_until([&] { return reachedFirst() || controller->numberOfRows() != rows; })) break;
        if (controller->numberOfRows() != rows) ++pages;
        rows = controller->numberOfRows();
    }
    ASSERT_TRUE(reachedFirst()) << messageRowCount() << " of " << kCount << " messages loaded after " << pages
                                << " pages, the keyboard on " << currentText();
    EXPECT_LE(pages, kMostPages);

    QList<MessageModelPtr> shown;
    // Every non-date row, collected in order. It is compared with the stored list using
    // MessageModelPtr's own equality, so each message must appear once, oldest first.
    for (int row = 0; row + 1 < controller->numberOfRows(); ++row)
        if (const auto value = controller->objectValueForRow(row); !value->isDateRow()) shown.append(value->message());
    EXPECT_EQ(shown.size(), kCount);
    EXPECT_TRUE(shown == stored) << "every message once, oldest first";
    EXPECT_TRUE(spin_until([&] { return list->verticalScrollBar()->value() == 0; }));
    EXPECT_TRUE(list->hasFocus());
    // Down from the first message steps through stored[1] to stored[3], and End reaches the
    // newest.
    for (int next = 1; next <= 3; ++next) {
        QTest::keyClick(list, Qt::Key_Down);
        EXPECT_EQ(currentText(), textOf(stored[next]));
    }
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(currentText(), textOf(stored.last()));
}

// The keyboard moved on while Home pages on: the page on its way still comes, but the keyboard
// stays where it was moved to.
TEST_F(TranscriptViewTest, AKeyPressedWhileHomePagesOnStopsIt)
{
    const QList<MessageModelPtr> stored = openStoredConversation(500, 60);
    QListView* list = focusedList();
    const int opened = messageRowCount();
    // Home starts paging. One page is waited for before the Down key moves the current item.
    QTest::keyClick(list, Qt::Key_Home);
    ASSERT_TRUE(spin_until([&] { return messageRowCount() > opened; }));
    QTest::keyClick(list, Qt::Key_Down);
    const MessageModelPtr movedTo = currentMessage();
    const int loaded = messageRowCount();
    // The request already made must still deliver its page, but the current item must stay on the
    // message that Down moved to.
    ASSERT_TRUE(spin_until([&] { return messageRowCount() > loaded; })) << "the page on its way";
    EXPECT_EQ(currentText(), textOf(movedTo));
}

TEST_F(TranscriptViewTest, AWhisperFromASenderWhoIsNoContactExpiresThroughItsConversation)
{
    // The key belongs to no contact, and the conversation is made directly, outside the manager.
    const QString stranger = fresh_public_key();
    auto conversation = ConversationModel::modelWithConversationKey(stranger);
    auto whisper = transcript_message(stranger, kBase, QStringLiteral("from afar"));
    whisper->setTimeout(3);
    conversation->addStoredMessages({whisper});
    auto row = ConversationMessagesObjectValue::objectValueWithMessage(whisper);
    ASSERT_EQ(row->contact(), nullptr);

    // A standalone cell, not in any table. Binding the row again after activation must leave one
    // countdown, not two.
    MessageBubbleTableCellView cell(QStringLiteral("ReceivedWhisperMessageCell"));
    cell.resize(640, 60);
    cell.setObjectValue(row);
    cell.whisperActivate();
    cell.setObjectValue(row);
    ASSERT_EQ(environment.clock->runningTimers(), 1);
    // A 3-second whisper: two advances remove it from the conversation and stop its timer, even
    // though no contact exists.
    for (int second = 1; second < 3; ++second) environment.clock->advanceOneSecond();
    EXPECT_FALSE(conversation->messages().contains(whisper));
    EXPECT_EQ(environment.clock->runningTimers(), 0);
}

TEST_F(TranscriptViewTest, AWordLongerThanTheBubbleWrapsInsideItsRow)
{
    // A wide window, so an unbroken 400-character word is far wider than any bubble.
    controller->view()->resize(1400, 480);
    auto word = transcript_message(key(), kBase, QString(400, QLatin1Char('W')));
    auto words = transcript_message(key(), kBase.addSecs(60), QStringLiteral("short words then ") + QString(400, QLatin1Char('M')));
    auto line = transcript_message(key(), kBase.addSecs(120), QStringLiteral("one line"));
    show(loadedConversation({word, words, line}));
    // The plain one-line row is the baseline the wrapped rows must exceed by more than two lines.
    const int oneLine = controller->heightOfRow(rowOf(line));
    for (const auto& message : {word, words}) {
        MessageBubbleTableCellView* cell = cellOf(message);
        ASSERT_NE(cell, nullptr);
        QLabel* label = cell->messageLabel();
        const int rowHeight = controller->heightOfRow(rowOf(message));
        EXPECT_GT(rowHeight, oneLine + 2 * QFontMetrics(label->font()).height()) << "the row makes room for the wrapped lines";
        EXPECT_LE(label->x() + label->width(), cell->bubble()->width()) << "the text stays inside the bubble";

        // Ink reaches the label's last line and nothing is drawn below it.
        const QImage image = label->grab().toImage();
        int lastInk = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) < 128) lastInk = y;
        const int lineHeight = QFontMetrics(label->font()).height();
        EXPECT_GT(lastInk, image.height() - 2 * lineHeight) << "drawn text " << lastInk << " of " << image.height();
        EXPECT_GT(lastInk, 2 * lineHeight) << "more than one line is drawn";
    }
}

// The table deletes a dropped cell only on the loop's next turn: until then it must not show
// at its old place over the rows laid out since.
TEST_F(TranscriptViewTest, CellsScrolledOutOrReplacedShowNoMore)
{
    show(loadedConversation(numbered(80)));
    QListView* table = controller->tableView();
    // Counts visible bubble cells in the viewport that no row currently owns. These are cells that
    // were dropped but not yet deleted.
    auto strays = [&] {
        QSet<QWidget*> placed;
        for (int row = 0; row < controller->numberOfRows(); ++row)
            if (QWidget* cell = controller->viewForRow(row)) placed.insert(cell);
        int count = 0;
        // The cells have no meta-object of their own, so they are told apart by their type.
        for (QObject* child : table->viewport()->children())
            if (auto* cell = dynamic_cast<MessageBubbleTableCellView*>(child); cell && cell->isVisible() && !placed.contains(cell))
                ++count;
        return count;
    };
    QScrollBar* bar = table->verticalScrollBar();
    ASSERT_TRUE(spin_until([&] { return bar->maximum() > 0; }));
    for (int step = 0; step < 6; ++step) {
        // Six scroll positions from the maximum down to zero in fifths. Each is followed by a
        // reload and an immediate count, before deferred deletions can run.
        bar->setValue(bar->maximum() - step * bar->maximum() / 5);
        controller->reloadData();
        EXPECT_EQ(strays(), 0) << "step " << step;
    }
    // A new width measures every row again and replaces no cell by a stale one.
    controller->view()->resize(900, 480);
    controller->reloadData();
    EXPECT_EQ(strays(), 0) << "after a resize";
}

TEST_F(TranscriptViewTest, CellsShowTheirKindsTexts)
{
    // A string table of recognisable texts replaces the real one, so each expectation shows which
    // template the cell used.
    LanguageManager::setStringTable(LanguageManager::StringTable{
        {QStringLiteral("CHAT_MESSAGED_FAILED"), QStringLiteral("failed!")},
        {QStringLiteral("CHAT_CALL_TIME"), QStringLiteral("took %1")},
        {QStringLiteral("CHAT_COMPLETED_CALL"), QStringLiteral("call with %1")},
        {QStringLiteral("CHAT_MISSED_RECEIVED_CALL"), QStringLiteral("missed %1")}});
    auto failed = transcript_message(key(), kBase, QStringLiteral("lost"), true, MessageModel::StatusFailed);
    // For a call, the message text carries the duration: "01:05" is put into the call-time
    // template, and the bubble names the contact, Ada.
    auto call = transcript_message(key(), kBase.addSecs(60), QStringLiteral("01:05"), true, MessageModel::StatusSent);
    call->setType(MessageModel::TypeCall);
    // A received call with failed status counts as missed. It shows the missed-call text and no
    // duration.
    auto missed = transcript_message(key(), kBase.addSecs(120), QString(), false, MessageModel::StatusFailed);
    missed->setType(MessageModel::TypeCall);
    auto shortText = transcript_message(key(), kBase.addSecs(180), QStringLiteral("hi"));
    show(loadedConversation({failed, call, missed, shortText}));

    EXPECT_EQ(cellOf(failed)->timestampLabel()->text(), QStringLiteral("failed!"));
    EXPECT_EQ(cellOf(call)->messageLabel()->text(), QStringLiteral("call with Ada"));
    EXPECT_EQ(cellOf(call)->callTimeLabel()->text(), QStringLiteral("took 01:05"));
    EXPECT_EQ(cellOf(missed)->messageLabel()->text(), QStringLiteral("missed Ada"));
    EXPECT_TRUE(cellOf(missed)->callTimeLabel()->text().isEmpty());
    // A two-letter text is given a label width of 100, so short bubbles do not shrink to their
    // text.
    EXPECT_EQ(cellOf(shortText)->messageLabelWidth(), 100);
    // The spacer row closing the view is 16 pixels and the date row above the first message is 30.
    EXPECT_EQ(controller->heightOfRow(controller->numberOfRows() - 1), 16);
    EXPECT_EQ(controller->heightOfRow(0), 30) << "the date row";
    // Restores the real string table. It runs only if no fatal assertion ended the test earlier.
    LanguageManager::setStringTable(std::nullopt);
}

// A peer's name in a call bubble and a peer's message in its bubble are closed off from the
// words around them, whatever isolates they leave open.
TEST_F(TranscriptViewTest, APeersNameAndMessageLeaveNoIsolateOpenInTheirBubbles)
{
    // The name comes first in this template, so whatever the name leaves open could affect the
    // fixed words after it.
    LanguageManager::setStringTable(LanguageManager::StringTable{
        {QStringLiteral("CHAT_COMPLETED_CALL"), QStringLiteral("%1 answered your call")}});
    const QString tail = QStringLiteral(" answered your call");
    int minute = 0;
    for (const HostilePeerText& c : hostile_peer_texts()) {
        SCOPED_TRACE(c.what);
        // The contact is made with the hostile text as its name but is not added through the
        // manager, and key() now returns its key. The minute counter gives every message its own
        // time.
        contact = new_contact(c.text);
        auto call = transcript_message(key(), kBase.addSecs(60 * ++minute), QStringLiteral("00:10"), true,
                                       MessageModel::StatusSent);
        call->setType(MessageModel::TypeCall);
        auto body = transcript_message(key(), kBase.addSecs(60 * ++minute), c.text);
        show(loadedConversation({call, body}));
        ASSERT_NE(cellOf(call), nullptr);
        ASSERT_NE(cellOf(body), nullptr);
        const QLabel* callLabel = cellOf(call)->messageLabel();
        EXPECT_TRUE(callLabel->text().endsWith(tail)) << callLabel->text().toStdString();
        // The peer's part of the call label ends where the fixed tail begins, and the text from
        // that point on must be kept as written.
        EXPECT_TRUE(keeps_the_rest_of_the_line(callLabel->text(), callLabel->text().size() - tail.size(), callLabel->font()));
        const QLabel* bodyLabel = cellOf(body)->messageLabel();
        // The message bubble must still contain the text's last three characters and leave nothing
        // open to the end of its label.
        EXPECT_TRUE(bodyLabel->text().contains(c.text.right(3)));
        EXPECT_TRUE(keeps_the_rest_of_the_line(bodyLabel->text(), bodyLabel->text().size(), bodyLabel->font()));
    }
    // Restores the real string table for the tests that follow.
    LanguageManager::setStringTable(std::nullopt);
}

}  // namespace

