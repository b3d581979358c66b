#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "Foundation/notification_center.h"
#include "Models/contact_model.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_support.h"

#include <QLabel>
#include <QPointer>
#include <QVariantAnimation>

#include <cstdint>
#include <optional>

// The call screen inside the conversation pane: the other party's picture, a line saying who
// is called or calling, the controls of an incoming call (answer, ignore) or of a call going
// on (microphone, speaker, back to the conversation, end) and the call clock.
//
// The pane sets `contact` and calls receiveVoiceCall() for an incoming call; every other
// change of the call comes from "kVoiceCallManagerSessionDidUpdate", followed from the first
// use of the view on. Main thread only.
class VoiceCallViewController : public ViewController {
public:
    VoiceCallViewController();
    ~VoiceCallViewController() override;

    ContactModelPtr contact() const { return contact_; }
    // Refreshes the picture.
    void setContact(ContactModelPtr contact);

    // Tests and the gallery run the clock on their own time; set before the view loads.
    void setCallClock(CallClock clock) { clock_ = std::move(clock); }

    // Shows the incoming-call controls and the "is calling" text.
    void receiveVoiceCall();
    // True while the controls of a call going on are shown.
    bool isShowingCallControls() const;

    // What each session update leads to: calling (2), in progress (3), over (4-7).
    void attemptVoiceCall();
    void beginVoiceCall(const VoiceCallSessionPtr& session = nullptr);
    void endVoiceCall();
    void updateCallTime();

    // Actions of the buttons.
    void didPressEndCallButton();
    void didPressAnswerCallButton();
    void didPressIgnoreCallButton();
    void didPressMicrophoneButton();
    void didPressSpeakerButton();
    void didPressConversationButton();

    // Outlets.
    CallTextLabel* callingNameLabel() const { return callingNameLabel_; }
    AvatarImageView* avatarImageView() const { return avatarImageView_; }
    View* controlsContainerView() const { return controlsContainerView_; }
    View* callStateControlsView() const { return callStateControlsView_; }
    View* incomingCallControlsView() const { return incomingCallControlsView_; }
    ToolbarButton* microphoneButton() const { return microphoneButton_; }
    ToolbarButton* speakerButton() const { return speakerButton_; }
    Button* conversationButton() const { return conversationButton_; }
    QLabel* callDurationLabel() const { return callDurationLabel_; }
    // Says that nothing will be heard: shown while the call goes on without a sound device.
    QLabel* noSoundDeviceLabel() const { return noSoundDeviceLabel_; }
    Button* endCallButton() const { return endCallButton_; }
    Button* answerCallButton() const { return answerCallButton_; }
    Button* ignoreCallButton() const { return ignoreCallButton_; }
    // The speaker row's distance below the clock label: 20 while calling, 0 in a call.
    double speakerButtonTopLayoutContraint() const { return speakerButtonTopLayoutContraint_; }
    // The clock label's opacity as it stands now (0 hidden, 1 shown).
    double callDurationLabelAlpha() const { return callDurationLabelAlpha_; }
    // The running clock, or null.
    const CallTimer* callTimer() const { return callTimer_.isRunning() ? &callTimer_ : nullptr; }

protected:
    void loadView() override;

private:
    void prepareNotificationObservers();
    void handleSessionUpdate(const Notification& notification);
    void showControls(View* controls);
    // Puts the keyboard on the screen itself when it is on one of its controls; true then.
    bool keepFocusOnScreen();
    void updateAvatar();
    // A call not seen before starts with microphone and speaker on.
    void noteCall(const VoiceCallSessionPtr& session);
    void resetToggles();
    void setSpeakerOffset(double offset, bool animated);
    void setDurationLabelAlpha(double alpha, bool animated);
    void layoutCallStateControls();

    ContactModelPtr contact_;
    CallClock clock_ = CallClock::standard();
    CallTimer callTimer_;
    std::optional<std::int64_t> shownCallID_;

    QPointer<CallTextLabel> callingNameLabel_;
    QPointer<AvatarImageView> avatarImageView_;
    QPointer<View> controlsContainerView_;
    QPointer<View> callStateControlsView_;
    QPointer<View> incomingCallControlsView_;
    QPointer<ToolbarButton> microphoneButton_;
    QPointer<ToolbarButton> speakerButton_;
    QPointer<Button> conversationButton_;
    QPointer<QLabel> callDurationLabel_;
    QPointer<QLabel> noSoundDeviceLabel_;
    QPointer<Button> endCallButton_;
    QPointer<Button> answerCallButton_;
    QPointer<Button> ignoreCallButton_;
    double speakerButtonTopLayoutContraint_ = 0.0;
    double drawnSpeakerOffset_ = 0.0;
    double callDurationLabelAlpha_ = 1.0;
    QPointer<QVariantAnimation> speakerAnimation_;
    QPointer<QVariantAnimation> alphaAnimation_;

    ScopedNotificationObserver sessionObserver_;
    ScopedNotificationObserver preferencesCallObserver_;
};
