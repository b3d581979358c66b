/*
 * Tests four preferences panes: nickname, notifications, delete history and about. Each pane is
 * shown off-screen in a navigation stack of its own. Fixtures install shared services, such as the
 * sound manager, the conversations manager and an alert responder, before the pane is built, and
 * remove them in their destructors. Each test drives a pane with simulated clicks, key presses and
 * menu choices. It then checks the stored defaults, the posted notifications, the store's rows and
 * pixels of the drawn view.
 */
#include "preferences_fixture.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Foundation/notification_names.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/messages_coordinator.h"
#include "Core/sound_manager.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Controls/hyperlink.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_about_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_delete_history_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_list_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_nickname_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_notifications_view_controller.h"

#include "app/support/conversation_fakes.h"
#include "app/support/pixel_probe.h"
#include "app/support/store_fixture.h"

#include <QLabel>
#include <QPushButton>
#include <QSoundEffect>
#include <QTest>

using namespace tavlo::test;

namespace {

// A pane shown in a stack of its own, as the preferences pane holds it.
template <typename Pane>
struct ShownPane {
    // The pane is declared before the stack because members are built in declaration order and the
    // stack is built from this pointer; if the two were swapped, the stack would get an empty
    // pointer.
    std::shared_ptr<Pane> pane = std::make_shared<Pane>();
    NavigationController stack{QRect(0, 0, 600, 553), pane};
    ShownPane()
    {
        // With WA_DontShowOnScreen, show() lays the view out and marks it visible without opening
        // a window, which is why the about test can expect its links to be visible.
        stack.view()->setAttribute(Qt::WA_DontShowOnScreen);
        stack.view()->show();
        // Runs the pending layout and show events so that the pane is settled before any test
        // reads it.
        QApplication::processEvents();
    }
};

// ---- nickname

class NicknamePaneTest : public PreferencesFixture {
protected:
    // A member is built after the PreferencesFixture base, so the pane reads the nickname the base
    // has stored ("Ann" in the first test).
    ShownPane<PreferencesNicknameViewController> shown;
    TextField* field() { return shown.pane->nicknameField(); }
    Button* save() { return shown.pane->saveButton(); }
    // Replaces the whole content as a user would: focus, select all, one Backspace, then the new
    // text, so each call starts from an empty field.
    void retype(const QString& text)
    {
        field()->setFocus();
        field()->selectAll();
        QTest::keyClick(field(), Qt::Key_Backspace);
        // QTest types ASCII only; other text arrives as an input method would give it.
        bool ascii = true;
        // A single character at or above 0x80 sends the whole text through insert(); "Zoë" goes
        // that way because of its ë, while "B e a" is typed key by key.
        for (QChar c : text) ascii = ascii && c.unicode() < 0x80;
        if (ascii)
            QTest::keyClicks(field(), text);
        else
            field()->insert(text);
    }
};

// The pixel 3 px in from the bottom-left corner of the drawn pane is compared with the expected
// light background.
TEST_F(NicknamePaneTest, it_opens_with_the_stored_nickname_and_save_disabled)
{
    EXPECT_EQ(field()->text(), QStringLiteral("Ann"));
    EXPECT_FALSE(save()->isEnabled());
    const QImage pane = drawn(*shown.pane->view());
    EXPECT_TRUE(near(pixelAt(pane, 3, pane.height() - 3), QColor(0xEF, 0xEF, 0xEF)));
}

TEST_F(NicknamePaneTest, save_is_enabled_only_while_the_edit_leaves_a_valid_nickname)
{
    // Trailing blanks and empty text disable save, while inner blanks and non-ASCII letters keep
    // it enabled; each case is retyped from an empty field, so the order of the cases does not
    // matter.
    const struct {
        const char* typed;
        bool enabled;
    } cases[] = {
        {"Bea", true}, {"Bea ", false}, {"", false}, {"B e a", true}, {"Zoë", true},
    };
    for (const auto& c : cases) {
        retype(QString::fromUtf8(c.typed));
        EXPECT_EQ(save()->isEnabled(), c.enabled) << "'" << c.typed << "'";
    }
    // A leading blank is refused by the field itself.
    retype(QStringLiteral(" Bea"));
    EXPECT_FALSE(field()->text().startsWith(QLatin1Char(' ')));
}

TEST_F(NicknamePaneTest, saving_stores_the_nickname_posts_it_and_the_list_shows_it)
{
    // The list view is loaded before the save, so row 0 checks that an already built list shows
    // the new nickname.
    PreferencesListViewController list;
    list.view();
    NotificationRecorder recorder({QString::fromLatin1(kUserDidUpdateNickname)});
    retype(QStringLiteral("Bea"));
    QTest::mouseClick(save(), Qt::LeftButton);
    EXPECT_EQ(user->nickname(), QStringLiteral("Bea"));
    // A fresh UserModel over the same defaults proves that the nickname was written through, not
    // only kept in the live user object.
    EXPECT_EQ(UserModel(defaults).nickname(), QStringLiteral("Bea")) << "not written to the user defaults";
    ASSERT_EQ(recorder.posted().size(), 1u);
    // The notification carries no sender object and an empty userInfo.
    EXPECT_FALSE(recorder.posted()[0].object.isValid());
    EXPECT_TRUE(recorder.posted()[0].userInfo.isEmpty());
    EXPECT_EQ(list.tableViewViewForRow(0)->titleLabel()->text(), QStringLiteral("Bea"));
    EXPECT_EQ(field()->text(), QStringLiteral("Bea"));
}

// Return with unchanged text posts nothing, Return with an invalid edit ("Bea ") neither posts nor
// stores, and only a valid edit saves once and drops focus from the field.
TEST_F(NicknamePaneTest, return_saves_only_a_valid_edit_and_ends_editing)
{
    NotificationRecorder recorder({QString::fromLatin1(kUserDidUpdateNickname)});
    field()->setFocus();
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_TRUE(recorder.posted().empty()) << "nothing was edited";

    retype(QStringLiteral("Bea "));
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_TRUE(recorder.posted().empty());
    EXPECT_EQ(user->nickname(), QStringLiteral("Ann"));

    retype(QStringLiteral("Cleo"));
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(recorder.posted().size(), 1u);
    EXPECT_EQ(user->nickname(), QStringLiteral("Cleo"));
    EXPECT_FALSE(field()->hasFocus());
}

// ---- notifications

class NotificationsPaneTest : public PreferencesFixture {
protected:
    // The message sound and the shared sound manager must be set before the pane exists, because
    // the pane reads them when it is built. That is why the pane sits in a unique_ptr created
    // here, after the member initializers have run.
    NotificationsPaneTest()
    {
        user->setMessageSound(QStringLiteral("Pop"));
        SoundManager::replaceSharedManager(sounds);
        shown = std::make_unique<ShownPane<PreferencesNotificationsViewController>>();
    }
    ~NotificationsPaneTest() override { SoundManager::replaceSharedManager(nullptr); }

