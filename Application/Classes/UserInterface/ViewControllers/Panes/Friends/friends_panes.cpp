/*
 * Holds one shared set of replaceable hooks through which the friend panes ask about the main
 * window, look up public keys and drive the first-run loading strip. reset installs the
 * application's defaults and leaves the splash hooks empty. Each wrapper method checks its hook
 * first, so an empty hook gives a harmless default.
 */
#include "UserInterface/ViewControllers/Panes/Friends/friends_panes.h"

#include "Core/communicator_service.h"
#include "Core/communicator_wrapper.h"
#include "UserInterface/ViewControllers/Panes/Friends/google_authentication_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_registry.h"

FriendsPanes& FriendsPanes::shared()
{
    // A function-local static, built on first use; its constructor installs the defaults.
    static FriendsPanes panes;
    return panes;
}

FriendsPanes::FriendsPanes() { reset(); }

void FriendsPanes::reset()
{
    hasMainWindow = [] { return CommunicatorWrapper::applicationHasMainWindow(); };
    findPublicKeys = [](const QStringList& identities, std::function<void(const QStringList&)> handler) {
        CommunicatorService::sharedService()->findPublicKeysWithIdentities(identities, std::move(handler));
    };
    beginSplashLoading = nullptr;
    cancelSplashLoading = nullptr;
}

// An empty hook counts as no main window, which sends loading feedback to the splash strip.
bool FriendsPanes::applicationHasMainWindow() const { return hasMainWindow && hasMainWindow(); }

void FriendsPanes::findPublicKeysWithIdentities(const QStringList& identities,
                                                std::function<void(const QStringList&)> handler) const
{
    // Without a lookup hook, the handler is called at once, synchronously, with no keys, so
    // callers treat every identity as keyless.
    if (findPublicKeys)
        findPublicKeys(identities, std::move(handler));
    else
        handler(QStringList());
}

void FriendsPanes::beginSplashWindowLoading() const
{
    if (beginSplashLoading) beginSplashLoading();
}

void FriendsPanes::cancelSplashWindowLoading() const
{
    if (cancelSplashLoading) cancelSplashLoading();
}

void registerFriendsPreferencesPanes()
{
    PreferencesPaneRegistry::sharedRegistry().registerPane(
        QStringLiteral("PreferencesImportContactsViewController"),
        [] { return std::make_shared<PreferencesImportContactsViewController>(); });
}
