#pragma once

#include "Foundation/notification_center.h"
#include "UserInterface/Base/view_controller.h"

#include <QAbstractButton>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/split_view.h"

#include <QLabel>

class QPainter;

// Draws the named image flipped vertically over the whole frame, and nothing else.
class PreferencesVoiceCallButtonCell {
public:
    void setupButtonCellWithImagePath(const QString& imagePath) { imagePath_ = imagePath; }
    QString imagePath() const { return imagePath_; }
    void drawWithFrame(QPainter& painter, const QRectF& frame) const;

private:
    QString imagePath_;
};

// The toolbar's return-to-call button: its cell alone draws its image.
class PreferencesVoiceCallButton : public QAbstractButton {
public:
    explicit PreferencesVoiceCallButton(QWidget* parent = nullptr);

    // Takes the image name the button was given and hands it to the cell.
    void awakeFromNib(const QString& imageName);
    const PreferencesVoiceCallButtonCell& cell() const { return cell_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PreferencesVoiceCallButtonCell cell_;
};

// The bar above the open preference pane: its title, and the return-to-call button while a
// call is on.
class PreferencesSplitViewToolbarViewController : public ViewController {
public:
    static constexpr int toolbarHeight = 47;

    PreferencesSplitViewToolbarViewController();
    ~PreferencesSplitViewToolbarViewController() override;

    QLabel* titleLabel() const { return titleLabel_; }
    PreferencesVoiceCallButton* voiceCallButton() const { return voiceCallButton_; }

    // Posts "kDidPressPreferencesVoiceCallButton" while a call session exists.
    void didPressVoiceChatButton();

protected:
    void loadView() override;
    void prepareNotificationObservers();

private:
    QPointer<QLabel> titleLabel_;
    QPointer<PreferencesVoiceCallButton> voiceCallButton_;
    std::vector<ScopedNotificationObserver> observers_;
};

// The right-hand side of the main window while the preferences list is shown: the toolbar
// above the chosen pane, which sits at the root of a navigation stack of its own. Every
// choice in the list makes a new pane (and stack) from the entry's "controller" name.
class PreferencesSplitViewPaneViewController : public ViewController {
public:
    PreferencesSplitViewPaneViewController();
    ~PreferencesSplitViewPaneViewController() override;

    SplitView* splitView() const { return splitView_; }
    std::shared_ptr<PreferencesSplitViewToolbarViewController> toolbarViewController() const
    {
        return toolbarViewController_;
    }
    // The stack whose root is the open pane; null before the view is loaded.
    std::shared_ptr<NavigationController> displayedPreferenceViewController() const
    {
        return displayedPreferenceViewController_;
    }
    // The open pane itself (the stack's root).
    ViewController* displayedPane() const;

    // The observer of "kDidSelectPreferenceFromList".
    void updatePaneWithPreferencesViewController(const Notification& notification);

protected:
    void loadView() override;
    void prepareNotificationObservers();

private:
    void showPaneNamed(const QString& controllerName);

    QPointer<SplitView> splitView_;
    std::shared_ptr<PreferencesSplitViewToolbarViewController> toolbarViewController_;
    std::shared_ptr<NavigationController> displayedPreferenceViewController_;
    ScopedNotificationObserver selectionObserver_;
};
