// Gallery pages of the contact list: every kind of row the list shows, and the sidebar's
// stack with the list alone and with the add-contact pane open over it.
#include "gallery_pages.h"

#include "Core/conversations_manager.h"
#include "Core/core_data_manager.h"
#include "Core/messages_coordinator.h"
#include "Models/contact_model.h"
#include "Models/conversation_model.h"
#include "Models/presence_model.h"
#include "UserInterface/Base/animation_clock.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_table_cell_view.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_view_controller.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Builds a 64-character key by zero-padding n to two digits and repeating that 32 times, so n = 7
// gives "0707…07". For n from 0 to 99 every key is distinct and has the same length; a three-digit
// n would give 96 characters.
QString sampleKey(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')).repeated(32);
}

// Takes the contact model for n's key from ContactModel::modelForPublicKey and sets its nickname,
// identity and pending-invitation flag. It also gives the contact a fresh presence whose status
// string is "open" when online and "closed" otherwise.
ContactModelPtr sampleContact(int n, const QString& nickname, const std::optional<QString>& identity, bool online,
                              bool pending = false)
{
    auto contact = ContactModel::modelForPublicKey(sampleKey(n));
    contact->setNickname(nickname);
    contact->setIdentity(identity);
    contact->setHasPendingInvitation(pending);
    auto presence = std::make_shared<PresenceModel>();
    presence->setStatusWithString(online ? QStringLiteral("open") : QStringLiteral("closed"));
    contact->setPresence(presence);
    return contact;
}

