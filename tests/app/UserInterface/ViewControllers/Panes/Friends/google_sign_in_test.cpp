// The sign-in panes through the simulated browser and the loopback Google servers, on to the
// friend panes: the first run's path and the preferences' one.
#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/ViewControllers/Panes/Friends/add_contacts_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/google_authentication_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/invite_contacts_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/splash_add_friends_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/splash_invite_friends_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_registry.h"
#include "UserInterface/Base/view.h"
#include "friends_fixture.h"

#include <QBuffer>
#include <QImage>

namespace tavlo::test {
namespace {

// Fixture that wires a GDataService to the loopback GoogleTestServers and a SimulatedBrowser, so a
// sign-in runs through authorization, token, contacts and photo requests without leaving the
// machine.
class GoogleSignInTest : public FriendsFixture {
protected:
    // The base SetUp runs first, then the registry is filled and the shared service is replaced,
    // so every test starts unauthorized against this fixture's servers.
    void SetUp() override
    {
        FriendsFixture::SetUp();
        // Person 0 and 1 of the address book use the application.
        registry = {{"email:person0@example.com", fresh_public_key()}, {"email:person1@example.com", fresh_public_key()}};
        GDataService::replaceSharedService(makeService(configuration()));
    }
    void TearDown() override
    {
        // A sign-in still under way holds replies that are only deleted later: drop the
        // service and let those deletions run while the event loop is still there, or the
        // leak check at exit finds them.
        GDataService::replaceSharedService(makeService(configuration()));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        FriendsFixture::TearDown();
    }

    // Points every endpoint at the loopback servers and uses the servers' own client identifier
    // and secret; the fault cases copy this and change one field.
    GoogleServiceConfiguration configuration() const
    {
        GoogleServiceConfiguration configuration;
        configuration.clientIdentifier = QLatin1String(GoogleTestServers::clientIdentifier);
        configuration.clientSecret = QLatin1String(GoogleTestServers::clientSecret);
        configuration.authorizationUrl = servers.authorizationUrl();
        configuration.accessTokenUrl = servers.tokenUrl();
        configuration.apiOrigin = servers.apiOrigin();
        return configuration;
    }
    // The service opens its authorization page by calling browser.open and gets back its result;
    // the lambda captures this, so the browser must outlive the service.
    std::shared_ptr<GDataService> makeService(const GoogleServiceConfiguration& configuration)
    {
        return std::make_shared<GDataService>(configuration, keyChainManager, [this](const QUrl& url) { return browser.open(url); });
    }

