/*
 * Declares the pane. Its view and both widgets are built in loadView, and both members are
 * QPointer, so they read null before loading and again once their widgets are deleted.
 */
#pragma once

#include "UserInterface/Base/view_controller.h"

#include <QPointer>

#include "UserInterface/Controls/Buttons/button.h"

#include <QLabel>

// Erases every conversation, after the user confirms a warning.
class PreferencesDeleteHistoryViewController : public ViewController {
public:
    PreferencesDeleteHistoryViewController();
    ~PreferencesDeleteHistoryViewController() override;

    Button* deleteHistoryButton() const { return deleteHistoryButton_; }
    void didPressDeleteHistoryButton();

protected:
    void loadView() override;

private:
    QPointer<QLabel> descriptionLabel_;
    QPointer<Button> deleteHistoryButton_;
};
