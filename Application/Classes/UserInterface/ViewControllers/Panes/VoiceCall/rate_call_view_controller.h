#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/view_controller.h"

#include <QLabel>
#include <QPointer>

#include <cstdint>
#include <memory>

// The pane that asks how a completed call went: the contact's name in a bar, three
// exclusive choices (the call dropped, bad quality, good quality), Submit and Cancel. Submit
// sends the choice as the call rating; either button ends the pane with
// "kDidCompleteRateVoiceCall". Made for one session (there is no pane without one).
class RateCallViewController : public ViewController {
public:
    // The ratings sent for the three choices.
    static constexpr std::int64_t RateCallDroppedRating = 1;
    static constexpr std::int64_t RateCallBadQualityRating = 2;
    static constexpr std::int64_t RateCallGoodQualityRating = 3;

    static std::shared_ptr<RateCallViewController> controllerWithSession(VoiceCallSessionPtr session);
    explicit RateCallViewController(VoiceCallSessionPtr session);
    ~RateCallViewController() override;

    const VoiceCallSessionPtr& session() const { return session_; }
    RadioButtonGroup* rateCallRadioButtonGroup() const { return rateCallRadioButtonGroup_.get(); }

    // The rating a choice sends.
    static std::int64_t ratingForButton(const RadioButton* button);

    // Actions.
    void didSelectRateCallOption(RadioButton* button);
    void didPressSubmitButton();
    void didPressCancelButton();

    // Outlets.
    View* callDetailsBar() const { return callDetailsBar_; }
    View* divider() const { return divider_; }
    QLabel* contactNameLabel() const { return contactNameLabel_; }
    RadioButton* droppedCallButton() const { return droppedCallButton_; }
    RadioButton* badQualityButton() const { return badQualityButton_; }
    RadioButton* goodQualityButton() const { return goodQualityButton_; }
    Button* submitButton() const { return submitButton_; }
    Button* cancelButton() const { return cancelButton_; }

protected:
    void loadView() override;

private:
    const VoiceCallSessionPtr session_;
    std::unique_ptr<RadioButtonGroup> rateCallRadioButtonGroup_;
    bool submitted_ = false;

    QPointer<View> callDetailsBar_;
    QPointer<View> divider_;
    QPointer<QLabel> contactNameLabel_;
    QPointer<RadioButton> droppedCallButton_;
    QPointer<RadioButton> badQualityButton_;
    QPointer<RadioButton> goodQualityButton_;
    QPointer<Button> submitButton_;
    QPointer<Button> cancelButton_;
};
