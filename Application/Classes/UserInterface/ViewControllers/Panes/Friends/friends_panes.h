#pragma once

#include <QStringList>

#include <functional>

// What the friend panes need of the windows around them, as replaceable hooks: whether the
// main window exists yet (the first-run sequence is over) and the first-run window's loading
// strip. The defaults ask the application; tests and the first-run window replace them.
class FriendsPanes {
public:
    static FriendsPanes& shared();

    // True once the main window was shown; defaults to the flag the shell sets.
    std::function<bool()> hasMainWindow;
    // The first-run window's loading strip; both do nothing while there is no such window.
    std::function<void()> beginSplashLoading;
    std::function<void()> cancelSplashLoading;

    // Looks up the keys of the identities in one call; the handler gets one key per identity,
    // empty where there is none, on the main thread. Defaults to the communicator service.
    std::function<void(const QStringList& identities, std::function<void(const QStringList& keys)> handler)> findPublicKeys;

    bool applicationHasMainWindow() const;
    void findPublicKeysWithIdentities(const QStringList& identities, std::function<void(const QStringList& keys)> handler) const;
    void beginSplashWindowLoading() const;
    void cancelSplashWindowLoading() const;

    // Back to the application's own answers.
    void reset();

private:
    FriendsPanes();
};

// Registers the import pane of the preferences ("PreferencesImportContactsViewController").
void registerFriendsPreferencesPanes();
