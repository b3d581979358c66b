#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "Models/contact_model.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_support.h"

#include <QLabel>
#include <QPointer>

#include <mutex>

// The dark speech bubble in the main window that shows the call while the call screen is out
// of view: the other party's picture, what the call is doing (calling, incoming, on call with
// a clock) and the buttons that fit. Its arrow points up at the toolbar's call button, near
// the top right corner. Main thread only.
class VoiceCallBubbleView : public View {
public:
    // The bubble's size as the main window places it; the top 10 points hold the arrow.
    static constexpr int defaultWidth = 340;
    static constexpr int defaultHeight = 80;

    explicit VoiceCallBubbleView(QWidget* parent = nullptr);
    ~VoiceCallBubbleView() override;

    // The other party; null when no call is shown.
    ContactModelPtr contact() const;

    // Tests and the gallery run the clock on their own time.
    void setCallClock(CallClock clock) { clock_ = std::move(clock); }

    // A null contact keeps the text and picture shown before; the buttons change in any case.
    void prepareForSendingCallToContact(const ContactModelPtr& contact);
    void prepareForReceivingCallFromContact(const ContactModelPtr& contact);
    // The clock counts from the session's start (the current session's without one given, or
    // now when that has none). A running clock is stopped first.
    void prepareForStartingCall(const VoiceCallSessionPtr& session = nullptr);
    // Hides every button and the clock, stops the clock and forgets the contact.
    void prepareForEndingCall();

    void updateCallTime();
    void stopTimer();

    // Actions of the buttons.
    void didPressEndCallButton();
    void didPressAnswerCallButton();
    void didPressIgnoreCallButton();

    // Outlets.
    AvatarImageView* avatarImageView() const { return avatarImageView_; }
    QLabel* callDurationLabel() const { return callDurationLabel_; }
    CallTextLabel* contactNameLabel() const { return contactNameLabel_; }
    Button* answerButton() const { return answerButton_; }
    Button* ignoreButton() const { return ignoreButton_; }
    Button* endCallButton() const { return endCallButton_; }
    // The running clock, or null.
    const CallTimer* callTimer() const { return callTimer_.isRunning() ? &callTimer_ : nullptr; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setContactAndText(const ContactModelPtr& contact, const QString& key);
    void setButtons(bool answer, bool ignore, bool end);
    void layoutSubviews();

    mutable std::mutex mutex_;
    ContactModelPtr contact_;  // guarded by mutex_
    CallClock clock_ = CallClock::standard();
    CallTimer callTimer_;

    QPointer<AvatarImageView> avatarImageView_;
    QPointer<QLabel> callDurationLabel_;
    QPointer<CallTextLabel> contactNameLabel_;
    QPointer<Button> answerButton_;
    QPointer<Button> ignoreButton_;
    QPointer<Button> endCallButton_;
};
