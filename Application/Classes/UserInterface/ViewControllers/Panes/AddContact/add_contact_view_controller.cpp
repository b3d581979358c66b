/*
 * Drives the add-contact pane. loadView builds the pane around a contact picker, and the picker's
 * update callbacks keep the add button enabled only while something can be submitted. submitForm
 * then routes the picked contact or the typed term. A picked Google contact has all its identities
 * looked up and goes on to identity selection. A typed address or number is looked up alone: with
 * a key it continues as a public key, and without one it goes to the invite pane. A key is
 * invited, made into a contact model and added. Every outside call goes through
 * AddContactServices::shared(). Each async step holds the loading indicator by shared pointer and
 * the pane by QPointer, so a late reply can still end the wait without touching a closed pane.
 */
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_view_controller.h"

#include "Core/Formatters/email_formatter.h"
#include "Core/Formatters/peer_text_formatter.h"
#include "Foundation/app_log.h"
#include "Core/alert_manager.h"
#include "Core/identity_formatter.h"
#include "Core/phone_number_formatter.h"
#include "Core/public_key_validator.h"
#include "Models/contact_model.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_pane_layout.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_panes.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_services.h"
#include "UserInterface/ViewControllers/Panes/AddContact/select_identities_view_controller.h"

#include <QVBoxLayout>

#include <stdexcept>

namespace {

// The E.164 form of a number for the country; null when there is none (or no country).
QString internationalNumber(const QString& number, const CountryModelPtr& country)
{
    // Without a country there is nothing to localize against, so the number counts as having no
    // international form.
    if (!country) return {};
    // The formatter signals a number it cannot place with std::invalid_argument; that is read here
    // as no form, so callers only ever test for an empty result.
    try {
        return PhoneNumberFormatter::localizePhoneNumber(number, country);
    } catch (const std::invalid_argument&) {
        return {};
    }
}

}  // namespace

AddContactViewController::AddContactViewController() = default;
AddContactViewController::~AddContactViewController()
{
    // The picker calls back into the pane while it goes.
    if (contactListSelectionView_) {
        // Both pointers are cleared, since the pane is also the picker's data source.
        contactListSelectionView_->setDelegate(nullptr);
        contactListSelectionView_->setDataSource(nullptr);
    }
}

void AddContactViewController::loadView()
{
    // The shared pane layout supplies title, description, cancel and continue buttons; the lambda
    // fills its middle slot with a white container that the picker is placed in below.
    const AddContactPane pane = AddContactPane::make(
        QStringLiteral("AddContactViewController"), QStringLiteral("CHAT_ADD_CONTACT_TITLE"),
        QStringLiteral("CHAT_ADD_CONTACT_DESCRIPTION"), QStringLiteral("addContactButton"),
        QStringLiteral("CHAT_ADD_CONTACT_ADD"), [this](View* view) {
            contactListSelectionViewContainer_ = new View(view);
            contactListSelectionViewContainer_->setObjectName(QStringLiteral("contactListSelectionViewContainer"));
            contactListSelectionViewContainer_->setBackgroundColor(QColor(Qt::white));
            return contactListSelectionViewContainer_.data();
        });
    View* view = pane.view;
    titleLabel_ = pane.titleLabel;
    descriptionLabel_ = pane.descriptionLabel;
    cancelButton_ = pane.cancelButton;
    // The layout's continue button serves as this pane's add button.
    addContactButton_ = pane.continueButton;
    QObject::connect(addContactButton_, &QPushButton::clicked, this, [this] { didPressContinueButton(); });
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { didPressCloseButton(); });
    setView(view);

    const auto& services = AddContactServices::shared();
    // Without the Google import the pane offers what is left and says why.
    const bool google = !services.googleContactsAreSearchable || services.googleContactsAreSearchable();
    if (!google) localizeWithString(descriptionLabel_.data(), QStringLiteral("CHAT_ADD_CONTACT_DESCRIPTION_WITHOUT_GOOGLE"));
    // An unset feed gives the picker a null feed.
    GoogleContactsFeedPtr feed = services.googleContactsFeed ? services.googleContactsFeed() : nullptr;
    // The pane is both delegate and data source of the picker; the destructor clears both.
    contactListSelectionView_ = new ContactListSelectionView(this, this, std::move(feed));
    // The picker fills its container and follows its size.
    auto* containerLayout = new QVBoxLayout(contactListSelectionViewContainer_);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    containerLayout->addWidget(contactListSelectionView_);
    // The search field's text follows the same Google choice as the description.
    if (TextField* search = contactListSelectionView_->searchTextField())
        localizeWithString(static_cast<QLineEdit*>(search), google ? QStringLiteral("CHAT_ADD_CONTACT_SEARCH")
                                                                   : QStringLiteral("CHAT_ADD_CONTACT_SEARCH_WITHOUT_GOOGLE"));
    PaneKeys::install(view, addContactButton_, cancelButton_, contactListSelectionView_->searchTextField());

    // The add button starts disabled; the picker's update callback enables it once a term or a
    // pick qualifies.
    prepareButtons();
}

