// A person without a mouse at the real main window: a pending request, an online friend with
// a conversation holding a whisper not yet read, and an offline friend. Each case walks with
// Tab to a control, as that person would, and presses one key on it.
#include "Core/alert_manager.h"
#include "Foundation/language_manager.h"
#include "Foundation/user_defaults.h"
#include "Core/user_manager.h"
#include "Core/voice_call_manager.h"
#include "Models/conversation_model.h"
#include "Models/country_model.h"
#include "Models/message_model.h"
#include "Models/user_model.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/MainWindow/application_window_controller.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_services.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_split_view_pane_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Conversation/message_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_object_value_adapter.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_view_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_view_controller.h"

#include "app/UserInterface/ViewControllers/Panes/ContactList/contact_list_fixtures.h"
#include "app/UserInterface/ViewControllers/Panes/ContactList/contact_list_services.h"
#include "app/support/alert_answerer.h"
#include "app/support/app_wait.h"
#include "link_catcher.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace tavlo::test;

namespace {

// Drives the real application window from the keyboard and checks where the focus lands and what
// the call, user and contact services were asked to do. A Desk builds one case's world: a
// temporary folder for the account, recording fakes for the call and communicator services, the
// shared managers, three contacts and a received whisper; it then shows the window and waits for
// the contact list to fill, and its destructor ends any live call and unregisters the shared state
// before the next Desk is built. The tests are tables of cases run in loops, and each pass builds
// its own Desk. A pass runs an arrange step, walks with tabTo to a control named by objectName (or
// "area/name" when two share a name), presses a KeyPress or runs its act, and then polls a
// predicate with spin_until.
const QString kUserKey = QStringLiteral("ab").repeated(32);
// Half a message, typed in the compose box and not sent.
const QString kDraft = QStringLiteral("see you at");

// The user agent's side of calls: what was asked of it, each answered at once.
class RecordingCallService : public IVoiceCallSIPService {
public:
    // Names of what was asked, in the order asked; the cases search it with contains, so only
    // whether a request happened is checked, not how often or in what order.
    QStringList requests;
    void initializeClientToReceiveVoiceCallsForUser(const QString&) override {}
    // Records "call" but never calls the handler, so an outgoing call gets no answer from this
    // fake; the voiceCallButton case only checks that the request was made.
    void initiateVoiceCallForUser(const QString&, const QString&, SIPClientServiceHandlerWithCallIDAndError) override
    {
        requests.append(QStringLiteral("call"));
    }
    // Accept, reject and drop share answer(), so the names "accept", "reject" and "drop" are what
    // the requested(...) predicates look for.
    void acceptIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { answer("accept", handler); }
    void rejectIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { answer("reject", handler); }
    void dropCurrentVoiceCall(std::int64_t, SIPClientServiceHandlerWithError handler) override { answer("drop", handler); }
    void setOutputDeviceToDefault() override {}
    // QString::arg on a double gives the shortest form, so setInputVolume(0.0) is recorded as
    // "microphone 0", the exact text the microphone case checks for.
    void setSoundVolume(double level) override { requests.append(QStringLiteral("sound %1").arg(level)); }
    void setInputVolume(double level) override { requests.append(QStringLiteral("microphone %1").arg(level)); }

private:
    // Records the request before anything else, so a predicate polling requests can see it even
    // before the success reaches the call manager.
    void answer(const char* what, const SIPClientServiceHandlerWithError& handler)
    {
        requests.append(QString::fromLatin1(what));
        // The handler is copied into the lambda and run through runOnMain with an empty optional,
        // meaning no error, instead of being called in place.
        runOnMain([handler] { handler(std::nullopt); });
    }
};

// Drops both kinds of call event, so a missed or completed call leaves nothing for the
// conversation to show.
class NoCallEvents : public IVoiceCallConversations {
public:
    void recordVoiceCallEventForMissedSession(const VoiceCallSessionPtr&) override {}
    void recordVoiceCallEventForCompletedSession(const VoiceCallSessionPtr&) override {}
};

// The user's side of the communicator: what was asked of it; every answer succeeds at once.
class RecordingUserService : public IUserCommunicatorService {
public:
    // Only sign-up and export requests are recorded; the other calls answer without leaving a
    // trace.
    QStringList requests;
    // Each handler here is called inside the request, before the method returns, so a caller sees
    // the success on the same stack.
    void createUserwithCompletionHandler(CommunicatorServiceHandlerWithError handler) override { handler(std::nullopt); }
    // Reports kUserKey as the public key for any user asked about.
    void publicKeyForUser(const QString&, CommunicatorServiceHandlerWithPublicKey handler) override { handler(kUserKey); }
    // The identity is appended as given, so signing up identity X records "sign up X"; the
    // contact-information case types an identity and looks for that exact string.
    void signUpWithIdentity(const QString& identity, CommunicatorServiceHandlerWithError handler) override
    {
        requests.append(QStringLiteral("sign up ") + identity);
        handler(std::nullopt);
    }
    void verifyIdentity(const QString&, const QString&, const QString&, CommunicatorServiceHandlerWithError handler) override
    {
        handler(std::nullopt);
    }
    void findPublicKeysWithIdentities(const QStringList&, CommunicatorServiceHandlerWithPublicKeys handler) override
    {
        handler(QStringList());
    }
    // Hands back the fixed bytes "account" as the encoded account.
    void encodedRepresentationFromUser(const QString&, CommunicatorServiceHandlerWithEncodedRepresentation handler) override
    {
        requests.append(QStringLiteral("export"));
        handler(QByteArray("account"));
    }
};

// The account, its services and the main window, made anew for each case.
struct Desk {
    // Declared first, so it is built before services reads its path and destroyed last, after the
    // window and the services that write into it.
    QTemporaryDir folder;
    // ContactListServices is given the temporary folder's path, so the contacts it keeps start
    // empty for each Desk.
    ContactListServices services{folder.path()};
    std::shared_ptr<RecordingCallService> callService = std::make_shared<RecordingCallService>();
    // Made in the constructor, not here, because it needs options that refer to defaults and to
    // ContactsManager.
    std::shared_ptr<VoiceCallManager> calls;
    std::shared_ptr<RecordingUserService> userService = std::make_shared<RecordingUserService>();
    ContactModelPtr ann;  // asks to be added
    ContactModelPtr ben;  // online, wrote a whisper
    ContactModelPtr cy;   // offline
    MessageModelPtr whisper;
    // Every alert raised while the responder set in the constructor is active, in order; asked()
    // searches it by text.
    std::vector<AlertManager::Alert> alerts;
    // Set by EachControlAnswersItsKeys to a LinkCatcher on its own stack; stays null in the other
    // tests.
    LinkCatcher* links = nullptr;
    // Last member, so it is destroyed first among the members, after the destructor body has
    // already reset it.
    std::unique_ptr<ApplicationWindowController> controller;

