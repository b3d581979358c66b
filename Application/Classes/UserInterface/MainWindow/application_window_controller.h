#pragma once

#include "Foundation/notification_center.h"
#include "UserInterface/Base/split_view.h"
#include "UserInterface/Base/window_controller.h"
#include "UserInterface/MainWindow/main_window_panes.h"
#include "UserInterface/MainWindow/sidebar_split_view_pane_view_controller.h"

#include <QList>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <memory>
#include <optional>
#include <vector>

class UserDefaults;

// Where the main window stood and whether it was maximised, kept between runs: the frame
// as "x,y,width,height" of its content.
inline constexpr const char ApplicationWindowFrameKey[] = "com.velmora.tavlo.defaults.mainWindowFrame";
inline constexpr const char ApplicationWindowMaximizedKey[] = "com.velmora.tavlo.defaults.mainWindowMaximized";

// The main window: the sidebar on the left, 400 pt wide, and on the right either the
// conversation pane or the preferences pane; the call bubble floats over them. Made once
// when the start-up is complete; lives as long as the process.
class ApplicationWindowController : public WindowController, public SidebarSplitViewPaneViewControllerDelegate {
public:
    enum RightPane { ConversationRightPane = 0, PreferencesRightPane = 1 };
    static constexpr int kSidebarWidth = 400;
    static constexpr double kDividerThickness = 2.0;
    static constexpr QSize kWindowSize{1000, 700};
    static constexpr QSize kMinimumWindowSize{800, 500};
    // The bubble hangs below the toolbars at the window's top right, its arrow (25 pt from
    // its right edge) pointing at the conversation toolbar's call button.
    static constexpr QSize kVoiceCallBubbleSize{340, 80};
    static constexpr int kVoiceCallBubbleMargin = 8;

    // With defaults, the window opens where it was left and remembers every move; without,
    // it opens in the middle of the main screen.
    explicit ApplicationWindowController(MainWindowPanes panes = MainWindowPanes::standardPanes(),
                                         std::shared_ptr<UserDefaults> frameDefaults = nullptr);
    ~ApplicationWindowController() override;

    int currentRightPaneViewController() const { return currentRightPaneViewController_; }
    SidebarSplitViewPaneViewController* sidebarViewController() const { return sidebarViewController_.get(); }
    ViewController* conversationViewController() const { return conversationViewController_.get(); }
    ViewController* preferencesViewController() const { return preferencesViewController_.get(); }
    SplitView* splitView() const { return splitView_; }
    QWidget* voiceCallBubbleView() const { return voiceCallBubbleView_; }

    void displaySidebar();
    void displayConversationView();
    void displayPreferencesView();

    // SidebarSplitViewPaneViewControllerDelegate.
    void didDisplayContactsInSidebar(SidebarSplitViewPaneViewController* sidebar) override;
    void didDisplayConversationsInSidebar(SidebarSplitViewPaneViewController* sidebar) override;
    void didDisplayPreferencesInSidebar(SidebarSplitViewPaneViewController* sidebar) override;

    // Posts "kDidResizeApplicationWindow"; the window calls it after every resize.
    void windowDidResize();

    // The window split view's rules: the sidebar stays 400 pt wide, only the right pane
    // follows the window, the sidebar may collapse and the right pane not.
    double constrainMinCoordinate(double proposedMinimumPosition, int dividerIndex) const;
    double constrainMaxCoordinate(double proposedMaximumPosition, int dividerIndex) const;
    bool shouldAdjustSizeOfSubview(const QWidget* subview) const;
    bool canCollapseSubview(const QWidget* subview) const;

    // The frame to open with: the saved one, made no smaller than the minimum nor larger than
    // its screen and moved wholly onto it; one whose top edge is on no screen (a screen
    // since removed) goes to the middle of the first screen. Without a saved frame, the
    // standard size in the middle of the first screen.
    static QRect restoredFrame(const std::optional<QRect>& saved, const QList<QRect>& availableScreens);
    static std::optional<QRect> frameFromString(const QString& text);
    static QString stringFromFrame(const QRect& frame);

protected:
    void loadWindow() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void prepareSplitViews();
    void prepareNotificationsForVoiceCallBubbleView();
    void prepareVoiceCallBubbleForUpdate(const Notification& notification);
    void placeVoiceCallBubbleView();
    // The bubble that comes up for a call coming in takes the keyboard onto its Answer, as the
    // call screen does, unless the user is typing in a field.
    void focusVoiceCallBubbleForCallComingIn();
    // Escape that nothing in the window used, with a call up: the call's screen shows and takes
    // the keyboard (its own Escape then goes back to the conversation). False with no call.
    bool showCurrentCall();
    void restoreFrame();
    void saveFrame();

    MainWindowPanes panes_;
    int currentRightPaneViewController_ = ConversationRightPane;
    std::shared_ptr<SidebarSplitViewPaneViewController> sidebarViewController_;
    std::shared_ptr<ViewController> conversationViewController_;
    std::shared_ptr<ViewController> preferencesViewController_;
    QPointer<SplitView> splitView_;
    QPointer<QWidget> voiceCallBubbleView_;
    // Where the keyboard was before it went into the call bubble, to go back to when it hides.
    QPointer<QWidget> focusBeforeBubble_;
    QMetaObject::Connection focusWatch_;
    std::vector<ScopedNotificationObserver> bubbleObservers_;
    std::shared_ptr<UserDefaults> frameDefaults_;
};
