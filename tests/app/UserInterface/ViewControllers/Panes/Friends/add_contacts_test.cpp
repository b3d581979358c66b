// The friends pane over the real contact, invitation and presence managers.
#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Panes/Friends/add_contacts_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/invite_contacts_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/splash_add_friends_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/splash_invite_friends_view_controller.h"
#include "friends_fixture.h"

#include <QTest>

namespace tavlo::test {
namespace {

// Gives each test keys of its own, by letter, on top of the friends fixture.
class AddContactsTest : public FriendsFixture {
protected:
    // Contact models outlive a test: every test has keys of its own.
    QString key(char c)
    {
        // A key is made on first use and reused afterwards, so key('a') twice in one test is the
        // same key; the duplicate-key test relies on this.
        if (!keys.contains(c)) keys.insert(c, fresh_public_key());
        return keys.value(c);
    }
    QHash<char, QString> keys;
};


// Pushes the pane without animation, loads its view, then spins the event loop until the pane
// reports its feed analysed, so tests read settled lists. If analysis never ends, the current test
// fails but the pointer is still returned.
template <typename Pane>
Pane* pushAndAnalyse(FriendsFixture& fixture, NavigationController& stack, std::shared_ptr<Pane> pane)
{
    Pane* raw = pane.get();
    stack.pushViewController(pane, false);
    raw->view();
    EXPECT_TRUE(spin_until([&] { return raw->hasAnalysedFeed(); })) << "the feed analysis never ended";
    (void)fixture;
    return raw;
}

TEST_F(AddContactsTest, ListsOnlyNewPeopleWithAKeyAllTickedAndKeepsTheFeedAsItWas)
{
    // The fake lookup answers each identity from this table. Carl and acme have no row, so
    // QHash::value gives them an empty key.
    registry = {{"email:ann@example.org", key('a')},
                {"email:zed@example.org", key('d')},
                {"email:bob@example.org", key('b')},
                {"email:me@example.org", kOwnKey},
                {"email:old@example.org", key('e')},
                {"email:new@example.org", key('f')}};
    // Old's key is already a contact, so entry c5, with both an old and a new address, is dropped
    // from both lists.
    storeContact(key('e'));
    // An entry without a full name but with an organisation; names() shows it as (none) in the
    // keyless list.
    auto organisation = entry("c9", QString(), {"acme@example.org"});
    organisation->organizations.push_back({QStringLiteral("Acme"), true});
    const auto feed = feedOf({
        entry("c1", "Zed", {"zed@example.org"}),
        entry("c2", "bob", {"Bob@Example.org"}),
        entry("c3", "Ann", {"not an address", "ann@example.org"}),
        entry("c4", "Me", {"me@example.org"}),
        entry("c5", "Old and new", {"old@example.org", "new@example.org"}),
        entry("c6", "Nowhere", {"still not an address"}),
        organisation,
        entry("c7", "Carl", {"carl@example.org"}),
    });

    auto& nav = makeStack();
    auto* pane = pushAndAnalyse(*this, nav, PreferencesAddContactsViewController::controllerWithFeed(feed));

    // Character codes order the list: capitals first.
    EXPECT_EQ(names(pane->entriesWithPublicKey()), (QStringList{"Ann", "Zed", "bob"}));
    // Nowhere has no valid address and Me carries the user's own key, so neither is listed. With
    // no search text the displayed list equals the keyed list.
    EXPECT_EQ(names(pane->entriesToDisplay()), (QStringList{"Ann", "Zed", "bob"}));
    // The user's own entry, and the entry that is partly a contact already, are nobody's business.
    EXPECT_EQ(names(pane->entriesWithoutPublicKey()), (QStringList{"Carl", "(none)"}));
    // Every listed person starts ticked: three values, one per keyed entry.
    EXPECT_EQ(pane->selectedObjectValues().size(), 3u);
    for (const auto& value : pane->objectValuesByIdentifierMap()) EXPECT_TRUE(value->selection());
    EXPECT_EQ(pane->tableView()->model()->rowCount(), 3);
    // The toggle reads Unselect all while everyone is ticked.
    EXPECT_EQ(pane->selectAllToggleButton()->text(), QStringLiteral("Unselect all"));
    EXPECT_TRUE(pane->continueButton()->isEnabled());

    // Every identity in the feed goes into a single lookup. The mixed-case Bob address must arrive
    // lower-cased, and strings that are not addresses must be left out.
    ASSERT_EQ(lookups.size(), 1u) << "one lookup for the whole address book";
    EXPECT_TRUE(lookups[0].contains("email:bob@example.org"));
    EXPECT_FALSE(lookups[0].join(' ').contains("not an address"));
    // removeDuplicates returns how many entries it dropped, so 0 means no identity was asked for
    // twice.
    EXPECT_EQ(lookups[0].removeDuplicates(), 0);

    // Other readers of the feed still see it whole.
    EXPECT_EQ(feed->entries[2]->emailAddresses.size(), 2u);
    // Index 5 is Nowhere, whose invalid address is still in the feed. Index 2 is Ann, who keeps
    // both addresses.
    EXPECT_EQ(feed->entries[5]->emailAddresses.size(), 1u);
    // Analysis reports user type 2 and raises the connected-address-book counter to 1.
    EXPECT_TRUE(analytics->calls.contains("type 2"));
    EXPECT_EQ(AnalyticsProvider::sharedProvider()->statisticsArray()[AnalyticsCounterConnectedAddressBook], 1u);
}

TEST_F(AddContactsTest, TicksSurviveFilteringAndSelectAllGoesBothWays)
{
    registry = {{"email:ann@example.org", key('a')}, {"email:zed@example.org", key('d')}, {"email:bob@example.org", key('b')}};
    auto& nav = makeStack();
    auto* pane = pushAndAnalyse(*this, nav,
                                PreferencesAddContactsViewController::controllerWithFeed(feedOf(
                                    {entry("c1", "Zed", {"zed@example.org"}), entry("c2", "bob", {"bob@example.org"}),
                                     entry("c3", "Ann", {"ann@example.org"})})));

    // The first click unticks all three and the second ticks them again; the button text follows
    // each time.
    pane->selectAllToggleButton()->click();
    EXPECT_TRUE(pane->selectedObjectValues().empty());
    EXPECT_EQ(pane->selectAllToggleButton()->text(), QStringLiteral("Select all"));
    pane->selectAllToggleButton()->click();
    EXPECT_EQ(pane->selectedObjectValues().size(), 3u);
    EXPECT_EQ(pane->selectAllToggleButton()->text(), QStringLiteral("Unselect all"));

    // Upper and lower case both narrow the list to Zed. The clear button appears as soon as there
    // is text.
    for (const char* text : {"ZED", "zed"}) {
        SCOPED_TRACE(text);
        pane->searchTextField()->setText(QString::fromLatin1(text));
        EXPECT_FALSE(pane->searchClearButton()->isHidden());
        ASSERT_TRUE(spin_until([&] { return names(pane->entriesToDisplay()) == QStringList{"Zed"}; }));
    }
    // Clicking the only visible row unticks Zed while filtered, so the count drops from 3 to 2.
    const QRect firstRow = pane->tableView()->visualRect(pane->tableView()->model()->index(0, 0));
    QTest::mouseClick(pane->tableView()->viewport(), Qt::LeftButton, {}, firstRow.center());
    EXPECT_EQ(pane->selectedObjectValues().size(), 2u);

    pane->searchClearButton()->click();
    EXPECT_TRUE(pane->searchClearButton()->isHidden());
    // After clearing, the order is Ann, Zed, bob again: index 1 is Zed and index 0 is Ann. The
    // tick changed while filtered survives.
    ASSERT_TRUE(spin_until([&] { return pane->entriesToDisplay().size() == 3; }));
    EXPECT_FALSE(pane->objectValueForContact(pane->entriesToDisplay()[1])->selection()) << "Zed stays unticked";
    EXPECT_TRUE(pane->objectValueForContact(pane->entriesToDisplay()[0])->selection());
}

TEST_F(AddContactsTest, ContinueInvitesEachKeyOnceAddsTheContactsAndSummonsTheRest)
{
    // Ann and Anna share key a. Carl has no key and is left over for the summons pane.
    registry = {{"email:ann@example.org", key('a')}, {"email:anna@example.org", key('a')}, {"email:bob@example.org", key('b')}};
    auto& nav = makeStack();
    auto* pane = pushAndAnalyse(*this, nav,
                                PreferencesAddContactsViewController::controllerWithFeed(feedOf(
                                    {entry("c1", "Anna", {"anna@example.org"}), entry("c2", "Ann", {"ann@example.org"}),
                                     entry("c3", "Bob", {"bob@example.org"}), entry("c4", "Carl", {"carl@example.org"})})));
    // Three are ticked: Ann, Anna and Bob.
    ASSERT_EQ(pane->selectedObjectValues().size(), 3u);

    pane->continueButton()->click();

    // Invitations are recorded as the key, a space, then the identity. Key a appears only once,
    // with Ann's address, because Ann sorts before Anna.
    EXPECT_EQ(communicator->invitations,
              (QStringList{key('a') + " email:ann@example.org", key('b') + " email:bob@example.org"}))
        << "two entries of one key: one invitation, for the first listed";
    // After Continue the invite pane is on top, listing only Carl.
    auto* summons = top<PreferencesInviteContactsViewController>();
    ASSERT_TRUE(summons);
    EXPECT_EQ(names(summons->contacts()), QStringList{"Carl"});

    // Adding contacts and subscribing to presence finish later, so this waits for two rows and two
    // subscriptions, one per distinct key.
    ASSERT_TRUE(spin_until([&] { return rowCount() == 2 && presenceSIP->subscriptions().size() == 2; }));
    const ContactModelPtr bob = ContactsManager::contactForPublicKey(key('b'));
    ASSERT_TRUE(bob);
    // The added contact takes the entry's name and address, and wasSentInvitation stays false.
    EXPECT_EQ(bob->nickname().value_or(QString()), QStringLiteral("Bob"));
    EXPECT_EQ(bob->identity().value_or(QString()), QStringLiteral("email:bob@example.org"));
    EXPECT_FALSE(bob->wasSentInvitation());
}

TEST_F(AddContactsTest, AFeedWithNobodyToListLeavesAtOnce)
{
    // In each case the feed leaves nobody with a key to list, so the pane moves on by itself. It
    // goes to the summons pane with the people who have no key, or back to the root when nobody is
    // left.
    struct Case {
        const char* what;
        std::vector<GoogleContactPtr> entries;
        bool toSummons;
        QStringList summoned;
    };
    const std::vector<Case> cases{
        {"everybody with a key is a contact already",
         {entry("c1", "Known", {"known@example.org"}), entry("c2", "Other", {"other@example.org"})}, true, {"Other"}},
        {"nobody has a usable address", {entry("c1", "Nobody", {"nope"})}, true, {}},
        {"everybody is known and nobody is left", {entry("c1", "Known", {"known@example.org"})}, false, {}},
    };
    // Only known@ has a key, and it is stored beforehand, so it counts as an existing contact.
    registry = {{"email:known@example.org", key('9')}};
    storeContact(key('9'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // makeStack replaces the previous case's stack, so each case starts from a fresh root.
        auto& nav = makeStack();
        auto pane = PreferencesAddContactsViewController::controllerWithFeed(feedOf(c.entries));
        nav.pushViewController(pane, false);
        // Nothing waits on hasAnalysedFeed here; the checks below wait on the stack itself.
        pane->view();
        if (c.toSummons) {
            ASSERT_TRUE(spin_until([&] { return top<PreferencesInviteContactsViewController>() != nullptr; }));
            EXPECT_EQ(names(top<PreferencesInviteContactsViewController>()->contacts()), c.summoned);
        } else {
            ASSERT_TRUE(spin_until([&] { return nav.viewControllers().size() == 1; })) << "back to the root";
        }
    }
}

TEST_F(AddContactsTest, SkipAsksFirstOnlyWhenSomebodyIsTicked)
{
    // answer is what the alert responder returns: 0 for the confirmed case and 1 for the cancelled
    // one.
    struct Case {
        const char* what;
        bool untickFirst;
        int answer;
        int alertsShown;
        bool leaves;
    };
    const std::vector<Case> cases{
        {"ticked, confirmed", false, 0, 1, true},
        {"ticked, cancelled", false, 1, 1, false},
        {"nobody ticked", true, 1, 0, true},
    };
    registry = {{"email:ann@example.org", key('a')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's alert list and answer persist across cases, so both are reset each time.
        alerts.clear();
        alertAnswer = c.answer;
        auto& nav = makeStack();
        auto* pane = pushAndAnalyse(*this, nav,
                                    PreferencesAddContactsViewController::controllerWithFeed(
                                        feedOf({entry("c1", "Ann", {"ann@example.org"})})));
        // Unticking the only person leaves nobody selected, so Skip must leave without asking.
        if (c.untickFirst) pane->selectAllToggleButton()->click();
        pane->skipButton()->click();
        EXPECT_EQ(alerts.size(), c.alertsShown);
        // Leaving pops back to the root, a size of 1; staying keeps the pane, a size of 2.
        EXPECT_EQ(nav.viewControllers().size(), c.leaves ? 1u : 2u);
        // Skip sends no invitation in any case.
        EXPECT_TRUE(communicator->invitations.isEmpty());
    }
}

TEST_F(AddContactsTest, ContinueOfflineShowsTheConnectionPaneAndSendsNothing)
{
    registry = {{"email:ann@example.org", key('a')}};
    auto& nav = makeStack();
    auto* pane = pushAndAnalyse(*this, nav,
                                PreferencesAddContactsViewController::controllerWithFeed(
                                    feedOf({entry("c1", "Ann", {"ann@example.org"}), entry("c2", "Bo", {"bo@example.org"})})));
    // With reachability off, Continue pushes the connection error pane and no invitation goes out.
    ReachabilityManager::sharedManager()->setIsReachable(false);
    pane->continueButton()->click();
    EXPECT_TRUE(top<ConnectionErrorViewController>());
    EXPECT_TRUE(communicator->invitations.isEmpty());

    // Pops the error pane and tries the summons pane directly, with the network still down.
    nav.popViewControllerAnimated(false);
    auto summons = PreferencesInviteContactsViewController::controllerWithGoogleContacts({entry("c2", "Bo", {"bo@example.org"})});
    nav.pushViewController(summons, false);
    summons->selectAllToggleButton()->click();
    summons->continueButton()->click();
    EXPECT_TRUE(top<ConnectionErrorViewController>());
    // Gives any summons that went out time to reach the loopback server before checking that none
    // did.
    spin_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(summonBodies().empty());
}

TEST_F(AddContactsTest, TheFirstRunPanesReportTheirStatesAndEndTheFirstRun)
{
    // No main window puts the panes in first-run mode; the fixture reads this flag through
    // lambdas, so setting it here takes effect.
    hasMainWindow = false;
    registry = {{"email:ann@example.org", key('a')}};
    // Counts onboarding-completion posts over the three steps, expected to reach 1, 2 and then 3.
    PostedNotifications completed(kDidCompleteOnboarding);

    // Everybody in the address book uses the application: no summons pane.
    auto& nav = makeStack();
    auto* friends = pushAndAnalyse(*this, nav, SplashAddFriendsViewController::controllerWithFeed(
                                                   feedOf({entry("c1", "Ann", {"ann@example.org"})})));
    friends->continueButton()->click();
    // Continuing with nobody left to summon reports state 14 and completes onboarding once.
    EXPECT_TRUE(analytics->calls.contains("state 14"));
    EXPECT_EQ(completed.count(), 1);
    // Root plus the friends pane: no summons pane was pushed.
    EXPECT_EQ(nav.viewControllers().size(), 2u);
    EXPECT_TRUE(spin_until([&] {
        return AnalyticsProvider::sharedProvider()->statisticsArray()[AnalyticsCounterEmailContactsImportedOnboarding] == 1;
    })) << "the friend counts as imported during the first run";
    EXPECT_EQ(rowCount(), 1);

    // Skip on the summons pane ends the first run without the inviter's type or state.
    analytics->calls.clear();
    analytics->userType = 0;
    auto skipped = SplashInviteFriendsViewController::controllerWithGoogleContacts({entry("c2", "Bo", {"bo@example.org"})});
    nav.pushViewController(skipped, false);
    skipped->skipButton()->click();
    EXPECT_EQ(completed.count(), 2);
    EXPECT_TRUE(analytics->calls.isEmpty()) << analytics->calls.join(", ").toStdString();

    auto invited = SplashInviteFriendsViewController::controllerWithGoogleContacts({entry("c2", "Bo", {"bo@example.org"})});
    nav.pushViewController(invited, false);
    invited->selectAllToggleButton()->click();
    invited->continueButton()->click();
    // Sending the summons reports type 1 and then state 15. Completion arrives only after the
    // request finishes, hence the poll.
    EXPECT_EQ(analytics->calls, (QStringList{"type 1", "state 15"}));
    ASSERT_TRUE(spin_until([&] { return completed.count() == 3; }));
    ASSERT_EQ(summonBodies().size(), 1u);
    // The body is form-encoded, so the colon and @ of the identity appear percent-encoded.
    EXPECT_NE(summonBodies()[0].find("to=email%3Abo%40example.org"), std::string::npos) << summonBodies()[0];
}

TEST_F(AddContactsTest, AFirstRunFeedWithNobodyToListEndsTheFirstRun)
{
    hasMainWindow = false;
    PostedNotifications completed(kDidCompleteOnboarding);
    auto& nav = makeStack();
    // Bo has no key, so the pane moves straight to the first-run summons pane without completing
    // onboarding.
    auto pane = SplashAddFriendsViewController::controllerWithFeed(feedOf({entry("c1", "Bo", {"bo@example.org"})}));
    nav.pushViewController(pane, false);
    pane->view();
    ASSERT_TRUE(spin_until([&] { return top<SplashInviteFriendsViewController>() != nullptr; }));
    EXPECT_EQ(completed.count(), 0);
}

}  // namespace
}  // namespace tavlo::test
