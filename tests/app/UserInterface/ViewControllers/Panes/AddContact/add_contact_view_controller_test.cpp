/*
 * Drives the add-contact pane through the shared fixture. Each test presents a fresh pane, types a
 * term into the picker's search field, and submits with Return or the add button. It then checks
 * what the fixture recorded: lookups, invitations, added and subscribed contacts, alerts and
 * pushed invite panes, and whether the modal stack closed. Two tests call the controller's static
 * helpers directly: how a term is classified, and which alert key an error picks. The fixture's
 * switches (registered keys, unanswered identities, kept invitations, injected errors, feed) are
 * set before open() in each test that uses them.
 */
#include "add_contact_fixture.h"

#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_view_controller.h"
#include "UserInterface/ViewControllers/Panes/AddContact/select_identities_view_controller.h"

#include <QTest>

using namespace tavlo::test;

namespace {

// Builds a picker entry whose identifier carries the "people/" prefix; each address and number is
// pushed with false as its second member, which no test varies.
GoogleContactPtr googleContact(const QString& id, const QString& name, const QStringList& emails,
                               const QStringList& phones)
{
    auto contact = std::make_shared<GoogleContact>();
    contact->identifier = QStringLiteral("people/") + id;
    contact->fullName = name;
    for (const QString& email : emails) contact->emailAddresses.push_back({email, false});
    for (const QString& phone : phones) contact->phoneNumbers.push_back({phone, false});
    return contact;
}

// Adds the steps a user takes in the pane: open it, type a term, wait for the add button to settle
// on that term, and look for an alert by its key.
class AddContactViewControllerTest : public AddContactFixture {
protected:
    // Makes a new controller on every call, so looping tests start each case from a fresh pane
    // while the fixture's recordings carry over unless the test clears them.
    void open()
    {
        pane = std::make_shared<AddContactViewController>();
        present(pane);
    }
    // Replaces the whole term: select-all and Backspace empty the field first, so a new term never
    // appends to the previous one.
    void type(const QString& text)
    {
        TextField* field = pane->contactListSelectionView()->searchTextField();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        // What no key types comes in as a paste.
        bool keys = true;
        for (QChar c : text) keys = keys && c.unicode() >= 0x20 && c.unicode() < 0x7f;
        if (keys)
            QTest::keyClicks(field, text);
        else
            field->insert(text);
    }
    // The picker reports a term once its search has run (at most every 0.2 s): wait for the
    // add button to take the term, or, for a term that must not enable it, long enough for
    // the report to have come.
    ::testing::AssertionResult typeAndWait(const QString& text, bool enabled = true)
    {
        Button* add = pane->addContactButton();
        // Typing "x" first forces a term the button must reject, so the wait below sees a fresh
        // transition instead of a state left over from the previous term.
        type(QStringLiteral("x"));
        if (!spin_until([&] { return !add->isEnabled(); })) return ::testing::AssertionFailure() << "still enabled";
        type(text);
        if (enabled)
            return spin_until([&] { return add->isEnabled(); }) ? ::testing::AssertionSuccess()
                                                               : ::testing::AssertionFailure() << "never enabled";
        // With no change to wait for, 500 ms outlasts the picker's report interval, so a button
        // still disabled afterwards counts as refused.
        spin_for(std::chrono::milliseconds(500));
        return add->isEnabled() ? ::testing::AssertionFailure() << "enabled" : ::testing::AssertionSuccess();
    }
    // Builds the expected alert from the key with severity "ERROR" and compares title and text; a
    // match anywhere in the recorded list is enough.
    bool shown(const char* key) const
    {
        const AlertManager::Alert expected = AlertManager::alertForKey(QString::fromLatin1(key), QStringLiteral("ERROR"));
        for (const auto& alert : alerts)
            if (alert.title == expected.title && alert.text == expected.text) return true;
        return false;
    }
    // False until the pane has a loading indicator, then true once that indicator's inner
    // loadingIndicator() is empty.
    bool finishedLoading() const { return pane->loadingIndicator() && !pane->loadingIndicator()->loadingIndicator(); }

