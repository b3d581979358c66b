/*
 * Test fixture for the first-run onboarding panes: a fake user service whose answers and failures
 * tests set field by field, an analytics service that records what the panes report, and a
 * first-run window driven by a manual animation clock. The constructor installs these as the
 * shared user manager, analytics provider and reachability manager, records and answers every
 * alert, counts onboarding completions and installs a Google service that has a client but opens
 * no browser. The destructor stops counting, drops the window and only then removes the shared
 * services. The helpers act on whatever pane is on top of the window's stack, finding widgets by
 * object name.
 */
#pragma once

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "Core/alert_manager.h"
#include "Core/Google/g_data_service.h"
#include "Core/analytics_provider.h"
#include "Core/country_manager.h"
#include "Core/reachability_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "UserInterface/Base/animation_clock.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"

#include "app/support/app_wait.h"
#include "support/temp_dir.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace tavlo::test {

// The core's user operations as a registration server would answer them: codes are checked,
// identities registered elsewhere are known, failures are chosen by the test.
class OnboardingUserService : public IUserCommunicatorService {
public:
    // The error code is copied at call time, so changing it later does not affect a reply already
    // queued; zero gives success, any other value an error carrying that code.
    void createUserwithCompletionHandler(CommunicatorServiceHandlerWithError handler) override
    {
        ++creations;
        const std::int64_t code = createErrorCode;
        runOnMain([handler, code] { handler(code ? errorWithResponseCode(QStringLiteral("test"), code) : std::nullopt); });
    }
    // Every user is answered with an empty key.
    void publicKeyForUser(const QString&, CommunicatorServiceHandlerWithPublicKey handler) override
    {
        runOnMain([handler] { handler(QString()); });
    }
    // The identity is recorded before the reply is queued; the failure flag and code are copied
    // now, as in createUserwithCompletionHandler.
    void signUpWithIdentity(const QString& identity, CommunicatorServiceHandlerWithError handler) override
    {
        signUps.push_back(identity);
        const bool fail = failSignUp;
        const std::int64_t code = signUpErrorCode;
        runOnMain([handler, fail, code] { handler(fail ? errorWithResponseCode(QStringLiteral("test"), code) : std::nullopt); });
    }
    // Recorded as "identity=code"; only the code held in the code field is accepted, any other is
    // refused with 403.
    void verifyIdentity(const QString& identity, const QString& verification, const QString&,
                        CommunicatorServiceHandlerWithError handler) override
    {
        verifications.push_back(identity + QStringLiteral("=") + verification);
        const bool right = verification == code;
        runOnMain([handler, right] { handler(right ? std::nullopt : errorWithResponseCode(QStringLiteral("test"), 403)); });
    }
    // Only registered identities add a key, each the same 64 characters, so the reply is shorter
    // than the request whenever some identity is unknown.
    void findPublicKeysWithIdentities(const QStringList& identities, CommunicatorServiceHandlerWithPublicKeys handler) override
    {
        lookups.append(identities);
        QStringList keys;
        for (const QString& identity : identities)
            if (registered.contains(identity)) keys << QStringLiteral("ab").repeated(32);
        runOnMain([handler, keys] { handler(keys); });
    }
    void encodedRepresentationFromUser(const QString&, CommunicatorServiceHandlerWithEncodedRepresentation handler) override
    {
        runOnMain([handler] { handler(QByteArray()); });
    }

    // The verification code verifyIdentity accepts.
    QString code = QStringLiteral("123456");
    // Identities that findPublicKeysWithIdentities reports as having a key.
    QStringList registered;
    std::int64_t createErrorCode = 0;
    bool failSignUp = false;
    // 5 is the core's "not accepted", which an unreachable server also gives.
    std::int64_t signUpErrorCode = 500;
    int creations = 0;
    QStringList signUps;
    QStringList verifications;
    QStringList lookups;
};

// Keeps the onboarding states and user types the panes report, in order.
class RecordingAnalyticsServices : public IAnalyticsServices {
public:
    void sendApplicationStatistics(const QList<quint64>&, SIPClientServiceHandlerWithError) override {}
    // Always 0, whatever setUserType recorded; no completion handler in this class is ever called.
    std::int32_t getUserType() override { return 0; }
    void setUserType(std::int32_t userType, CommunicatorServiceHandlerWithError) override { userTypes.push_back(userType); }
    void setOnboardingState(std::int64_t state, CommunicatorServiceHandlerWithError) override { states.push_back(state); }
    void reportCallRating(const QString&, CommunicatorServiceHandlerWithError) override {}
    void fetchApplicationStatistics(ContactsManagerHandlerWithStatistics) override {}

    std::vector<std::int64_t> states;
    std::vector<std::int32_t> userTypes;
};

