/*
 * Builds the notifications pane: a flat button that acts as an on/off box for message sounds, and
 * two pop-up lists for the message sound and the ringtone. loadView lays out the widgets, copies
 * the local user's stored choices into the three fields, then shows them through the button's icon
 * and the pop-ups' selected items. Each user action updates its field and writes it back to the
 * local user when there is one. A pop-up choice also plays a sample of the new sound. Without a
 * user, the fields keep their defaults.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_notifications_view_controller.h"

#include "Core/sound_manager.h"
#include "Core/user_manager.h"
#include "UserInterface/Controls/Buttons/button.h"
#include "Models/user_model.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/image_resources.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_layout.h"

#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Null when there is no shared user manager or it holds no user. Every caller checks, so the pane
// still works with neither.
std::shared_ptr<UserModel> localUser()
{
    auto users = UserManager::sharedManager();
    return users ? users->user() : nullptr;
}

}  // namespace

PreferencesNotificationsViewController::PreferencesNotificationsViewController() = default;
PreferencesNotificationsViewController::~PreferencesNotificationsViewController() = default;

void PreferencesNotificationsViewController::loadView()
{
    using namespace PreferencesPaneLayout;
    View* view = makePaneView(QStringLiteral("PreferencesNotificationsViewController"));

    QLabel* title = makeTitleLabel(QStringLiteral("titleLabel"), view);

    // The button has no border or background. Its icon alone shows the on/off state, as set by
    // updatePlaySoundsButton.
    playSoundsButton_ = new FocusRingButton(view);
    playSoundsButton_->setObjectName(QStringLiteral("playSoundsButton"));
    playSoundsButton_->setFlat(true);
    playSoundsButton_->setCursor(Qt::PointingHandCursor);
    playSoundsButton_->setIconSize(QSize(18, 18));
    playSoundsButton_->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    playSoundsButton_->setStyleSheet(
        QStringLiteral("QPushButton { border: none; background: transparent; color: #333333; text-align: left; }"));
    QObject::connect(playSoundsButton_, &QPushButton::clicked, this, [this] { didPressPlayMessageSoundsButton(); });

    messageSoundPopUpButton_ = new PopUpButton(view);
    messageSoundPopUpButton_->setObjectName(QStringLiteral("messageSoundPopUpButton"));
    ringtonePopUpButton_ = new PopUpButton(view);
    ringtonePopUpButton_->setObjectName(QStringLiteral("ringtonePopUpButton"));
    for (PopUpButton* button : {messageSoundPopUpButton_.data(), ringtonePopUpButton_.data()}) {
        button->setDelegate(this);
        button->setFixedSize(220, 30);
        button->setFont(applicationFont(QStringLiteral("OpenSans"), 13));
    }
    // `activated` is the user's choice, also of the item already shown.
    QObject::connect(messageSoundPopUpButton_, &QComboBox::activated, this, [this](int) { didChangeSelectedMessageSound(); });
    QObject::connect(ringtonePopUpButton_, &QComboBox::activated, this, [this](int) { didChangeSelectedRingtone(); });

    QLabel* messageSoundLabel = makeDescriptionLabel(QStringLiteral("messageSoundLabel"), view);
    QLabel* ringtoneLabel = makeDescriptionLabel(QStringLiteral("ringtoneLabel"), view);
    // Right-aligned so each label ends against its pop-up in the form's second column.
    for (QLabel* label : {messageSoundLabel, ringtoneLabel}) label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto* form = new QFormLayout();
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(14);
    form->addRow(messageSoundLabel, messageSoundPopUpButton_);
    form->addRow(ringtoneLabel, ringtonePopUpButton_);

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(60, 60, 60, 40);
    layout->setSpacing(20);
    layout->addWidget(title);
    layout->addWidget(playSoundsButton_, 0, Qt::AlignHCenter);
    layout->addLayout(form);
    layout->setAlignment(form, Qt::AlignHCenter);
    layout->addStretch(1);
    setView(view);

    localizeWithString(title, QStringLiteral("PREFERENCES_NOTIFICATIONS_TITLE"));
    localizeWithString(playSoundsButton_.data(), QStringLiteral("PREFERENCES_PLAY_MESSAGE_SOUNDS"));
    localizeWithString(messageSoundLabel, QStringLiteral("PREFERENCES_MESSAGE_SOUND"));
    localizeWithString(ringtoneLabel, QStringLiteral("PREFERENCES_RINGTONE"));

    // Stored values are read before the icon and pop-ups are set up below, so those show the
    // user's choices. Without a user, the defaults stay, with sounds off.
    if (auto user = localUser()) {
        selectedMessageSound_ = user->messageSound();
        selectedRingtone_ = user->ringtoneSound();
        shouldPlayMessageSounds_ = user->playMessageSounds();
    }
    updatePlaySoundsButton();
    preparePopUpButton(messageSoundPopUpButton_, SoundManager::messageSounds(), selectedMessageSound_);
    preparePopUpButton(ringtonePopUpButton_, SoundManager::ringtones(), selectedRingtone_);
}

// Fills the pop-up with the names in list order, so an item's index is its position in that list.
// With names "A", "B" and "C" and "B" selected, item 1 is shown.
void PreferencesNotificationsViewController::preparePopUpButton(PopUpButton* button, const QStringList& names,
                                                                 const QString& selected)
{
    // Clearing first lets a pop-up be filled again without its items doubling.
    button->clear();
    button->addItems(names);
    // No item at all when the stored name is not one of the list.
    button->setCurrentIndex(static_cast<int>(names.indexOf(selected)));
}

void PreferencesNotificationsViewController::updatePlaySoundsButton()
{
    // Also covers calls before loadView and after the button is deleted, when the guarded pointer
    // is null.
    if (!playSoundsButton_) return;
    const QString image = shouldPlayMessageSounds_ ? QStringLiteral("play-sounds-checked") : QStringLiteral("play-sounds");
    playSoundsButton_->setIcon(QIcon(ImageResources::imageNamed(image)));
    // The image name is also kept as a dynamic property, so the current state can be read off the
    // widget.
    playSoundsButton_->setProperty("imageName", image);
}

void PreferencesNotificationsViewController::didPressPlayMessageSoundsButton()
{
    // The field flips even without a user, and the icon follows it either way.
    shouldPlayMessageSounds_ = !shouldPlayMessageSounds_;
    if (auto user = localUser()) user->setPlayMessageSounds(shouldPlayMessageSounds_);
    updatePlaySoundsButton();
}

void PreferencesNotificationsViewController::didChangeSelectedMessageSound()
{
    // The list is fetched again and the index is mapped back onto it, which relies on the same
    // order as when the pop-up was filled. An index of -1, from no item or no pop-up, changes
    // nothing.
    const QStringList names = SoundManager::messageSounds();
    const int index = messageSoundPopUpButton_ ? messageSoundPopUpButton_->currentIndex() : -1;
    if (index < 0 || index >= names.size()) return;
    selectedMessageSound_ = names.at(index);
    // The sample plays before the choice is stored. Picking the item already shown still plays it
    // and stores it again.
    if (auto sounds = SoundManager::sharedManager()) sounds->playSampleSoundWithName(selectedMessageSound_);
    if (auto user = localUser()) user->setMessageSound(selectedMessageSound_);
}

void PreferencesNotificationsViewController::didChangeSelectedRingtone()
{
    // Same path as for the message sound, with the ringtone list and the user's ringtone.
    const QStringList names = SoundManager::ringtones();
    const int index = ringtonePopUpButton_ ? ringtonePopUpButton_->currentIndex() : -1;
    if (index < 0 || index >= names.size()) return;
    selectedRingtone_ = names.at(index);
    if (auto sounds = SoundManager::sharedManager()) sounds->playSampleSoundWithName(selectedRingtone_);
    if (auto user = localUser()) user->setRingtoneSound(selectedRingtone_);
}
