#pragma once

#include "UserInterface/Base/view_controller.h"

#include <QPointer>
#include <QString>

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/text_field.h"

// Changes the nickname other people see. The save button is enabled only while the field
// holds a valid nickname, and only after an edit; saving stores it and posts
// "kUserDidUpdateNickname".
class PreferencesNicknameViewController : public ViewController {
public:
    PreferencesNicknameViewController();
    ~PreferencesNicknameViewController() override;

    TextField* nicknameField() const { return nicknameField_; }
    Button* saveButton() const { return saveButton_; }

    // The nickname formatter's report of an edit: the text it asks the pane to validate.
    void nicknameFormatterDidUpdateTextFieldWithString(const QString& proposed, const QString& toValidate);
    void validateFormAndUpdateContinueButtonStateWithNickname(const QString& nickname);
    void didPressSaveButton();
    // Return in the field: ends editing and saves, only while the save button is enabled.
    void didPressReturnInNicknameField();
    void submitForm();

protected:
    void loadView() override;

private:
    QPointer<TextField> nicknameField_;
    QPointer<Button> saveButton_;
};