    // Members are built in declaration order, so defaults and keychain exist before
    // keyChainManager takes them.
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(folder() + "/google.ini");
    std::shared_ptr<MemoryKeyChain> keychain = std::make_shared<MemoryKeyChain>();
    // The factory hands back the same in-memory keychain on every call, and the captured pointer
    // keeps it alive as long as the manager.
    std::shared_ptr<KeyChainManager> keyChainManager =
        std::make_shared<KeyChainManager>([k = keychain] { return k; }, defaults);
    GoogleTestServers servers;
    SimulatedBrowser browser;
};

TEST_F(GoogleSignInTest, TheFirstRunSignsInListsTheFriendsTickedAddsThemAndSummonsTheRestOnce)
{
    // This test takes the first-run path, where completing sign-in ends onboarding.
    hasMainWindow = false;
    // An 8 by 8 red PNG is encoded in memory and served as every contact's photo, so the later
    // check that no photo is null has real image data to decode.
    QByteArray png;
    {
        QImage photo(8, 8, QImage::Format_RGB32);
        photo.fill(Qt::red);
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        photo.save(&buffer, "PNG");
    }
    servers.setPhotoBody(png);
    servers.setPhotoUrl(servers.photoOrigin().toString() + QStringLiteral("/photo/p.png"));
    // One cancel ends the strip however many begins it saw.
    bool loading = false;
    FriendsPanes::shared().beginSplashLoading = [&] { loading = true; };
    FriendsPanes::shared().cancelSplashLoading = [&] { loading = false; };
    // Counts kDidCompleteOnboarding posts; the test expects exactly one, even after a later
    // contacts fetch.
    PostedNotifications completed(kDidCompleteOnboarding);
    auto& nav = makeStack();
    auto signIn = std::make_shared<SplashGoogleAuthenticationViewController>();
    nav.pushViewController(signIn, false);
    EXPECT_TRUE(signIn->webView()->isHidden()) << "nothing to show before the browser was asked";
    // The pane asks the browser only after it is pushed, so the test waits for the first open
    // before checking that the web view was shown.
    ASSERT_TRUE(spin_until([&] { return browser.opened() == 1; }));
    EXPECT_FALSE(signIn->webView()->isHidden());

    // Up to 20 seconds covers the simulated consent, the token exchange, the contacts fetch and
    // the public-key lookup before the friends pane is on top.
    ASSERT_TRUE(spin_until([&] { return top<SplashAddFriendsViewController>() && top<SplashAddFriendsViewController>()->hasAnalysedFeed(); }, std::chrono::seconds(20)));
    auto* friends = top<SplashAddFriendsViewController>();
    // Persons 0 and 1 are in the registry, so they are listed as application users and both start
    // ticked.
    EXPECT_EQ(names(friends->entriesToDisplay()), (QStringList{"Person Number 0", "Person Number 1"}));
    EXPECT_EQ(friends->selectedObjectValues().size(), 2u);
    // Persons 2 and 3 have no public key and are kept for the summons pane.
    EXPECT_EQ(names(friends->entriesWithoutPublicKey()), (QStringList{"Person Number 2", "Person Number 3"}));
    EXPECT_TRUE(spin_until([&] {
        for (const auto& listed : friends->entriesToDisplay())
            if (friends->objectValueForContact(listed)->image().isNull()) return false;
        return true;
    })) << "the photos are fetched one after the other";

    // Continue sends one invitation per ticked friend before returning, so the count is checked
    // without spinning.
    friends->continueButton()->click();
    EXPECT_EQ(communicator->invitations.size(), 2);
    auto* summons = top<SplashInviteFriendsViewController>();
    ASSERT_TRUE(summons);
    // Select all ticks both keyless contacts; continue is then pressed twice, and the single
    // summons body below shows the second press sends nothing.
    summons->selectAllToggleButton()->click();
    summons->continueButton()->click();
    summons->continueButton()->click();
    ASSERT_TRUE(spin_until([&] { return completed.count() == 1; }));
    ASSERT_TRUE(spin_until([&] { return rowCount() == 2 + 4; })) << "two friends and four summoned addresses";
    const auto bodies = summonBodies();
    ASSERT_EQ(bodies.size(), 1u);
    // The addresses appear URL-encoded in the form body, with @ written as %40.
    EXPECT_NE(bodies[0].find("person2%40example.com"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[0].find("person3%40example.com"), std::string::npos) << bodies[0];
    // A user who has friends with the application stays of that type when inviting others.
    EXPECT_EQ(analytics->calls, (QStringList{"type 2", "state 14", "state 15"}));

    // The sign-in pane stays under the friends pane for good: the daily fetch of the address
    // book pushes nothing onto the first-run window.
    const std::size_t panes = nav.viewControllers().size();
    // A second contacts fetch, as the daily one would run; after half a second the stack size and
    // the completion count must be unchanged.
    GDataService::sharedService()->getGoogleContacts();
    spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(nav.viewControllers().size(), panes);
    EXPECT_EQ(completed.count(), 1);
    // The loading hooks set above must end with cancel having run after the last begin.
    EXPECT_TRUE(spin_until([&] { return !loading; })) << "the first-run window's loading ends";
}

TEST_F(GoogleSignInTest, PreferencesImportSignsInAndConnectingAgainLaterShowsTheSignInAgain)
{
    auto& nav = makeStack();
    // The pane is made by class name from the registry after the friends panes are registered; the
    // cast yields null if the name gives another type, which the assert below catches.
    auto import = std::dynamic_pointer_cast<PreferencesImportContactsViewController>(
        [] {
            registerFriendsPreferencesPanes();
            return PreferencesPaneRegistry::sharedRegistry().makePane(QStringLiteral("PreferencesImportContactsViewController"));
        }());
    ASSERT_TRUE(import);
    nav.pushViewController(import, false);
    import->connectAddressBookButton()->click();
    // Pressing connect pushes the sign-in pane at once, before any network reply.
    ASSERT_TRUE(top<PreferencesGoogleAuthenticationViewController>());
    ASSERT_TRUE(spin_until([&] { return top<PreferencesAddContactsViewController>() && top<PreferencesAddContactsViewController>()->hasAnalysedFeed(); }, std::chrono::seconds(20)));
    top<PreferencesAddContactsViewController>()->continueButton()->click();
    ASSERT_TRUE(top<PreferencesInviteContactsViewController>());
    top<PreferencesInviteContactsViewController>()->skipButton()->click();
    // Skip pops everything above the root, not just the invite pane.
    ASSERT_EQ(nav.viewControllers().size(), 1u) << "back to the root";
    nav.pushViewController(import, false);
    // The short spin lets the popped sign-in pane be released; its release is what leaves the
    // service unauthorized.
    spin_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(GDataService::sharedService()->isAuthorized()) << "the released sign-in pane reset the service";

    import->connectAddressBookButton()->click();
    EXPECT_TRUE(top<PreferencesGoogleAuthenticationViewController>());
    // A second browser open shows the new sign-in starts from the authorization page again instead
    // of reusing the earlier tokens.
    EXPECT_TRUE(spin_until([&] { return browser.opened() == 2; }));
}

TEST_F(GoogleSignInTest, TheImportPaneLeavesFeedsItDidNotAskForAlone)
{
    auto& nav = makeStack();
    auto import = std::make_shared<PreferencesImportContactsViewController>();
    nav.pushViewController(import, false);
    // The daily fetch of the address book, and its failure, while the pane is open.
    const QVariant service = GDataService::sharedService()->notificationObject();
    // Both notifications carry the shared service as their object, as a real fetch would; a pane
    // that did not start the fetch must neither push a pane nor alert.
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(kDidGetGoogleContacts), service,
        {{QString::fromLatin1(GDataServiceNotificationContactsFeedKey), QVariant::fromValue(feedOf({entry("c1", "Bo", {"bo@example.org"})}))}});
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidFailToGetGoogleContacts), service);
    spin_for(std::chrono::milliseconds(100));
    // Two controllers: the root and the import pane, still on top.
    EXPECT_EQ(nav.viewControllers().size(), 2u);
    EXPECT_TRUE(alerts.isEmpty());
}

