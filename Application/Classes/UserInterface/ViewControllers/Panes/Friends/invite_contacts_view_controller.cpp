/*
 * Implements the summons list over a fixed set of Google contacts, with rows that start unticked.
 * loadView runs the base build and then, in order, fills the table, the search field, the search
 * cache, the photo chain and the texts. Continue gathers the ticked contacts in display order and
 * caches their Google photos on a background queue. It then asks the invite manager to summon
 * them; the variants decide what completion and a connection error lead to. beginLoading and
 * cancelLoading also drive the splash window's loading state.
 */
#include "UserInterface/ViewControllers/Panes/Friends/invite_contacts_view_controller.h"

#include "Foundation/dispatch_queue.h"
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/Google/contact_image_cache_key.h"
#include "Core/alert_manager.h"
#include "Core/invite_manager.h"
#include "Core/reachability_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/friends_panes.h"

#include <QImage>

namespace {

// What the summons takes of a row.
struct SummonRow {
    // Rows are built here only for ticked contacts, so selection is true in each of them.
    bool selection = false;
    GoogleContactPtr contact;
};

}  // namespace

// Passing false makes row values created by addObjectValuesByContact start unticked.
InviteContactsViewController::InviteContactsViewController(GoogleContactList contacts)
    : GoogleContactsListViewController(false), contacts_(std::move(contacts))
{
}

InviteContactsViewController::~InviteContactsViewController() = default;

void InviteContactsViewController::loadView()
{
    // The base must run first, because it creates the widgets that the prepare steps fill. The
    // table is filled before loadContactImages, which walks the displayed entries.
    GoogleContactsListViewController::loadView();
    view()->setObjectName(QStringLiteral("InviteContactsViewController"));
    prepareButtons();
    prepareTableView();
    prepareSearchField();
    prepareSearchCache();
    loadContactImages();
    localizeOutlets(QStringLiteral("SPLASH_FRIENDS_INVITE_TITLE"), QStringLiteral("SELECT_ALL"));
}

void InviteContactsViewController::prepareTableView()
{
    // setEntriesToDisplay sorts by display name; a fresh row value is then made per entry,
    // replacing any stored one, before the table reloads.
    setEntriesToDisplay(contacts_);
    prepareAllObjectValues();
    reloadData();
}

void InviteContactsViewController::prepareAllObjectValues()
{
    for (const GoogleContactPtr& entry : entriesToDisplay()) addObjectValuesByContact(entry);
    setSelectAllIsToggled(true);
}

void InviteContactsViewController::prepareSearchCache() { prepareSearchCacheWithContacts(contacts_); }

// Skip leaves without summoning anyone.
void InviteContactsViewController::didPressSkipButton() { completeInviteFriends(); }

void InviteContactsViewController::didPressContinueButton()
{
    // One summons per press of continue, also when a second press comes before the answer.
    if (inviting_) return;
    // Reachability is checked before the flag is set, so after a connection error the pane can
    // still be used.
    if (!ReachabilityManager::sharedManager()->isReachable()) {
        handleConnectionError();
        return;
    }
    inviting_ = true;
    beginLoading();
    onContinueButtonWasPressed();

    // The ticked people in the order the list shows them.
    std::vector<std::pair<QImage, GoogleContactPtr>> images;
    QList<SummonRow> rows;
    // This walks a freshly sorted copy of every contact, not the filtered entries, so ticked
    // people hidden by the current search are still summoned. A contact with no stored value gets
    // one made and is included only if that value is ticked.
    for (const GoogleContactPtr& listed : sortedByDisplayName(contacts_)) {
        const GoogleContactObjectValuePtr value = objectValueForContact(listed);
        if (!value || !value->selection()) continue;
        const GoogleContactPtr entry = value->contact();
        rows.append(SummonRow{true, entry});
        const QPixmap image = value->image();
        // Pixmaps are converted to QImage on this thread because only QImage may be used off the
        // GUI thread, where the caching runs.
        if (entry && !image.isNull()) images.emplace_back(image.toImage(), entry);
    }
    if (!images.empty()) {
        // The placeholder contacts show the Google photo.
        const auto cache = ContactImageCacheCoordinator::sharedCoordinator();
        // The cache pointer and the image list are captured by value, so the work does not depend
        // on this controller outliving it.
        globalQueue(DispatchQueuePriority::High).async([cache, images] {
            for (const auto& [image, entry] : images) cache->cacheImage(image, ContactImageCacheKey::keyFromGoogleContact(*entry));
        });
    }

    const std::shared_ptr<UserModel> user = UserManager::sharedManager()->user();
    QPointer<InviteContactsViewController> self(this);
    InviteManager::sharedManager()->summonGoogleContactsInObjectValues(
        rows, user ? user->country() : nullptr,
        [self](const QVariant&) {
            if (!self) return;
            self->inviting_ = false;
            self->cancelLoading();
            // The flag and the loading state are cleared before the variant's completion, which
            // may pop or replace this pane.
            self->completeInviteFriends();
        },
        [self](const Error& error) {
            if (!self) return;
            self->inviting_ = false;
            // On failure the pane stays with its ticks intact, so continue can be pressed again.
            self->cancelLoading();
            AlertManager::handleError(error);
        });
}

void InviteContactsViewController::beginLoading()
{
    GoogleContactsListViewController::beginLoading();
    // The base disables the buttons first; the splash window's loading is queued to the main
    // queue.
    mainQueue().async([] { FriendsPanes::shared().beginSplashWindowLoading(); });
}

void InviteContactsViewController::cancelLoading()
{
    GoogleContactsListViewController::cancelLoading();
    mainQueue().async([] { FriendsPanes::shared().cancelSplashWindowLoading(); });
}

void InviteContactsViewController::onContinueButtonWasPressed() {}

// ---- Preferences variant ----------------------------------------------------------------

std::shared_ptr<PreferencesInviteContactsViewController> PreferencesInviteContactsViewController::controllerWithGoogleContacts(
    GoogleContactList contacts)
{
    return std::make_shared<PreferencesInviteContactsViewController>(std::move(contacts));
}

PreferencesInviteContactsViewController::PreferencesInviteContactsViewController(GoogleContactList contacts)
    : InviteContactsViewController(std::move(contacts))
{
}

void PreferencesInviteContactsViewController::completeInviteFriends()
{
    // The search task is stopped first so it is not left running for a pane that leaves the stack.
    stopBackgroundSearchTask();
    if (NavigationController* stack = navigationController()) {
        // The popped panes (this one among them) may be inside their own button's click.
        std::vector<ViewControllerPtr> popped = stack->popToRootViewControllerAnimated(true);
        releaseOnNextTurn(std::move(popped));
    }
}

void PreferencesInviteContactsViewController::handleConnectionError()
{
    // Without a navigation stack, the connection error has no visible effect.
    if (NavigationController* stack = navigationController())
        stack->pushViewController(std::make_shared<ConnectionErrorViewController>(), true);
}
