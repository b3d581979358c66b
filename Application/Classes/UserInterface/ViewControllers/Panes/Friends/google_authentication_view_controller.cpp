/*
 * Runs the Google sign-in and contacts fetch for the friend panes, then pushes the pane that lists
 * the result. GDataOAuth2ViewController shows a pane standing in for the browser sign-in, asks the
 * service for the sign-in request after a short delay, and listens for the authenticate, cancel
 * and fail notifications. GoogleAuthenticationViewController fetches contacts after a successful
 * sign-in. The Splash and Preferences variants differ in where the feed leads and which failures
 * raise alerts. PreferencesImportContactsViewController fetches directly when already authorised
 * and otherwise pushes the sign-in pane.
 */
#include "UserInterface/ViewControllers/Panes/Friends/google_authentication_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Foundation/app_log.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
#include "Core/Google/g_data_service.h"
#include "Core/Google/google_authentication.h"
#include "Core/alert_manager.h"
#include "Core/reachability_manager.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/ViewControllers/Panes/Friends/add_contacts_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/friends_panes.h"
#include "UserInterface/ViewControllers/Panes/Friends/friends_pane_layout.h"
#include "UserInterface/ViewControllers/Panes/Friends/splash_add_friends_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_layout.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <chrono>
#include <optional>

namespace {

// The sign-in pane's layout, in Qt coordinates of a 500 x 560 view.
constexpr int kViewWidth = 500;
constexpr int kViewHeight = 560;
// The title sits at y 60 with height 40, and the info area at y 130 with height 200. Both span the
// width minus 40 on each side, which is 420.
constexpr int kMargin = 40;
constexpr int kTitleTop = 60;
constexpr int kTitleHeight = 40;
constexpr int kWebViewTop = 130;
constexpr int kWebViewHeight = 200;
// The page load waits this long, so the pane is on screen before the browser opens.
constexpr std::chrono::milliseconds kWebViewLoadDelay{10};

// Every observer filters on the service's notification object, so only this service's
// notifications reach the panes.
QVariant serviceObject() { return GDataService::sharedService()->notificationObject(); }

// Delivery is on the main thread. The returned observer is stored in a member, and resetting that
// member is how the panes stop listening.
ScopedNotificationObserver observe(const char* name, std::function<void(const Notification&)> block)
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    return ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(name), serviceObject(), NotificationDelivery::MainThread, std::move(block)));
}

// Pops the pane off the stack; the pane goes on the next turn of the event loop, since the
// call may come from inside one of its own handlers.
void popPane(ViewController* pane)
{
    NavigationController* stack = pane->navigationController();
    // The pane is popped only when it is on top, so a late handler cannot pop a different pane.
    if (!stack || stack->topViewController() != pane) return;
    ViewControllerPtr popped = stack->popViewControllerAnimated(true);
    releaseOnNextTurn(std::move(popped));
}

void pushPane(ViewController* pane, ViewControllerPtr next)
{
    // Without a navigation controller, the next pane is not shown.
    if (NavigationController* stack = pane->navigationController()) stack->pushViewController(std::move(next), true);
}

// The feed of a finished contacts fetch; nothing (logged) when the notification carries none.
std::optional<GoogleContactsFeedPtr> fetchedFeed(const Notification& notification)
{
    // A missing key gives nullopt. A present key whose value is not a feed yields an empty
    // pointer, which is still returned.
    const QString key = QString::fromLatin1(GDataServiceNotificationContactsFeedKey);
    if (!notification.userInfo.contains(key)) {
        appLog(QStringLiteral("Google contacts came without a feed"));
        return std::nullopt;
    }
    return notification.userInfo.value(key).value<GoogleContactsFeedPtr>();
}

