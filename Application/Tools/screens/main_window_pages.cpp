// Gallery pages of the main window as a user meets it: sample contacts in the sidebar, one of
// them chosen with a conversation in the transcript; and the preferences open beside the
// call bubble of a call being placed.
#include "gallery_pages.h"

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/contacts_coordinator.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/core_data_manager.h"
#include "Core/messages_coordinator.h"
#include "Core/user_manager.h"
#include "Core/voice_call_manager.h"
#include "Models/contact_model.h"
#include "Models/conversation_model.h"
#include "Models/country_model.h"
#include "Models/message_model.h"
#include "Models/presence_model.h"
#include "Models/user_model.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/MainWindow/application_window_controller.h"
#include "UserInterface/MainWindow/launch_wait_window.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_object_value_adapter.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_bubble_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTemporaryDir>

namespace {

// The local user's public key: it is the user's own key and also the key MessageModel is told
// belongs to the local user, so messages that fillConversation marks as sent carry the same key.
const QString kUserKey = QStringLiteral("3f9a0c5de1b24f7a8c6e0d1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d");

// Repeats the two-digit form of n 32 times, so 41 gives "4141…41" and 7 gives "0707…07", 64
// characters each; the same n always yields the same key in add, fillConversation and the call
// pages.
QString sampleKey(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')).repeated(32);
}

// Runs the event loop in slices of up to 10 ms until `done` holds or the deadline passes, and it
// returns the same way on timeout. With a predicate that is always false it is a plain fixed wait
// of deadlineMs.
void settle(const std::function<bool()>& done, qint64 deadlineMs = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < deadlineMs) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A user, a store with contacts, the services the panes ask, for as long as a page draws.
class SampleAccount {
public:
    // Replaces the process-wide shared user, call, image-cache, conversations and contacts
    // managers, and the destructor puts null back. Two accounts alive at once would overwrite each
    // other's managers. The contacts are added last because add waits on contacts_.
    SampleAccount()
    {
        // The defaults file sits in folder_, which is removed with the account, so each page
        // starts from empty settings.
        auto defaults = std::make_shared<UserDefaults>(folder_.filePath(QStringLiteral("defaults.ini")));
        auto user = std::make_shared<UserModel>(defaults);
        user->setNickname(QStringLiteral("Ann Example"));
        user->setPublicKey(kUserKey);
        user->setCountry(std::make_shared<CountryModel>("Sweden", "46", "SE"));
        user->setStringValue(QStringLiteral("default_user"));
        UserManager::replaceSharedManager(std::make_shared<UserManager>(std::make_shared<GalleryUserService>(), user));
        VoiceCallManager::Options options;
        // The call manager's user name is the same string value given to the user just above.
        options.userName = [] { return QStringLiteral("default_user"); };
        options.defaults = defaults;
        useIdleVoiceCallManager(options);
        ContactImageCacheCoordinator::replaceSharedCoordinator(
            std::make_shared<ContactImageCacheCoordinator>(folder_.filePath(QStringLiteral("pictures"))));
        MessageModel::setLocalUserPublicKeySource([] { return std::optional<QString>(kUserKey); });

        auto store = std::make_shared<CoreDataManager>(folder_.filePath(QString::fromLatin1(kStoreFileName)));
        ConversationsManager::Roles roles;
        roles.store = std::make_shared<MessagesCoordinator>(store);
        ConversationsManager::replaceSharedManager(ConversationsManager::make(roles));
        contacts_ = ContactsManager::make(std::make_shared<ContactsCoordinator>(store));
        ContactsManager::replaceSharedManager(contacts_);

        // Numbers 41 to 44 become the contacts' keys. Maja and Jonas are online, Sofia and Erik
        // are offline, and Erik has no identity at all.
        maja_ = add(41, QStringLiteral("Maja Lindqvist"), QStringLiteral("email:maja@example.org"), true);
        add(42, QStringLiteral("Jonas Berg"), QStringLiteral("phone:+46701234567"), true);
        add(43, QStringLiteral("Sofia Andersson"), QStringLiteral("email:sofia@example.org"), false);
        add(44, QStringLiteral("Erik Nilsson"), std::nullopt, false);
        // Jonas (key 42) gets a conversation model before any window exists, while Maja's
        // conversation is filled only on request.
        ConversationModel::modelWithConversationKey(sampleKey(42), 2, 2);
    }
    // Conversation and contact models are memoized by key, and the next page's account reuses the
    // same keys. They are forgotten first, so no message or presence carries over, and the shared
    // managers are cleared afterwards.
    ~SampleAccount()
    {
        ConversationMessagesObjectValueAdapter::forgetAll();
        for (const ContactModelPtr& contact : added_) {
            // Dereferencing publicKey() relies on every contact in added_ being made by add from a
            // sampleKey.
            if (auto conversation = ConversationModel::memoizedModels().objectForID(*contact->publicKey()))
                conversation->forget();
            contact->forget();
        }
        MessageModel::setLocalUserPublicKeySource({});
        ContactsManager::replaceSharedManager(nullptr);
        ConversationsManager::replaceSharedManager(nullptr);
        ContactImageCacheCoordinator::replaceSharedCoordinator(nullptr);
        VoiceCallManager::replaceSharedManager(nullptr);
        UserManager::replaceSharedManager(nullptr);
    }