void AddContactViewController::prepareButtons()
{
    addContactButton_->setButtonStyle(0);
    cancelButton_->setButtonStyle(1);
    addContactButton_->setEnabled(false);
}

// Checks run in the enum's order and the first match wins, so a valid e-mail address is never
// tried as a key. Example: a number that validates but has no international form for the user's
// country, or where there is no country, falls through to the key checks and, failing them too,
// gives None, which keeps the add button off.
AddContactViewController::TermKind AddContactViewController::kindOfTerm(const QString& term,
                                                                        const CountryModelPtr& country)
{
    if (EmailFormatter::stringIsValidEmailAddress(term)) return TermKind::EmailAddress;
    if (PhoneNumberFormatter::stringIsValidPhoneNumber(term) && !internationalNumber(term, country).isEmpty())
        return TermKind::PhoneNumber;
    // Both key kinds are handled alike by submitForm; the split only tells a key with a nickname
    // from a bare one.
    if (PublicKeyValidator::stringIsValidPublicKeyWithNickname(term)) return TermKind::PublicKeyWithNickname;
    if (PublicKeyValidator::stringIsValidPublicKey(term)) return TermKind::PublicKey;
    return TermKind::None;
}

// Only the code is read, never the domain; any code other than 5, 4 and 2 gets the generic key.
// Example: a lookup that no registration server answered comes back with code 5 and shows the
// network alert.
QString AddContactViewController::addContactErrorKey(const Error& error)
{
    switch (error.code) {
    case 5: return QStringLiteral("E_UNABLE_TO_ADD_CONTACT_NETWORK");
    case 4: return QStringLiteral("E_UNABLE_TO_ADD_CONTACT_FILE_ERROR");
    case 2: return QStringLiteral("E_UNABLE_TO_ADD_CONTACT_NOT_FOUND");
    default: return QStringLiteral("E_UNABLE_TO_ADD_CONTACT");
    }
}

// Runs on each change of the picker's search or selection. The button is enabled when a listed
// match is selected or when the typed term has a kind; a selection while nothing matches does not
// count.
void AddContactViewController::contactListSelectionView(ContactListSelectionView*, const QString& term,
                                                        const GoogleContactList& matching,
                                                        const std::vector<GoogleContactObjectValuePtr>& selected)
{
    // Without the button there is nothing to update.
    if (!addContactButton_) return;
    const auto& services = AddContactServices::shared();
    const CountryModelPtr country = services.userCountry ? services.userCountry() : nullptr;
    const bool picked = !matching.empty() && !selected.empty();
    addContactButton_->setEnabled(picked || kindOfTerm(term, country) != TermKind::None);
}

