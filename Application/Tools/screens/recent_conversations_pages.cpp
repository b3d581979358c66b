// Gallery pages of the recent conversations: the list with its rows, the empty view, a
// history search, and the pane that picks a contact to start a conversation with.
#include "gallery_pages.h"

#include "Core/Google/google_contact.h"
#include "Core/conversations_manager.h"
#include "Core/core_data_manager.h"
#include "Core/messages_coordinator.h"
#include "Models/contact_model.h"
#include "Models/conversation_model.h"
#include "Models/message_model.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/new_conversation_view_controller.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversations_view_controller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

namespace {

// Pads n to two digits and repeats it 32 times, giving 64 characters. For example, 81 gives
// "8181…81" and 5 gives "0505…05". An n of 100 or more would give a longer string.
QString sampleKey(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')).repeated(32);
}

// A conversation service over a throw-away store, shared while the page draws.
struct SampleConversations {
    // Members are destroyed in reverse order, so the messages, contacts and manager all go before
    // the folder that holds the store.
    QTemporaryDir folder;
    std::shared_ptr<ConversationsManager> manager;
    std::vector<ContactModelPtr> contacts;
    std::vector<MessageModelPtr> messages;

    // Opens a store file inside the temporary folder and makes a manager over it the shared one,
    // so the conversation list reads from it.
    SampleConversations()
    {
        auto store = std::make_shared<CoreDataManager>(folder.filePath(QString::fromLatin1(kStoreFileName)));
        ConversationsManager::Roles roles;
        roles.store = std::make_shared<MessagesCoordinator>(store);
        manager = ConversationsManager::make(roles);
        ConversationsManager::replaceSharedManager(manager);
    }
    // Calls forget on every conversation in the manager and every message and contact this sample
    // made, then clears the shared manager.
    ~SampleConversations()
    {
        for (const auto& conversation : manager->conversations()) conversation->forget();
        for (const auto& message : messages) message->forget();
        for (const auto& contact : contacts) contact->forget();
        ConversationsManager::replaceSharedManager(nullptr);
    }
    // Adds one contact with one received message. The time is 12:00 UTC on a fixed day minus
    // minutesAgo minutes, so 90 gives 10:30 and 600 gives 02:00. Keys come from sampleKey, so each
    // n must be unique.
    void add(int n, const QString& name, const QString& text, int minutesAgo, bool read)
    {
        auto contact = ContactModel::modelForPublicKey(sampleKey(n));
        contact->setNickname(name);
        contacts.push_back(contact);
        auto message = MessageModel::model();
        message->setConversationKey(sampleKey(n));
        message->setFromKey(sampleKey(n));
        message->setStringValue(text);
        message->setStatus(MessageModel::StatusReceived);
        message->setHasBeenRead(read);
        message->setTimestamp(QDateTime(QDate(2026, 3, 2), QTime(12, 0), Qt::UTC).addSecs(-60 * minutesAgo));
        messages.push_back(message);
        // The conversation is looked up through the manager by its key, and the message is then
        // added as newly received.
        manager->conversationForConversationKey(sampleKey(n))->addNewReceivedMessages({message});
    }
};

// Pumps events until done() returns true or 5 seconds pass. A page that times out is still
// captured.
void settle(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// viewWillAppear starts the list loading. The steps wait for the adapter to be ready, drain its
// queue, deliver the events it posted and lay out the cells, in that order, before capturing.
QPixmap capturePane(RecentConversationsViewController& pane)
{
    pane.view()->resize(400, 560);
    pane.viewWillAppear(false);
    settle([&] { return pane.objectValuesAdapter()->isReady(); });
    pane.objectValuesAdapter()->waitForQueue();
    QCoreApplication::processEvents();
    pane.layoutVisibleCells();
    return captureWidget(*pane.view());
}

std::vector<GalleryPage> recentConversationsPages()
{
    return {
        {QStringLiteral("recent-conversations-list"),
         [] {
             // Four conversations of different age and read state, including a long text that must
             // be cut short and one full of markup characters.
             SampleConversations sample;
             sample.add(81, QStringLiteral("Ada Lindqvist"), QStringLiteral("Are we still on for lunch tomorrow? I found a place near the harbour"), 2, false);
             sample.add(82, QStringLiteral("Bruno Keller"), QStringLiteral("Thanks, got it."), 30, true);
             sample.add(83, QStringLiteral("Chiara Rossi"), QStringLiteral("<b>not bold</b> — shown as typed"), 90, false);
             sample.add(84, QStringLiteral("Dev Patel"), QStringLiteral("See you!"), 600, true);
             RecentConversationsViewController pane;
             // This capture only loads and lays out the rows; the page is the capture after row 1
             // is selected.
             capturePane(pane);
             // Selection is made through both the controller's handler and the table, then the
             // cells are laid out again so the highlight is drawn.
             pane.shouldSelectRow(1);
             pane.recentChatsTableView()->selectRow(1);
             pane.layoutVisibleCells();
             return captureWidget(*pane.view());
         }},
        {QStringLiteral("recent-conversations-empty"),
         [] {
             // The sample still installs an empty manager, so the list loads from a store with no
             // conversations.
             SampleConversations sample;
             RecentConversationsViewController pane;
             return capturePane(pane);
         }},
        {QStringLiteral("recent-conversations-new"),
         [] {
             // Four contacts with identifiers "people/1" to "people/4" and one address each, built
             // in place instead of with the picker's sample feed.
             auto feed = std::make_shared<GoogleContactsFeed>();
             const char* names[] = {"Margaret Olsen", "Tom Berg", "Anna Berg", "Zed Quill"};
             int id = 0;
             for (const char* name : names) {
                 auto entry = std::make_shared<GoogleContact>();
                 entry->identifier = QStringLiteral("people/%1").arg(++id);
                 entry->fullName = QString::fromLatin1(name);
                 entry->emailAddresses.push_back({QStringLiteral("friend%1@example.org").arg(id), false});
                 feed->entries.push_back(entry);
             }
             NewConversationViewController pane(feed);
             pane.view()->resize(400, 560);
             // Waits until all four contacts are in the table before ticking the row at index 1.
             settle([&] { return pane.contactListSelectionView()->tableView()->model()->rowCount() == 4; });
             pane.contactListSelectionView()->didSelectFromTableView(1);
             return captureWidget(*pane.view());
         }},
    };
}

}  // namespace

// Registers these pages under "recent_conversations".
static const GalleryRegistration registration("recent_conversations", &recentConversationsPages);