// The alert of a failure that a bare "try again" would misdescribe: an import that is not set
// up, or a sign-in the browser never finished. Null for the others.
QString particularFailureMessage(const Notification& notification)
{
    // Only these two codes in the service's own error domain map to a message. Anything else
    // returns a null QString, which callers test with isNull.
    const Error error = notification.userInfo.value(QString::fromLatin1(GDataServiceNotificationErrorKey)).value<Error>();
    if (error.domain != QLatin1String(GDataServiceErrorDomain)) return {};
    if (error.code == GDataServiceErrorClientIdentifierMissing) return QStringLiteral("E_GOOGLE_IMPORT_NOT_SET_UP");
    if (error.code == GDataServiceErrorSignInTimedOut) return QStringLiteral("E_GOOGLE_SIGN_IN_TIMED_OUT");
    return {};
}

}  // namespace

// Returns false when there is no shared service, as well as when the service is not set up.
bool googleImportIsSetUp()
{
    const auto service = GDataService::sharedService();
    return service && service->isSetUp();
}

// ---- GDataOAuth2ViewController -----------------------------------------------------------

GDataOAuth2ViewController::GDataOAuth2ViewController() = default;

GDataOAuth2ViewController::~GDataOAuth2ViewController()
{
    // Observers are removed first, so no notification reaches the pane while it is being
    // destroyed.
    removeObserversOfGoogleAuthentication();
    GDataService::sharedService()->resetService();
}