void AddContactViewController::contactListSelectionView(ContactListSelectionView*, TextField* field)
{
    // Enter submits only what the add button would: while the button is disabled, Enter does
    // nothing.
    if (!addContactButton_ || !addContactButton_->isEnabled()) return;
    if (field) field->clearFocus();
    // Focus is cleared in the whole window too, so no control keeps the keyboard during the wait;
    // showAddContactError hands it back on failure.
    if (QWidget* window = view()->window())
        if (QWidget* focus = window->focusWidget()) focus->clearFocus();
    submitForm();
}

bool AddContactViewController::contactListSelectionViewShouldAllowMultipleSelection(ContactListSelectionView*)
{
    // One contact per submit: submitForm only ever uses the first selection.
    return false;
}

bool AddContactViewController::contactListSelectionViewShouldDefaultToEmpty(ContactListSelectionView*)
{
    return true;
}

void AddContactViewController::didPressContinueButton()
{
    submitForm();
}

void AddContactViewController::didPressCloseButton()
{
    popModalStackToRoot();
}

// Closes the whole add-contact flow; outside a modal navigation stack it does nothing.
void AddContactViewController::popModalStackToRoot()
{
    NavigationController* navigation = navigationController();
    ModalNavigationController* modal = navigation ? navigation->modalNavigationController() : nullptr;
    if (modal) modal->popToRootViewControllerAnimated(true);
}

// Each submit makes a new indicator and stores it in loadingIndicator_, while the handlers keep
// their own shared copy; a later submit replacing the member therefore does not free an indicator
// an earlier reply still has to end.
void AddContactViewController::submitForm()
{
    if (!contactListSelectionView_) return;
    NavigationController* navigation = navigationController();
    ModalNavigationController* modal = navigation ? navigation->modalNavigationController() : nullptr;
    // The indicator covers the modal stack's view when there is one, otherwise this pane.
    QWidget* displayView = modal ? modal->view() : view();
    // The factory's owning pointer is released into a shared_ptr so the async callbacks can share
    // it.
    loadingIndicator_ = std::shared_ptr<LoadingIndicator>(
        LoadingIndicator::loadingIndicatorWithDelegate(this, displayView, view()).release());
    const std::shared_ptr<LoadingIndicator> indicator = loadingIndicator_;
    indicator->beginLoading();

    const std::vector<GoogleContactObjectValuePtr> selected = contactListSelectionView_->selectedContacts();
    const QString term = contactListSelectionView_->searchTerm();
    const auto& services = AddContactServices::shared();
    const CountryModelPtr country = services.userCountry ? services.userCountry() : nullptr;

    // A picked contact takes precedence over whatever is typed; a null first selection falls back
    // to the term.
    if (!selected.empty() && selected.front()) {
        handleGoogleContactObjectValue(selected.front(), indicator);
        return;
    }
    switch (kindOfTerm(term, country)) {
    case TermKind::EmailAddress:
        handleIdentityString(IdentityFormatter::identityFromContactInformation(term, IdentityTypeEmail), indicator);
        return;
    // The number is turned into its international form before becoming an identity; kindOfTerm has
    // already shown that form exists.
    case TermKind::PhoneNumber:
        handleIdentityString(IdentityFormatter::identityFromContactInformation(internationalNumber(term, country),
                                                                               IdentityTypePhoneNumber),
                             indicator);
        return;
    // The raw term goes on, and handlePublicKey splits off any nickname; there is no identity
    // because the user typed the key.
    case TermKind::PublicKeyWithNickname:
    case TermKind::PublicKey:
        handlePublicKey(term, std::nullopt, indicator);
        return;
    case TermKind::None:
        // Nothing to submit: the indicator just started is ended again.
        indicator->cancelLoading();
        return;
    }
}

