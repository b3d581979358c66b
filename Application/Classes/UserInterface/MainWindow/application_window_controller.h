#pragma once

#include "Foundation/notification_center.h"
#include "UserInterface/Base/split_view.h"
#include "UserInterface/Base/window_controller.h"
#include "UserInterface/MainWindow/main_window_panes.h"
#include "UserInterface/MainWindow/sidebar_split_view_pane_view_controller.h"

#include <QPointer>
#include <QSize>

#include <memory>
#include <vector>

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

    explicit ApplicationWindowController(MainWindowPanes panes = MainWindowPanes::standardPanes());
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

protected:
    void loadWindow() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void prepareSplitViews();
    void prepareNotificationsForVoiceCallBubbleView();
    void prepareVoiceCallBubbleForUpdate(const Notification& notification);
    void placeVoiceCallBubbleView();

    MainWindowPanes panes_;
    int currentRightPaneViewController_ = ConversationRightPane;
    std::shared_ptr<SidebarSplitViewPaneViewController> sidebarViewController_;
    std::shared_ptr<ViewController> conversationViewController_;
    std::shared_ptr<ViewController> preferencesViewController_;
    QPointer<SplitView> splitView_;
    QPointer<QWidget> voiceCallBubbleView_;
    std::vector<ScopedNotificationObserver> bubbleObservers_;
};
