#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/view_controller.h"

#include <QPointer>

class QLabel;

// The pane shown when a step needs the network and there is none: a pane that finds the
// problem pushes a new one onto its own navigation stack; its back button pops it again and
// the user repeats the step on the pane below. It keeps no state and retries nothing.
class ConnectionErrorViewController : public ViewController {
public:
    ConnectionErrorViewController();
    ~ConnectionErrorViewController() override;

    QLabel* windowTitle() const { return windowTitle_; }
    QLabel* descriptionLabel() const { return descriptionLabel_; }
    Button* backButton() const { return backButton_; }

    // The back button's action: pops this pane off its navigation stack.
    void didPressBackButton();

protected:
    void loadView() override;
    void prepareButtons();
    void localizeOutlets();

private:
    QPointer<QLabel> windowTitle_;
    QPointer<QLabel> descriptionLabel_;
    QPointer<Button> backButton_;
};