// The first-run window on a manual clock as the application delegate would keep it, over a
// user manager on the fake service, a recording usage provider and a reachability the test
// switches; alerts are answered and kept.
class OnboardingFixture : public ::testing::Test {
protected:
    // The shared services are replaced before the window is created, so the panes it builds use
    // these fakes.
    OnboardingFixture()
    {
        UserManager::replaceSharedManager(std::make_shared<UserManager>(service, user));
        AnalyticsProvider::Options options;
        // The provider writes the onboarding state into these defaults, where onboardingValue
        // reads it back.
        options.defaults = defaults;
        AnalyticsProvider::replaceSharedProvider(AnalyticsProvider::make(analytics, options));
        reachability->setIsReachable(true);
        ReachabilityManager::replaceSharedManager(reachability);
        // Every alert is recorded and answered with 0 at once, so no dialog waits for input.
        AlertManager::setResponder([this](const AlertManager::Alert& alert) {
            alerts.push_back(alert);
            return 0;
        });
        // Delivered on the posting thread, so the count rises inside the post itself.
        completions = ScopedNotificationObserver(
            NotificationCenter::defaultCenter(),
            NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(kDidCompleteOnboarding), {},
                                                            NotificationDelivery::PostingThread,
                                                            [this](const Notification&) { ++completed; }));
        // A copy with a Google client, whose browser opens nothing.
        GoogleServiceConfiguration google;
        google.clientIdentifier = QStringLiteral("client.example");
        // No keychain manager is given, and the browser callback reports success without opening
        // anything.
        GDataService::replaceSharedService(std::make_shared<GDataService>(google, nullptr, [](const QUrl&) { return true; }));
        // The window shares the fixture's manual clock, so animations move only when a test
        // advances it.
        window = std::make_shared<SplashWindowController>(clock);
        SplashWindowController::setApplicationSplashWindowController(window);
        window->showWindow();
    }
    // The completion observer goes first, then a short spin drains queued work, and the window is
    // dropped before the shared services it may still use are removed.
    ~OnboardingFixture() override
    {
        completions.reset();
        spin_for(std::chrono::milliseconds(20));
        window.reset();
        GDataService::replaceSharedService(nullptr);
        // Only once the panes are gone: a late failure (a Google sign-in ending) alerts them.
        AlertManager::setResponder({});
        ReachabilityManager::replaceSharedManager(nullptr);
        AnalyticsProvider::replaceSharedProvider(nullptr);
        UserManager::replaceSharedManager(nullptr);
    }

    NavigationController& stack() { return *window->navigationController(); }
    PlainViewController* top() { return stack().topViewController(); }
    // Empty when the stack has no top pane.
    QString topName() { return top() ? top()->view()->objectName() : QString(); }

    template <typename T = QWidget>
    T* find(const char* name)
    {
        // Null when no pane is on top or no child has that name and type.
        return top() ? top()->view()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    // A failed ASSERT here returns only from this helper; the calling test goes on running.
    void click(const char* name)
    {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name << " on " << topName().toStdString();
        ASSERT_TRUE(button->isEnabled()) << name << " on " << topName().toStdString();
        button->click();
    }
    // Existing text is selected and erased with one backspace, then the new text is typed key by
    // key, so the field sees the same edits as from a keyboard.
    void type(const char* name, const QString& text)
    {
        auto* field = find<QLineEdit>(name);
        ASSERT_NE(field, nullptr) << name << " on " << topName().toStdString();
        field->setFocus();
        field->selectAll();
        if (field->hasSelectedText()) QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }
    // Waits up to 5 seconds for a pane whose view has this object name to be on top.
    bool waitForPane(const QString& name)
    {
        return spin_until([&] { return topName() == name; }, std::chrono::seconds(5));
    }
    // Lets queued loading calls arrive and the strip run out.
    void settle()
    {
        spin_for(std::chrono::milliseconds(10));
        // Three seconds on the manual clock, with a short spin before and after.
        clock->advance(std::chrono::seconds(3));
        spin_for(std::chrono::milliseconds(10));
    }
    // Reads the onboarding state the analytics provider stored in the defaults.
    std::int64_t onboardingValue() const
    {
        return defaults->integerForKey(QString::fromLatin1(AnalyticsProviderOnboardingKey));
    }
    static QString alertText(const char* key)
    {
        return AlertManager::alertForKey(QString::fromLatin1(key), QStringLiteral("ERROR")).text;
    }

    // Members are built in declaration order: the directory exists before the defaults file path
    // is taken from it, and the defaults before the user model that uses them.
    temp_dir dir;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(QString::fromStdString(dir.str() + "/defaults.ini"));
    std::shared_ptr<UserModel> user = std::make_shared<UserModel>(defaults);
    std::shared_ptr<OnboardingUserService> service = std::make_shared<OnboardingUserService>();
    std::shared_ptr<RecordingAnalyticsServices> analytics = std::make_shared<RecordingAnalyticsServices>();
    std::shared_ptr<ReachabilityManager> reachability = std::make_shared<ReachabilityManager>();
    std::shared_ptr<ManualAnimationClock> clock = std::make_shared<ManualAnimationClock>();
    std::shared_ptr<SplashWindowController> window;
    // Filled by the alert responder in the order alerts are raised.
    std::vector<AlertManager::Alert> alerts;
    ScopedNotificationObserver completions;
    int completed = 0;
};

}  // namespace tavlo::test
