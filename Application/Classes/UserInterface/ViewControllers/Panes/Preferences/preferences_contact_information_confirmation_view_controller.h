#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "Models/identity_model.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/Controls/text_field.h"

#include <QLabel>
#include <QPointer>

#include <memory>

// Takes the code sent for one identity of the user and verifies it; a new code can be sent.
// A verified identity takes the stack back to the list.
class PreferencesContactInformationConfirmationViewController : public ViewController {
public:
    static std::shared_ptr<PreferencesContactInformationConfirmationViewController> controllerWithIdentity(
        IdentityModelPtr identity);
    explicit PreferencesContactInformationConfirmationViewController(IdentityModelPtr identity);
    ~PreferencesContactInformationConfirmationViewController() override;

    IdentityModelPtr identity() const { return identity_; }
    QLabel* messageLabel() const { return messageLabel_; }
    TextField* authorizationField() const { return authorizationField_; }
    Button* addButton() const { return addButton_; }
    Button* reSendButton() const { return reSendButton_; }

    void controlTextDidChange();
    // Return in the code field: submits only while the add button is enabled.
    void didPressReturnInAuthorizationField();
    void didPressAddButton();
    void didPressReSendButton();
    void submitForm();

protected:
    void loadView() override;

private:
    void prepareMessageLabel();
    void prepareButtons();

    IdentityModelPtr identity_;
    QPointer<QLabel> titleLabel_;
    QPointer<QLabel> messageLabel_;
    QPointer<TextField> authorizationField_;
    QPointer<Button> addButton_;
    QPointer<Button> reSendButton_;
};

// What both contact-information panes show when a new code was asked for: the success alert
// of the identity's kind. False for an identity that is neither e-mail nor phone.
bool showNewCodeSentAlertForIdentity(const IdentityModelPtr& identity);