    // Replaced on each open(); holds the presented controller for the checks that follow.
    std::shared_ptr<AddContactViewController> pane;
};

// Feeds each term with a country to the static classifier; the cases probe case, exact key length,
// the comma split, and numbers with and without a usable country.
TEST_F(AddContactViewControllerTest, a_term_is_read_as_address_number_key_and_nickname_or_key_in_that_order)
{
    // Sixteen hex digits repeated four times give a 64-character key; the cases cut it to 63 or
    // grow it to 65 to hit the exact length.
    const QString key = QStringLiteral("0123456789abcdef").repeated(4);
    const CountryModelPtr us = CountryManager::sharedInstance()->defaultCountry();
    using Kind = AddContactViewController::TermKind;
    const struct {
        QString term;
        CountryModelPtr country;
        Kind kind;
    } cases[] = {
        {QStringLiteral("ann@example.com"), us, Kind::EmailAddress},
        {QStringLiteral("(212) 555-0134"), us, Kind::PhoneNumber},
        {QStringLiteral("+44 20 7946 0958"), us, Kind::PhoneNumber},
        // A number needs an international form: none without a country, none for an
        // unknown calling code.
        {QStringLiteral("(212) 555-0134"), nullptr, Kind::None},
        {QStringLiteral("+999 555 0134"), us, Kind::None},
        {key.toUpper(), us, Kind::PublicKey},
        {key.left(63), us, Kind::None},
        {key + QStringLiteral("0"), us, Kind::None},
        {key + QStringLiteral(",Ann"), us, Kind::PublicKeyWithNickname},
        {key + QStringLiteral(","), us, Kind::None},
        {QStringLiteral("ann"), us, Kind::None},
        {QString(), us, Kind::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term.toStdString());
        EXPECT_EQ(AddContactViewController::kindOfTerm(c.term, c.country), c.kind);
    }
}

// Every case shares the domain "d", so only the code decides: 5, 4 and 2 get their own keys, while
// 1 and -3 both fall back to the plain key.
TEST_F(AddContactViewControllerTest, errors_choose_their_alert_by_the_cores_result_code)
{
    const struct {
        std::int64_t code;
        const char* key;
    } cases[] = {{5, "E_UNABLE_TO_ADD_CONTACT_NETWORK"},
                 {4, "E_UNABLE_TO_ADD_CONTACT_FILE_ERROR"},
                 {2, "E_UNABLE_TO_ADD_CONTACT_NOT_FOUND"},
                 {1, "E_UNABLE_TO_ADD_CONTACT"},
                 {-3, "E_UNABLE_TO_ADD_CONTACT"}};
    for (const auto& c : cases)
        EXPECT_EQ(AddContactViewController::addContactErrorKey(Error{QStringLiteral("d"), c.code, {}}),
                  QString::fromLatin1(c.key));
}

TEST_F(AddContactViewControllerTest, the_add_button_follows_the_term_and_return_submits_only_while_it_is_enabled)
{
    open();
    Button* add = pane->addContactButton();
    ASSERT_NE(add, nullptr);
    EXPECT_FALSE(add->isEnabled());
    EXPECT_EQ(add->objectName(), QStringLiteral("addContactButton"));
    EXPECT_NE(pane->view()->findChild<ContactListSelectionView*>(), nullptr);
    // The picker sits inside its container widget rather than directly in the pane's view.
    EXPECT_EQ(pane->contactListSelectionView()->parentWidget(), pane->contactListSelectionViewContainer());

    // Return on an empty field must do nothing: 20 ms later no lookup or invitation has been
    // recorded.
    QTest::keyClick(pane->contactListSelectionView()->searchTextField(), Qt::Key_Return);
    spin_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(lookups.isEmpty());
    EXPECT_TRUE(invited.isEmpty());

    // typeAndWait resets each case through "x", so no case depends on the one before it.
    const struct {
        QString term;
        bool enabled;
    } cases[] = {
        {QStringLiteral("ann@example.com"), true},
        {QStringLiteral("ann@"), false},
        {QStringLiteral("(212) 555-0134"), true},
        {QStringLiteral("0123456789ABCDEF").repeated(4), true},
        {QStringLiteral("0123456789abcdef").repeated(4).left(63), false},
        {QStringLiteral("0123456789abcdef").repeated(4) + QStringLiteral(",Ann"), true},
        {QStringLiteral("0123456789abcdef").repeated(4) + QStringLiteral(","), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term.toStdString());
        EXPECT_TRUE(typeAndWait(c.term, c.enabled));
    }
}

TEST_F(AddContactViewControllerTest, an_address_with_a_key_is_invited_added_and_subscribed_and_the_pane_closes)
{
    const QString key = newKey();
    registered.insert(QStringLiteral("email:ann@example.com"), key);
    open();
    ASSERT_TRUE(typeAndWait(QStringLiteral("Ann@Example.com")));
    // Return submits here because the button is enabled by now.
    QTest::keyClick(pane->contactListSelectionView()->searchTextField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntilClosed());

    EXPECT_EQ(lookups, QList<QStringList>{{QStringLiteral("email:ann@example.com")}});
    EXPECT_EQ(invited, QStringList{key});
    EXPECT_EQ(userTypes, std::vector<std::int32_t>{2});
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added.front()->publicKey(), key);
    EXPECT_EQ(added.front()->identity(), QStringLiteral("email:ann@example.com"));
    // The contact is stored with wasSentInvitation false even though an invitation went to its
    // key.
    EXPECT_FALSE(added.front()->wasSentInvitation());
    EXPECT_EQ(subscribed, QList<ContactModelPtr>{added.front()});
    EXPECT_TRUE(alerts.empty());
}

