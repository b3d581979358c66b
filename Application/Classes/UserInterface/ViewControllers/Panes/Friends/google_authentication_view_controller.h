#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/view.h"
#include <QLabel>
#include <QProgressBar>
#include "Foundation/notification_center.h"
#include "Core/Google/google_contact.h"
#include "UserInterface/Base/view_controller.h"

#include <QPointer>
#include <QUrl>


// The Google sign-in pane. The sign-in runs in the desktop's browser and comes back through
// the loopback redirect, so the pane shows what is going on instead of a web page; it follows
// the sign-in through GDataService's notifications.
// Whether this copy can import Google contacts: it has a Google client to sign in with.
bool googleImportIsSetUp();

class GDataOAuth2ViewController : public ViewController {
public:
    GDataOAuth2ViewController();
    // Drops the sign-in state the service holds in memory.
    ~GDataOAuth2ViewController() override;

    QUrl requestURL() const { return requestURL_; }
    // Where the page would be: it says the browser is open, and becomes visible once the
    // browser was asked to show the authorisation page.
    View* webView() const { return webView_; }
    QProgressBar* progressIndicator() const { return progressIndicator_; }
    QLabel* windowTitle() const { return windowTitle_; }
    Button* backButton() const { return backButton_; }

    void prepareWebView();
    void startWebViewLoad();
    void addObserversOfGoogleAuthentication();
    void removeObserversOfGoogleAuthentication();
    void showWebView(bool animated);
    void hideWebView(bool animated);
    // Leaves the sign-in for the pane below.
    void didPressBackButton();

    virtual void onAuthenticateWithGoogle(const Notification& notification);
    virtual void onCancelledAuthenticationWithGoogle(const Notification& notification);
    virtual void onFailedToAuthenticateWithGoogle(const Notification& notification);

protected:
    void loadView() override;
    // Pops this pane; the pane goes on the next turn of the event loop.
    void returnToPreviousController();

private:
    QUrl requestURL_;
    QPointer<QLabel> windowTitle_;
    QPointer<View> webView_;
    QPointer<QProgressBar> progressIndicator_;
    QPointer<Button> backButton_;
    ScopedNotificationObserver authenticateObserver_;
    ScopedNotificationObserver cancelObserver_;
    ScopedNotificationObserver failObserver_;
};

// Fetches the contacts once the sign-in succeeded and hands the feed to its variant. Abstract.
class GoogleAuthenticationViewController : public GDataOAuth2ViewController {
public:
    ~GoogleAuthenticationViewController() override;

    void onAuthenticateWithGoogle(const Notification& notification) override;
    void addObserversOfGetGoogleContacts();
    void removeObserversOfGetGoogleContacts();
    void onGetGoogleContacts(const Notification& notification);
    virtual void onFailedToGetGoogleContacts(const Notification& notification) = 0;
    virtual void handleFeed(const GoogleContactsFeedPtr& feed) = 0;

private:
    ScopedNotificationObserver contactsObserver_;
    ScopedNotificationObserver contactsFailureObserver_;
};

// The first-run variant: the feed leads to the friends pane, any failure back to the pane below.
class SplashGoogleAuthenticationViewController : public GoogleAuthenticationViewController {
public:
    void handleFeed(const GoogleContactsFeedPtr& feed) override;
    void goToNextViewControllerWithFeed(const GoogleContactsFeedPtr& feed);
    void onCancelledAuthenticationWithGoogle(const Notification& notification) override;
    void onFailedToAuthenticateWithGoogle(const Notification& notification) override;
    void onFailedToGetGoogleContacts(const Notification& notification) override;

protected:
    void loadView() override;
};

// The preferences variant: failures are told with an alert.
class PreferencesGoogleAuthenticationViewController : public GoogleAuthenticationViewController {
public:
    void handleFeed(const GoogleContactsFeedPtr& feed) override;
    void goToNextViewControllerWithFeed(const GoogleContactsFeedPtr& feed);
    void onCancelledAuthenticationWithGoogle(const Notification& notification) override;
    void onFailedToAuthenticateWithGoogle(const Notification& notification) override;
    void onFailedToGetGoogleContacts(const Notification& notification) override;

protected:
    void loadView() override;
};

// The import entry of the preferences: connects the Google address book.
class PreferencesImportContactsViewController : public ViewController {
public:
    PreferencesImportContactsViewController();
    ~PreferencesImportContactsViewController() override;

    QLabel* windowTitle() const { return windowTitle_; }
    QLabel* descriptionLabel() const { return descriptionLabel_; }
    Button* connectAddressBookButton() const { return connectAddressBookButton_; }
    // Says why the connect button is disabled; hidden where the import is set up.
    QLabel* importUnavailableLabel() const { return importUnavailableLabel_; }

    void didPressConnectAddressBookButton();
    void addObserversOfGetGoogleContacts();
    void removeObserversOfGetGoogleContacts();
    void onGetGoogleContacts(const Notification& notification);
    void onFailedToGetGoogleContacts(const Notification& notification);
    void handleFeed(const GoogleContactsFeedPtr& feed);

protected:
    void loadView() override;

private:
    QPointer<QLabel> windowTitle_;
    QPointer<QLabel> descriptionLabel_;
    QPointer<Button> connectAddressBookButton_;
    QPointer<QLabel> importUnavailableLabel_;
    bool awaitingFeed_ = false;
    ScopedNotificationObserver contactsObserver_;
    ScopedNotificationObserver contactsFailureObserver_;
};
