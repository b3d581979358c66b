/*
 * Finds the people in a Google address-book feed who already have a public key and are not yet
 * contacts, and lists them with every row ticked. On continue it invites and adds the ticked ones,
 * then hands the keyless people to a summons list. findGoogleContactsWithPublicKeyWithCompletion
 * cleans copies of the entries on a background queue, looks up all their identities in one
 * FriendsPanes call on the main thread, and maps the answers back on a background queue.
 * showAnalysis then splits the entries on the main thread and calls showResult. The variant
 * subclass decides where the summons, skip and connection-error hooks lead.
 */
#include "UserInterface/ViewControllers/Panes/Friends/add_contacts_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Foundation/dispatch_queue.h"
#include "Core/Formatters/email_formatter.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/Google/contact_image_cache_key.h"
#include "Core/alert_manager.h"
#include "Core/analytics_provider.h"
#include "Core/contacts_manager.h"
#include "Core/invite_manager.h"
#include "Core/phone_number_formatter.h"
#include "Core/presence_manager.h"
#include "Core/reachability_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/friends_panes.h"
#include "UserInterface/ViewControllers/Panes/Friends/invite_contacts_view_controller.h"

#include <QSet>

#include <set>

namespace {

// The entry's usable identities; a number without an international form, or any phone
// number while no country is known, gives none.
QStringList identitiesOf(const GoogleContact& entry, const CountryModelPtr& country)
{
    QStringList identities;
    try {
        // If building identities throws, the entry is retried with its phone numbers removed, so
        // its e-mail identities still count. An exception thrown on the retry reaches the caller.
        identities = entry.identitiesWithCountryForLocalization(country);
    } catch (const std::exception&) {
        GoogleContact emailsOnly = entry;
        emailsOnly.phoneNumbers.clear();
        identities = emailsOnly.identitiesWithCountryForLocalization(country);
    }
    // Any identity ending in ':' is dropped, so it is neither looked up nor matched.
    identities.removeIf([](const QString& identity) { return identity.endsWith(QLatin1Char(':')); });
    return identities;
}

}  // namespace

// The background result handed to the main thread. It holds each cleaned entry with the keys found
// for its identities (possibly none), an identity-to-key map holding only non-empty keys, and the
// user's own key for filtering.
struct AddContactsViewController::Analysis {
    struct Participant {
        GoogleContactPtr entry;
        QStringList keys;
    };
    std::vector<Participant> participants;
    QHash<QString, QString> identityToPublicKey;
    QString ownKey;
};

AddContactsViewController::AddContactsViewController(GoogleContactsFeedPtr feed)
    : GoogleContactsListViewController(true), feed_(std::move(feed))
{
}

AddContactsViewController::~AddContactsViewController() = default;

void AddContactsViewController::setEntriesWithPublicKey(GoogleContactList entries)
{
    // inviteTavloContacts walks entriesWithPublicKey_ in the order stored here.
    entriesWithPublicKey_ = sortedByDisplayName(std::move(entries));
}

void AddContactsViewController::setEntriesWithoutPublicKey(GoogleContactList entries)
{
    entriesWithoutPublicKey_ = sortedByDisplayName(std::move(entries));
}

void AddContactsViewController::loadView()
{
    GoogleContactsListViewController::loadView();
    view()->setObjectName(QStringLiteral("AddContactsViewController"));
    prepareButtons();
    localizeOutlets(QStringLiteral("SPLASH_FRIENDS_ADD_TITLE"), QStringLiteral("UNSELECT_ALL"));
    setSelectAllIsToggled(false);
    loadingIndicator_ = LoadingIndicator::loadingIndicatorWithDelegate(this, view(), view());
    AnalyticsProvider::sharedProvider()->trackImportingAddressBook();
    // loadingIndicator_ is created before the analysis starts, because beginLoading's queued step
    // drives it.
    findGoogleContactsWithPublicKeyWithCompletion();
}

