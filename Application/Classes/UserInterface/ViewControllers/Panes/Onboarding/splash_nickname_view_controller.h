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

// The nickname and country of an unlisted account; ends the account part of the first run.
class SplashNicknameViewController : public ViewController, public PopUpButtonDelegate {
public:
    // The field starts with the nickname given (the one typed on the contact-information pane).
    explicit SplashNicknameViewController(QString nickname = {});
    ~SplashNicknameViewController() override;

    CountryModelPtr selectedCountry() const { return selectedCountry_; }

    void validateFormAndUpdateContinueButtonStateWithNickname(const QString& nickname);
    void nicknameFormatterDidUpdateTextFieldWithString(const QString& proposed, const QString& toValidate);
    void didChangeSelectedCountry();
    bool popUpButtonShouldPerformReceivedEvent(PopUpButton* popUp, QKeyEvent* event) override;
    void didPressContinueButton();
    void submitForm();
    void didPressCancelButton();

protected:
    void loadView() override;

private:
    QString nickname_;
    CountryModelPtr selectedCountry_;
    QPointer<TextField> nicknameTextField_;
    QPointer<PopUpButton> countryPopUpButton_;
    QPointer<Button> continueButton_;
    QPointer<LinkButton> cancelButton_;
    QPointer<QTextEdit> windowTitle_;
    QPointer<QLabel> messageLabel_;
};