TEST_F(AddContactViewControllerTest, a_typed_key_is_lower_cased_and_takes_everything_after_the_first_comma_as_nickname)
{
    const QString key = newKey();
    open();
    // The nickname itself holds a comma; only the first comma splits, so "Ann, the baker" survives
    // whole, and the upper-cased key is stored in the lower-case form newKey() returned.
    ASSERT_TRUE(typeAndWait(key.toUpper() + QStringLiteral(",Ann, the baker")));
    QTest::mouseClick(pane->addContactButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntilClosed());

    // A typed key needs no lookup, and with no address behind it the contact has no identity.
    EXPECT_TRUE(lookups.isEmpty());
    EXPECT_EQ(invited, QStringList{key});
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added.front()->publicKey(), key);
    EXPECT_EQ(added.front()->nickname(), QStringLiteral("Ann, the baker"));
    EXPECT_EQ(added.front()->identity(), std::nullopt);
}

TEST_F(AddContactViewControllerTest, a_key_added_while_no_server_answers_says_once_that_the_friend_must_add_it_too)
{
    struct Case {
        const char* what;
        bool kept;
        std::size_t alerts;
    };
    // Runs twice with the recordings cleared in between; a key in keptInvitations has its
    // invitation held for a server, and only then does one success alert appear.
    for (const Case& c : {Case{"the invitation went out", false, 0}, Case{"the invitation waits for a server", true, 1}}) {
        SCOPED_TRACE(c.what);
        alerts.clear();
        added.clear();
        subscribed.clear();
        const QString key = newKey();
        if (c.kept) keptInvitations.insert(key);
        open();
        ASSERT_TRUE(typeAndWait(key));
        QTest::mouseClick(pane->addContactButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntilClosed());

        ASSERT_EQ(added.size(), 1);
        EXPECT_EQ(added.front()->publicKey(), key);
        EXPECT_EQ(subscribed, QList<ContactModelPtr>{added.front()});
        // The failure message lists the alert titles, so it shows what did appear.
        ASSERT_EQ(alerts.size(), c.alerts) << alertTitles().join('\n').toStdString();
        if (c.kept) {
            const AlertManager::Alert expected =
                AlertManager::alertForKey(QStringLiteral("SUCCESS_CONTACT_ADDED_WITHOUT_SERVER"), QStringLiteral("SUCCESS"));
            EXPECT_EQ(alerts.front().title, expected.title);
            EXPECT_EQ(alerts.front().text, expected.text);
            EXPECT_TRUE(expected.text.contains(QStringLiteral("Be added"))) << expected.text.toStdString();
        }
    }
}

