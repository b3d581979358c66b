#pragma once

#include "UserInterface/Base/view_controller.h"

#include <QPointer>

class Button;
class QLabel;
class QTextEdit;

// Confirms that the user wants an account nobody can find by phone number or e-mail address.
class SplashUnlistedAccountViewController : public ViewController {
public:
    // The nickname typed so far on the contact-information pane, handed on to the nickname pane.
    explicit SplashUnlistedAccountViewController(QString nickname = {});
    ~SplashUnlistedAccountViewController() override;

    void didPressContinueButton();
    void didPressGoBackButton();

protected:
    void loadView() override;

private:
    QString nickname_;
    QPointer<QTextEdit> windowTitle_;
    QPointer<QLabel> messageLabel_;
    QPointer<QLabel> orLabel_;
    QPointer<Button> continueButton_;
    QPointer<Button> goBackButton_;
};
