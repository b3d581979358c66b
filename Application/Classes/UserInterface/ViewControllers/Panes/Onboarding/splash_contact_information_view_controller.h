#pragma once

#include "UserInterface/Controls/Buttons/pop_up_button.h"
#include "Models/country_model.h"
#include "UserInterface/Base/view_controller.h"

#include <QPointer>

class Button;
class LinkButton;
class QLabel;
class QTextEdit;
class TextField;
class View;
class Window;

// The contact-information pane of the first run: a phone number or an e-mail address, a
// nickname and a country; signs the identity up after warning when it belongs to an account
// already, and leads to the unlisted path instead on request.
class SplashContactInformationViewController : public ViewController, public PopUpButtonDelegate {
public:
    SplashContactInformationViewController();
    ~SplashContactInformationViewController() override;

    QString tempPhoneNumber() const { return tempPhoneNumber_; }
    QString tempEmailAddress() const { return tempEmailAddress_; }
    CountryModelPtr selectedCountry() const { return selectedCountry_; }
    bool phoneNumberFormIsDisplayed() const { return phoneNumberFormIsDisplayed_; }

    void showPhoneNumberFormView();
    void showEmailFormView();
    void hideDsplayedFormView();
    void didPressUseEmailAddressButton();
    void didPressUsePhoneNumberButton();
    void validateFormAndUpdateContinueButtonStateWithIdentityString(const QString& identity, const QString& nickname);
    TextField* currentlyDisplayedIdentityField() const;

    void phoneNumberFormatterDidUpdateTextFieldWithString(const QString& proposed, const QString& toValidate);
    void emailFormatterDidUpdateTextFieldWithString(const QString& proposed);
    void nicknameFormatterDidUpdateTextFieldWithString(const QString& proposed, const QString& toValidate);
    void didChangeSelectedCountry();

    void didPressContinueButton();
    void submitForm();
    void didPressContinueButtonAfterNoSyncWarning();
    void didPressCancelWarningButton();
    void didPressContinueUnlistedLabel();
    void beginLoading();
    void cancelLoading();

    bool popUpButtonShouldPerformReceivedEvent(PopUpButton* popUp, QKeyEvent* event) override;

    Window* existingAccountWarningView() const { return existingAccountWarningView_; }

protected:
    void loadView() override;

private:
    void didPressReturnInIdentityField(TextField* field);
    // The control the keyboard comes back to when the pane shows again ("Go back") or an
    // alert about what the user sent goes: the one the user was in, not the first field.
    void keepKeyboardPlace(QWidget* control);
    void giveKeyboardBack();
    void showExistingAccountWarning();
    void endWarning();

    QString tempPhoneNumber_;
    QString tempEmailAddress_;
    CountryModelPtr selectedCountry_;
    bool phoneNumberFormIsDisplayed_ = false;

    QPointer<Window> existingAccountWarningView_;
    QPointer<Button> modalContinueButton_;
    QPointer<Button> modalCancelButton_;
    QPointer<View> formSwitcherView_;
    QPointer<View> phoneNumberFormView_;
    QPointer<View> emailFormView_;
    QPointer<TextField> nicknameTextField_;
    QPointer<TextField> phoneNumberField_;
    QPointer<TextField> emailAddressField_;
    QPointer<PopUpButton> countryPopUpButton_;
    QPointer<LinkButton> useEmailAddressButton_;
    QPointer<LinkButton> usePhoneNumberButton_;
    QPointer<LinkButton> continueUnlistedButton_;
    QPointer<Button> continueButton_;
    QPointer<QTextEdit> windowTitle_;
    QPointer<QLabel> messageLabel_;
    QPointer<QLabel> orLabel_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