    ContactModelPtr maja() const { return maja_; }
    // Someone who asked to be added, waiting for an answer.
    void addRequest() { add(45, QStringLiteral("Lena Holm"), QStringLiteral("email:lena@example.org"), false, true); }

    // A short exchange with Maja, as the transcript reads it from her conversation.
    void fillConversation() const
    {
        // Each message is stamped today at 9:41 plus its minute, so minute 3 gives 9:44 and the
        // transcript shows the exchange as today's.
        const QDateTime today(QDate::currentDate(), QTime(9, 41));
        auto message = [&](int minute, const QString& text, bool sent) {
            auto m = MessageModel::model();
            m->setStringValue(text);
            m->setTimestamp(today.addSecs(60 * minute));
            m->setConversationKey(sampleKey(41));
            m->setFromKey(sent ? kUserKey : sampleKey(41));
            m->setToKey(sent ? sampleKey(41) : kUserKey);
            m->setStatus(sent ? 1 : 3);
            m->setHasBeenRead(true);
            return m;
        };
        // The conversation key must match the conversationKey set on each message, here Maja's key
        // 41.
        auto conversation = ConversationModel::modelWithConversationKey(sampleKey(41));
        conversation->addStoredMessages({message(0, QStringLiteral("Are we still on for Saturday?"), false),
                                         message(1, QStringLiteral("Yes! I'll bring the tent and the small stove."), true),
                                         message(2, QStringLiteral("Great. Ten o'clock at the station?"), false),
                                         message(3, QStringLiteral("Ten it is. See you there."), true)});
    }

private:
    // Fetches or makes the memoized contact for key n, then sets its presence to "open" or
    // "closed". It adds the contact through the contacts manager and waits up to 3 s for the
    // completion, whose error is ignored. The contact goes into added_ even if the wait times out,
    // so the destructor still forgets it.
    ContactModelPtr add(int n, const QString& nickname, const std::optional<QString>& identity, bool online,
                        bool pending = false)
    {
        auto contact = ContactModel::modelForPublicKey(sampleKey(n));
        contact->setNickname(nickname);
        contact->setIdentity(identity);
        contact->setHasPendingInvitation(pending);
        auto presence = std::make_shared<PresenceModel>();
        presence->setStatusWithString(online ? QStringLiteral("open") : QStringLiteral("closed"));
        contact->setPresence(presence);
        bool done = false;
        contacts_->addContact(contact, [&](const ContactModelPtr&, const OptionalError&) { done = true; }, false);
        settle([&] { return done; });
        added_.push_back(contact);
        return contact;
    }

    // Declared first, so its paths exist before the constructor body runs and it is destroyed
    // after the other members.
    QTemporaryDir folder_;
    std::shared_ptr<ContactsManager> contacts_;
    ContactModelPtr maja_;
    // Every contact made by add, in order, for the destructor to forget.
    std::vector<ContactModelPtr> added_;
};

// Chooses the contact's row as a click would.
void selectContact(ApplicationWindowController& controller, const ContactModelPtr& contact)
{
    // If the sidebar's list is not a ContactListViewController, nothing is selected and the page
    // is drawn without a chosen contact.
    auto* list = dynamic_cast<ContactListViewController*>(controller.sidebarViewController()->contactListViewController());
    if (!list) return;
    const ContactListObjectValues rows = list->objectValues();
    TableView* table = list->contactListTableView();
    // Row indices of objectValues() are taken as rows of the table model's column 0. Every
    // matching row gets a left press at the centre of its visual rect, and no release is sent.
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        if (rows[row]->contact() != contact) continue;
        const QPointF at = QRectF(table->visualRect(table->model()->index(row, 0))).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, table->viewport()->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(table->viewport(), &press);
    }
}