void GDataOAuth2ViewController::loadView()
{
    View* view = FriendsPaneLayout::makePaneView(kViewWidth, kViewHeight);
    view->setObjectName(QStringLiteral("GDataOAuth2ViewController"));

    windowTitle_ = FriendsPaneLayout::makeTitleLabel(view);
    windowTitle_->setGeometry(kMargin, kTitleTop, kViewWidth - 2 * kMargin, kTitleHeight);
    localizeWithString(windowTitle_.data(), QStringLiteral("SPLASH_GOOGLE_SIGN_IN_TITLE"));

    // The sign-in page is in the desktop's browser; this area says so.
    webView_ = new View(view);
    webView_->setObjectName(QStringLiteral("webView"));
    webView_->setGeometry(kMargin, kWebViewTop, kViewWidth - 2 * kMargin, kWebViewHeight);
    QLabel* description = plainLabel(QStringLiteral("descriptionLabel"), {}, webView_);
    description->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    description->setAlignment(Qt::AlignHCenter);
    description->setWordWrap(true);
    description->setStyleSheet(QStringLiteral("color: #666666;"));
    localizeWithString(description, QStringLiteral("SPLASH_GOOGLE_SIGN_IN_DESCRIPTION"));
    progressIndicator_ = new QProgressBar(webView_);
    progressIndicator_->setObjectName(QStringLiteral("progressIndicator"));
    // A 0-to-0 range makes the bar an indeterminate busy indicator.
    progressIndicator_->setRange(0, 0);
    progressIndicator_->setTextVisible(false);
    progressIndicator_->setFixedHeight(6);
    auto* layout = new QVBoxLayout(webView_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    layout->addWidget(description);
    layout->addWidget(progressIndicator_);
    layout->addStretch(1);

    // The way back when the browser is not going to finish the sign-in.
    backButton_ = new Button(view);
    backButton_->setObjectName(QStringLiteral("backButton"));
    backButton_->setButtonStyle(1);
    backButton_->setFixedSize(200, 40);
    backButton_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
    // Centred horizontally and 40 above the bottom: x = (500 - 200) / 2 = 150, and y = 560 - 40 -
    // 40 = 480.
    backButton_->move((kViewWidth - 200) / 2, kViewHeight - kMargin - 40);
    localizeWithString(backButton_.data(), QStringLiteral("SPLASH_GOOGLE_SIGN_IN_BACK"));
    QObject::connect(backButton_, &QPushButton::clicked, this, [this] { didPressBackButton(); });

    // The view is set and the info area hidden before the observers go in. The load starts last,
    // so any notification it triggers finds the observers in place.
    setView(view);
    prepareWebView();
    addObserversOfGoogleAuthentication();
    startWebViewLoad();
}

void GDataOAuth2ViewController::prepareWebView()
{
    // The info area stays hidden until the request exists; the splash strip shows loading
    // meanwhile.
    webView_->setHidden(true);
    FriendsPanes::shared().beginSplashWindowLoading();
}

void GDataOAuth2ViewController::startWebViewLoad()
{
    FriendsPanes::shared().beginSplashWindowLoading();
    QPointer<GDataOAuth2ViewController> self(this);
    // The closure holds a QPointer, so a pane destroyed during the delay does nothing.
    mainQueue().asyncAfter(kWebViewLoadDelay, [self] {
        if (!self) return;
        // Asking for the page starts the sign-in, which opens the page in the browser. With
        // no page of its own to watch, the pane counts the page as loaded once it is asked
        // for; the page's title and load failures reach the sign-in through the redirect.
        self->requestURL_ = GDataService::sharedService()->webRequest();
        // A sign-in that could not start (no client, no port for the redirect) has failed
        // already, and its failure takes the pane away: nothing is open in a browser.
        const NavigationController* stack = self ? self->navigationController() : nullptr;
        // Loading stops without showing the info area when the pane is gone, the request came back
        // empty, or another pane is now on top. For example, a failed start whose handler already
        // popped this pane lands here.
        if (!self || self->requestURL_.isEmpty() || (stack && stack->topViewController() != self.data())) {
            FriendsPanes::shared().cancelSplashWindowLoading();
            return;
        }
        self->showWebView(false);
    });
}

void GDataOAuth2ViewController::addObserversOfGoogleAuthentication()
{
    // The handlers capture this. The destructor resets these members, which ends the observation
    // before the pane goes.
    authenticateObserver_ = observe(kDidAuthenticateWithGoogle, [this](const Notification& n) { onAuthenticateWithGoogle(n); });
    cancelObserver_ = observe(kDidCancelAuthenticationWithGoogle, [this](const Notification& n) { onCancelledAuthenticationWithGoogle(n); });
    failObserver_ = observe(kDidFailToAuthenticateWithGoogle, [this](const Notification& n) { onFailedToAuthenticateWithGoogle(n); });
}

void GDataOAuth2ViewController::removeObserversOfGoogleAuthentication()
{
    authenticateObserver_.reset();
    cancelObserver_.reset();
    failObserver_.reset();
}

void GDataOAuth2ViewController::showWebView(bool)
{
    // Showing the info area ends the splash loading; hideWebView starts it again.
    FriendsPanes::shared().cancelSplashWindowLoading();
    if (webView_) webView_->setHidden(false);
}

void GDataOAuth2ViewController::hideWebView(bool)
{
    FriendsPanes::shared().beginSplashWindowLoading();
    if (webView_) webView_->setHidden(true);
}

// The base reactions only stop listening to the sign-in notifications; the variants override them
// to lead somewhere.
void GDataOAuth2ViewController::onAuthenticateWithGoogle(const Notification&) { removeObserversOfGoogleAuthentication(); }

void GDataOAuth2ViewController::onCancelledAuthenticationWithGoogle(const Notification&)
{
    removeObserversOfGoogleAuthentication();
}

void GDataOAuth2ViewController::onFailedToAuthenticateWithGoogle(const Notification&)
{
    removeObserversOfGoogleAuthentication();
}

// Pops this pane only when it is on top of its stack.
void GDataOAuth2ViewController::returnToPreviousController() { popPane(this); }

void GDataOAuth2ViewController::didPressBackButton()
{
    // Leaving drops the sign-in (the destructor resets the service), so a late answer from
    // the browser finds nothing to finish.
    removeObserversOfGoogleAuthentication();
    FriendsPanes::shared().cancelSplashWindowLoading();
    returnToPreviousController();
}

// ---- GoogleAuthenticationViewController --------------------------------------------------

GoogleAuthenticationViewController::~GoogleAuthenticationViewController() { removeObserversOfGetGoogleContacts(); }

void GoogleAuthenticationViewController::onAuthenticateWithGoogle(const Notification& notification)
{
    const auto authentication = notification.userInfo.value(QString::fromLatin1(GDataServiceNotificationAuthenticationKey))
                                    .value<std::shared_ptr<GoogleAuthentication>>();
    // An authentication that is missing, or that cannot authorise, is ignored and the pane keeps
    // waiting. This override leaves the sign-in observers in place.
    if (!authentication || !authentication->canAuthorize()) return;
    // The browser is done: the contacts come next.
    hideWebView(false);
    // The contacts observers are added before the fetch is requested, so its answer cannot arrive
    // unobserved.
    addObserversOfGetGoogleContacts();
    GDataService::sharedService()->getGoogleContacts();
}

void GoogleAuthenticationViewController::addObserversOfGetGoogleContacts()
{
    contactsObserver_ = observe(kDidGetGoogleContacts, [this](const Notification& n) { onGetGoogleContacts(n); });
    contactsFailureObserver_ = observe(kDidFailToGetGoogleContacts, [this](const Notification& n) { onFailedToGetGoogleContacts(n); });
}

void GoogleAuthenticationViewController::removeObserversOfGetGoogleContacts()
{
    contactsObserver_.reset();
    contactsFailureObserver_.reset();
}

void GoogleAuthenticationViewController::onGetGoogleContacts(const Notification& notification)
{
    // A notification without a feed is logged in fetchedFeed and otherwise ignored, and the pane
    // stays.
    if (const std::optional<GoogleContactsFeedPtr> feed = fetchedFeed(notification)) handleFeed(*feed);
}

// ---- SplashGoogleAuthenticationViewController --------------------------------------------

void SplashGoogleAuthenticationViewController::loadView()
{
    GoogleAuthenticationViewController::loadView();
    view()->setObjectName(QStringLiteral("SplashGoogleAuthenticationViewController"));
}

void SplashGoogleAuthenticationViewController::handleFeed(const GoogleContactsFeedPtr& feed)
{
    goToNextViewControllerWithFeed(feed);
}

void SplashGoogleAuthenticationViewController::goToNextViewControllerWithFeed(const GoogleContactsFeedPtr& feed)
{
    // Loading ends before the flow leads on. A pane is pushed even when offline: the
    // connection-error pane instead of the friends pane.
    FriendsPanes::shared().cancelSplashWindowLoading();
    // This pane stays under the friends pane for good: later feeds (the daily fetch) are not
    // its business.
    removeObserversOfGetGoogleContacts();
    if (ReachabilityManager::sharedManager()->isReachable())
        pushPane(this, SplashAddFriendsViewController::controllerWithFeed(feed));
    else
        pushPane(this, std::make_shared<ConnectionErrorViewController>());
}

void SplashGoogleAuthenticationViewController::onCancelledAuthenticationWithGoogle(const Notification&)
{
    // On cancel, the first-run pane stops the strip and pops itself with no alert.
    FriendsPanes::shared().cancelSplashWindowLoading();
    returnToPreviousController();
}

void SplashGoogleAuthenticationViewController::onFailedToAuthenticateWithGoogle(const Notification& notification)
{
    FriendsPanes::shared().cancelSplashWindowLoading();
    const QString message = particularFailureMessage(notification);
    // In the first-run flow only the two particular failures raise an alert; every other failure
    // returns silently.
    if (!message.isNull()) AlertManager::handleErrorMessage(message);
    returnToPreviousController();
}

void SplashGoogleAuthenticationViewController::onFailedToGetGoogleContacts(const Notification& notification)
{
    FriendsPanes::shared().cancelSplashWindowLoading();
    const QString message = particularFailureMessage(notification);
    if (!message.isNull()) AlertManager::handleErrorMessage(message);
    // The fetch failure is treated like a sign-in failure: a particular alert only, then back.
    returnToPreviousController();
}

// ---- PreferencesGoogleAuthenticationViewController ---------------------------------------

void PreferencesGoogleAuthenticationViewController::loadView()
{
    GoogleAuthenticationViewController::loadView();
    view()->setObjectName(QStringLiteral("PreferencesGoogleAuthenticationViewController"));
    // The background is recoloured only when the view is a View, giving the preferences copy a
    // grey background instead of white.
    if (auto* pane = dynamic_cast<View*>(view())) pane->setBackgroundColor(ColorExtensions::colorWithHex(QStringLiteral("#EFEFEF")));
}

void PreferencesGoogleAuthenticationViewController::handleFeed(const GoogleContactsFeedPtr& feed)
{
    goToNextViewControllerWithFeed(feed);
}

void PreferencesGoogleAuthenticationViewController::goToNextViewControllerWithFeed(const GoogleContactsFeedPtr& feed)
{
    // Feeds stop being observed before the push, so a later fetch does not push a second pane.
    removeObserversOfGetGoogleContacts();
    if (ReachabilityManager::sharedManager()->isReachable())
        pushPane(this, PreferencesAddContactsViewController::controllerWithFeed(feed));
    else
        pushPane(this, std::make_shared<ConnectionErrorViewController>());
}

void PreferencesGoogleAuthenticationViewController::onCancelledAuthenticationWithGoogle(const Notification&)
{
    returnToPreviousController();
}

void PreferencesGoogleAuthenticationViewController::onFailedToAuthenticateWithGoogle(const Notification& notification)
{
    const QString message = particularFailureMessage(notification);
    // In the preferences flow every failure alerts, with a general message when no particular one
    // applies.
    AlertManager::handleErrorMessage(message.isNull() ? QStringLiteral("E_GOOGLE_FAILED_TO_AUTHENTICATE") : message);
    returnToPreviousController();
}

void PreferencesGoogleAuthenticationViewController::onFailedToGetGoogleContacts(const Notification& notification)
{
    const QString message = particularFailureMessage(notification);
    AlertManager::handleErrorMessage(message.isNull() ? QStringLiteral("E_GOOGLE_FAILED_TO_GET_CONTACTS") : message);
    returnToPreviousController();
}

// ---- PreferencesImportContactsViewController ---------------------------------------------

PreferencesImportContactsViewController::PreferencesImportContactsViewController() = default;

// The fetch observers may already have been removed by didPressConnectAddressBookButton; they are
// reset again here.
PreferencesImportContactsViewController::~PreferencesImportContactsViewController() { removeObserversOfGetGoogleContacts(); }

void PreferencesImportContactsViewController::loadView()
{
    using namespace PreferencesPaneLayout;
    View* view = makePaneView(QStringLiteral("PreferencesImportContactsViewController"));
    windowTitle_ = makeTitleLabel(QStringLiteral("windowTitle"), view);
    descriptionLabel_ = makeDescriptionLabel(QStringLiteral("descriptionLabel"), view);

    connectAddressBookButton_ = new Button(view);
    connectAddressBookButton_->setObjectName(QStringLiteral("connectAddressBookButton"));
    connectAddressBookButton_->setButtonStyle(0);
    // buttonWidth and buttonHeight come from PreferencesPaneLayout; this button is 60 wider.
    connectAddressBookButton_->setFixedSize(buttonWidth + 60, buttonHeight);
    connectAddressBookButton_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
    QObject::connect(connectAddressBookButton_, &QPushButton::clicked, this, [this] { didPressConnectAddressBookButton(); });
    importUnavailableLabel_ = makeDescriptionLabel(QStringLiteral("importUnavailableLabel"), view);
    importUnavailableLabel_->setAlignment(Qt::AlignHCenter);

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(60, 60, 60, 40);
    layout->setSpacing(16);
    layout->addWidget(windowTitle_);
    layout->addWidget(descriptionLabel_);
    layout->addSpacing(8);
    layout->addWidget(connectAddressBookButton_, 0, Qt::AlignHCenter);
    layout->addWidget(importUnavailableLabel_);
    layout->addStretch(1);
    setView(view);

    localizeWithString(windowTitle_.data(), QStringLiteral("PREFERENCES_IMPORT_CONTACTS_TITLE"));
    localizeWithString(descriptionLabel_.data(), QStringLiteral("PREFERENCES_IMPORT_CONTACTS_DESCRIPTION"));
    localizeWithString(connectAddressBookButton_.data(), QStringLiteral("PREFERENCES_IMPORT_CONTACTS_CONNECT"));
    localizeWithString(importUnavailableLabel_.data(), QStringLiteral("GOOGLE_IMPORT_NOT_AVAILABLE"));
    // A copy without a Google client says so instead of offering a click that cannot work.
    const bool importable = googleImportIsSetUp();
    connectAddressBookButton_->setEnabled(importable);
    importUnavailableLabel_->setVisible(!importable);
    // The observers are attached at load and stay until the destructor, or until the sign-in pane
    // is pushed.
    addObserversOfGetGoogleContacts();
}

void PreferencesImportContactsViewController::addObserversOfGetGoogleContacts()
{
    contactsObserver_ = observe(kDidGetGoogleContacts, [this](const Notification& n) { onGetGoogleContacts(n); });
    contactsFailureObserver_ = observe(kDidFailToGetGoogleContacts, [this](const Notification& n) { onFailedToGetGoogleContacts(n); });
}

void PreferencesImportContactsViewController::removeObserversOfGetGoogleContacts()
{
    contactsObserver_.reset();
    contactsFailureObserver_.reset();
}

void PreferencesImportContactsViewController::didPressConnectAddressBookButton()
{
    // This also guards against a call while import is not set up, even though loadView disables
    // the button then.
    if (!googleImportIsSetUp()) return;
    NavigationController* stack = navigationController();
    if (!ReachabilityManager::sharedManager()->isReachable()) {
        if (stack) stack->pushViewController(std::make_shared<ConnectionErrorViewController>(), true);
        return;
    }
    // When already authorised, the fetch starts straight away and the pane marks itself as
    // waiting, so only the answer to this request leads on.
    if (GDataService::sharedService()->isAuthorized()) {
        awaitingFeed_ = true;
        GDataService::sharedService()->getGoogleContacts();
        return;
    }
    // From here on only the sign-in pane reacts to the coming feed.
    removeObserversOfGetGoogleContacts();
    if (stack) stack->pushViewController(std::make_shared<PreferencesGoogleAuthenticationViewController>(), true);
}

void PreferencesImportContactsViewController::onGetGoogleContacts(const Notification& notification)
{
    // Only the fetch this pane asked for leads on; the daily fetch runs without asking.
    if (!awaitingFeed_) return;
    // The flag is cleared before leading on, so a second notification does nothing.
    awaitingFeed_ = false;
    if (const std::optional<GoogleContactsFeedPtr> feed = fetchedFeed(notification)) handleFeed(*feed);
}

void PreferencesImportContactsViewController::onFailedToGetGoogleContacts(const Notification& notification)
{
    if (!awaitingFeed_) return;
    // A failure shows an alert and stays on this pane, with the button still available.
    awaitingFeed_ = false;
    const QString message = particularFailureMessage(notification);
    AlertManager::handleErrorMessage(message.isNull() ? QStringLiteral("E_GOOGLE_FAILED_TO_GET_CONTACTS") : message);
}

void PreferencesImportContactsViewController::handleFeed(const GoogleContactsFeedPtr& feed)
{
    // Unlike the sign-in variants, this path pushes the result pane without checking reachability.
    if (NavigationController* stack = navigationController())
        stack->pushViewController(PreferencesAddContactsViewController::controllerWithFeed(feed), true);
}