TEST_F(GoogleSignInTest, RefusalsAndFailuresGoBackWithTheVariantsAlerts)
{
    // Each fault stands for one way a sign-in can stop: consent refused, contacts endpoint
    // unreachable, no client identifier, a browser that never returns, and the back button.
    enum class Fault { deny, noContacts, noClient, silentBrowser, back };
    struct Case {
        const char* what;
        bool firstRun;
        Fault fault;
        QStringList alerts;
    };
    // Only the first-run contacts failure and the refusals and back presses end silently; the
    // preferences variant alerts on unavailable contacts, and both variants alert on a missing
    // client or a timeout.
    const std::vector<Case> cases{
        {"first run, access refused", true, Fault::deny, {}},
        {"preferences, access refused", false, Fault::deny, {}},
        {"first run, contacts unavailable", true, Fault::noContacts, {}},
        {"preferences, contacts unavailable", false, Fault::noContacts, {"Google contacts unavailable"}},
        {"first run, import not set up", true, Fault::noClient, {"Google import not set up"}},
        {"preferences, import not set up", false, Fault::noClient, {"Google import not set up"}},
        {"first run, the browser never comes back", true, Fault::silentBrowser, {"Google sign-in timed out"}},
        {"preferences, the browser never comes back", false, Fault::silentBrowser, {"Google sign-in timed out"}},
        {"first run, back pressed", true, Fault::back, {}},
        {"preferences, back pressed", false, Fault::back, {}},
    };
    // Each case builds its own stack and service and clears the alerts, so nothing carries over
    // from the previous case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alerts.clear();
        // Set on every round, so the refusal is switched off again for the cases after it.
        servers.setDenyAccess(c.fault == Fault::deny);
        GoogleServiceConfiguration configuration = this->configuration();
        // Nothing listens there: the contacts fetch fails.
        if (c.fault == Fault::noContacts) configuration.apiOrigin = QUrl(QStringLiteral("https://127.0.0.1:1"));
        if (c.fault == Fault::noClient) configuration.clientIdentifier.clear();
        // 300 ms keeps the timeout case short; the default timeout is left for every other case.
        if (c.fault == Fault::silentBrowser) configuration.signInTimeout = std::chrono::milliseconds(300);
        // For these two faults the browser callback reports success but never delivers a redirect,
        // so the sign-in stays open until the timeout or the back press.
        if (c.fault == Fault::silentBrowser || c.fault == Fault::back)
            GDataService::replaceSharedService(
                std::make_shared<GDataService>(configuration, keyChainManager, [](const QUrl&) { return true; }));
        else
            GDataService::replaceSharedService(makeService(configuration));
        auto& nav = makeStack();
        std::shared_ptr<GoogleAuthenticationViewController> pane;
        if (c.firstRun)
            pane = std::make_shared<SplashGoogleAuthenticationViewController>();
        else
            pane = std::make_shared<PreferencesGoogleAuthenticationViewController>();
        nav.pushViewController(pane, false);
        if (c.fault == Fault::back) {
            // Back is pressed only once a request URL exists, that is after the sign-in has
            // started.
            ASSERT_TRUE(spin_until([&] { return pane->requestURL().isValid(); }));
            ASSERT_NE(pane->backButton(), nullptr);
            pane->backButton()->click();
        }
        // Dropping the test's reference leaves the stack as the pane's only owner, so popping it
        // releases it.
        pane.reset();
        // Every case, silent or alerting, must end with the stack back at its root.
        ASSERT_TRUE(spin_until([&] { return nav.viewControllers().size() == 1; }, std::chrono::seconds(20)));
        // The comparison is exact, so an extra or repeated alert fails the case.
        EXPECT_EQ(alerts, c.alerts);
    }
}