// The account is declared outside the inner block, so the controller is destroyed before the
// account clears the shared managers.
QPixmap mainWindow(bool preferences)
{
    SampleAccount account;
    QPixmap shot;
    {
        ApplicationWindowController controller;
        QWidget& window = *controller.window();
        // This first capture only shows the window and lets it lay out; its image is thrown away.
        captureWidget(window);
        // The list fills once the contacts are indexed.
        settle([] { return false; }, 300);
        if (preferences) {
            // The preferences open first; then the bubble is set up for an outgoing call to Maja
            // before the notification asks for it to be shown.
            controller.sidebarViewController()->toolbarViewController()->preferencesButton()->click();
            if (auto* bubble = dynamic_cast<VoiceCallBubbleView*>(controller.voiceCallBubbleView()))
                bubble->prepareForSendingCallToContact(account.maja());
            NotificationCenter::defaultCenter().post(QString::fromLatin1(kShowVoiceCallBubbleView));
        } else {
            // The messages are stored after the window exists and before Maja's row is pressed.
            account.fillConversation();
            selectContact(controller, account.maja());
        }
        settle([] { return false; }, 500);
        shot = captureWidget(window);
    }
    return shot;
}

// Sends the press and the release straight to `target` without moving focus; a null target is
// ignored.
void press(QWidget* target, Qt::Key key)
{
    if (!target) return;
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &up);
}

// The main window as a person at the keyboard sees it: Maja's conversation open, a request
// waiting, and the keyboard where `arrange` puts it, shown by its ring.
QPixmap mainWindowAtTheKeyboard(const std::function<void(ApplicationWindowController&)>& arrange)
{
    // Unlike mainWindow, the request and the conversation exist before the window is built.
    SampleAccount account;
    account.addRequest();
    account.fillConversation();
    QPixmap shot;
    {
        ApplicationWindowController controller;
        QWidget& window = *controller.window();
        // Shown as a window of its own (offscreen too): only an active window shows the keyboard.
        window.show();
        window.activateWindow();
        // Waits up to 3 s for activation; after that the page goes on even if the window is still
        // inactive.
        settle([&] { return window.isActiveWindow(); });
        settle([] { return false; }, 300);
        selectContact(controller, account.maja());
        settle([] { return false; }, 300);
        arrange(controller);
        settle([] { return false; }, 300);
        // The window is already shown and active here, so it is grabbed as it stands rather than
        // through captureWidget.
        shot = window.grab();
    }
    return shot;
}

// Presses Tab from the first control until the named one has the keyboard.
void tabTo(QWidget& window, const char* name)
{
    // The walk starts at contactsButton if there is one; otherwise it starts wherever focus
    // already is.
    if (QWidget* first = window.findChild<QWidget*>(QStringLiteral("contactsButton"))) first->setFocus(Qt::TabFocusReason);
    // After at most 30 Tabs the walk stops. If the name was not reached, the keyboard stays where
    // the last Tab left it and the page is still drawn. With no focus widget, the Tab goes to the
    // window itself.
    for (int step = 0; step < 30; ++step) {
        QWidget* focus = window.focusWidget();
        if (focus && focus->objectName() == QLatin1String(name)) return;
        press(focus ? focus : &window, Qt::Key_Tab);
    }
}

// The focus widget's name is `name`.
bool focusOn(ApplicationWindowController& controller, const char* name)
{
    const QWidget* focus = controller.window()->focusWidget();
    return focus && focus->objectName() == QLatin1String(name);
}

// Maja calls from the compose box of her conversation and the call is answered.
void inCallWithMaja(ApplicationWindowController& controller)
{
    // The keyboard is put in the compose box first, so the after-call page can check that it
    // returns there.
    tabTo(*controller.window(), "textView");
    const auto calls = VoiceCallManager::sharedManager();
    calls->startReceivingVoiceCallsForUser();
    // Call id 11 with Maja's key 41; the same id later starts the call, and the pages end it with
    // the same id.
    calls->onDidReceiveVoiceCall(11, sampleKey(41));
    settle([&] { return calls->isCurrentlyInSession(); });
    calls->onVoiceCallDidStart(11);
    // The call counts as answered on screen once the microphone button is visible; this waits up
    // to 3 s.
    settle([&] {
        const QWidget* microphone = controller.window()->findChild<QWidget*>(QStringLiteral("microphoneButton"));
        return microphone && microphone->isVisible();
    });
}

