#pragma once

#include "UserInterface/Controls/Buttons/pop_up_button.h"
#include "UserInterface/Base/view_controller.h"

#include <QPointer>
#include <QString>

#include <QPushButton>

// Message sounds on or off, the message sound and the ringtone. Each choice is stored in
// the local user at once, and a chosen sound plays its sample.
class PreferencesNotificationsViewController : public ViewController, public PopUpButtonDelegate {
public:
    PreferencesNotificationsViewController();
    ~PreferencesNotificationsViewController() override;

    QString selectedMessageSound() const { return selectedMessageSound_; }
    QString selectedRingtone() const { return selectedRingtone_; }
    bool shouldPlayMessageSounds() const { return shouldPlayMessageSounds_; }

    QPushButton* playSoundsButton() const { return playSoundsButton_; }
    PopUpButton* messageSoundPopUpButton() const { return messageSoundPopUpButton_; }
    PopUpButton* ringtonePopUpButton() const { return ringtonePopUpButton_; }

    void didPressPlayMessageSoundsButton();
    // The pop-up buttons' actions: the item chosen by the user (also the one already shown).
    void didChangeSelectedMessageSound();
    void didChangeSelectedRingtone();

protected:
    void loadView() override;

private:
    void updatePlaySoundsButton();
    static void preparePopUpButton(PopUpButton* button, const QStringList& names, const QString& selected);

    QString selectedMessageSound_;
    QString selectedRingtone_;
    bool shouldPlayMessageSounds_ = false;
    QPointer<QPushButton> playSoundsButton_;
    QPointer<PopUpButton> messageSoundPopUpButton_;
    QPointer<PopUpButton> ringtonePopUpButton_;
};
