// Gallery pages of the preferences: the sidebar's list, the pane with its toolbar, and each
// preference pane, for a sample user "Ann" kept in a temporary folder.
#include "gallery_pages.h"

#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "Core/alert_manager.h"
#include "Core/user_manager.h"
#include "Core/voice_call_manager.h"
#include "Models/country_model.h"
#include "Models/user_model.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/split_view.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_about_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_be_added_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_delete_history_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_list_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_move_account_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_nickname_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_notifications_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_split_view_pane_view_controller.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QTemporaryDir>
#include <QElapsedTimer>

#include <memory>

namespace {

// Answers the account export with sample bytes (no real key is ever drawn here).
class SampleUserService : public GalleryUserService {
public:
    // The answer is handed to the main thread instead of being returned at once, so the pane
    // receives it later, as it would from a real service. The text is repeated three times to give
    // a longer payload.
    void encodedRepresentationFromUser(const QString&, CommunicatorServiceHandlerWithEncodedRepresentation handler) override
    {
        runOnMain([handler] { handler(QByteArray("gallery sample account, not a key").repeated(3)); });
    }
};

// The sample user and a call manager without calls, for as long as a page draws.
struct SampleUser {
    // Declared first, so the folder exists before the constructor uses it and is destroyed after
    // everything else in the struct. QTemporaryDir removes the folder, with the defaults file,
    // when it goes.
    QTemporaryDir folder;
    // Installs a shared UserManager for the sample user and an idle call manager. A page must
    // create this before any controller so the controllers read this user.
    SampleUser()
    {
        auto defaults = std::make_shared<UserDefaults>(folder.filePath(QStringLiteral("defaults.ini")));
        auto user = std::make_shared<UserModel>(defaults);
        user->setNickname(QStringLiteral("Ann Example"));
        user->setPublicKey(QStringLiteral("3f9a0c5de1b24f7a8c6e0d1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d"));
        user->setCountry(std::make_shared<CountryModel>("Sweden", "46", "SE"));
        user->setMessageSound(QStringLiteral("Pop"));
        user->setPlayMessageSounds(true);
        // The stored value matches the user name that the call manager's options return below, so
        // both managers refer to the same user.
        user->setStringValue(QStringLiteral("default_user"));
        UserManager::replaceSharedManager(std::make_shared<UserManager>(std::make_shared<SampleUserService>(), user));
        VoiceCallManager::Options options;
        options.userName = [] { return QStringLiteral("default_user"); };
        options.defaults = defaults;
        useIdleVoiceCallManager(options);
    }
    // Clears both shared managers, so the next page does not draw with this sample's user or its
    // call manager.
    ~SampleUser()
    {
        VoiceCallManager::replaceSharedManager(nullptr);
        UserManager::replaceSharedManager(nullptr);
    }
};

// A pane as the preferences show it: at the root of a stack the size of the right side.
template <typename Pane>
QPixmap paneInStack(const std::function<void(Pane&)>& prepare = {})
{
    // Declared before the pane and the stack, so the sample user is torn down only after they are
    // destroyed.
    SampleUser sample;
    auto pane = std::make_shared<Pane>();
    // 600 by 553 is the size of the right side of the preferences window.
    NavigationController stack(QRect(0, 0, 600, 553), pane);
    stack.view()->resize(600, 553);
    // Without a prepare step this first capture is the page. With one, the capture is still taken
    // so the pane is laid out and drawn before prepare acts on it.
    QPixmap first = captureWidget(*stack.view());
    if (!prepare) return first;
    prepare(*pane);
    // Let answers queued for the main thread arrive.
    QElapsedTimer settling;
    settling.start();
    while (settling.elapsed() < 50) QApplication::processEvents(QEventLoop::AllEvents, 10);
    return captureWidget(*stack.view());
}

QPixmap preferencesList()
{
    SampleUser sample;
    PreferencesListViewController list;
    // The list is made tall enough for eight rows, using the row height of the list's own
    // controller.
    list.view()->resize(260, 8 * PreferencesListViewController::rowHeight);
    return captureWidget(*list.view());
}

// The sidebar's list beside the pane, as the main window shows them.
QPixmap preferencesWindow(bool inCall, int row)
{
    // Has to be in place before the list and pane controllers are built below.
    SampleUser sample;
    QWidget window;
    window.resize(860, 600);
    // The layout is given the window as its parent, so the window owns and deletes it.
    auto* columns = new QHBoxLayout(&window);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    PreferencesListViewController list;
    PreferencesSplitViewPaneViewController pane;
    list.view()->setFixedWidth(260);
    columns->addWidget(list.view());
    columns->addWidget(pane.view());
    // This capture is thrown away. It lays out and draws the window once before a row is selected.
    captureWidget(window);
    // Row 0 is left unselected. Any other row is both highlighted in the table and passed to the
    // controller's own selection handler, because selecting in the table alone is not relied on to
    // switch the pane.
    if (row != 0) {
        list.tableView()->selectRow(row);
        list.tableViewShouldSelectRow(row);
    }
    // Posts the notification named for showing the call bubble, giving the in-call variant.
    if (inCall) NotificationCenter::defaultCenter().post(QString::fromLatin1(kShowVoiceCallBubbleView));
    // One pass of the event loop lets the selection and the notification take effect before the
    // final capture.
    QApplication::processEvents();
    return captureWidget(window);
}

std::vector<GalleryPage> preferencesPages()
{
    return {
        {QStringLiteral("preferences-list"), preferencesList},
        {QStringLiteral("preferences-window"), [] { return preferencesWindow(false, 0); }},
        {QStringLiteral("preferences-window-in-call"), [] { return preferencesWindow(true, 3); }},
        {QStringLiteral("preferences-nickname"), [] { return paneInStack<PreferencesNicknameViewController>(); }},
        {QStringLiteral("preferences-notifications"), [] { return paneInStack<PreferencesNotificationsViewController>(); }},
        {QStringLiteral("preferences-move-account"), [] { return paneInStack<PreferencesMoveAccountViewController>(); }},
        {QStringLiteral("preferences-move-account-revealed"),
         [] {
             return paneInStack<PreferencesMoveAccountViewController>([](PreferencesMoveAccountViewController& pane) {
                 // While reveal is pressed, any alert is answered with 0 instead of waiting for
                 // the user. The responder is then cleared so alerts on later pages are not
                 // answered automatically.
                 AlertManager::setResponder([](const AlertManager::Alert&) { return 0; });
                 pane.didPressRevealButton();
                 AlertManager::setResponder({});
             });
         }},
        {QStringLiteral("preferences-be-added"), [] { return paneInStack<PreferencesBeAddedViewController>(); }},
        {QStringLiteral("preferences-be-added-copied"),
         [] {
             return paneInStack<PreferencesBeAddedViewController>([](PreferencesBeAddedViewController& pane) {
                 // Imitates a copy of the label's own text, so the pane shows its copied state.
                 pane.clickToCopyTextFieldDidCopyText(pane.publicKeyLabel(), pane.publicKeyLabel()->text());
             });
         }},
        {QStringLiteral("preferences-delete-history"), [] { return paneInStack<PreferencesDeleteHistoryViewController>(); }},
        {QStringLiteral("preferences-about"), [] { return paneInStack<PreferencesAboutViewController>(); }},
    };
}

}  // namespace

// Registers the preference pages under "preferences".
static const GalleryRegistration registration("preferences", &preferencesPages);