std::vector<GalleryPage> mainWindowPages()
{
    // Wraps an arrange step into a page; `arrange` is copied into the capture lambda, so it
    // outlives this call.
    const auto atTheKeyboard = [](const char* page, std::function<void(ApplicationWindowController&)> arrange) {
        return GalleryPage{QString::fromLatin1(page), [arrange] { return mainWindowAtTheKeyboard(arrange); }};
    };
    return {
        {QStringLiteral("main-window"), [] { return mainWindow(false); }},
        {QStringLiteral("main-window-preferences-bubble"), [] { return mainWindow(true); }},
        atTheKeyboard("main-window-keyboard-list",
                      [](ApplicationWindowController& controller) {
                          // Down moves the list's keyboard one row from where the Tab walk left
                          // it.
                          tabTo(*controller.window(), "contactListTableView");
                          press(controller.window()->focusWidget(), Qt::Key_Down);
                      }),
        atTheKeyboard("main-window-keyboard-accept",
                      [](ApplicationWindowController& controller) { tabTo(*controller.window(), "acceptButton"); }),
        atTheKeyboard("main-window-keyboard-add",
                      [](ApplicationWindowController& controller) { tabTo(*controller.window(), "addButton"); }),
        atTheKeyboard("main-window-keyboard-call-button",
                      [](ApplicationWindowController& controller) { tabTo(*controller.window(), "voiceCallButton"); }),
        atTheKeyboard("main-window-keyboard-transcript",
                      [](ApplicationWindowController& controller) {
                          // Up moves the transcript's keyboard one row from where the Tab walk
                          // left it.
                          tabTo(*controller.window(), "tableView");
                          press(controller.window()->focusWidget(), Qt::Key_Up);
                      }),
        atTheKeyboard("main-window-keyboard-preferences",
                      [](ApplicationWindowController& controller) {
                          // With the preferences open, the "tableView" reached by Tab is taken as
                          // the preferences' table.
                          controller.sidebarViewController()->toolbarViewController()->preferencesButton()->click();
                          tabTo(*controller.window(), "tableView");
                          press(controller.window()->focusWidget(), Qt::Key_Down);
                      }),
        atTheKeyboard("main-window-keyboard-about-link",
                      [](ApplicationWindowController& controller) {
                          controller.sidebarViewController()->toolbarViewController()->preferencesButton()->click();
                          tabTo(*controller.window(), "tableView");
                          // End moves to the last row, and after a 300 ms wait the Tab walk goes
                          // on to supportLink.
                          press(controller.window()->focusWidget(), Qt::Key_End);
                          settle([] { return false; }, 300);
                          tabTo(*controller.window(), "supportLink");
                      }),
        atTheKeyboard("main-window-keyboard-play-sounds",
                      [](ApplicationWindowController& controller) {
                          controller.sidebarViewController()->toolbarViewController()->preferencesButton()->click();
                          tabTo(*controller.window(), "tableView");
                          // Three Downs, then Tab on to the play-sounds button.
                          for (int row = 0; row < 3; ++row) press(controller.window()->focusWidget(), Qt::Key_Down);
                          tabTo(*controller.window(), "playSoundsButton");
                      }),
        // The call came in while the keyboard was in Maja's compose box, and she hung up: the
        // keyboard is back there.
        atTheKeyboard("main-window-keyboard-after-call",
                      [](ApplicationWindowController& controller) {
                          inCallWithMaja(controller);
                          // Ending call 11 is what hands the keyboard back; the wait is up to 3 s.
                          VoiceCallManager::sharedManager()->onVoiceCallDidEnd(11);
                          settle([&] { return focusOn(controller, "textView"); });
                      }),
        // The fourth call, which is rated: Maja hangs up and the rating has the keyboard on
        // its first choice.
        atTheKeyboard("main-window-keyboard-rating",
                      [](ApplicationWindowController& controller) {
                          const auto calls = VoiceCallManager::sharedManager();
                          // updateNumberOfSessions is called three times before the call that
                          // inCallWithMaja places.
                          for (int call = 0; call < 3; ++call) calls->updateNumberOfSessions();
                          inCallWithMaja(controller);
                          calls->onVoiceCallDidEnd(11);
                          settle([&] { return focusOn(controller, "droppedCallButton"); });
                      }),
        // Jonas calls while the keyboard is in the contact list: the bubble has it on Answer.
        atTheKeyboard("main-window-keyboard-call-bubble",
                      [](ApplicationWindowController& controller) {
                          tabTo(*controller.window(), "contactListTableView");
                          const auto calls = VoiceCallManager::sharedManager();
                          calls->startReceivingVoiceCallsForUser();
                          // Jonas's key 42; the call is left ringing, so the bubble keeps its
                          // Answer button.
                          calls->onDidReceiveVoiceCall(11, sampleKey(42));
                          settle([&] { return focusOn(controller, "answerButton"); });
                      }),
        // A launch while the last session still closes.
        {QStringLiteral("main-window-launch-wait"),
         [] {
             // Needs no account or shared managers; the window is drawn on its own.
             LaunchWaitWindow window;
             return captureWidget(window);
         }},
    };
}

}  // namespace

// Runs during static initialization and adds this file's pages under the area "main-window".
static const GalleryRegistration registration("main-window", &mainWindowPages);
