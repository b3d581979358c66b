/*
 * Declares the controller of the first onboarding pane, which builds its widgets in loadView and
 * hands out the title, message and continue button through QPointer members that read null once a
 * widget is destroyed.
 */
#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/view_controller.h"

#include <QLabel>
#include <QPointer>
#include <QTextEdit>

// The first pane of the first-run window: the welcome and the create-account button.
class SplashViewController : public ViewController {
public:
    SplashViewController();
    ~SplashViewController() override;

    QTextEdit* windowTitle() const { return windowTitle_; }
    QLabel* messageLabel() const { return messageLabel_; }
    Button* continueButton() const { return continueButton_; }

    void didPressContinueButton();

protected:
    void loadView() override;

private:
    QPointer<QTextEdit> windowTitle_;
    QPointer<QLabel> messageLabel_;
    QPointer<Button> continueButton_;
};