TEST_F(AddContactViewControllerTest, a_key_that_is_already_a_contact_renews_its_subscription_without_an_alert)
{
    const QString key = newKey();
    ContactModelPtr existing = ContactModel::modelForPublicKey(std::optional<QString>(key));
    existing->setNickname(QStringLiteral("Bo"));
    existing->setIdentity(QStringLiteral("email:bo@example.com"));
    // The fixture's add fails with code 1 in the contacts-coordinator domain; the pane treats that
    // as a contact that already exists and renews the subscription without an alert.
    addError = Error{QString::fromLatin1(ContactsCoordinatorErrorDomain), 1, {}};
    open();
    // "Other" is typed as nickname but must not replace the stored "Bo".
    ASSERT_TRUE(typeAndWait(key + QStringLiteral(",Other")));
    QTest::mouseClick(pane->addContactButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntilClosed());

    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(subscribed, QList<ContactModelPtr>{existing});
    // The nickname the contact had stays; a typed key clears the identity.
    EXPECT_EQ(existing->nickname(), QStringLiteral("Bo"));
    EXPECT_EQ(existing->identity(), std::nullopt);
}

TEST_F(AddContactViewControllerTest, the_users_own_key_is_refused_with_an_alert_and_the_pane_stays_open)
{
    // The user's key can arrive three ways: typed upper-case, typed with a nickname, or returned
    // by a lookup for an address; each must be refused.
    registered.insert(QStringLiteral("email:me@example.com"), userKey);
    const QString terms[] = {userKey.toUpper(), userKey + QStringLiteral(",Myself"), QStringLiteral("me@example.com")};
    for (const QString& term : terms) {
        SCOPED_TRACE(term.toStdString());
        alerts.clear();
        open();
        ASSERT_TRUE(typeAndWait(term));
        QTest::mouseClick(pane->addContactButton(), Qt::LeftButton);
        // The pane stays up, so the wait is on the alert rather than on closing.
        ASSERT_TRUE(spin_until([&] { return !alerts.empty(); }));
        EXPECT_TRUE(shown("E_UNABLE_TO_ADD_CONTACT_OWN_KEY")) << alertTitles().join('\n').toStdString();
        EXPECT_TRUE(invited.isEmpty());
        EXPECT_TRUE(added.isEmpty());
        EXPECT_FALSE(ContactModel::findModelForPublicKey(userKey)) << "the user became a contact";
        // Two controllers is the count the modal stack holds while the pane is open, so the pane
        // was not dismissed.
        EXPECT_EQ(modal->viewControllers().size(), 2u);
        // The loading indicator must wind down even though the add was refused.
        EXPECT_TRUE(spin_until([&] { return finishedLoading(); }));
    }
}

// A key pasted with another person's name (their be-added text) is refused as a link with that
// name is: with the reason, and nothing added or sent.
TEST_F(AddContactViewControllerTest, a_key_with_a_name_that_could_read_as_another_is_refused_with_the_reason)
{
    // Each name holds at least one code point at 0x7f or above, so type() inserts the whole term
    // instead of typing it; one name uses code points outside the basic plane via fromUcs4.
    const QString names[] = {
        QChar(0x202e) + QStringLiteral("gnp.exe"),
        QStringLiteral("Ann") + QString::fromUcs4(U"\U000E0041\U000E0064"),
        QStringLiteral("A") + QChar(0x200b) + QStringLiteral("B") + QChar(0x2060) + QStringLiteral("C"),
        QStringLiteral("Ann") + QChar(0x2028) + QStringLiteral("Admin"),
        QChar(0x2067) + QStringLiteral("abc"),
    };
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        alerts.clear();
        const QString key = newKey();
        open();
        // The key itself is valid, so the button enables; the refusal comes only after the click.
        ASSERT_TRUE(typeAndWait(key + QLatin1Char(',') + name));
        QTest::mouseClick(pane->addContactButton(), Qt::LeftButton);
        ASSERT_TRUE(spin_until([&] { return !alerts.empty(); }));
        EXPECT_TRUE(shown("E_UNABLE_TO_ADD_CONTACT_NAME")) << alertTitles().join('\n').toStdString();
        EXPECT_TRUE(invited.isEmpty());
        EXPECT_TRUE(added.isEmpty());
        EXPECT_FALSE(ContactModel::findModelForPublicKey(key));
        EXPECT_TRUE(spin_until([&] { return finishedLoading(); }));
    }
}

