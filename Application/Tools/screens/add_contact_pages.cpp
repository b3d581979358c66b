// Gallery pages of adding a contact: the add-contact pane empty, with a key and with a picked
// Google contact, the identity selection, and the contact-information preferences with their
// confirmation pane.
#include "gallery_pages.h"

#include "Core/Google/g_data_service.h"
#include "Foundation/user_defaults.h"
#include "Core/user_manager.h"
#include "Models/country_model.h"
#include "Models/user_model.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_services.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_view_controller.h"
#include "UserInterface/ViewControllers/Panes/AddContact/select_identities_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_contact_information_confirmation_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_contact_information_view_controller.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTemporaryDir>

namespace {

// The identifier is "people/" followed by id; each e-mail address and phone number is stored with
// false as its second field.
GoogleContactPtr sampleEntry(const QString& id, const QString& name, const QStringList& emails,
                             const QStringList& phones = {})
{
    auto contact = std::make_shared<GoogleContact>();
    contact->identifier = QStringLiteral("people/") + id;
    contact->fullName = name;
    for (const QString& email : emails) contact->emailAddresses.push_back({email, false});
    for (const QString& phone : phones) contact->phoneNumbers.push_back({phone, false});
    return contact;
}

// The user's Google contacts for the picker, while a page draws.
struct SampleContacts {
    // Puts a fixed Google feed and user country into the shared add-contact services; the
    // destructor resets them, so an instance must live for as long as its page is being drawn.
    SampleContacts()
    {
        // The feed is produced by a function, so each request builds a new feed of the same four
        // entries; two of them contain "Berg", the term the picking page searches for.
        AddContactServices::shared().googleContactsFeed = [] {
            auto feed = std::make_shared<GoogleContactsFeed>();
            feed->entries = {
                sampleEntry("1", QStringLiteral("Margaret Olsen"), {QStringLiteral("maggie@example.org")}),
                sampleEntry("2", QStringLiteral("Tom Berg"), {QStringLiteral("tom@example.org")}),
                sampleEntry("3", QStringLiteral("Anna Berg"), {QStringLiteral("anna@example.org")},
                            {QStringLiteral("070-123 45 67")}),
                sampleEntry("4", QStringLiteral("Jonas Lind"), {QStringLiteral("jonas@example.org")}),
            };
            return GoogleContactsFeedPtr(feed);
        };
        // Sweden, calling code 46, region SE, which matches the +46 and 070 numbers used in the
        // samples.
        AddContactServices::shared().userCountry = [] { return std::make_shared<CountryModel>("Sweden", "46", "SE"); };
    }
    ~SampleContacts() { AddContactServices::reset(); }
};

// Runs the event loop for the given number of milliseconds, at most 10 ms per pass, so that
// pending timers and events are handled before a capture.
void settle(int milliseconds)
{
    QElapsedTimer settling;
    settling.start();
    while (settling.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// An empty term shows the pane untouched. Otherwise the term goes into the picker's search field;
// with pick the code waits for search results and selects row 0, and without it the code waits for
// the add button to become enabled.
QPixmap addContact(const QString& term, bool pick)
{
    SampleContacts sample;
    auto pane = std::make_shared<AddContactViewController>();
    NavigationController stack(QRect(0, 0, 400, 600), pane);
    stack.view()->resize(400, 600);
    // This first capture is discarded; it only draws the view once before the field changes.
    captureWidget(*stack.view());
    if (!term.isEmpty()) {
        ContactListSelectionView* picker = pane->contactListSelectionView();
        picker->searchTextField()->setText(term);
        // The change handler is called directly, because setText on its own does not call it.
        picker->controlTextDidChange();
        // The picker reports the term once its search has run.
        QElapsedTimer waited;
        waited.start();
        // Each wait gives up after 3000 ms, so a search that never finishes still yields a page
        // showing whatever the pane holds at that point.
        while ((pick ? picker->entriesToDisplay().empty() : !pane->addContactButton()->isEnabled()) &&
               waited.elapsed() < 3000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        // With "berg" two sample entries can match; row 0 is the first one the picker shows.
        if (pick) picker->didSelectFromTableView(0);
        settle(50);
    }
    return captureWidget(*stack.view());
}

// Shows the identity choice for Anna Berg with three identities and their keys, matched by index:
// the two e-mail addresses share a key and the phone number has an empty one.
QPixmap selectIdentities()
{
    auto entry = sampleEntry("3", QStringLiteral("Anna Berg"), {QStringLiteral("anna@example.org")},
                             {QStringLiteral("070-123 45 67")});
    auto picked = GoogleContactObjectValue::objectValueWithContact(entry);
    const QStringList identities{QStringLiteral("email:anna@example.org"), QStringLiteral("email:anna.berg@work.example.org"),
                                 QStringLiteral("phone:+46701234567")};
    const QStringList keys{QStringLiteral("3f9a0c5de1b24f7a8c6e0d1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d"),
                           QStringLiteral("3f9a0c5de1b24f7a8c6e0d1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d"), QString()};
    auto pane = std::make_shared<SelectIdentitiesViewController>(identities, keys, picked);
    NavigationController stack(QRect(0, 0, 400, 600), pane);
    stack.view()->resize(400, 600);
    captureWidget(*stack.view());
    // The selection happens after a first capture, so the returned page shows row 1, the work
    // address, as chosen.
    pane->didSelectFromTableView(1);
    return captureWidget(*stack.view());
}

// A sample user with the given identities, in a temporary folder, while a page draws.
struct SampleUser {
    // Holds the user's defaults file; QTemporaryDir deletes the folder along with the sample.
    QTemporaryDir folder;
    explicit SampleUser(const QList<IdentityModelPtr>& identities)
    {
        auto user = std::make_shared<UserModel>(
            std::make_shared<UserDefaults>(folder.filePath(QStringLiteral("defaults.ini"))));
        user->setNickname(QStringLiteral("Ann Example"));
        user->setCountry(std::make_shared<CountryModel>("Sweden", "46", "SE"));
        user->setStringValue(QStringLiteral("default_user"));
        user->updateIdentities(identities);
        // Installs a user manager for this user; the destructor puts nullptr in its place, so the
        // sample must outlive the pane that reads it.
        UserManager::replaceSharedManager(std::make_shared<UserManager>(std::make_shared<GalleryUserService>(), user));
    }
    ~SampleUser() { UserManager::replaceSharedManager(nullptr); }
};

// A phone number and two e-mail addresses; only the work address has false as its second argument.
QList<IdentityModelPtr> sampleIdentities()
{
    return {std::make_shared<IdentityModel>(QStringLiteral("phone:+46701234567"), true, IdentityTypePhoneNumber),
            std::make_shared<IdentityModel>(QStringLiteral("email:ann@example.org"), true, IdentityTypeEmail),
            std::make_shared<IdentityModel>(QStringLiteral("email:ann@work.example.org"), false, IdentityTypeEmail)};
}

// An empty list draws the pane for a user with no identities.
QPixmap contactInformation(const QList<IdentityModelPtr>& identities)
{
    SampleUser sample(identities);
    auto pane = std::make_shared<PreferencesContactInformationViewController>();
    NavigationController stack(QRect(0, 0, 600, 553), pane);
    stack.view()->resize(600, 553);
    return captureWidget(*stack.view());
}

QPixmap contactInformationConfirmation()
{
    SampleUser sample(sampleIdentities());
    // sampleIdentities() builds new objects on each call, so the pane gets the last entry (the
    // work address) of a second list, not an object held by the user.
    auto pane = PreferencesContactInformationConfirmationViewController::controllerWithIdentity(sampleIdentities().last());
    NavigationController stack(QRect(0, 0, 600, 553), pane);
    stack.view()->resize(600, 553);
    return captureWidget(*stack.view());
}

// Pairs each page name with the function that draws it.
std::vector<GalleryPage> addContactPages()
{
    return {
        {QStringLiteral("add-contact"), [] { return addContact({}, false); }},
        {QStringLiteral("add-contact-without-google"),
         [] {
             // Keeps the current shared Google service, draws the pane with a service built from a
             // default configuration, then puts the kept service back.
             const auto kept = GDataService::sharedService();
             GDataService::replaceSharedService(std::make_shared<GDataService>(GoogleServiceConfiguration()));
             QPixmap shot = addContact({}, false);
             GDataService::replaceSharedService(kept);
             return shot;
         }},
        {QStringLiteral("add-contact-key"),
         [] { return addContact(QStringLiteral("3f9a0c5de1b24f7a8c6e0d1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d,Bo"), false); }},
        {QStringLiteral("add-contact-google-pick"), [] { return addContact(QStringLiteral("berg"), true); }},
        {QStringLiteral("select-identities"), selectIdentities},
        {QStringLiteral("contact-information-unlisted"), [] { return contactInformation({}); }},
        {QStringLiteral("contact-information-identities"), [] { return contactInformation(sampleIdentities()); }},
        {QStringLiteral("contact-information-confirmation"), contactInformationConfirmation},
    };
}

}  // namespace

// A namespace-scope object, so these pages are registered under "add_contact" during static
// initialisation.
static const GalleryRegistration registration("add_contact", &addContactPages);