// Collects the picked contact's identities for the user's country, asks for the keys of all of
// them in one call, and pushes the identity selection with identities and keys lined up by index.
// An object value without an entry yields an empty list and still reaches that pane.
void AddContactViewController::handleGoogleContactObjectValue(const GoogleContactObjectValuePtr& objectValue,
                                                              const std::shared_ptr<LoadingIndicator>& loadingIndicator)
{
    const GoogleContactPtr entry = objectValue->contact();
    const auto& services = AddContactServices::shared();
    const CountryModelPtr country = services.userCountry ? services.userCountry() : nullptr;
    QStringList identities;
    if (entry) {
        try {
            identities = entry->identitiesWithCountryForLocalization(country);
        } catch (const std::invalid_argument&) {
            // Without a country the numbers have no international form: offer the addresses.
            GoogleContact addressesOnly = *entry;
            // Only the copy loses its phone numbers before the retry; the picked entry is left as
            // it was.
            addressesOnly.phoneNumbers.clear();
            identities = addressesOnly.identitiesWithCountryForLocalization(country);
        }
    }
    QPointer<AddContactViewController> self(this);
    services.findPublicKeysWithIdentities(identities, [self, identities, objectValue,
                                                       loadingIndicator](const QStringList& found) {
        // The wait ends before the self check, so a closed pane's indicator is still dismissed.
        loadingIndicator->cancelLoading();
        if (!self) return;
        // One key per identity, whatever the lookup gave back.
        QStringList keys = found.mid(0, identities.size());
        while (keys.size() < identities.size()) keys.append(QString());
        self->frameAndPushViewController(
            std::make_shared<SelectIdentitiesViewController>(identities, keys, objectValue));
    });
}

// Looks up one identity's key. A valid key continues in handlePublicKey with the identity attached
// and the same indicator still running; no key and no error leads to the invite pane; an error
// shows an alert and leaves the pane open with its term.
void AddContactViewController::handleIdentityString(const QString& identity,
                                                    const std::shared_ptr<LoadingIndicator>& loadingIndicator)
{
    QPointer<AddContactViewController> self(this);
    auto found = [self, identity, loadingIndicator](const QString& key, const OptionalError& error) {
        if (!self) {
            loadingIndicator->cancelLoading();
            return;
        }
        // An empty or malformed reply fails this check and is treated as no key.
        if (PublicKeyValidator::stringIsValidPublicKey(key)) {
            self->handlePublicKey(key, identity, loadingIndicator);
            return;
        }
        loadingIndicator->cancelLoading();
        // Only an answer says the person is not on Tavlo; without one the pane says what
        // happened and keeps the term.
        if (error) {
            self->showAddContactError(*error);
            return;
        }
        auto& panes = AddContactPanes::shared();
        // With no invite factory, or one that returns null, the wait just ends and nothing is
        // pushed.
        if (panes.makeInviteContactViewControllerWithIdentity)
            if (ViewControllerPtr invite = panes.makeInviteContactViewControllerWithIdentity(identity))
                self->frameAndPushViewController(invite);
    };
    const auto& services = AddContactServices::shared();
    // The single lookup is preferred because it can report failure; the batch fallback always
    // passes no error, so through it an empty reply is taken as not registered.
    if (services.lookUpPublicKeyWithIdentity) {
        services.lookUpPublicKeyWithIdentity(identity, std::move(found));
        return;
    }
    services.findPublicKeysWithIdentities({identity}, [found = std::move(found)](const QStringList& keys) {
        found(keys.isEmpty() ? QString() : keys.first(), std::nullopt);
    });
}