    // The user, the shared managers and the contacts must be in place before the window is made,
    // because the window's contact list and conversation pane read them while it is built.
    Desk()
    {
        auto defaults = std::make_shared<UserDefaults>(folder.filePath(QStringLiteral("defaults.ini")));
        auto user = std::make_shared<UserModel>(defaults);
        user->setNickname(QStringLiteral("Ivy"));
        user->setPublicKey(kUserKey);
        user->setStringValue(QStringLiteral("default_user"));
        // The user manager is built around the recording user service, so requests from the
        // preferences panes reach userService.
        UserManager::replaceSharedManager(std::make_shared<UserManager>(userService, user));
        // Messages ask this source for the local user's key; it returns kUserKey, the key also set
        // on the user and given as the whisper's recipient.
        MessageModel::setLocalUserPublicKeySource([] { return std::optional<QString>(kUserKey); });
        VoiceCallManager::Options options;
        // Returns the same string set as the user's value two lines up.
        options.userName = [] { return QStringLiteral("default_user"); };
        // The count of calls that decides when a call is rated starts anew with each case.
        options.defaults = defaults;
        // Looks contacts up through ContactsManager at the time of the call, so contacts added
        // below are found when a call from their key comes in.
        options.contactForPublicKey = [](const QString& key) { return ContactsManager::contactForPublicKey(key); };
        // Calls reach callService, and call events go to NoCallEvents.
        calls = VoiceCallManager::make(callService, std::make_shared<NoCallEvents>(), options);
        // Started before the manager is made shared, so incoming calls from the cases are taken
        // from the first case on.
        calls->startReceivingVoiceCallsForUser();
        VoiceCallManager::replaceSharedManager(calls);
        // Every question is answered with its first button: cancel, for the destructive ones.
        AlertManager::setResponder([this](const AlertManager::Alert& alert) {
            // Keeps the alert and returns button index 0 without showing anything, so no dialog
            // blocks the key presses that follow.
            alerts.push_back(alert);
            return 0;
        });

        // Added through add(), which waits for each contact to be stored before the next is made.
        ann = add(keyed_contact(QStringLiteral("Ann"), false, true, QStringLiteral("email:ann@example.org")));
        ben = add(keyed_contact(QStringLiteral("Ben"), true));
        cy = add(keyed_contact(QStringLiteral("Cy")));
        // The whisper is a message received from ben, in ben's conversation, addressed to the
        // user's key.
        whisper = MessageModel::model();
        whisper->setStringValue(QStringLiteral("for your eyes"));
        whisper->setConversationKey(*ben->publicKey());
        whisper->setFromKey(*ben->publicKey());
        whisper->setToKey(kUserKey);
        whisper->setStatus(MessageModel::StatusReceived);
        whisper->setTimeout(25);
        whisper->setTimestamp(QDateTime::currentDateTimeUtc());
        // Stored before the window exists, so opening ben's conversation reads it from the store
        // rather than receiving it.
        ConversationModel::modelWithConversationKey(ben->publicKey())->addStoredMessages({whisper});

        // Built and shown only after the contacts exist, so the list fills from them.
        controller = std::make_unique<ApplicationWindowController>();
        controller->showWindow();
        // The key presses in QTest go to the focused widget, and focusWidget() is read from this
        // window, so it must be active first.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window()));
        // Six object values are what the list shows for this account once it has loaded; rowOf and
        // onRowOf rely on the rows being present.
        EXPECT_TRUE(spin_until([&] { return list()->objectValues().size() == 6; }));
        // Lays out the visible rows, so visualRect in openConversation has a place to click.
        list()->layoutVisibleCells();
        start();
    }
    // Undoes the constructor roughly in reverse: the window first, then any call, then the stored
    // models and the shared hooks.
    ~Desk()
    {
        // A popup left open by a case, such as the contact menu, is closed before the window is
        // destroyed.
        QWidget* popup = QApplication::activePopupWidget();
        if (popup) popup->close();
        controller.reset();
        // A call left live by a case is failed and waited on until the manager reports no session,
        // so the shared manager is not replaced mid-call.
        if (calls->isCurrentlyInSession()) {
            calls->onVoiceCallDidFail(11);
            spin_until([&] { return !calls->isCurrentlyInSession(); });
        }
        // The transcript adapters are forgotten before the whisper itself.
        ConversationMessagesObjectValueAdapter::forgetAll();
        if (whisper) whisper->forget();
        // Clearing the responder and the shared managers leaves the next Desk to set its own.
        AlertManager::setResponder({});
        VoiceCallManager::replaceSharedManager(nullptr);
        UserManager::replaceSharedManager(nullptr);
        MessageModel::setLocalUserPublicKeySource({});
        // Each contact is forgotten only if it was made; a contact added by a case itself is
        // forgotten by that case.
        for (const ContactModelPtr& contact : {ann, ben, cy})
            if (contact) contact->forget();
    }

    // Returns the contact given, so the constructor can add and keep it in one line.
    ContactModelPtr add(const ContactModelPtr& contact)
    {
        bool done = false;
        // The callback only flags completion; its contact and error arguments are ignored.
        services.contacts->addContact(contact, [&](const ContactModelPtr&, const OptionalError&) { done = true; }, false);
        EXPECT_TRUE(spin_until([&] { return done; }));
        return contact;
    }

    Window* window() const { return controller->window(); }
    // The dynamic_casts here return null when the controller holds a different kind of view
    // controller; callers use the result without checking.
    ContactListViewController* list() const
    {
        // Reached through the sidebar, the same way the user's window is built.
        return dynamic_cast<ContactListViewController*>(controller->sidebarViewController()->contactListViewController());
    }
    ConversationSplitViewPaneViewController* conversationPane() const
    {
        return dynamic_cast<ConversationSplitViewPaneViewController*>(controller->conversationViewController());
    }
    ConversationMessagesViewController* transcript() const
    {
        return dynamic_cast<ConversationMessagesViewController*>(conversationPane()->conversationMessagesViewController().get());
    }
    VoiceCallViewController* callScreen() const
    {
        return dynamic_cast<VoiceCallViewController*>(conversationPane()->voiceChatViewController().get());
    }
    // The compose box of the conversation pane; its contact and text are what
    // callScreenOverTheDraftTo checks.
    MessageViewController* composeBox() const { return conversationPane()->composeMessageViewController().get(); }
    QWidget* focus() const { return window()->focusWidget(); }
    // Whether the focus is on the control of the name, shown; "area/name" when two controls
    // share the name: the one inside the area of that name.
    bool focusIs(const QString& path) const
    {
        // The text after the last slash is the control's name:
        // "VoiceCallViewController/endCallButton" gives "endCallButton", and "textView" gives
        // "textView".
        const QString name = path.section(QLatin1Char('/'), -1);
        // Everything before the last slash is the area: "VoiceCallViewController" in the example
        // above, and empty when there is no slash.
        const QString area = path.section(QLatin1Char('/'), 0, -2);
        // Read through focus(), so this is the focus of the main window, not of a dialog.
        QWidget* control = focus();
        // A hidden control with the focus counts as no match, so tabTo keeps pressing Tab past it.
        if (!control || control->objectName() != name || !control->isVisible()) return false;
        if (area.isEmpty()) return true;
        // Any ancestor with the area's name will do, however far up, so
        // "voiceCallBubbleView/endCallButton" and "VoiceCallViewController/endCallButton" tell the
        // two End buttons apart.
        for (QWidget* around = control->parentWidget(); around; around = around->parentWidget())
            if (around->objectName() == area) return true;
        return false;
    }
    // "(nothing)" keeps failure messages and walk() readable when no widget has the focus.
    QString focusName() const { return focus() ? focus()->objectName() : QStringLiteral("(nothing)"); }

    // Where a person starts: the first control of the window.
    void start() { controller->sidebarViewController()->toolbarViewController()->contactsButton()->setFocus(Qt::TabFocusReason); }

    // Sends to the focused widget, so the key goes where a real keyboard would send it; the window
    // takes it when nothing is focused.
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // keyClick presses and releases, so each call is one whole key stroke.
        QTest::keyClick(focus() ? focus() : window(), key, modifiers);
    }

