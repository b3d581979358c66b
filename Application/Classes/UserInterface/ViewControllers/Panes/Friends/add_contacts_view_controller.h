#pragma once

#include "Core/Google/google_contact.h"
#include "UserInterface/Base/loading_indicator.h"
#include "UserInterface/ViewControllers/Panes/Friends/google_contacts_list_view_controller.h"

#include <QHash>
#include <QStringList>

#include <memory>

// The people of the user's Google address book who already use the application and are not
// yet contacts, all ticked: continue invites and adds the ticked ones, then leads on to the
// summons list with the people who have no key. Abstract: the variants decide where it leads.
class AddContactsViewController : public GoogleContactsListViewController, public LoadingIndicatorDelegate {
public:
    ~AddContactsViewController() override;

    GoogleContactsFeedPtr feed() const { return feed_; }
    const GoogleContactList& entriesWithPublicKey() const { return entriesWithPublicKey_; }
    void setEntriesWithPublicKey(GoogleContactList entries);
    const GoogleContactList& entriesWithoutPublicKey() const { return entriesWithoutPublicKey_; }
    void setEntriesWithoutPublicKey(GoogleContactList entries);
    const QHash<QString, QString>& identityToPublicKey() const { return identityToPublicKey_; }
    LoadingIndicator* loadingIndicator() const { return loadingIndicator_.get(); }
    // False while the feed is being analysed.
    bool hasAnalysedFeed() const { return analysed_; }

    // Works on copies of the feed's entries, off the main thread, and lists the result.
    void findGoogleContactsWithPublicKeyWithCompletion();
    void prepareSearchCache();
    void prepareAllObjectValues();

    void didPressSkipButton() override;
    void didPressContinueButton() override;
    void inviteTavloContacts();
    void beginLoading() override;
    void cancelLoading() override;

    // Hooks of the variants.
    virtual void onContinueButtonWasPressed();
    virtual void openSummonFriendsViewWithSummonList(const GoogleContactList& summonList) = 0;
    virtual void skipSummonFriendsView() = 0;
    virtual void handleConnectionError() = 0;

protected:
    explicit AddContactsViewController(GoogleContactsFeedPtr feed);
    void loadView() override;
    GoogleContactList entriesForEmptySearch() const override { return entriesWithPublicKey_; }

private:
    struct Analysis;
    void showAnalysis(const Analysis& analysis);
    void showResult();

    GoogleContactsFeedPtr feed_;
    GoogleContactList entriesWithPublicKey_;
    GoogleContactList entriesWithoutPublicKey_;
    QHash<QString, QString> identityToPublicKey_;
    std::unique_ptr<LoadingIndicator> loadingIndicator_;
    bool analysed_ = false;
};

// The preferences variant: leads to the preferences' summons list, or back to the root.
class PreferencesAddContactsViewController : public AddContactsViewController {
public:
    static std::shared_ptr<PreferencesAddContactsViewController> controllerWithFeed(GoogleContactsFeedPtr feed);
    explicit PreferencesAddContactsViewController(GoogleContactsFeedPtr feed);

    void openSummonFriendsViewWithSummonList(const GoogleContactList& summonList) override;
    void skipSummonFriendsView() override;
    void handleConnectionError() override;
};