// Splits the text at its first comma: before it is the key, lower-cased; after it is the nickname,
// which may be empty or hold further commas. Example: "ABC,Ann" gives key "abc" and nickname
// "Ann"; "abc" alone gives no nickname.
void AddContactViewController::handlePublicKey(const QString& text, const std::optional<QString>& identity,
                                               const std::shared_ptr<LoadingIndicator>& loadingIndicator)
{
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    const QString key = (comma < 0 ? text : text.left(comma)).toLower();
    const std::optional<QString> nickname =
        comma < 0 ? std::nullopt : std::optional<QString>(text.mid(comma + 1));

    const auto& services = AddContactServices::shared();
    // Adding oneself is refused before any network call; both sides are lower-cased, and an empty
    // key never matches.
    if (services.userPublicKey && !key.isEmpty() && services.userPublicKey().toLower() == key) {
        loadingIndicator->cancelLoading();
        AlertManager::handleErrorMessage(QStringLiteral("E_UNABLE_TO_ADD_CONTACT_OWN_KEY"));
        return;
    }
    // The name comes from the other person, as a link's does, and is refused as a link's is.
    if (nickname && !PeerTextFormatter::isAcceptableName(*nickname)) {
        loadingIndicator->cancelLoading();
        AlertManager::handleErrorMessage(QStringLiteral("E_UNABLE_TO_ADD_CONTACT_NAME"));
        return;
    }

    QPointer<AddContactViewController> self(this);
    // The invitation goes first; only after it succeeds is the contact model built and added.
    AddContactServices::shared().inviteInviteeWithPublicKey(key, [self, key, identity, nickname,
                                                                  loadingIndicator](const OptionalError& error) {
        if (error) {
            appLog(QStringLiteral("Failed to invite user with public key: %1").arg(key));
            loadingIndicator->cancelLoading();
            if (self) self->showAddContactError(*error);
            return;
        }
        const auto& services = AddContactServices::shared();
        if (services.setUserType) services.setUserType(2);
        ContactModelPtr model = ContactModel::modelForPublicKey(std::optional<QString>(key));
        // A null model ends the flow without an alert: the pane closes.
        if (!model) {
            loadingIndicator->cancelLoading();
            if (self) self->popModalStackToRoot();
            return;
        }
        // The identity is empty for a typed key; a nickname already on the model is kept over the
        // typed one.
        model->setIdentity(identity);
        if (!model->nickname()) model->setNickname(nickname);
        model->setWasSentInvitation(false);
        // The add callback subscribes to the contact without checking the pane, so this still
        // happens after the pane has closed.
        services.addContact(model, [self, key, model, loadingIndicator](const ContactModelPtr&, const OptionalError& error) {
            loadingIndicator->cancelLoading();
            // Errors from ContactsCoordinatorErrorDomain take the success path: the contact is
            // subscribed and the pane closes. Any other error raises an alert, and the pane closes
            // after it as well.
            if (error && error->domain != QLatin1String(ContactsCoordinatorErrorDomain)) {
                if (self) self->showAddContactError(*error);
            } else {
                const auto& services = AddContactServices::shared();
                if (services.subscribeToContacts) services.subscribeToContacts({model});
                // The friend learns of us only by adding our key in turn: say so, once, here.
                if (self && services.invitationIsKept && services.invitationIsKept(key))
                    AlertManager::handleSuccessMessage(QStringLiteral("SUCCESS_CONTACT_ADDED_WITHOUT_SERVER"));
            }
            if (self) self->popModalStackToRoot();
        });
    });
}

void AddContactViewController::showAddContactError(const Error& error)
{
    // The field gave up the keyboard for the wait; it takes it back so the user can mend the
    // term or leave with Escape. Without it the window would hand the keyboard to its first
    // control when the alert goes.
    QPointer<AddContactViewController> self(this);
    // The focus handler runs when the alert goes; by then a closed or unloaded pane is left alone.
    AlertManager::handleErrorMessage(addContactErrorKey(error), [self] {
        if (self && self->isViewLoaded()) PaneKeys::focusShownPane(self->view());
    });
}

void AddContactViewController::frameAndPushViewController(const ViewControllerPtr& viewController)
{
    // Takes this pane's geometry before the push, so the next pane appears in the same place;
    // without a navigation controller nothing is pushed.
    if (!viewController) return;
    viewController->view()->setGeometry(view()->geometry());
    if (NavigationController* navigation = navigationController()) navigation->pushViewController(viewController, true);
}