TEST_F(AddContactViewControllerTest, a_failed_add_after_the_invitation_shows_its_alert_and_closes)
{
    // The invitation succeeds but the add fails with code 4, which selects the file-error alert;
    // the pane closes anyway and nothing is subscribed.
    addError = Error{QStringLiteral("com.velmora.tavlo.CoreDataError"), 4, {}};
    open();
    ASSERT_TRUE(typeAndWait(newKey()));
    QTest::mouseClick(pane->addContactButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntilClosed());
    EXPECT_TRUE(shown("E_UNABLE_TO_ADD_CONTACT_FILE_ERROR")) << alertTitles().join('\n').toStdString();
    EXPECT_TRUE(subscribed.isEmpty());
}

TEST_F(AddContactViewControllerTest, a_failed_invitation_keeps_the_pane_open_with_its_term)
{
    const QString key = newKey();
    // Only this key's invitation fails, with code 5 in the communicator domain, which selects the
    // network alert.
    inviteErrors.insert(key, Error{QString::fromLatin1(CommunicatorServiceErrorDomain), 5, {}});
    open();
    ASSERT_TRUE(typeAndWait(key));
    QTest::mouseClick(pane->addContactButton(), Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] { return !alerts.empty(); }));
    EXPECT_TRUE(shown("E_UNABLE_TO_ADD_CONTACT_NETWORK"));
    EXPECT_TRUE(added.isEmpty());
    // A short pause lets any queued dismissal run before the stack size is checked.
    spin_for(std::chrono::milliseconds(50));
    EXPECT_EQ(modal->viewControllers().size(), 2u);
    // The term is left in the field so it can be retried.
    EXPECT_EQ(pane->contactListSelectionView()->searchTerm(), key);
    EXPECT_TRUE(spin_until([&] { return finishedLoading(); }));
}

TEST_F(AddContactViewControllerTest, a_number_without_a_key_opens_the_single_invitation_pane_for_its_identity)
{
    open();
    ASSERT_TRUE(typeAndWait(QStringLiteral("(212) 555-0134")));
    QTest::mouseClick(pane->addContactButton(), Qt::LeftButton);
    // Navigation grows from one controller to two when the invite pane is pushed.
    ASSERT_TRUE(spin_until([&] { return navigation->viewControllers().size() == 2; }));

    // With the default country, "(212) 555-0134" is looked up in international form as
    // "phone:+12125550134".
    EXPECT_EQ(lookups, QList<QStringList>{{QStringLiteral("phone:+12125550134")}});
    ASSERT_EQ(invitePanes.size(), 1u);
    EXPECT_EQ(invitePanes.front()->identities, QStringList{QStringLiteral("phone:+12125550134")});
    EXPECT_EQ(navigation->topViewController(), invitePanes.front().get());
    // The pushed pane takes the add pane's geometry.
    EXPECT_EQ(invitePanes.front()->view()->geometry(), pane->view()->geometry());
    EXPECT_TRUE(invited.isEmpty());
    EXPECT_EQ(modal->viewControllers().size(), 2u);
}