void AddContactsViewController::findGoogleContactsWithPublicKeyWithCompletion()
{
    beginLoading();
    // The feed is shared with the other readers of the address book: the cleaning works on
    // copies of its entries.
    GoogleContactList entries;
    // A null feed or null entries give an empty list, which ends in the empty-identities branch
    // below.
    if (feed_)
        for (const GoogleContactPtr& entry : feed_->entries)
            if (entry) entries.push_back(std::make_shared<GoogleContact>(*entry));
    // User, country and own key are read here on the main thread and captured by value, so the
    // background block does not read them from UserManager.
    const std::shared_ptr<UserModel> user = UserManager::sharedManager()->user();
    const CountryModelPtr country = user ? user->country() : nullptr;
    const QString ownKey = user ? user->publicKey() : QString();
    QPointer<AddContactsViewController> self(this);

    globalQueue(DispatchQueuePriority::High).async([self, entries, country, ownKey] {
        struct Participant {
            GoogleContactPtr entry;
            QStringList identities;
        };
        auto participants = std::make_shared<std::vector<Participant>>();
        QStringList identities;
        QSet<QString> seen;
        for (const GoogleContactPtr& entry : entries) {
            // Invalid e-mail addresses and phone numbers are erased from the copies. An entry left
            // with neither is skipped and never listed.
            if (!entry->emailAddresses.empty())
                entry->emailAddresses.erase(
                    std::remove_if(entry->emailAddresses.begin(), entry->emailAddresses.end(),
                                   [](const GoogleContactField& field) { return !EmailFormatter::stringIsValidEmailAddress(field.value); }),
                    entry->emailAddresses.end());
            if (!entry->phoneNumbers.empty())
                entry->phoneNumbers.erase(
                    std::remove_if(entry->phoneNumbers.begin(), entry->phoneNumbers.end(),
                                   [](const GoogleContactField& field) { return !PhoneNumberFormatter::stringIsValidPhoneNumber(field.value); }),
                    entry->phoneNumbers.end());
            if (entry->emailAddresses.empty() && entry->phoneNumbers.empty()) continue;
            Participant participant{entry, identitiesOf(*entry, country)};
            // Each identity is collected once across all entries, in first-seen order, so the
            // lookup has no duplicates; each participant still keeps its own full list. For
            // example, two entries sharing one address make one lookup slot, and both resolve it
            // through the map later.
            for (const QString& identity : participant.identities)
                if (!seen.contains(identity)) {
                    seen.insert(identity);
                    identities.append(identity);
                }
            participants->push_back(std::move(participant));
        }

        // With nothing to look up, no request is made. The controller is marked analysed and goes
        // straight to the summons list with an empty list.
        if (identities.isEmpty()) {
            runOnMain([self] {
                if (!self) return;
                self->analysed_ = true;
                self->cancelLoading();
                self->openSummonFriendsViewWithSummonList({});
            });
            return;
        }

        // Keys are matched to identities by position, up to the shorter list, and empty keys are
        // skipped. For example, identities [a, b, c] with keys [k1, "", k3] map a to k1 and c to
        // k3. A participant whose only identity is b ends with no keys and lands among the
        // keyless.
        auto secondStage = [self, participants, identities, ownKey](const QStringList& keys) {
            globalQueue(DispatchQueuePriority::High).async([self, participants, identities, keys, ownKey] {
                Analysis analysis;
                for (qsizetype i = 0; i < identities.size() && i < keys.size(); ++i)
                    if (!keys[i].isEmpty()) analysis.identityToPublicKey.insert(identities[i], keys[i]);
                for (const Participant& participant : *participants) {
                    QStringList participantKeys;
                    for (const QString& identity : participant.identities) {
                        const QString key = analysis.identityToPublicKey.value(identity);
                        if (!key.isEmpty()) participantKeys.append(key);
                    }
                    analysis.participants.push_back({participant.entry, participantKeys});
                }
                analysis.ownKey = ownKey;
                runOnMain([self, analysis = std::move(analysis)] {
                    if (self) self->showAnalysis(analysis);
                });
            });
        };
        // The lookup starts on the main thread. If FriendsPanes has no lookup hook, it answers at
        // once with an empty list, which leaves every participant keyless.
        runOnMain([self, identities, secondStage] {
            if (!self) return;
            FriendsPanes::shared().findPublicKeysWithIdentities(identities, secondStage);
        });
    });
}

