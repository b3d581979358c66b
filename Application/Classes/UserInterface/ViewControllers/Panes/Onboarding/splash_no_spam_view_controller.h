#pragma once

#include "UserInterface/Base/view_controller.h"

#include <QPointer>

class Button;
class LinkButton;
class QLabel;
class QTextEdit;

// The address-book offer that both account paths reach: connect Google contacts or skip,
// which ends the first run.
class SplashNoSpamViewController : public ViewController {
public:
    SplashNoSpamViewController();
    ~SplashNoSpamViewController() override;

    void didPressConnectAddressBookButton();
    void didPressSkipButton();

protected:
    void loadView() override;

private:
    QPointer<Button> connectButton_;
    QPointer<QTextEdit> windowTitle_;
    QPointer<QLabel> messageLabel_;
    QPointer<QLabel> orLabel_;
    QPointer<LinkButton> skipButton_;
    // Says why the connect button is disabled; hidden where the import is set up.
    QPointer<QLabel> importUnavailableLabel_;
};
