/*
 * Declares the left pane controller and the delegate that is told which list it shows. The
 * controller is also the toolbar's delegate and turns button tags into the two toggle calls. Its
 * split view rule methods are read by applySplitViewRules for each row and for the divider. The
 * toolbar, the navigation stack and both lists are shared_ptr members. The split view is a
 * QPointer into the view tree, and the delegate is a plain pointer that is not owned.
 */
#pragma once

#include "Foundation/notification_center.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/split_view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/MainWindow/main_window_panes.h"
#include "UserInterface/MainWindow/sidebar_pane_toolbar_view_controller.h"

#include <QPointer>

#include <memory>

// Declared ahead because the delegate's methods take the sidebar as a pointer.
class SidebarSplitViewPaneViewController;

class SidebarSplitViewPaneViewControllerDelegate {
public:
    virtual ~SidebarSplitViewPaneViewControllerDelegate() = default;
    virtual void didDisplayContactsInSidebar(SidebarSplitViewPaneViewController* sidebar) = 0;
    virtual void didDisplayConversationsInSidebar(SidebarSplitViewPaneViewController* sidebar) = 0;
    virtual void didDisplayPreferencesInSidebar(SidebarSplitViewPaneViewController* sidebar) = 0;
};

// The left pane of the main window: the toolbar on top, below it either the contact list
// (inside a modal navigation stack) or the list of preferences.
class SidebarSplitViewPaneViewController : public ViewController, public SidebarPaneToolbarViewControllerDelegate {
public:
    // The same 47 as the toolbar, used for the divider bounds and the fixed first row.
    static constexpr int kToolbarHeight = SidebarPaneToolbarViewController::kToolbarHeight;

    // Makes the toolbar and both lists.
    explicit SidebarSplitViewPaneViewController(const MainWindowPanes& panes = MainWindowPanes::standardPanes());
    ~SidebarSplitViewPaneViewController() override;

    SidebarSplitViewPaneViewControllerDelegate* delegate() const { return delegate_; }
    void setDelegate(SidebarSplitViewPaneViewControllerDelegate* delegate) { delegate_ = delegate; }

    // Null before the view loads and after its widgets are deleted.
    SplitView* splitView() const { return splitView_; }
    SidebarPaneToolbarViewController* toolbarViewController() const { return toolbarViewController_.get(); }
    // Null until loadView creates it.
    ModalNavigationController* contactsListModalNavigationController() const
    {
        return contactsListModalNavigationController_.get();
    }
    // Never null after construction, thanks to the fallback in the constructor; the same holds for
    // the preferences list.
    ViewController* contactListViewController() const { return contactListViewController_.get(); }
    ViewController* preferencesListViewController() const { return preferencesListViewController_.get(); }

    // Does not alternate: it always puts the contact list below the toolbar, loading the view
    // first if needed, and then tells the delegate.
    void toggleContactListViewController();
    // Always shows the preferences list and tells the delegate; during a call it also posts the
    // notification to show the call bubble.
    void togglePreferencesListViewController();

    // SidebarPaneToolbarViewControllerDelegate: 0 shows the contacts, 1 the preferences.
    void leftPaneToolbarViewController(SidebarPaneToolbarViewController* toolbar, int didPressButtonOfType) override;

    // The split view's rules: the divider stays under the 47 pt toolbar and cannot be dragged,
    // only the content resizes, nothing collapses.
    double constrainMinCoordinate(double proposedMinimumPosition, int dividerIndex) const;
    double constrainMaxCoordinate(double proposedMaximumPosition, int dividerIndex) const;
    // Returns false only for the toolbar's loaded view.
    bool shouldAdjustSizeOfSubview(const QWidget* subview) const;
    // Always returns false.
    bool canCollapseSubview(const QWidget* subview) const;
    QRect effectiveRectForDrawnRect(const QRect& drawnRect, int dividerIndex) const;

protected:
    void loadView() override;

private:
    void applySplitViewRules();

    MainWindowPanes panes_;
    SidebarSplitViewPaneViewControllerDelegate* delegate_ = nullptr;
    // The guards in placeView and applySplitViewRules rely on this becoming null once the split
    // view is deleted.
    QPointer<SplitView> splitView_;
    std::shared_ptr<SidebarPaneToolbarViewController> toolbarViewController_;
    // Made in loadView with the contact list as its root.
    std::shared_ptr<ModalNavigationController> contactsListModalNavigationController_;
    std::shared_ptr<ViewController> contactListViewController_;
    std::shared_ptr<ViewController> preferencesListViewController_;
    // Calls toggleContactListViewController each time the preferences call button notification
    // arrives.
    ScopedNotificationObserver returnToCallObserver_;
};