void AddContactsViewController::showAnalysis(const Analysis& analysis)
{
    // The contact list is read here, on the main thread, where it changes.
    if (!analysis.identityToPublicKey.isEmpty()) AnalyticsProvider::sharedProvider()->setUserType(2);
    GoogleContactList withKey;
    GoogleContactList withoutKey;
    for (const Analysis::Participant& participant : analysis.participants) {
        // A participant is dropped when any of its keys is the user's own or already belongs to a
        // contact. Otherwise it goes to withKey if it has at least one key, and to withoutKey if
        // it has none.
        bool known = false;
        for (const QString& key : participant.keys)
            if (key == analysis.ownKey || ContactsManager::contactForPublicKey(key)) known = true;
        if (known) continue;
        (participant.keys.isEmpty() ? withoutKey : withKey).push_back(participant.entry);
    }
    setEntriesWithPublicKey(std::move(withKey));
    setEntriesWithoutPublicKey(std::move(withoutKey));
    // The map is kept so inviteTavloContacts can find each identity's key again.
    identityToPublicKey_ = analysis.identityToPublicKey;
    analysed_ = true;
    showResult();
}

void AddContactsViewController::showResult()
{
    // With keyed entries, the list is built in this order: display entries, search field and
    // cache, images, ticked object values, reload. Loading ends last. Without keyed entries the
    // list is never shown: keyless entries go to the summons list, and with none at all the flow
    // skips that too.
    if (!entriesWithPublicKey_.empty()) {
        setEntriesToDisplay(entriesWithPublicKey_);
        prepareSearchField();
        prepareSearchCache();
        loadContactImages();
        prepareAllObjectValues();
        reloadData();
        cancelLoading();
    } else if (!entriesWithoutPublicKey_.empty()) {
        cancelLoading();
        openSummonFriendsViewWithSummonList(entriesWithoutPublicKey_);
    } else {
        skipSummonFriendsView();
    }
}

void AddContactsViewController::prepareSearchCache() { prepareSearchCacheWithContacts(entriesWithPublicKey_); }

void AddContactsViewController::prepareAllObjectValues()
{
    // Every displayed entry gets an object value before selectAllContacts runs, so all rows start
    // ticked.
    for (const GoogleContactPtr& entry : entriesToDisplay()) addObjectValuesByContact(entry);
    selectAllContacts();
}

void AddContactsViewController::didPressSkipButton()
{
    // With nothing ticked, skip leaves at once. With ticked rows it asks for confirmation first,
    // and only the confirm action leaves, through a guarded pointer in case the pane is gone.
    if (selectedObjectValues().empty()) {
        skipSummonFriendsView();
        return;
    }
    QPointer<AddContactsViewController> self(this);
    AlertManager::handleWarningMessage(
        QStringLiteral("WARNING_SKIP_ADD_FRIENDS_SELECTED"),
        [self] {
            if (self) self->skipSummonFriendsView();
        },
        [] {});
}

void AddContactsViewController::didPressContinueButton()
{
    // When offline, the variant's connection-error handling runs and nothing else does.
    if (!ReachabilityManager::sharedManager()->isReachable()) {
        handleConnectionError();
        return;
    }
    onContinueButtonWasPressed();
    // Inviting also leads on, so the other branches run only when nothing is ticked.
    if (!selectedObjectValues().empty()) {
        inviteTavloContacts();
    } else if (!entriesWithoutPublicKey_.empty()) {
        cancelLoading();
        openSummonFriendsViewWithSummonList(entriesWithoutPublicKey_);
    } else {
        skipSummonFriendsView();
    }
}

