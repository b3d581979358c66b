// Gallery pages of the first run: each onboarding pane inside the first-run window, the
// window while it loads, the offline pane there and the existing-account warning.
#include "gallery_pages.h"

#include "Core/Google/g_data_service.h"
#include "UserInterface/Controls/Buttons/button.h"

#include "Foundation/dispatch_queue.h"
#include "Foundation/user_defaults.h"
#include "Core/analytics_provider.h"
#include "Core/country_manager.h"
#include "Core/reachability_manager.h"
#include "Core/user_manager.h"
#include "Models/identity_model.h"
#include "Models/user_model.h"
#include "UserInterface/Base/animation_clock.h"
#include "UserInterface/Base/connection_error_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_confirmation_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_contact_information_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_nickname_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_no_spam_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_unlisted_account_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

#include <memory>

namespace {

// The first-run window on a clock that stands still, over sample services.
struct SampleWindow {
    // Declared first, so the defaults path exists before the constructor body runs.
    QTemporaryDir folder;
    // Time moves only when a page calls advance, so animations stay frozen where the page leaves
    // them.
    std::shared_ptr<ManualAnimationClock> clock = std::make_shared<ManualAnimationClock>();
    std::shared_ptr<SplashWindowController> controller;

    // Installs a user service, an analytics provider whose calls go nowhere, and reachability set
    // to reachable. Only then is the first-run controller built and made the application's, since
    // the panes it shows read these shared services.
    SampleWindow()
    {
        auto defaults = std::make_shared<UserDefaults>(folder.filePath(QStringLiteral("defaults.ini")));
        UserManager::replaceSharedManager(
            std::make_shared<UserManager>(std::make_shared<GalleryUserService>(), std::make_shared<UserModel>(defaults)));
        AnalyticsProvider::Options options;
        options.defaults = defaults;
        AnalyticsProvider::replaceSharedProvider(AnalyticsProvider::make(std::make_shared<GalleryAnalyticsServices>(), options));
        auto reachability = std::make_shared<ReachabilityManager>();
        reachability->setIsReachable(true);
        ReachabilityManager::replaceSharedManager(reachability);
        controller = std::make_shared<SplashWindowController>(clock);
        SplashWindowController::setApplicationSplashWindowController(controller);
    }
    // Unregisters the controller before releasing it, then clears the shared services in reverse
    // order of setup.
    ~SampleWindow()
    {
        SplashWindowController::setApplicationSplashWindowController(nullptr);
        controller.reset();
        ReachabilityManager::replaceSharedManager(nullptr);
        AnalyticsProvider::replaceSharedProvider(nullptr);
        UserManager::replaceSharedManager(nullptr);
    }
    // A fixed 50 ms of event processing, with no condition to end it early.
    void settle()
    {
        QElapsedTimer settling;
        settling.start();
        while (settling.elapsed() < 50) QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Searches only the top pane's view, so it finds a field only after capture has pushed that
    // pane; it returns null when the name is not found.
    QWidget* find(const char* name)
    {
        return controller->navigationController()->topViewController()->view()->findChild<QWidget*>(QString::fromLatin1(name));
    }
    void type(const char* name, const QString& text)
    {
        // Inserts at the cursor; if the name is not a line edit, nothing is typed.
        if (auto* field = qobject_cast<QLineEdit*>(find(name))) field->insert(text);
    }
    // The first capture shows the window and is discarded. The pane is pushed without animation,
    // and `prepare` runs after the push, so `find` sees that pane.
    QPixmap capture(const std::shared_ptr<PlainViewController>& pane = nullptr,
                    const std::function<void(SampleWindow&)>& prepare = {})
    {
        captureWidget(*controller->window());
        if (pane) controller->navigationController()->pushViewController(pane, false);
        if (prepare) prepare(*this);
        settle();
        return captureWidget(*controller->window());
    }
};

// Whatever the country manager gives as its default, or null when there is no shared country
// manager.
CountryModelPtr unitedStates()
{
    return CountryManager::sharedInstance() ? CountryManager::sharedInstance()->defaultCountry() : nullptr;
}

std::vector<GalleryPage> onboardingPages()
{
    return {
        {QStringLiteral("onboarding-p0-welcome"), [] { return SampleWindow().capture(); }},
        {QStringLiteral("onboarding-p1-contact-information"),
         [] { return SampleWindow().capture(std::make_shared<SplashContactInformationViewController>()); }},
        {QStringLiteral("onboarding-p1-contact-information-phone"),
         [] {
             auto pane = std::make_shared<SplashContactInformationViewController>();
             return SampleWindow().capture(pane, [pane](SampleWindow& w) {
                 // Switches the pane to phone entry before the fields are typed into.
                 pane->didPressUsePhoneNumberButton();
                 w.type("nicknameTextField", QStringLiteral("Ann"));
                 w.type("phoneNumberField", QStringLiteral("2015550123"));
             });
         }},
        {QStringLiteral("onboarding-p1-existing-account-warning"),
         [] {
             SampleWindow w;
             auto pane = std::make_shared<SplashContactInformationViewController>();
             // The window capture only pushes and lays out the pane; only its warning view is
             // drawn.
             w.capture(pane);
             return captureWidget(*pane->existingAccountWarningView());
         }},
        {QStringLiteral("onboarding-p2-confirmation"),
         [] {
             auto identity = std::make_shared<IdentityModel>(QStringLiteral("phone:+12015550123"), false, IdentityTypePhoneNumber);
             // The confirmation pane is built from a phone identity and the country above, which
             // may be null.
             return SampleWindow().capture(SplashConfirmationViewController::controllerWithIdentity(identity, unitedStates()),
                                           [](SampleWindow& w) { w.type("authCodeField", QStringLiteral("4821")); });
         }},
        {QStringLiteral("onboarding-p3-unlisted"),
         [] { return SampleWindow().capture(std::make_shared<SplashUnlistedAccountViewController>()); }},
        {QStringLiteral("onboarding-p4-nickname"),
         [] {
             return SampleWindow().capture(std::make_shared<SplashNicknameViewController>(),
                                           [](SampleWindow& w) { w.type("nicknameTextField", QStringLiteral("Bob")); });
         }},
        {QStringLiteral("onboarding-p4-nickname-from-p1"),
         [] { return SampleWindow().capture(std::make_shared<SplashNicknameViewController>(QStringLiteral("Ann"))); }},
        {QStringLiteral("onboarding-p5-no-spam"),
         [] { return SampleWindow().capture(std::make_shared<SplashNoSpamViewController>()); }},
        {QStringLiteral("onboarding-p5-no-spam-without-google"),
         [] {
             // The SampleWindow temporary is destroyed at the end of the capture statement, so the
             // kept Google data service is put back only after the window is gone.
             const auto kept = GDataService::sharedService();
             GDataService::replaceSharedService(std::make_shared<GDataService>(GoogleServiceConfiguration()));
             QPixmap shot = SampleWindow().capture(std::make_shared<SplashNoSpamViewController>());
             GDataService::replaceSharedService(kept);
             return shot;
         }},
        {QStringLiteral("onboarding-offline"),
         [] { return SampleWindow().capture(std::make_shared<ConnectionErrorViewController>()); }},
        {QStringLiteral("onboarding-loading"),
         [] {
             return SampleWindow().capture(std::make_shared<SplashContactInformationViewController>(), [](SampleWindow& w) {
                 // Loading starts on the frozen clock, and advancing it by exactly 500 ms puts the
                 // animation at a fixed point every run.
                 w.controller->beginLoading();
                 // Mid-way through the first bounce: the strip shrunk and the veil up.
                 w.clock->advance(std::chrono::milliseconds(500));
             });
         }},
    };
}

// Adds the first-run pages under the area "onboarding" during static initialization.
const GalleryRegistration registration("onboarding", &onboardingPages);

}  // namespace