// The sidebar's stack below its toolbar, the (empty) contact list at its root; with the pane
// open once its slide and the list's fade have ended.
QPixmap sidebarStack(bool addContactOpen)
{
    // The list and the clock are declared outside the inner block, so they outlive the navigation
    // controller, which is destroyed at the block's end just after the final capture.
    auto list = std::make_shared<ContactListViewController>();
    // Handed to the stack so the add-contact transition can be moved forward by hand below, not by
    // waiting on wall time.
    auto clock = std::make_shared<ManualAnimationClock>();
    QPixmap shot;
    {
        ModalNavigationController stack(QRect(0, 0, 400, 653), list, clock);
        // This first capture only shows the view and runs pending events so the list can start
        // indexing; its pixmap is thrown away.
        captureWidget(*stack.view());
        // Each wait polls events in 10 ms slices for at most 3000 ms. On timeout the code carries
        // on anyway, so the shot may lack the headers or still show the fading list.
        QElapsedTimer waited;
        waited.start();
        // The headers come once the list's rows are indexed.
        while (list->objectValues().isEmpty() && waited.elapsed() < 3000) QApplication::processEvents(QEventLoop::AllEvents, 10);
        // Pressing the button starts the pane's slide. Advancing the clock by one whole transition
        // duration ends the slide, and the second loop then waits for the list's alpha to reach
        // zero.
        if (addContactOpen) {
            list->didPressAddContactButton();
            clock->advance(ModalNavigationController::kTransitionDuration);
            waited.restart();
            while (list->tableAlpha() > 0.0 && waited.elapsed() < 3000) QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        // The captured pixmap is kept in shot because the stack it was grabbed from is destroyed
        // when the block closes.
        shot = captureWidget(*stack.view());
    }
    return shot;
}

std::vector<GalleryPage> contactListPages()
{
    // Each page is a name paired with a function that renders it when called. The two stack pages
    // share sidebarStack and differ only in whether the pane is opened.
    return {{QStringLiteral("contact-list-stack"), [] { return sidebarStack(false); }},
            {QStringLiteral("contact-list-stack-add-contact-open"), [] { return sidebarStack(true); }},
            {QStringLiteral("contact-list-rows"), [] {
                 // The cells ask the conversation service for unread counts: one over a
                 // throw-away store.
                 QTemporaryDir folder;
                 // The store file lives in the temporary folder, which QTemporaryDir deletes when
                 // the lambda returns, after the shared manager has been cleared.
                 auto store = std::make_shared<CoreDataManager>(folder.filePath(QString::fromLatin1(kStoreFileName)));
                 ConversationsManager::Roles roles;
                 roles.store = std::make_shared<MessagesCoordinator>(store);
                 auto conversations = ConversationsManager::make(roles);
                 // Installed as the shared manager so the cells find it when they look up unread
                 // counts; cleared again with nullptr before returning.
                 ConversationsManager::replaceSharedManager(conversations);

                 // One contact for each kind of row: pending (online with a pending invitation),
                 // plain online, online with unread messages, online with a whisper, offline,
                 // offline without an identity, and offline with an invitation sent.
                 auto pending = sampleContact(71, QStringLiteral("Pat Pending"), QStringLiteral("email:pat@example.org"), true, true);
                 auto online = sampleContact(72, QStringLiteral("Olga Online"), QStringLiteral("email:olga@example.org"), true);
                 auto unread = sampleContact(73, QStringLiteral("Uma Unread"), QStringLiteral("phone:+4915112345678"), true);
                 auto whisper = sampleContact(74, QStringLiteral("Wes Whisper"), QStringLiteral("email:wes@example.org"), true);
                 auto offline = sampleContact(75, QStringLiteral("Otto Offline"), QStringLiteral("email:otto@example.org"), false);
                 auto incognito = sampleContact(76, QStringLiteral("No Identity"), std::nullopt, false);
                 auto invited = sampleContact(77, QStringLiteral("Ines Invited"), QStringLiteral("email:ines@example.org"), false);
                 invited->setWasSentInvitation(true);
                 // The conversation is created under sampleKey(73), the same key as the unread
                 // contact, which is what links its counts to that row.
                 ConversationModel::modelWithConversationKey(sampleKey(73), 5, 3);
                 // The whisper contact's conversation, under key 74, gets one extra whisper on top
                 // of its counts.
                 ConversationModel::modelWithConversationKey(sampleKey(74), 2, 1)->increaseWhisperCountBy(1);

                 // The column has no parent. The cells added to its layout become its children, so
                 // deleting the column after the capture deletes them too.
                 auto* column = new QWidget;
                 column->setAutoFillBackground(true);
                 QPalette colours = column->palette();
                 colours.setColor(QPalette::Window, Qt::white);
                 column->setPalette(colours);
                 auto* layout = new QVBoxLayout(column);
                 layout->setContentsMargins(0, 0, 0, 0);
                 layout->setSpacing(0);
                 // Each header shows the localised string for its key at a fixed height of 24
                 // pixels.
                 auto header = [&](const char* key) {
                     auto* cell = new ContactListCategoryCellView;
                     cell->setStringValue(LanguageManager::stringForString(QString::fromLatin1(key)));
                     cell->setFixedHeight(24);
                     layout->addWidget(cell);
                 };
                 // The identifier picks the cell kind. Only the pending cell is made unselectable,
                 // and selected draws the row as highlighted; only the first online row passes
                 // true.
                 auto row = [&](const char* identifier, const ContactModelPtr& contact, bool selected = false) {
                     auto* cell = new ContactListTableCellView(QString::fromLatin1(identifier));
                     cell->setFixedHeight(ContactListTableCellView::kHeight);
                     cell->setSelectable(QString::fromLatin1(identifier) != QLatin1String("ContactPendingCell"));
                     cell->setObjectValue(ContactListObjectValue::objectValueWithContact(contact));
                     cell->setRowSelected(selected);
                     layout->addWidget(cell);
                 };
                 header("PENDING");
                 row("ContactPendingCell", pending);
                 header("ONLINE");
                 row("ContactOnlineCell", online, true);
                 row("ContactOnlineCell", unread);
                 row("ContactOnlineCell", whisper);
                 header("OFFLINE");
                 row("ContactOfflineCell", offline);
                 row("ContactOfflineCell", incognito);
                 row("ContactOfflineCell", invited);
                 // A 62-pixel spacer ends the column below the last offline row.
                 auto* spacer = new SpacerCellView;
                 spacer->setFixedHeight(62);
                 layout->addWidget(spacer);
                 // With zero margins and spacing, the size hint is the sum of the fixed heights: 3
                 // × 24 + 7 × kHeight + 62, that is 134 + 7 × kHeight.
                 column->resize(400, column->sizeHint().height());
                 const QPixmap shot = captureWidget(*column);
                 delete column;
                 // Calls forget on each contact and on any conversation memoized under its key,
                 // undoing what this page created through the shared lookups.
                 for (const auto& contact : {pending, online, unread, whisper, offline, incognito, invited}) {
                     if (auto conversation = ConversationModel::memoizedModels().objectForID(*contact->publicKey()))
                         conversation->forget();
                     contact->forget();
                 }
                 ConversationsManager::replaceSharedManager(nullptr);
                 return shot;
             }}};
}

}  // namespace

// Constructing this static object at start-up adds the "contact_list" area and its page function
// to the gallery's registry.
static const GalleryRegistration registration("contact_list", &contactListPages);