    // Setting the index alone is not a user pick; activated is also emitted so that the pane
    // reacts as if the menu had been used.
    void chooseFrom(PopUpButton* button, int index)
    {
        button->setCurrentIndex(index);
        Q_EMIT button->activated(index);
    }
    // section('.', 0, 0) keeps the text before the first dot, so a source named "Pop.wav" gives
    // "Pop"; with no sample player the result is an empty string.
    QString sampleName() const
    {
        QSoundEffect* player = sounds->samplePlayer();
        return player ? player->source().fileName().section(QLatin1Char('.'), 0, 0) : QString();
    }

    // The menus test expects "Simple Beeps" selected as the ringtone although only the message
    // sound was stored, which matches the name this callable returns.
    std::shared_ptr<SoundManager> sounds = std::make_shared<SoundManager>([] { return QStringLiteral("Simple Beeps"); });
    std::unique_ptr<ShownPane<PreferencesNotificationsViewController>> shown;
    PreferencesNotificationsViewController& pane() { return *shown->pane; }
};

TEST_F(NotificationsPaneTest, the_menus_list_the_sounds_in_order_with_the_stored_choices_selected)
{
    const struct {
        PopUpButton* button;
        QStringList names;
        QString selected;
    } menus[] = {
        {pane().messageSoundPopUpButton(), SoundManager::messageSounds(), QStringLiteral("Pop")},
        {pane().ringtonePopUpButton(), SoundManager::ringtones(), QStringLiteral("Simple Beeps")},
    };
    for (const auto& menu : menus) {
        QStringList titles;
        for (int i = 0; i < menu.button->count(); ++i) titles.append(menu.button->itemText(i));
        EXPECT_EQ(titles, menu.names);
        EXPECT_EQ(menu.button->currentText(), menu.selected);
    }
    // These counts fix the list lengths; index 15, chosen in the next test, is therefore the last
    // message sound.
    EXPECT_EQ(SoundManager::messageSounds().size(), 16);
    EXPECT_EQ(SoundManager::ringtones().size(), 12);
    EXPECT_EQ(pane().selectedMessageSound(), QStringLiteral("Pop"));
    EXPECT_EQ(pane().selectedRingtone(), QStringLiteral("Simple Beeps"));
}

// A second pane is built after the stored ringtone changes because the fixture's pane has already
// read its value; -1 means no entry is selected.
TEST_F(NotificationsPaneTest, a_stored_name_outside_the_list_selects_nothing)
{
    user->setRingtoneSound(QStringLiteral("Gone"));
    ShownPane<PreferencesNotificationsViewController> other;
    EXPECT_EQ(other.pane->ringtonePopUpButton()->currentIndex(), -1);
}

TEST_F(NotificationsPaneTest, each_choice_is_stored_and_its_sample_played)
{
    const QStringList messages = SoundManager::messageSounds();
    const QStringList rings = SoundManager::ringtones();
    const struct {
        bool ringtone;
        int index;
    } choices[] = {{false, 3}, {false, 3}, {true, 5}, {true, 0}, {false, 15}};
    for (const auto& choice : choices) {
        const QString name = (choice.ringtone ? rings : messages).at(choice.index);
        SCOPED_TRACE(name.toStdString());
        QSoundEffect* before = sounds->samplePlayer();
        chooseFrom(choice.ringtone ? pane().ringtonePopUpButton() : pane().messageSoundPopUpButton(), choice.index);
        EXPECT_NE(sounds->samplePlayer(), before) << "a new sample starts at every choice, the same one too";
        EXPECT_EQ(sampleName(), name);
        // The value is read back through a fresh model over the defaults to check that it was
        // stored.
        UserModel stored(defaults);
        EXPECT_EQ(choice.ringtone ? stored.ringtoneSound() : stored.messageSound(), name);
        EXPECT_EQ(choice.ringtone ? pane().selectedRingtone() : pane().selectedMessageSound(), name);
        // Qt Multimedia leaks the sample of an effect deleted while it still loads, which the
        // leak check of the sanitizer build reports; the next choice waits for the load.
        EXPECT_TRUE(spin_until([&] { return sounds->samplePlayer()->status() != QSoundEffect::Loading; }));
    }
}

TEST_F(NotificationsPaneTest, the_switch_toggles_the_stored_flag_and_its_image_only)
{
    const bool initially = user->playMessageSounds();
    EXPECT_EQ(pane().shouldPlayMessageSounds(), initially);
    // Odd presses invert the starting flag and even ones restore it; starting from false, the
    // three presses give true, false, true. Each press must leave the message sound "Pop"
    // untouched.
    for (int press = 1; press <= 3; ++press) {
        QTest::mouseClick(pane().playSoundsButton(), Qt::LeftButton);
        const bool on = (press % 2 == 1) ? !initially : initially;
        EXPECT_EQ(pane().shouldPlayMessageSounds(), on);
        EXPECT_EQ(UserModel(defaults).playMessageSounds(), on);
        EXPECT_EQ(pane().playSoundsButton()->property("imageName").toString(),
                  on ? QStringLiteral("play-sounds-checked") : QStringLiteral("play-sounds"));
        EXPECT_EQ(UserModel(defaults).messageSound(), QStringLiteral("Pop"));
    }
    EXPECT_EQ(sounds->samplePlayer(), nullptr) << "the switch plays nothing";
}

// ---- delete history

class DeleteHistoryPaneTest : public StoreFixture {
protected:
    // The messenger drops every send, so the three fixture messages stay in StatusSending.
    struct Messenger : IConversationMessenger {
        void sendMessage(const QString&, const QString&, std::int64_t, std::int64_t, const QString&) override {}
    };
    DeleteHistoryPaneTest()
    {
        ConversationsManager::replaceSharedManager(conversations);
        // The responder records every alert and returns the current value of answer, so each test
        // sets answer before its click to pick a button by index.
        AlertManager::setResponder([this](const AlertManager::Alert& alert) {
            alerts.push_back(alert);
            return answer;
        });
        for (int i = 0; i < 3; ++i) {
            // await_handler waits until done is called and unpacks its single argument.
            auto [message] = await_handler<MessageModelPtr>(
                [&](auto done) { conversations->sendMessageString(QStringLiteral("hello %1").arg(i), 0, contact, done); });
            EXPECT_EQ(message->status(), MessageModel::StatusSending);
        }
    }
    // The responder and the shared manager are cleared first. A short spin then lets queued work
    // run while the fixture members still exist.
    ~DeleteHistoryPaneTest() override
    {
        AlertManager::setResponder({});
        ConversationsManager::replaceSharedManager(nullptr);
        spin_for(std::chrono::milliseconds(20));
    }
    // A query that yields no value gives -1, so a failure cannot pass for an empty table.
    qint64 messageRows() const { return rawInteger("SELECT count(*) FROM Message").value_or(-1); }

