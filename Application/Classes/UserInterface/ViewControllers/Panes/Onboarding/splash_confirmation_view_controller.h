#pragma once

#include "Models/country_model.h"
#include "Models/identity_model.h"
#include "UserInterface/Base/view_controller.h"

#include <QPointer>

#include <memory>

class Button;
class LinkButton;
class QLabel;
class QTextEdit;
class TextField;

// The confirmation pane of the first run: the code sent to the new phone number or e-mail
// address is typed here; a verified code gives the user a listed account.
class SplashConfirmationViewController : public ViewController {
public:
    static std::shared_ptr<SplashConfirmationViewController> controllerWithIdentity(const IdentityModelPtr& identity,
                                                                                    const CountryModelPtr& country);
    SplashConfirmationViewController(IdentityModelPtr identity, CountryModelPtr country);
    ~SplashConfirmationViewController() override;

    IdentityModelPtr identity() const { return identity_; }
    CountryModelPtr country() const { return country_; }

    // The text shown for the identity: the address, or the number as "+ code national".
    QString displayNameForIdentity(const IdentityModelPtr& identity) const;

    void beginLoading();
    void cancelLoading();
    void controlTextDidChange();
    void didPressContinueButton();
    void submitForm();
    void didPressResendCodeButton();
    void didPressMistypedSomethingButton();

protected:
    void loadView() override;

private:
    IdentityModelPtr identity_;
    CountryModelPtr country_;

    QPointer<QLabel> contactMethodLabel_;
    QPointer<QLabel> contactMethodMessageLabel_;
    QPointer<TextField> authCodeField_;
    QPointer<Button> continueButton_;
    QPointer<Button> resendCodeButton_;
    QPointer<QTextEdit> windowTitle_;
    QPointer<QLabel> messageLabel_;
    QPointer<QLabel> didntReceiveLabel_;
    QPointer<LinkButton> mistypeButton_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