// Only an answer says the person is not on Tavlo: without one the pane says that the lookup
// needs a server nobody reached, offers no invitation and keeps the term.
TEST_F(AddContactViewControllerTest, an_address_or_number_nobody_could_look_up_says_so_and_keeps_the_pane)
{
    const struct {
        const char* term;
        const char* identity;
    } cases[] = {
        {"ann@example.org", "email:ann@example.org"},
        {"(212) 555-0134", "phone:+12125550134"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        alerts.clear();
        invitePanes.clear();
        // unanswered makes the fixture's lookup give no answer for this identity, which the pane
        // must tell apart from an answer without a key.
        unanswered = {QString::fromLatin1(c.identity)};
        open();
        ASSERT_TRUE(typeAndWait(QString::fromLatin1(c.term)));
        QTest::mouseClick(pane->addContactButton(), Qt::LeftButton);
        ASSERT_TRUE(spin_until([&] { return !alerts.empty(); })) << "no alert";
        EXPECT_TRUE(shown("E_UNABLE_TO_ADD_CONTACT_NETWORK")) << alertTitles().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(invitePanes.empty()) << "not offered as someone to invite";
        // No pane was pushed: navigation still holds only the add pane.
        EXPECT_EQ(navigation->viewControllers().size(), 1u);
        EXPECT_EQ(modal->viewControllers().size(), 2u);
        EXPECT_EQ(pane->contactListSelectionView()->searchTerm(), QString::fromLatin1(c.term));
        EXPECT_TRUE(spin_until([&] { return finishedLoading(); }));
        EXPECT_TRUE(invited.isEmpty());
    }
}

// The field gives up the keyboard while the pane waits; when the add fails, it has it back, so
// the term can be mended at once or the pane left with Escape.
TEST_F(AddContactViewControllerTest, after_a_failed_add_the_keyboard_is_back_in_the_field)
{
    unanswered = {QStringLiteral("email:ann@example.org")};
    open();
    ASSERT_TRUE(typeAndWait(QStringLiteral("ann@example.org")));
    TextField* field = pane->contactListSelectionView()->searchTextField();
    // Focus is set explicitly so the check after the alert shows that it came back.
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(spin_until([&] { return !alerts.empty(); })) << "no alert";
    EXPECT_EQ(modal->view()->focusWidget(), field);
    // Escape goes to whatever holds focus, falling back to the modal view if nothing does.
    QTest::keyClick(modal->view()->focusWidget() ? modal->view()->focusWidget() : modal->view(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntilClosed());
}

// A copy without the Google import does not invite a search of Google contacts.
TEST_F(AddContactViewControllerTest, without_the_google_import_the_pane_offers_only_what_it_can_do)
{
    for (const bool searchable : {true, false}) {
        SCOPED_TRACE(searchable);
        // Set before open() so the fresh pane is built with it.
        googleSearchable = searchable;
        open();
        const QString description = pane->descriptionLabel()->text();
        const QString placeholder = pane->contactListSelectionView()->searchTextField()->placeholderText();
        EXPECT_EQ(description.contains(QStringLiteral("Search your Google contacts")), searchable) << description.toStdString();
        EXPECT_EQ(description.contains(QStringLiteral("not available in this copy")), !searchable) << description.toStdString();
        EXPECT_EQ(placeholder.startsWith(QStringLiteral("Name")), searchable) << placeholder.toStdString();
    }
}

TEST_F(AddContactViewControllerTest, a_picked_google_contact_wins_over_the_term_and_opens_the_identity_selection)
{
    const QString key = newKey();
    auto ann = googleContact(QStringLiteral("ann1"), QStringLiteral("Ann Example"), {QStringLiteral("ann@example.com")},
                             {QStringLiteral("(212) 555-0134")});
    // The feed holds one entry; only its address has a registered key, so its number will have
    // none.
    feed = std::make_shared<const GoogleContactsFeed>(GoogleContactsFeed{{ann}});
    registered.insert(QStringLiteral("email:ann@example.com"), key);
    open();
    ContactListSelectionView* picker = pane->contactListSelectionView();
    type(QStringLiteral("ann"));
    ASSERT_TRUE(spin_until([&] { return picker->entriesToDisplay().size() == 1; }));
    // Selecting row 0 directly picks the contact without a mouse event.
    picker->didSelectFromTableView(0);
    ASSERT_TRUE(spin_until([&] { return pane->addContactButton()->isEnabled(); }));
    // A valid address typed while the pick stands: the pick is still what is added.
    type(QStringLiteral("bo@example.com"));
    ASSERT_TRUE(spin_until([&] { return picker->entriesToDisplay().empty(); }));
    ASSERT_TRUE(pane->addContactButton()->isEnabled());
    ASSERT_EQ(picker->selectedContacts().size(), 1u);
    QTest::mouseClick(pane->addContactButton(), Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] { return navigation->viewControllers().size() == 2; }));

    auto* selection = dynamic_cast<SelectIdentitiesViewController*>(navigation->topViewController());
    ASSERT_NE(selection, nullptr);
    const QStringList identities{QStringLiteral("email:ann@example.com"), QStringLiteral("phone:+12125550134")};
    // Both identities of the picked contact go out in one lookup batch.
    EXPECT_EQ(lookups, QList<QStringList>{identities});
    EXPECT_EQ(selection->identities(), identities);
    // publicKeys lines up with identities; the number, having no key, gets a null QString.
    EXPECT_EQ(selection->publicKeys(), (QStringList{key, QString()}));
    EXPECT_EQ(selection->contactObjectValue()->contact(), ann);
    EXPECT_TRUE(invited.isEmpty());
}

TEST_F(AddContactViewControllerTest, the_cancel_button_closes_the_whole_stack)
{
    open();
    QTest::mouseClick(pane->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntilClosed());
}

}  // namespace
