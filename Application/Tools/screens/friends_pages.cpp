// Gallery pages of the friend panes: Google sign-in, the import entry of the preferences, the
// friends list (plain and filtered), the summons list and the single invitation.
#include "gallery_pages.h"

#include "Foundation/dispatch_queue.h"
#include "Core/Google/g_data_service.h"
#include "Core/analytics_provider.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/text_field.h"
#include "UserInterface/ViewControllers/Panes/Friends/friends_panes.h"
#include "UserInterface/ViewControllers/Panes/Friends/google_authentication_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/invite_contact_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/splash_add_friends_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/splash_invite_friends_view_controller.h"

#include <QApplication>
#include <QElapsedTimer>

namespace {

// Six sample entries with identifiers 1 to 6; two of the names share a surname, which the filtered
// page searches for.
GoogleContactList sampleEntries()
{
    return {
        sampleGoogleContact("1", QStringLiteral("Margaret Olsen"), QStringLiteral("maggie@example.org")),
        sampleGoogleContact("2", QStringLiteral("Tom Berg"), QStringLiteral("tom@example.org")),
        sampleGoogleContact("3", QStringLiteral("Anna Berg"), QStringLiteral("anna@example.org")),
        sampleGoogleContact("4", QStringLiteral("Jonas Lind"), QStringLiteral("jonas@example.org")),
        sampleGoogleContact("5", QStringLiteral("Sofie Dahl"), QStringLiteral("sofie@example.org")),
        sampleGoogleContact("6", QStringLiteral("Erik Holm"), QStringLiteral("erik@example.org")),
    };
}

// Every sample address but Jonas's has a key; nothing leaves the process.
void useSampleServices()
{
    AnalyticsProvider::replaceSharedProvider(AnalyticsProvider::make(std::make_shared<GalleryAnalyticsServices>()));
    // Reporting no main window to the friend panes.
    FriendsPanes::shared().hasMainWindow = [] { return false; };
    // Returns one key per identity, in order. An identity containing the checked substring gets an
    // empty key. Every other identity gets 64 copies of the letter 'a' plus its position mod 6, so
    // the third identity gets 64 'c's. The handler is posted with runOnMain and so runs later,
    // never during the call.
    FriendsPanes::shared().findPublicKeys = [](const QStringList& identities, std::function<void(const QStringList&)> handler) {
        QStringList keys;
        for (const QString& identity : identities)
            keys.append(identity.contains(QLatin1String("jonas")) ? QString() : QString(64, QLatin1Char('a' + keys.size() % 6)));
        runOnMain([handler, keys] { handler(keys); });
    };
    // The sign-in page is never asked for: the browser stays shut and the address is loopback.
    GoogleServiceConfiguration configuration;
    configuration.clientIdentifier = QStringLiteral("gallery");
    configuration.authorizationUrl = QUrl(QStringLiteral("http://127.0.0.1:9/authorize"));
    configuration.accessTokenUrl = QUrl(QStringLiteral("http://127.0.0.1:9/token"));
    configuration.apiOrigin = QUrl(QStringLiteral("https://127.0.0.1:9"));
    // The service is built from the loopback configuration above, with a URL callback that always
    // returns true.
    GDataService::replaceSharedService(std::make_shared<GDataService>(configuration, nullptr, [](const QUrl&) { return true; }));
}

// Polls until done returns true or 3000 ms pass. It then keeps processing events until 600 ms have
// passed in all, for as long as done stays true. Because done is called many times, each done
// function must guard its own side effects; if the first phase already took 600 ms, the second
// phase does not run.
void settle(const std::function<bool()>& done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 3000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    // The loading strip's last swing.
    while (waited.elapsed() < 600 && done()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Installs the sample services and, when googleClient is false, replaces the Google service with
// one built from a default configuration. It then pushes the pane without animation over an empty
// root, settles, captures, and resets the shared friend panes.
QPixmap inStack(ViewControllerPtr pane, const std::function<bool()>& done = [] { return true; }, QSize size = QSize(500, 560),
                bool googleClient = true)
{
    useSampleServices();
    // A copy without a Google client.
    if (!googleClient) GDataService::replaceSharedService(std::make_shared<GDataService>(GoogleServiceConfiguration()));
    NavigationController navigation(QRect(QPoint(0, 0), size), std::make_shared<ViewController>());
    navigation.view()->resize(size);
    // The pane is moved into the navigation controller, which keeps it alive through settle; the
    // raw pointers held by the done functions rely on this.
    navigation.pushViewController(std::move(pane), false);
    settle(done);
    QPixmap pixmap = captureWidget(*navigation.view());
    FriendsPanes::shared().reset();
    return pixmap;
}

QPixmap addFriends(const QString& search)
{
    auto feed = std::make_shared<GoogleContactsFeed>();
    feed->entries = sampleEntries();
    auto pane = SplashAddFriendsViewController::controllerWithFeed(feed);
    SplashAddFriendsViewController* raw = pane.get();
    return inStack(pane, [raw, search] {
        if (!raw->hasAnalysedFeed()) return false;
        if (search.isEmpty()) {
            // With no search, the function waits for the feed analysis and then, while exactly
            // five rows are selected, selects row 2. It returns true either way.
            if (raw->selectedObjectValues().size() == 5) raw->didSelectFromTableView(2);
            return true;
        }
        // The text is set only while it differs, so repeated calls do not keep resetting the
        // field. The wait ends once exactly two entries are displayed.
        if (raw->searchTextField()->text() != search) raw->searchTextField()->setText(search);
        return raw->entriesToDisplay().size() == 2;
    });
}

QPixmap inviteFriends()
{
    auto pane = SplashInviteFriendsViewController::controllerWithGoogleContacts(sampleEntries());
    SplashInviteFriendsViewController* raw = pane.get();
    return inStack(pane, [raw] {
        // Rows 0 and 3 are selected only while nothing is selected yet, so later calls from settle
        // leave the selection alone.
        if (raw->selectedObjectValues().empty()) {
            raw->didSelectFromTableView(0);
            raw->didSelectFromTableView(3);
        }
        return true;
    });
}

QPixmap signIn()
{
    auto pane = std::make_shared<SplashGoogleAuthenticationViewController>();
    GDataOAuth2ViewController* raw = pane.get();
    // Done once the authentication view has a web view and that view is not hidden.
    return inStack(pane, [raw] { return raw->webView() && !raw->webView()->isHidden(); });
}

QPixmap importContacts()
{
    // Uses the default done function, which is ready at once, and the 500 × 560 size.
    return inStack(std::make_shared<PreferencesImportContactsViewController>());
}

QPixmap inviteContact()
{
    return inStack(std::make_shared<InviteContactViewController>(QStringLiteral("email:maggie@example.org")));
}

// As the add-contact pane pushes it: in that pane's frame, a column of the main window.
QPixmap inviteContactInColumn()
{
    auto pane = std::make_shared<InviteContactViewController>(QStringLiteral("email:margaret.hamilton@example.org"));
    // The pane's own geometry is set to 300 × 600 before it is pushed, matching the stack size
    // passed next.
    pane->view()->setGeometry(0, 0, 300, 600);
    return inStack(pane, [] { return true; }, QSize(300, 600));
}

std::vector<GalleryPage> friendsPages()
{
    return {
        {QStringLiteral("friends-google-sign-in"), signIn},
        {QStringLiteral("friends-import-contacts"), importContacts},
        {QStringLiteral("friends-import-contacts-without-google"),
         [] {
             // Same pane and size as the import page, but with googleClient false, so the Google
             // service has no client.
             return inStack(std::make_shared<PreferencesImportContactsViewController>(), [] { return true; }, QSize(500, 560), false);
         }},
        {QStringLiteral("friends-add-friends"), [] { return addFriends({}); }},
        {QStringLiteral("friends-add-friends-search"), [] { return addFriends(QStringLiteral("berg")); }},
        {QStringLiteral("friends-invite-friends"), inviteFriends},
        {QStringLiteral("friends-invite-contact"), inviteContact},
        {QStringLiteral("friends-invite-contact-in-column"), inviteContactInColumn},
    };
}

}  // namespace

// Registers the "friends" area with the gallery at static initialisation.
static const GalleryRegistration registration("friends", &friendsPages);