void AddContactsViewController::inviteTavloContacts()
{
    // Whether the first-run sequence is still running is read once and passed to every addContact
    // call.
    const bool onboarding = !FriendsPanes::shared().applicationHasMainWindow();
    const std::shared_ptr<UserModel> user = UserManager::sharedManager()->user();
    const CountryModelPtr country = user ? user->country() : nullptr;
    std::set<QString> invited;
    // The ticked rows in the order the list shows them, so a key shared by two entries is
    // invited for the first of them met.
    std::vector<GoogleContactObjectValuePtr> ticked;
    for (const GoogleContactPtr& entry : entriesWithPublicKey_)
        if (GoogleContactObjectValuePtr value = objectValueForContact(entry); value && value->selection()) ticked.push_back(value);
    // Each ticked entry starts one invite per identity whose key is known and not yet invited. If
    // entries A and B both map to key K, one invite is sent, for A's first matching identity.
    for (const GoogleContactObjectValuePtr& value : ticked) {
        const GoogleContactPtr entry = value->contact();
        if (!entry) continue;
        for (const QString& identity : identitiesOf(*entry, country)) {
            const QString key = identityToPublicKey_.value(identity);
            if (key.isEmpty() || invited.count(key)) continue;
            invited.insert(key);
            // The navigation after the loop does not depend on these answers. A failed invite, or
            // a key that yields no ContactModel, adds nothing.
            InviteManager::sharedManager()->inviteInviteeWithPublicKey(
                key, identity, std::nullopt, [key, identity, entry, value, onboarding](const OptionalError& error) {
                    if (error) return;
                    // On success the invitee becomes a contact built from the entry, carrying the
                    // identity it was invited by. Once stored, it is subscribed to presence, and
                    // the row's image, if any, is cached under the entry's key.
                    ContactModelPtr model = ContactModel::modelForPublicKey(key, *entry);
                    if (!model) return;
                    model->setIdentity(identity);
                    model->setWasSentInvitation(false);
                    ContactsManager::sharedManager()->addContact(
                        model,
                        [entry, value](const ContactModelPtr& stored, const OptionalError& addError) {
                            if (addError || !stored) return;
                            PresenceManager::sharedManager()->subscribeToContact(stored);
                            const QPixmap image = value->image();
                            if (!image.isNull())
                                ContactImageCacheCoordinator::sharedCoordinator()->cacheImage(
                                    image.toImage(), ContactImageCacheKey::keyFromGoogleContact(*entry));
                        },
                        onboarding);
                });
        }
    }
    // The flow leads on exactly as didPressContinueButton's other branches do.
    if (!entriesWithoutPublicKey_.empty())
        openSummonFriendsViewWithSummonList(entriesWithoutPublicKey_);
    else
        skipSummonFriendsView();
}

void AddContactsViewController::beginLoading()
{
    // The base state changes at once, but the visible indicator switches on a later main-queue
    // turn. The pane's own indicator is used once the main window exists; before that, the
    // first-run strip is used through FriendsPanes.
    GoogleContactsListViewController::beginLoading();
    QPointer<AddContactsViewController> self(this);
    mainQueue().async([self] {
        if (!self) return;
        if (FriendsPanes::shared().applicationHasMainWindow()) {
            if (self->loadingIndicator_) self->loadingIndicator_->beginLoading();
        } else {
            FriendsPanes::shared().beginSplashWindowLoading();
        }
    });
}

void AddContactsViewController::cancelLoading()
{
    // This mirrors beginLoading: the base state stops now, and the visible indicator stops on a
    // later main-queue turn.
    GoogleContactsListViewController::cancelLoading();
    QPointer<AddContactsViewController> self(this);
    mainQueue().async([self] {
        if (!self) return;
        if (FriendsPanes::shared().applicationHasMainWindow()) {
            if (self->loadingIndicator_) self->loadingIndicator_->cancelLoading();
        } else {
            FriendsPanes::shared().cancelSplashWindowLoading();
        }
    });
}

// Does nothing here. A variant can override it to act before continue proceeds.
void AddContactsViewController::onContinueButtonWasPressed() {}

// ---- Preferences variant ----------------------------------------------------------------

std::shared_ptr<PreferencesAddContactsViewController> PreferencesAddContactsViewController::controllerWithFeed(
    GoogleContactsFeedPtr feed)
{
    return std::make_shared<PreferencesAddContactsViewController>(std::move(feed));
}

PreferencesAddContactsViewController::PreferencesAddContactsViewController(GoogleContactsFeedPtr feed)
    : AddContactsViewController(std::move(feed))
{
}

void PreferencesAddContactsViewController::openSummonFriendsViewWithSummonList(const GoogleContactList& summonList)
{
    // The background search is stopped before leaving, on both exits.
    stopBackgroundSearchTask();
    if (NavigationController* stack = navigationController())
        stack->pushViewController(PreferencesInviteContactsViewController::controllerWithGoogleContacts(summonList), true);
}

void PreferencesAddContactsViewController::skipSummonFriendsView()
{
    stopBackgroundSearchTask();
    if (NavigationController* stack = navigationController()) {
        // The popped panes (this one among them) may be inside their own button's click.
        std::vector<ViewControllerPtr> popped = stack->popToRootViewControllerAnimated(true);
        // The popped controllers are kept alive until the next event-loop turn instead of being
        // released during this call.
        releaseOnNextTurn(std::move(popped));
    }
}

void PreferencesAddContactsViewController::handleConnectionError()
{
    // Does nothing when the pane is not in a navigation stack.
    if (NavigationController* stack = navigationController())
        stack->pushViewController(std::make_shared<ConnectionErrorViewController>(), true);
}
