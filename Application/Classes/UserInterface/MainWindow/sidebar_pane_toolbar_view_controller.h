/*
 * Declares the sidebar toolbar controller and the delegate interface through which it reports
 * which button was pressed. The delegate is a plain pointer that the toolbar does not own, so
 * whoever sets it must clear it before going away. The buttons are held through QPointer, so the
 * accessors return null once the view's widgets are deleted. The button group is owned outright
 * and exists only after the view has loaded.
 */
#pragma once

#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "Foundation/notification_center.h"
#include "UserInterface/Base/view_controller.h"

#include <QPointer>

#include <memory>

// Declared ahead because the delegate's method takes the toolbar as a pointer.
class SidebarPaneToolbarViewController;

class SidebarPaneToolbarViewControllerDelegate {
public:
    virtual ~SidebarPaneToolbarViewControllerDelegate() = default;
    // The pressed button's tag: 0 contacts, 1 preferences.
    virtual void leftPaneToolbarViewController(SidebarPaneToolbarViewController* toolbar, int didPressButtonOfType) = 0;
};

// The sidebar's green toolbar with its contacts and preferences buttons, one always selected.
class SidebarPaneToolbarViewController : public ViewController {
public:
    // These values are the tags stored on the buttons and passed to the delegate.
    enum ButtonType { ContactsButtonType = 0, PreferencesButtonType = 1 };
    // The sidebar uses the same 47 as the fixed height of its first split view row.
    static constexpr int kToolbarHeight = 47;

    SidebarPaneToolbarViewController();
    ~SidebarPaneToolbarViewController() override;

    SidebarPaneToolbarViewControllerDelegate* delegate() const { return delegate_; }
    void setDelegate(SidebarPaneToolbarViewControllerDelegate* delegate) { delegate_ = delegate; }

    ToolbarButton* contactsButton() const { return contactsButton_; }
    ToolbarButton* preferencesButton() const { return preferencesButton_; }
    ToolbarButtonGroup* toolbarButtonGroup() const { return toolbarButtonGroup_.get(); }

    // The action of both buttons.
    void didPressToolbarButton(ToolbarButton* sender);

    // A button's tag, -1 for none.
    static int tagOfButton(const QAbstractButton* button);

protected:
    void loadView() override;

private:
    // Not owned; it is never cleared by the toolbar itself.
    SidebarPaneToolbarViewControllerDelegate* delegate_ = nullptr;
    // Becomes null on its own when the button widget is deleted, which the notification handler
    // checks.
    QPointer<ToolbarButton> contactsButton_;
    QPointer<ToolbarButton> preferencesButton_;
    // Created in loadView, so toolbarButtonGroup() returns null until the view is loaded.
    std::unique_ptr<ToolbarButtonGroup> toolbarButtonGroup_;
    // Holds the subscription made in loadView for as long as this member lives.
    ScopedNotificationObserver returnToCallObserver_;
};