    ScopedConversationReporters reporters;
    std::shared_ptr<MessagesCoordinator> messages = std::make_shared<MessagesCoordinator>(store);
    std::shared_ptr<ContactsManager> contacts = ContactsManager::make(coordinator);
    // messages and contacts are declared above this member, so they already exist when this
    // initializer uses messages and captures this for the contacts callback.
    std::shared_ptr<ConversationsManager> conversations = ConversationsManager::make(
        {messages, std::make_shared<Messenger>(), nullptr, [this] { return contacts; },
         [] { return QStringLiteral("aa").repeated(32); }, [] { return QStringLiteral("default_user"); }, {}});
    ContactModelPtr contact = ContactModel::modelForPublicKey(QStringLiteral("bb").repeated(32));
    std::vector<AlertManager::Alert> alerts;
    int answer = 0;
};

// answer 0 selects the first button, "Cancel".
TEST_F(DeleteHistoryPaneTest, cancelling_the_warning_keeps_every_message)
{
    ShownPane<PreferencesDeleteHistoryViewController> shown;
    NotificationRecorder recorder({QString::fromLatin1(kDidDeleteAllConversations)});
    ASSERT_EQ(messageRows(), 3);
    answer = 0;
    QTest::mouseClick(shown.pane->deleteHistoryButton(), Qt::LeftButton);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, QStringLiteral("Delete history"));
    // A question that cannot be undone: cancel first (the default), the action named.
    EXPECT_EQ(alerts[0].style, AlertManager::Style::Question);
    EXPECT_EQ(alerts[0].buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Delete history")}));
    // A fixed wait gives any deletion a chance to happen before the test checks that none did.
    spin_for(std::chrono::milliseconds(100));
    EXPECT_EQ(messageRows(), 3);
    EXPECT_TRUE(conversations->hasConversations());
    EXPECT_TRUE(recorder.posted().empty());
}

TEST_F(DeleteHistoryPaneTest, confirming_it_empties_the_store_and_the_conversations)
{
    ShownPane<PreferencesDeleteHistoryViewController> shown;
    NotificationRecorder recorder({QString::fromLatin1(kDidDeleteAllConversations)});
    // answer 1 selects the second button, "Delete history".
    answer = 1;
    QTest::mouseClick(shown.pane->deleteHistoryButton(), Qt::LeftButton);
    ASSERT_EQ(alerts.size(), 1u);
    // The notification is awaited first, so the store and conversation checks see the completed
    // delete.
    ASSERT_TRUE(spin_until([&] { return recorder.posted().size() == 1; }));
    EXPECT_EQ(messageRows(), 0);
    EXPECT_FALSE(conversations->hasConversations());
}

// ---- about

TEST(AboutPaneTest, it_shows_the_short_version_and_the_three_links)
{
    // A plain TEST, because this pane needs neither the user defaults nor the store.
    ShownPane<PreferencesAboutViewController> shown;
    PreferencesAboutViewController& pane = *shown.pane;
    EXPECT_EQ(pane.versionNumber()->text(), QStringLiteral("Tavlo Version ") + QStringLiteral(TAVLO_TEST_SHORT_VERSION));
    const struct {
        Hyperlink* link;
        QUrl url;
        const char* title;
    } links[] = {
        {pane.supportLink(), PreferencesAboutViewController::supportURL(), "Support"},
        {pane.licenseLink(), PreferencesAboutViewController::licenseURL(), "License Agreement"},
        {pane.termsLink(), PreferencesAboutViewController::termsURL(), "Terms of use"},
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.title);
        EXPECT_TRUE(l.url.isValid());
        EXPECT_EQ(l.url.scheme(), QStringLiteral("https"));
        // The link text must hold the fully encoded URL, HTML-escaped, as it appears in rich text.
        EXPECT_TRUE(l.link->text().contains(l.url.toString(QUrl::FullyEncoded).toHtmlEscaped()));
        EXPECT_TRUE(l.link->text().contains(QString::fromLatin1(l.title)));
        EXPECT_TRUE(l.link->isVisible());
    }
    const QImage drawnPane = drawn(*pane.view());
    EXPECT_TRUE(near(pixelAt(drawnPane, 3, drawnPane.height() - 3), QColor(0xEF, 0xEF, 0xEF)));
}

}  // namespace