// Without a Google client there is no sign-in under way: no pane says a page is open in the
// browser, and the import entry of the preferences says why it cannot be used.
TEST_F(GoogleSignInTest, WithoutAClientNothingSaysASignInIsUnderWay)
{
    GoogleServiceConfiguration noClient = configuration();
    noClient.clientIdentifier.clear();
    // One service without a client serves both pane variants in the first loop.
    GDataService::replaceSharedService(makeService(noClient));
    for (const bool firstRun : {true, false}) {
        SCOPED_TRACE(firstRun ? "first run" : "preferences");
        alerts.clear();
        auto& nav = makeStack();
        std::shared_ptr<GoogleAuthenticationViewController> pane;
        if (firstRun)
            pane = std::make_shared<SplashGoogleAuthenticationViewController>();
        else
            pane = std::make_shared<PreferencesGoogleAuthenticationViewController>();
        nav.pushViewController(pane, false);
        // With no client the pane pops itself straight back to the root.
        ASSERT_TRUE(spin_until([&] { return nav.viewControllers().size() == 1; }, std::chrono::seconds(20)));
        // The extra spin gives any late update time to show the web view before it is checked.
        spin_for(std::chrono::milliseconds(50));
        auto* webView = pane->view()->findChild<QWidget*>(QStringLiteral("webView"));
        ASSERT_NE(webView, nullptr);
        EXPECT_TRUE(webView->isHidden()) << "the pane said the sign-in page was open";
        EXPECT_EQ(alerts, QStringList{QStringLiteral("Google import not set up")});
    }
    // The service is replaced before each import pane is built, so each pane sees that round's
    // configuration.
    for (const bool client : {false, true}) {
        SCOPED_TRACE(client ? "with a client" : "without a client");
        GDataService::replaceSharedService(makeService(client ? configuration() : noClient));
        auto import = std::make_shared<PreferencesImportContactsViewController>();
        import->view()->show();
        // The connect button is enabled only with a client, and the explanation label is visible
        // only without one.
        EXPECT_EQ(import->connectAddressBookButton()->isEnabled(), client);
        EXPECT_EQ(import->importUnavailableLabel()->isVisibleTo(import->view()), !client);
        import->view()->hide();
    }
}

}  // namespace
}  // namespace tavlo::test