    // Presses Tab (or Shift+Tab) until the named control has the focus; false when the walk
    // comes round without meeting it.
    bool tabTo(const QString& name, bool backwards = false)
    {
        // Checks before each press, so it returns true without pressing when the control already
        // has the focus, and it gives up after 40 presses.
        for (int step = 0; step < 40; ++step) {
            if (focusIs(name)) return true;
            // Shift with Key_Tab is used here to walk back.
            key(Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        }
        return false;
    }

    // The controls Tab visits from the first one until it comes round again.
    QStringList walk(bool backwards = false)
    {
        // Restarts from the first control, so a walk does not depend on where an arrange step left
        // the keyboard.
        start();
        QStringList names{focusName()};
        // The walk ends when the focus returns to this widget, compared by pointer, not by name.
        QWidget* first = focus();
        for (int step = 0; step < 40; ++step) {
            key(Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
            // The first control is not added again, so a forward walk over a, b, c gives "a, b,
            // c".
            if (focus() == first) return names;
            names.append(focusName());
        }
        // Marks a walk that did not return to the first control within 40 presses, so the
        // comparison fails with the controls it did visit.
        names.append(QStringLiteral("(no way round)"));
        return names;
    }

    // A click on the contact's row.
    void openConversation(const ContactModelPtr& contact)
    {
        // Clicks the contact's row with the mouse, a setup step and not part of the keyboard
        // checks.
        TableView* table = list()->contactListTableView();
        // rowOf returns -1 for a contact not in the list, which gives an invalid index.
        const QPoint at = table->visualRect(table->model()->index(rowOf(contact), 0)).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        // Waits until the contacts service reports the contact as current, since opening happens
        // after the click returns.
        EXPECT_TRUE(spin_until([&] { return services.contacts->currentContact() == contact; })) << "not opened";
        // Puts the keyboard back on the first control, so what follows walks from there.
        start();
    }
    void showPreferences()
    {
        // Pressed with click() rather than a key, since only the pane it leaves is under test.
        controller->sidebarViewController()->toolbarViewController()->preferencesButton()->click();
        start();
    }
    // Chooses a preferences pane from the list, as the arrow keys do.
    void showPreferencesPane(int row)
    {
        // Opens the preferences, then walks to their list of panes.
        showPreferences();
        tabTo(QStringLiteral("tableView"));
        // Presses Down row times in the list, so row 3 lands on the pane the cases call
        // notifications and row 7 on about.
        for (int i = 0; i < row; ++i) key(Qt::Key_Down);
        // The focus returns to the first control after the pane is chosen, so the case walks into
        // the pane from there.
        start();
    }
    // The call rings in the window: on the call screen when its conversation is open, else in
    // the bubble.
    void callComesIn(const ContactModelPtr& from)
    {
        // The number 11 given here is the same one the cases pass to onVoiceCallDidStart and
        // onVoiceCallDidEnd.
        calls->onDidReceiveVoiceCall(11, *from->publicKey());
        // Either answer control counts, since which of them shows depends on whether the caller's
        // conversation is open.
        EXPECT_TRUE(spin_until([&] { return shows("answerButton") || shows("answerCallButton"); })) << "the call never showed";
        // Resets the focus to the first control, so a case cannot rely on the call taking the
        // keyboard; ACallComingInGivesItsAnswerTheKeyboardUnlessTheUserIsTyping checks that
        // separately.
        start();
    }
    // Whether a control of the name shows in the window.
    bool shows(const char* name) const
    {
        // Searches all descendants of the window for the name, so a control of that name in the
        // bubble or on the call screen counts.
        for (QWidget* each : window()->findChildren<QWidget*>(QString::fromLatin1(name)))
            if (each->isVisible()) return true;
        return false;
    }
    // Compares alerts by their text, looked up by key with no arguments, so it only matches alerts
    // whose text takes no arguments.
    bool asked(const char* key) const
    {
        for (const AlertManager::Alert& alert : alerts)
            if (alert.text == AlertManager::alertForKey(QString::fromLatin1(key), {}).text) return true;
        return false;
    }
    // The row of the list's current index, -1 when it has none.
    int currentRow() const { return list()->contactListTableView()->currentIndex().row(); }
    // The keyboard in the list, on the contact's row.
    void onRowOf(const ContactModelPtr& contact)
    {
        // Walks to the list first, so the Down presses go to it.
        tabTo(QStringLiteral("contactListTableView"));
        // Presses Down until the contact's row is current, at most 10 times; a contact that is not
        // reached leaves the list on the last row reached.
        for (int step = 0; step < 10 && currentRow() != rowOf(contact); ++step) key(Qt::Key_Down);
    }
    // Searches the list's object values, which include rows that are not contacts, so the row
    // given is the one the table shows.
    int rowOf(const ContactModelPtr& contact) const
    {
        // A copy of the values taken at the time of the call, so the row found is for the list as
        // it stands then.
        const ContactListObjectValues rows = list()->objectValues();
        for (int row = 0; row < rows.size(); ++row)
            if (rows[row]->contact() == contact) return row;
        return -1;
    }
};

// A key with its modifiers and a name for the trace, or, when act is set, something else to do in
// place of the key.
struct KeyPress {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* name;
    // Done instead of the key, when set: what else happens to the control or around it.
    void (*act)(Desk&) = nullptr;
};
// Plain key presses; act stays null, so the loop sends key and modifiers.
const KeyPress Return{Qt::Key_Return, Qt::NoModifier, "Return"};
const KeyPress Space{Qt::Key_Space, Qt::NoModifier, "Space"};
const KeyPress Escape{Qt::Key_Escape, Qt::NoModifier, "Escape"};
const KeyPress Down{Qt::Key_Down, Qt::NoModifier, "Down"};
const KeyPress Delete{Qt::Key_Delete, Qt::NoModifier, "Delete"};
const KeyPress MenuKey{Qt::Key_Menu, Qt::NoModifier, "Menu"};
const KeyPress ShiftF10{Qt::Key_F10, Qt::ShiftModifier, "Shift+F10"};
const KeyPress Tab{Qt::Key_Tab, Qt::NoModifier, "Tab"};
// Qt reports Shift+Tab as Key_Backtab with Shift, so that is what is sent here, rather than
// Key_Tab with Shift as in tabTo.
const KeyPress ShiftTab{Qt::Key_Backtab, Qt::ShiftModifier, "Shift+Tab"};
const KeyPress ControlC{Qt::Key_C, Qt::ControlModifier, "Ctrl+C"};
const KeyPress ControlTab{Qt::Key_Tab, Qt::ControlModifier, "Ctrl+Tab"};
// The key field is not used because act is set; this clicks the End button found inside the call
// screen's view.
const KeyPress ClickOnEnd{Qt::Key_unknown, Qt::NoModifier, "a click on the call screen's End", [](Desk& desk) {
                              QTest::mouseClick(desk.conversationPane()->voiceChatViewController()->view()->findChild<QWidget*>(
                                                    QStringLiteral("endCallButton")),
                                                Qt::LeftButton);
                          }};
// Ends the call from the peer's side through the manager, with the same call number the cases use
// elsewhere.
const KeyPress PeerHangsUp{Qt::Key_unknown, Qt::NoModifier, "the other side hangs up",
                           [](Desk& desk) { desk.calls->onVoiceCallDidEnd(11); }};

// Checks the full ring of Tab stops in four window states, forwards and backwards.
TEST(KeyboardWalk, TabGoesRoundTheMainWindowThroughWhatShowsAndShiftTabBack)
{
    // where names the case in the trace; controls are the names expected from the first control
    // on, forwards.
    struct Case {
        const char* where;
        std::function<void(Desk&)> arrange;
        QStringList controls;
    };
    // The controls differ by state: the conversation adds its call button, transcript and compose
    // box; the preferences replace the search and list; a ringing call adds its answer and ignore
    // buttons.
    const Case cases[] = {
        {"no conversation open", {},
         {"contactsButton", "preferencesButton", "searchField", "contactListTableView", "acceptButton", "rejectButton",
          "addButton"}},
        {"Ben's conversation open", [](Desk& desk) { desk.openConversation(desk.ben); },
         {"contactsButton", "preferencesButton", "searchField", "contactListTableView", "acceptButton", "rejectButton",
          "addButton", "voiceCallButton", "tableView", "textView"}},
        {"the preferences", [](Desk& desk) { desk.showPreferences(); },
         {"contactsButton", "preferencesButton", "tableView", "nicknameField"}},
        {"a call coming in from Cy", [](Desk& desk) { desk.callComesIn(desk.cy); },
         {"contactsButton", "preferencesButton", "searchField", "contactListTableView", "acceptButton", "rejectButton",
          "addButton", "answerButton", "ignoreButton", "voiceCallButton"}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.where);
        // The expected backward order keeps the first control and reverses the rest: forwards a,
        // b, c gives a, c, b backwards.
        QStringList backwards = each.controls.mid(1);
        std::reverse(backwards.begin(), backwards.end());
        backwards.prepend(each.controls.front());
        for (const bool back : {false, true}) {
            // A fresh Desk for each direction, so the backward walk does not start from what the
            // forward one left.
            Desk desk;
            if (each.arrange) each.arrange(desk);
            // The lists are joined into one string, so a mismatch prints the whole order seen
            // beside the whole order expected.
            EXPECT_EQ(desk.walk(back).join(QStringLiteral(", ")).toStdString(),
                      (back ? backwards : each.controls).join(QStringLiteral(", ")).toStdString());
        }
    }
}

// A friend added by key from the keyboard: the pane gives the keyboard up while it waits, and
// once it has closed (after the "Contact added" alert, answered with Escape or Return, when no
// server took the invitation) the keyboard is back on "+", which opened the pane, in the
// active window; not on the window's first control.
TEST(KeyboardWalk, AFriendAddedByKeyLeavesTheKeyboardOnTheButtonThatOpenedThePane)
{
    // alert is whether the "Contact added" alert should show; answer is the key that closes it,
    // unused when no alert shows.
    struct Case {
        const char* what;
        bool alert;
        Qt::Key answer;
    };
    const Case cases[] = {
        {"\"Contact added\" closed with Escape", true, Qt::Key_Escape},
        {"\"Contact added\" closed with Return", true, Qt::Key_Return},
        {"the invitation went out: no alert", false, Qt::Key_unknown},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        Desk desk;
        const bool kept = each.alert;
        // The kept flag decides whether the alert shows: kept invitations raise it, and an
        // invitation that went out raises none.
        AddContactServices::shared().invitationIsKept = [kept](const QString&) { return kept; };
        // The real dialog, answered from the keyboard.
        AlertManager::setResponder({});
        // Answers the real dialog with the case's key; answered() later tells whether a dialog
        // came up at all.
        AlertAnswerer answer(each.answer);

        // ASSERT stops this pass, and the rest of the test, if "+" cannot be reached.
        ASSERT_TRUE(desk.tabTo(QStringLiteral("addButton")));
        desk.key(Qt::Key_Return);
        // The add-contact pane must put the keyboard in its search field, or the typed key would
        // go elsewhere.
        ASSERT_TRUE(spin_until([&] { return desk.focusName() == QLatin1String("searchTextField"); }));
        // A new key each pass, so the contact looked up afterwards is the one this pass added.
        const QString key = fresh_public_key();
        QTest::keyClicks(desk.focus(), key);
        // Waits for the add button to be enabled, which shows the key typed was accepted.
        ASSERT_TRUE(spin_until([&] {
            auto* add = desk.window()->findChild<QAbstractButton*>(QStringLiteral("addContactButton"));
            return add && add->isEnabled();
        })) << "the key is not taken";
        // Return in the search field adds the contact, instead of clicking the button.
        desk.key(Qt::Key_Return);
        // The pane sits on this stack; one view controller left on it means the pane has closed.
        ModalNavigationController* stack = desk.controller->sidebarViewController()->contactsListModalNavigationController();
        // All five conditions must hold together: the pane closed and done animating, the window
        // active, the focus on "+", and no modal dialog left; the alert and the closing can take
        // time, hence 20 seconds.
        EXPECT_TRUE(spin_until(
            [&] {
                return stack->viewControllers().size() == 1 && !stack->isAnimating() && desk.window()->isActiveWindow() &&
                       desk.focusIs(QStringLiteral("addButton")) && QApplication::activeModalWidget() == nullptr;
            },
            std::chrono::seconds(20)))
            << "the keyboard is on " << desk.focusName().toStdString();
        // The answerer was used exactly when an alert was expected.
        EXPECT_EQ(answer.answered() > 0, each.alert);
        EXPECT_NE(ContactModel::findModelForPublicKey(key), nullptr) << "not added";
        // Forgotten here because the Desk destructor forgets only its three contacts.
        if (auto added = ContactModel::findModelForPublicKey(key)) added->forget();
        // Undoes the invitationIsKept override set on the shared services above.
        AddContactServices::reset();
    }
}

// One key on one control per case, with the effect checked by a predicate.
TEST(KeyboardWalk, EachControlAnswersItsKeys)
{
    // window and control name where the key is pressed, result is read in failure messages,
    // arrange prepares the state, and happened is polled after the key.
    struct Case {
        const char* window;
        const char* control;
        KeyPress key;
        const char* result;
        std::function<void(Desk&)> arrange;
        std::function<bool(Desk&)> happened;
    };
    // Takes a pointer to a Desk member, so one lambda serves ann, ben or cy; desk.*who reads that
    // member's contact in the Desk of the case.
    const auto conversationOf = [](const ContactModelPtr Desk::*who) {
        return [who](Desk& desk) {
            // True when the contact's conversation is current and the keyboard is in its compose
            // box.
            return desk.services.contacts->currentContact() == desk.*who &&
                   desk.focus() == desk.conversationPane()->composeMessageViewController()->textView();
        };
    };
    // The right pane's index: 1 is the preferences and 0 the contacts, as the contacts-come-back
    // case checks.
    const auto preferencesShown = [](Desk& desk) { return desk.controller->currentRightPaneViewController() == 1; };
    // Two view controllers on the sidebar's stack means the add-contact pane is pushed over the
    // list.
    const auto addPaneOpen = [](Desk& desk) {
        return desk.controller->sidebarViewController()->contactsListModalNavigationController()->viewControllers().size() == 2 &&
               desk.focusName() == QLatin1String("searchTextField");
    };
    // Opens ben's conversation and waits for the transcript to reach three rows, so a case on the
    // transcript finds the whisper there.
    const auto openConversationWithBen = [](Desk& desk) {
        desk.openConversation(desk.ben);
        // The whisper's row, read from the store.
        EXPECT_TRUE(spin_until([&] { return desk.transcript()->numberOfRows() == 3; })) << "no whisper shown";
    };
    // Ben's conversation is open first, so the call rings on the call screen and not in the
    // bubble.
    const auto callFromBen = [](Desk& desk) {
        desk.openConversation(desk.ben);
        desk.callComesIn(desk.ben);
    };
    // Answers through the manager, not from the keyboard, then reports the call started, and waits
    // for End to show.
    const auto inCallWithBen = [](Desk& desk) {
        desk.openConversation(desk.ben);
        desk.callComesIn(desk.ben);
        // The recording service records "accept" here and reports success through runOnMain.
        desk.calls->answerIncomingVoiceCall();
        // The fake never starts the call itself, so the start is reported by the test.
        desk.calls->onVoiceCallDidStart(11);
        EXPECT_TRUE(spin_until([&] { return desk.shows("endCallButton"); })) << "the call's controls never showed";
        // The keyboard is put on the first control, so the case walks to the call controls itself.
        desk.start();
    };
    // An alert check by key, bound now and run with the Desk later.
    const auto asked = [](const char* key) { return [key](Desk& desk) { return desk.asked(key); }; };
    // Compares the focused control's name only, with no area.
    const auto focusOn = [](const char* name) { return [name](Desk& desk) { return desk.focusName() == QLatin1String(name); }; };
    const auto beAdded = [](Desk& desk) {
        // Cleared first, so a key copied by an earlier case cannot make keyCopied pass.
        QGuiApplication::clipboard()->clear();
        // Row 5 of the preferences list is the pane these cases call be added.
        desk.showPreferencesPane(5);
    };
    const auto keyCopied = [](Desk& desk) {
        auto* notice = desk.window()->findChild<QWidget*>(QStringLiteral("clickToCopyAlertView"));
        // The copied text is the user's key and nickname joined by a comma, and the copy notice
        // must be visible too.
        return QGuiApplication::clipboard()->text() == kUserKey + QStringLiteral(",Ivy") && notice && notice->isVisible();
    };
    // The call screen is shown for ben with the keyboard on its microphone button while the call
    // is still live.
    const auto callScreenHasTheKeyboard = [](Desk& desk) {
        return desk.conversationPane()->displayState() == ConversationSplitViewPaneViewController::DisplayStateVoiceCall &&
               desk.callScreen()->contact() == desk.ben && desk.focusName() == QLatin1String("microphoneButton") &&
               desk.calls->isCurrentlyInSession();
    };
    // As above, and the conversation under the call is the contact's, with what was typed in
    // its compose box still there.
    const auto callScreenOverTheDraftTo = [callScreenHasTheKeyboard](const ContactModelPtr Desk::*who) {
        // Needs the draft to be unchanged in the compose box of the contact under the call, so
        // Escape took nothing from it.
        return [callScreenHasTheKeyboard, who](Desk& desk) {
            return callScreenHasTheKeyboard(desk) && desk.services.contacts->currentContact() == desk.*who &&
                   desk.composeBox()->contact() == desk.*who && desk.composeBox()->textView()->toPlainText() == kDraft;
        };
    };
    // Wraps an arrange step: after it runs, walks to the compose box and types kDraft there.
    const auto typingADraft = [](std::function<void(Desk&)> arrange) {
        return [arrange](Desk& desk) {
            arrange(desk);
            // Fails the case if the compose box cannot be reached, but still types into whatever
            // has the focus.
            EXPECT_TRUE(desk.tabTo(QStringLiteral("textView"))) << "the compose box takes no keyboard";
            QTest::keyClicks(desk.focus(), kDraft);
        };
    };
    // In a call with Ben while Cy's conversation is open: the bubble shows the call.
    const auto inCallWithBenInCysConversation = [](Desk& desk) {
        // No conversation is open when the call comes in, so it rings in the bubble; opening cy's
        // conversation afterwards keeps the call in the bubble.
        desk.callComesIn(desk.ben);
        desk.calls->answerIncomingVoiceCall();
        desk.calls->onVoiceCallDidStart(11);
        EXPECT_TRUE(spin_until([&] { return desk.shows("endCallButton"); })) << "the call's controls never showed";
        desk.openConversation(desk.cy);
    };
    // In a call with Ben, answered from the keyboard, which was on the control of his
    // conversation when the call came in.
    const auto inCallWithBenFrom = [openConversationWithBen](const char* control) {
        // The arrange step for calls answered from the keyboard; control is where the keyboard was
        // before the call.
        return [openConversationWithBen, control](Desk& desk) {
            openConversationWithBen(desk);
            // The result is not checked; the wait for answerCallButton below fails if the walk
            // went wrong.
            desk.tabTo(QString::fromLatin1(control));
            // Rings directly through the manager, not through callComesIn, which would move the
            // focus to the first control.
            desk.calls->onDidReceiveVoiceCall(11, *desk.ben->publicKey());
            EXPECT_TRUE(spin_until([&] { return desk.focusName() == QLatin1String("answerCallButton"); }))
                << "the call screen did not take the keyboard; it is on " << desk.focusName().toStdString();
            // Return on answerCallButton should make the service record "accept".
            desk.key(Qt::Key_Return);
            // Waits for the accept to be recorded before starting the call, so start follows
            // answer as it would in a real call.
            EXPECT_TRUE(spin_until([&] { return desk.callService->requests.contains(QStringLiteral("accept")); }));
            // The call only starts when told, as in inCallWithBen.
            desk.calls->onVoiceCallDidStart(11);
            EXPECT_TRUE(spin_until([&] { return desk.focusName() == QLatin1String("microphoneButton"); }))
                << "the keyboard left the call screen for " << desk.focusName().toStdString();
        };
    };
    // The keyboard was in the compose box when the call came in, so cases can check it returns
    // there.
    const auto inCallFromTheComposeBox = inCallWithBenFrom("textView");
    // As above, back in the conversation during the call.
    const auto inCallBackInTheComposeBox = [inCallFromTheComposeBox](Desk& desk) {
        // Runs the whole answer sequence, then leaves the call screen with Escape.
        inCallFromTheComposeBox(desk);
        // Escape on the call screen shows the conversation again without ending the call.
        desk.key(Qt::Key_Escape);
        EXPECT_TRUE(spin_until([&] { return desk.focusIs(QStringLiteral("textView")); }))
            << "the conversation did not come back; the keyboard is on " << desk.focusName().toStdString();
    };
    // As above; the call, once ended, is one the user is asked to rate.
    const auto inCallAskedToRate = [inCallFromTheComposeBox](Desk& desk) {
        // The call is answered from the compose box before the session count is raised.
        inCallFromTheComposeBox(desk);
        // Every fourth call is rated.
        for (int call = 0; call < 3; ++call) desk.calls->updateNumberOfSessions();
    };
    // The rating shows, the keyboard on its first choice, whose ring shows it.
    const auto ratingHasTheKeyboard = [](Desk& desk) {
        // The rating shows with the keyboard on its first choice, the dropped-call button inside
        // the rating's own view.
        return desk.conversationPane()->displayState() == ConversationSplitViewPaneViewController::DisplayStateRateCall &&
               desk.focusIs(QStringLiteral("RateCallViewController/droppedCallButton"));
    };
    // Ends the call from the call screen's End with Return and waits for the rating to take the
    // keyboard.
    const auto inCallToBeRated = [inCallAskedToRate, ratingHasTheKeyboard](Desk& desk) {
        inCallAskedToRate(desk);
        // The area keeps the walk off the bubble's End button of the same name.
        desk.tabTo(QStringLiteral("VoiceCallViewController/endCallButton"));
        desk.key(Qt::Key_Return);
        EXPECT_TRUE(spin_until([&] { return ratingHasTheKeyboard(desk); }))
            << "the rating did not take the keyboard; it is on " << desk.focusName().toStdString();
    };
    // The call is over, and the keyboard is back on the control of Ben's conversation.
    const auto endedBackOn = [](const char* control) {
        // No call, ben still current, the conversation shown rather than a call or rating screen,
        // and the keyboard on the control.
        return [control](Desk& desk) {
            // isCurrentlyInSession is checked first, so a call still live fails the check
            // straightaway.
            return !desk.calls->isCurrentlyInSession() && desk.services.contacts->currentContact() == desk.ben &&
                   desk.conversationPane()->displayState() == ConversationSplitViewPaneViewController::DisplayStateConversation &&
                   desk.focusIs(QString::fromLatin1(control));
        };
    };
    // The same check as conversationOf, bound under another name for the conversation-button case.
    const auto composeOf = [](const ContactModelPtr Desk::*who) {
        return [who](Desk& desk) {
            return desk.services.contacts->currentContact() == desk.*who &&
                   desk.focus() == desk.conversationPane()->composeMessageViewController()->textView();
        };
    };
    // A predicate that the call service was asked for the named request at some point.
    const auto requested = [](const char* what) {
        // contains matches a whole entry, so "accept" does not match "reject" and "microphone 0"
        // needs that exact level.
        return [what](Desk& desk) { return desk.callService->requests.contains(QString::fromLatin1(what)); };
    };
    // Message sounds are off for a new user.
    const auto soundsOn = [](Desk&) { return UserManager::sharedManager()->user()->playMessageSounds(); };
    // The menu counts when it is the active popup and its first action is Delete Contact, in the
    // current language.
    const auto menuOffersDelete = [](Desk&) {
        // qobject_cast gives null when the active popup is no QMenu or there is none.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // The text is looked up through LanguageManager, so the check holds in whatever language
        // is set.
        return menu && !menu->actions().isEmpty() &&
               menu->actions().front()->text() == LanguageManager::stringForString(QStringLiteral("Delete Contact"));
    };
    // Controls that share a name, such as tableView in the preferences and in the transcript, are
    // told apart by the window state the arrange step sets.
    const Case cases[] = {
        {"main window", "preferencesButton", Return, "the preferences open", {}, preferencesShown},
        {"main window", "preferencesButton", Space, "the preferences open", {}, preferencesShown},
        {"main window", "searchField", Down, "the list has the keyboard on its first contact", {},
         [](Desk& desk) { return desk.focusName() == QLatin1String("contactListTableView") && desk.currentRow() == desk.rowOf(desk.ann); }},
        {"main window", "searchField", Return, "the contact found opens",
         [](Desk& desk) {
             // Walks to the search field before typing, so the text goes into it and not into the
             // first control.
             desk.tabTo(QStringLiteral("searchField"));
             // Typed without Return; the case's own Return opens the one contact found.
             QTest::keyClicks(desk.focus(), QStringLiteral("be"));
         },
         conversationOf(&Desk::ben)},
        {"main window", "contactListTableView", Down, "the next contact, past the header",
         [](Desk& desk) { desk.onRowOf(desk.ann); },
         [](Desk& desk) { return desk.currentRow() == desk.rowOf(desk.ben); }},
        {"main window", "contactListTableView", Return, "the conversation opens",
         [](Desk& desk) { desk.onRowOf(desk.ben); },
         conversationOf(&Desk::ben)},
        {"main window", "contactListTableView", Space, "the conversation opens",
         [](Desk& desk) { desk.onRowOf(desk.cy); },
         conversationOf(&Desk::cy)},
        {"main window", "contactListTableView", Delete, "asks whether to delete the contact",
         [](Desk& desk) { desk.onRowOf(desk.ben); },
         asked("WARNING_CONFIRM_DELETE_CONTACT")},
        {"main window", "contactListTableView", MenuKey, "the contact's menu opens",
         [](Desk& desk) { desk.onRowOf(desk.ben); },
         menuOffersDelete},
        {"main window", "contactListTableView", ShiftF10, "the contact's menu opens",
         [](Desk& desk) { desk.onRowOf(desk.cy); },
         menuOffersDelete},
        {"main window", "acceptButton", Return, "Ann is a friend", {},
         [](Desk& desk) { return !desk.ann->hasPendingInvitation() && !desk.ann->isBlocked(); }},
        {"main window", "rejectButton", Space, "Ann is turned away", {},
         [](Desk& desk) { return desk.ann->isBlocked(); }},
        {"main window", "addButton", Return, "the add-contact pane opens, typing goes into it", {}, addPaneOpen},
        {"main window", "addButton", Space, "the add-contact pane opens, typing goes into it", {}, addPaneOpen},
        {"add-contact pane", "searchTextField", Escape, "the pane closes, the keyboard on \"+\"",
         [](Desk& desk) {
             // Opens the add-contact pane from the keyboard, as the addButton cases do.
             desk.tabTo(QStringLiteral("addButton"));
             desk.key(Qt::Key_Return);
             // Waits for the pane's field to take the focus; the result is not checked, and tabTo
             // fails the case if the field is not reached.
             spin_until([&] { return desk.focusName() == QLatin1String("searchTextField"); });
         },
         [](Desk& desk) {
             // One view controller on the stack again means the pane has gone.
             return desk.controller->sidebarViewController()->contactsListModalNavigationController()->viewControllers().size() == 1 &&
                    desk.focusName() == QLatin1String("addButton");
         }},
        {"main window", "voiceCallButton", Return, "Ben is called", openConversationWithBen, requested("call")},
        {"main window", "tableView", Return, "the whisper opens", openConversationWithBen,
         [](Desk& desk) { return desk.whisper->whisperViewed() > 0; }},
        {"main window", "tableView", Space, "the whisper opens", openConversationWithBen,
         [](Desk& desk) { return desk.whisper->whisperViewed() > 0; }},
        {"main window", "textView", Tab, "the keyboard goes round to the sidebar, no tab typed", openConversationWithBen,
         [](Desk& desk) {
             // Tab goes round to the first control and is not typed into the compose box, which
             // stays empty.
             return desk.focusName() == QLatin1String("contactsButton") &&
                    desk.conversationPane()->composeMessageViewController()->textView()->toPlainText().isEmpty();
         }},
        {"main window", "textView", ControlTab, "the keyboard goes round to the sidebar", openConversationWithBen,
         [](Desk& desk) { return desk.focusName() == QLatin1String("contactsButton"); }},
        {"preferences", "contactsButton", Return, "the contacts come back",
         [](Desk& desk) { desk.showPreferences(); },
         [](Desk& desk) { return desk.controller->currentRightPaneViewController() == 0; }},
        {"preferences", "tableView", Down, "the next pane opens", [](Desk& desk) { desk.showPreferences(); },
         [](Desk& desk) {
             // The contact-information pane is found by its view's object name once the list moves
             // down from the first pane.
             return desk.window()->findChild<QWidget*>(QStringLiteral("PreferencesContactInformationViewController")) != nullptr;
         }},
        {"preferences", "tableView", Tab, "the keyboard goes into the pane", [](Desk& desk) { desk.showPreferences(); },
         [](Desk& desk) { return desk.focusName() == QLatin1String("nicknameField"); }},
        {"preferences", "tableView", ControlTab, "the keyboard goes into the pane, the pane stays",
         [](Desk& desk) { desk.showPreferences(); },
         [](Desk& desk) {
             // Ctrl+Tab moves the focus into the pane without changing which pane shows.
             return desk.focusName() == QLatin1String("nicknameField") &&
                    desk.window()->findChild<QWidget*>(QStringLiteral("PreferencesContactInformationViewController")) == nullptr;
         }},
        {"preferences: nickname", "saveButton", Return, "the nickname is saved",
         [](Desk& desk) {
             // The nickname field holds "Ivy", so End and a typed "y" give "Ivyy", which the case
             // expects saved.
             desk.showPreferences();
             desk.tabTo(QStringLiteral("nicknameField"));
             // End puts the cursor after the current nickname, so the letter is appended rather
             // than replacing it.
             desk.key(Qt::Key_End);
             QTest::keyClicks(desk.focus(), QStringLiteral("y"));
         },
         [](Desk&) { return UserManager::sharedManager()->user()->nickname() == QStringLiteral("Ivyy"); }},
        {"preferences: contact information", "addButton", Return, "the address is signed up",
         [](Desk& desk) {
             // Row 1 is the contact-information pane; the identity typed here is what the sign-up
             // request records.
             desk.showPreferencesPane(1);
             desk.tabTo(QStringLiteral("identityTextField"));
             QTest::keyClicks(desk.focus(), QStringLiteral("ivy@example.org"));
         },
         [](Desk& desk) { return desk.userService->requests.contains(QStringLiteral("sign up email:ivy@example.org")); }},
        {"preferences: notifications", "playSoundsButton", Space, "message sounds go on",
         [](Desk& desk) { desk.showPreferencesPane(3); }, soundsOn},
        {"preferences: notifications", "playSoundsButton", Return, "message sounds go on",
         [](Desk& desk) { desk.showPreferencesPane(3); }, soundsOn},
        {"preferences: notifications", "ringtonePopUpButton", Space, "the ringtones show",
         [](Desk& desk) { desk.showPreferencesPane(3); },
         [](Desk& desk) {
             // Space opens the combo box's popup list, which is visible only while it is open.
             auto* popUp = desk.window()->findChild<QComboBox*>(QStringLiteral("ringtonePopUpButton"));
             return popUp && popUp->view()->isVisible();
         }},
        {"preferences: move account", "revealButton", Return, "asks before the code shows",
         [](Desk& desk) { desk.showPreferencesPane(4); }, asked("WARNING_REVEAL_MOVE_ACCOUNT_CODE")},
        {"preferences: delete history", "deleteHistoryButton", Return, "asks whether to delete the history",
         [](Desk& desk) { desk.showPreferencesPane(6); }, [](Desk& desk) { return !desk.alerts.empty(); }},
        {"preferences: be added", "publicKeyLabel", Return, "the key text is copied, the notice shows", beAdded, keyCopied},
        {"preferences: be added", "publicKeyLabel", Space, "the key text is copied, the notice shows", beAdded, keyCopied},
        {"preferences: be added", "publicKeyLabel", ControlC, "the key text is copied, the notice shows", beAdded, keyCopied},
        {"preferences: about", "termsLink", ShiftTab, "the link before it", [](Desk& desk) { desk.showPreferencesPane(7); },
         focusOn("licenseLink")},
        {"preferences: about", "licenseLink", ShiftTab, "the link before it", [](Desk& desk) { desk.showPreferencesPane(7); },
         focusOn("supportLink")},
        {"preferences: move account", "revealButton", Return, "the code shows, the keyboard stays in the preferences",
         [](Desk& desk) {
             // With a country set, the reveal shows the code; the other revealButton case, with no
             // country set, expects an alert instead.
             UserManager::sharedManager()->user()->setCountry(std::make_shared<CountryModel>("Portugal", "351", "PT"));
             desk.showPreferencesPane(4);
         },
         [](Desk& desk) {
             // The keyboard stays on the preferences list and the preferences stay in the right
             // pane after the code shows.
             auto* code = desk.window()->findChild<QWidget*>(QStringLiteral("qrCodeImage"));
             return code && code->isVisible() && desk.focusName() == QLatin1String("tableView") &&
                    desk.controller->currentRightPaneViewController() == 1;
         }},
        {"preferences: about", "supportLink", Return, "the support page opens in the browser",
         [](Desk& desk) { desk.showPreferencesPane(7); },
         [](Desk& desk) {
             // The link opened is caught by the Desk's LinkCatcher, so a link opened shows up in
             // its list.
             return desk.links && !desk.links->opened.isEmpty();
         }},
        {"call screen, Ben calling", "answerCallButton", Space, "the call is answered", callFromBen, requested("accept")},
        {"call screen, Ben calling", "ignoreCallButton", Return, "the call is ignored", callFromBen, requested("reject")},
        {"call screen, Ben calling", "ignoreCallButton", Escape, "the call is ignored", callFromBen, requested("reject")},
        {"call screen, in a call", "microphoneButton", Return, "the microphone goes off", inCallWithBen,
         requested("microphone 0")},
        {"call screen, in a call", "conversationButton", Escape, "the conversation shows, the call goes on", inCallWithBen,
         [](Desk& desk) {
             // Escape on the conversation button shows the conversation while the session stays
             // live.
             return desk.conversationPane()->displayState() == ConversationSplitViewPaneViewController::DisplayStateConversation &&
                    desk.calls->isCurrentlyInSession();
         }},
        {"call screen, in a call", "VoiceCallViewController/endCallButton", Return, "the call ends", inCallWithBen,
         requested("drop")},
        {"call screen, in a call", "VoiceCallViewController/endCallButton", Return,
         "the call ends, the keyboard back in the compose box", inCallFromTheComposeBox, endedBackOn("textView")},
        {"call screen, in a call", "VoiceCallViewController/endCallButton", Space,
         "the call ends, the keyboard back in the compose box", inCallFromTheComposeBox, endedBackOn("textView")},
        {"call screen, in a call", "microphoneButton", ClickOnEnd, "the call ends, the keyboard back in the compose box",
         inCallFromTheComposeBox, endedBackOn("textView")},
        {"call screen, in a call", "microphoneButton", PeerHangsUp, "the call ends, the keyboard back in the compose box",
         inCallFromTheComposeBox, endedBackOn("textView")},
        {"call screen, in a call", "VoiceCallViewController/endCallButton", Return,
         "the call ends, the keyboard back on the transcript it came from", inCallWithBenFrom("tableView"),
         endedBackOn("tableView")},
        {"call bubble over the call screen", "voiceCallBubbleView/endCallButton", Return,
         "the call ends, the keyboard back in the compose box", inCallFromTheComposeBox, endedBackOn("textView")},
        {"call screen, in a call", "microphoneButton", Escape, "the conversation shows, the keyboard back in the compose box",
         inCallFromTheComposeBox,
         [](Desk& desk) {
             // Escape from the microphone leaves the call running and returns the keyboard to the
             // compose box it left.
             return desk.calls->isCurrentlyInSession() &&
                    desk.conversationPane()->displayState() == ConversationSplitViewPaneViewController::DisplayStateConversation &&
                    desk.focusIs(QStringLiteral("textView"));
         }},
        {"rating after the call", "cancelButton", Return, "the keyboard back in the compose box", inCallToBeRated,
         endedBackOn("textView")},
        {"call screen, in a call asked to rate", "microphoneButton", PeerHangsUp,
         "the rating shows with the keyboard on its first choice", inCallAskedToRate, ratingHasTheKeyboard},
        {"call screen, in a call asked to rate", "VoiceCallViewController/endCallButton", Return,
         "the rating shows with the keyboard on its first choice", inCallAskedToRate, ratingHasTheKeyboard},
        {"main window, in a call asked to rate", "contactListTableView", PeerHangsUp,
         "the rating shows with the keyboard on its first choice", inCallAskedToRate, ratingHasTheKeyboard},
        {"main window, in a call asked to rate", "searchField", PeerHangsUp,
         "the rating shows, the keyboard stays in the field being typed in",
         [inCallAskedToRate](Desk& desk) {
             // The call is answered from the compose box, then the user moves to the search field
             // and types, so a later hang-up finds them typing there.
             inCallAskedToRate(desk);
             desk.tabTo(QStringLiteral("searchField"));
             QTest::keyClicks(desk.focus(), QStringLiteral("c"));
         },
         [](Desk& desk) {
             return desk.conversationPane()->displayState() == ConversationSplitViewPaneViewController::DisplayStateRateCall &&
                    desk.focusIs(QStringLiteral("searchField"));
         }},
        {"rating after the call", "droppedCallButton", Space, "the choice is made, Submit can be pressed", inCallToBeRated,
         [](Desk& desk) {
             // Both buttons are looked up by name in the whole window; checking the choice must
             // enable Submit.
             auto* choice = desk.window()->findChild<QAbstractButton*>(QStringLiteral("droppedCallButton"));
             auto* submit = desk.window()->findChild<QAbstractButton*>(QStringLiteral("submitButton"));
             return choice && choice->isChecked() && submit && submit->isEnabled();
         }},
        {"call screen, in a call", "conversationButton", Return, "the conversation shows, the keyboard in its compose box",
         inCallWithBen, composeOf(&Desk::ben)},
        {"call screen, Ben calling", "answerCallButton", Return, "answered, the keyboard stays on the call screen", callFromBen,
         [](Desk& desk) {
             // The fake only records the accept, so this predicate starts the call once the accept
             // is seen and the call controls are not yet shown; spin_until re-runs it until the
             // focus reaches the microphone.
             if (desk.callService->requests.contains(QStringLiteral("accept")) && !desk.shows("microphoneButton"))
                 desk.calls->onVoiceCallDidStart(11);
             return desk.focusName() == QLatin1String("microphoneButton");
         }},
        {"main window, in a call", "contactListTableView", Escape, "the call's screen shows with the keyboard", inCallWithBen,
         callScreenHasTheKeyboard},
        {"main window, in a call", "textView", Escape, "the call's screen shows with the keyboard, over Cy's draft",
         typingADraft(inCallWithBenInCysConversation), callScreenOverTheDraftTo(&Desk::cy)},
        {"main window, in a call", "textView", Escape, "the call's screen shows with the keyboard, over the draft",
         typingADraft(inCallBackInTheComposeBox), callScreenOverTheDraftTo(&Desk::ben)},
        {"preferences, in a call", "tableView", Escape, "the call's screen shows with the keyboard",
         [inCallWithBen](Desk& desk) {
             // Opening the preferences during the call takes the right pane away from the call
             // screen; Escape must bring the screen back.
             inCallWithBen(desk);
             desk.showPreferences();
         },
         callScreenHasTheKeyboard},
        {"call bubble, in a call", "endCallButton", Return, "the call ends, the keyboard back on the control before the bubble",
         inCallWithBenInCysConversation,
         [](Desk& desk) { return !desk.calls->isCurrentlyInSession() && desk.focusName() == QLatin1String("addButton"); }},
        {"call bubble, Cy calling", "answerButton", Return, "the call is answered",
         [](Desk& desk) { desk.callComesIn(desk.cy); }, requested("accept")},
        {"call bubble, Cy calling", "answerButton", Escape, "the call is ignored",
         [](Desk& desk) { desk.callComesIn(desk.cy); }, requested("reject")},
    };
    // Every case gets its own Desk and link catcher, so no state carries from one case to the
    // next.
    for (const Case& each : cases) {
        // The trace names window, control and key, which is enough to tell apart cases that share
        // a control.
        SCOPED_TRACE(std::string(each.window) + " / " + each.control + " / " + each.key.name);
        Desk desk;
        // Declared after the Desk, so it is destroyed before it; desk.links points at it only for
        // this pass.
        LinkCatcher links;
        desk.links = &links;
        if (each.arrange) each.arrange(desk);
        // A control that Tab cannot reach fails only this case; continue moves on to the next.
        if (!desk.tabTo(QString::fromLatin1(each.control))) {
            ADD_FAILURE() << "Tab never reached it; the focus is on " << desk.focusName().toStdString();
            continue;
        }
        // act replaces the key, as with a click on End or the peer hanging up.
        if (each.key.act)
            each.key.act(desk);
        else
            desk.key(each.key.key, each.key.modifiers);
        // Polled for up to 20 seconds, since calls, alerts and pane changes finish after the key
        // returns.
        EXPECT_TRUE(spin_until([&] { return each.happened(desk); }, std::chrono::seconds(20)))
            << "expected: " << each.result << "; the focus is on " << desk.focusName().toStdString();
    }
}

// A call that comes in puts the keyboard on its Answer, in the bubble as on the call screen,
// so that Return answers it and Escape ignores it; not while the user is typing in a field
// that stays, where a Return meant for the text would answer the call.
TEST(KeyboardWalk, ACallComingInGivesItsAnswerTheKeyboardUnlessTheUserIsTyping)
{
    // caller picks which contact calls, keyboardOn is where the focus must land, and typed is the
    // text the field must keep.
    struct Case {
        const char* where;
        std::function<void(Desk&)> arrange;
        // A pointer to a Desk member, read as desk.*each.caller once the pass's Desk exists.
        ContactModelPtr Desk::*caller;
        const char* keyboardOn;
        // What was typed and must still be there; none where the keyboard was on no field.
        const char* typed = nullptr;
    };
    // Walks to the field and types the text; the returned lambda keeps the pointers, which point
    // at string literals.
    const auto typeInto = [](const char* field, const char* text) {
        return [field, text](Desk& desk) {
            EXPECT_TRUE(desk.tabTo(QString::fromLatin1(field))) << field;
            QTest::keyClicks(desk.focus(), QString::fromLatin1(text));
        };
    };
    // Cy calls while ben's conversation is open, or with nothing open, so the call shows in the
    // bubble; ben calling in his open conversation rings on the call screen.
    const Case cases[] = {
        {"nothing open, the keyboard on the first control", {}, &Desk::cy, "voiceCallBubbleView/answerButton"},
        {"nothing open, the keyboard in the contact list",
         [](Desk& desk) { desk.onRowOf(desk.ben); }, &Desk::cy, "voiceCallBubbleView/answerButton"},
        {"the preferences, the keyboard in their list",
         [](Desk& desk) {
             desk.showPreferences();
             desk.tabTo(QStringLiteral("tableView"));
         },
         &Desk::cy, "voiceCallBubbleView/answerButton"},
        {"Ben's conversation, the keyboard on its transcript",
         [](Desk& desk) {
             desk.openConversation(desk.ben);
             desk.tabTo(QStringLiteral("tableView"));
         },
         &Desk::cy, "voiceCallBubbleView/answerButton"},
        {"Ben's conversation, Ben calls, the keyboard in the compose box",
         [](Desk& desk) {
             desk.openConversation(desk.ben);
             desk.tabTo(QStringLiteral("textView"));
         },
         &Desk::ben, "VoiceCallViewController/answerCallButton"},
        {"Ben's conversation, Ben calls, the keyboard in the contact list",
         [](Desk& desk) {
             desk.openConversation(desk.ben);
             desk.onRowOf(desk.cy);
         },
         &Desk::ben, "VoiceCallViewController/answerCallButton"},
        {"nothing open, typing a search", typeInto("searchField", "c"), &Desk::cy, "searchField", "c"},
        {"Ben's conversation, Ben calls, typing a search",
         [typeInto](Desk& desk) {
             desk.openConversation(desk.ben);
             typeInto("searchField", "c")(desk);
         },
         &Desk::ben, "searchField", "c"},
        {"Ben's conversation, typing to him",
         [typeInto](Desk& desk) {
             desk.openConversation(desk.ben);
             typeInto("textView", "see you")(desk);
         },
         &Desk::cy, "textView", "see you"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.where);
        Desk desk;
        if (each.arrange) each.arrange(desk);
        // Rings through the manager directly rather than through callComesIn, so the focus left by
        // the arrange step is kept.
        desk.calls->onDidReceiveVoiceCall(11, *(desk.*each.caller)->publicKey());
        // ASSERT, because the focus checks below mean nothing if no answer control appeared.
        ASSERT_TRUE(spin_until([&] { return desk.shows("answerButton") || desk.shows("answerCallButton"); }))
            << "the call never showed";
        // The focus must move to the answer control, or stay in the field being typed in.
        EXPECT_TRUE(spin_until([&] { return desk.focusIs(QString::fromLatin1(each.keyboardOn)); }))
            << "expected the keyboard on " << each.keyboardOn << "; it is on " << desk.focusName().toStdString();
        // For typing cases the field must still hold its text, and Return is not pressed, since it
        // would go into the text.
        if (each.typed) {
            auto* field = desk.focus();
            // The text is read from whichever kind of field has the focus; any other widget gives
            // an empty string, which fails the comparison.
            const QString text = qobject_cast<QLineEdit*>(field)  ? qobject_cast<QLineEdit*>(field)->text()
                                 : qobject_cast<QTextEdit*>(field) ? qobject_cast<QTextEdit*>(field)->toPlainText()
                                                                   : QString();
            EXPECT_EQ(text.toStdString(), each.typed);
            // Return is skipped for typing cases, so no accept is expected from them.
            continue;
        }
        // Return on the answer control must answer, recorded as "accept" by the fake.
        desk.key(Qt::Key_Return);
        EXPECT_TRUE(spin_until([&] { return desk.callService->requests.contains(QStringLiteral("accept")); }))
            << "Return did not answer the call";
    }
}

}  // namespace
