/*
 * Drives the voice call pane. loadView builds the avatar, the name line, the no-sound warning and
 * a container that holds one of two control sets at a time: the call-state controls (clock,
 * microphone and speaker toggles, conversation and end buttons) or the incoming answer and ignore
 * buttons. Session updates from the shared call manager arrive as main-thread notifications.
 * handleSessionUpdate sends Calling to attemptVoiceCall, InProgress to beginVoiceCall and finished
 * sessions to endVoiceCall; Calling and InProgress first pass through noteCall, which resets the
 * toggles once per call id. showControls swaps which set is parented to the container and installs
 * matching pane keys, and button presses reach the manager through sendToVoiceCallManager.
 */
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_view_controller.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "Foundation/app_log.h"
#include "Foundation/notification_names.h"
#include "Core/voice_call_manager.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "Foundation/language_manager.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <exception>
#include <functional>

namespace {

// The screen's measures, in points.
constexpr int kViewWidth = 600;
constexpr int kViewHeight = 460;
constexpr int kAvatarSize = 120;
// This is the container's fixed height, and whichever control set is shown takes the container's
// full rect.
constexpr int kControlsHeight = 170;
constexpr int kDurationLabelHeight = 24;
constexpr int kToggleSize = 48;
constexpr int kToggleSpacing = 24;
constexpr int kTogglesGap = 10;
constexpr int kEndButtonWidth = 180;
constexpr int kButtonHeight = 40;
constexpr int kIncomingButtonWidth = 140;
constexpr int kIncomingButtonSpacing = 20;
// While a call is being placed, the toggle row sits 20 points lower; beginVoiceCall animates it
// back to 0.
constexpr double kCallingSpeakerOffset = 20.0;

// A view that lays its subviews out again whenever its size changes.
class LayoutView : public View {
public:
    explicit LayoutView(QWidget* parent = nullptr) : View(parent) {}
    std::function<void()> layout;

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        View::resizeEvent(event);
        // The layout runs after the base handling, so the geometry it reads is already the new
        // size.
        if (layout) layout();
    }
};

std::shared_ptr<VoiceCallManager> sharedVoiceCallManager() { return VoiceCallManager::sharedManager(); }

bool isFromSharedManager(const Notification& notification)
{
    // Only notifications whose object is the shared manager pass; updates posted for any other
    // object are dropped.
    return notification.object.value<std::shared_ptr<VoiceCallManager>>() == sharedVoiceCallManager();
}

}  // namespace

VoiceCallViewController::VoiceCallViewController() = default;

VoiceCallViewController::~VoiceCallViewController()
{
    // The timer is stopped first so that no tick is scheduled once the controller is gone.
    callTimer_.stop();
    // A control set that is not in the container has no parent to delete it.
    for (const QPointer<View>& controls : {callStateControlsView_, incomingCallControlsView_})
        if (controls && !controls->parentWidget()) delete controls.data();
}

void VoiceCallViewController::loadView()
{
    auto* view = new View();
    view->setObjectName(QStringLiteral("VoiceCallViewController"));
    view->resize(kViewWidth, kViewHeight);
    view->setBackgroundColor(ColorExtensions::colorWithHex(QStringLiteral("#2C2C2C")));

    avatarImageView_ = new AvatarImageView(view);
    avatarImageView_->setObjectName(QStringLiteral("avatarImageView"));
    avatarImageView_->setFixedSize(kAvatarSize, kAvatarSize);

    callingNameLabel_ = new CallTextLabel(QStringLiteral("callingNameLabel"), view);
    callingNameLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Light"), 24));
    callingNameLabel_->setStyleSheet(QStringLiteral("color: #FFFFFF;"));
    callingNameLabel_->setAlignment(Qt::AlignHCenter);

    noSoundDeviceLabel_ = plainLabel(QStringLiteral("noSoundDeviceLabel"), {}, view);
    noSoundDeviceLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
    noSoundDeviceLabel_->setStyleSheet(QStringLiteral("color: #FFC857;"));
    noSoundDeviceLabel_->setAlignment(Qt::AlignHCenter);
    noSoundDeviceLabel_->setWordWrap(true);
    noSoundDeviceLabel_->hide();

    controlsContainerView_ = new View(view);
    controlsContainerView_->setObjectName(QStringLiteral("controlsContainerView"));
    controlsContainerView_->setFixedHeight(kControlsHeight);
    controlsContainerView_->setBackgroundColor(ColorExtensions::clearColor());

    // The stretches above the avatar and above the controls keep the avatar block centred and pin
    // the container to the bottom margin.
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(20, 40, 20, 30);
    layout->setSpacing(20);
    layout->addStretch(1);
    layout->addWidget(avatarImageView_, 0, Qt::AlignHCenter);
    layout->addWidget(callingNameLabel_);
    layout->addWidget(noSoundDeviceLabel_);
    layout->addStretch(1);
    layout->addWidget(controlsContainerView_);

    // The controls of a call going on: the clock above the microphone, speaker and
    // conversation toggles, the end button below.
    auto* callState = new LayoutView();
    callStateControlsView_ = callState;
    callState->setObjectName(QStringLiteral("callStateControlsView"));
    callState->setBackgroundColor(ColorExtensions::clearColor());
    callState->hide();

    callDurationLabel_ = plainLabel(QStringLiteral("callDurationLabel"), {}, callState);
    callDurationLabel_->setFont(applicationFont(QStringLiteral("OpenSans"), 18));
    callDurationLabel_->setStyleSheet(QStringLiteral("color: #FFFFFF;"));
    callDurationLabel_->setAlignment(Qt::AlignCenter);
    // The effect starts at callDurationLabelAlpha_, and setDurationLabelAlpha later finds it again
    // through graphicsEffect().
    auto* opacity = new QGraphicsOpacityEffect(callDurationLabel_);
    opacity->setOpacity(callDurationLabelAlpha_);
    callDurationLabel_->setGraphicsEffect(opacity);

    microphoneButton_ = new ToolbarButton(QStringLiteral("voice-call-microphone"), callState);
    microphoneButton_->setObjectName(QStringLiteral("microphoneButton"));
    speakerButton_ = new ToolbarButton(QStringLiteral("voice-call-speaker"), callState);
    speakerButton_->setObjectName(QStringLiteral("speakerButton"));
    microphoneButton_->setToolTip(LanguageManager::stringForKey(QStringLiteral("VOICE_MICROPHONE_TIP")));
    speakerButton_->setToolTip(LanguageManager::stringForKey(QStringLiteral("VOICE_SPEAKER_TIP")));
    for (ToolbarButton* toggle : {microphoneButton_.data(), speakerButton_.data()}) {
        toggle->resize(kToggleSize, kToggleSize);
        toggle->setCursor(Qt::PointingHandCursor);
        // On: sound or microphone active.
        toggle->setState(1);
    }
    conversationButton_ = new Button(callState);
    conversationButton_->setObjectName(QStringLiteral("conversationButton"));
    conversationButton_->setButtonStyle(1);
    endCallButton_ = new Button(callState);
    endCallButton_->setObjectName(QStringLiteral("endCallButton"));
    // Captures this, so the row is laid out again on every resize of the set and also by the
    // speaker animation.
    callState->layout = [this] { layoutCallStateControls(); };

    // The controls of an incoming call: answer and ignore side by side.
    auto* incoming = new LayoutView();
    incomingCallControlsView_ = incoming;
    incoming->setObjectName(QStringLiteral("incomingCallControlsView"));
    incoming->setBackgroundColor(ColorExtensions::clearColor());
    incoming->hide();
    answerCallButton_ = new Button(incoming);
    answerCallButton_->setObjectName(QStringLiteral("answerCallButton"));
    ignoreCallButton_ = new Button(incoming);
    ignoreCallButton_->setObjectName(QStringLiteral("ignoreCallButton"));
    incoming->layout = [this, incoming] {
        // Example: with a container 560 wide and 170 high, total is 300, left is 130 and top is
        // (170 - 40) / 2 = 65.
        const int total = 2 * kIncomingButtonWidth + kIncomingButtonSpacing;
        const int left = (incoming->width() - total) / 2;
        const int top = (incoming->height() - kButtonHeight) / 2;
        answerCallButton_->setGeometry(left, top, kIncomingButtonWidth, kButtonHeight);
        ignoreCallButton_->setGeometry(left + kIncomingButtonWidth + kIncomingButtonSpacing, top,
                                       kIncomingButtonWidth, kButtonHeight);
    };

    for (Button* button : {conversationButton_.data(), endCallButton_.data(), answerCallButton_.data(),
                           ignoreCallButton_.data()}) {
        button->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
        button->setCursor(Qt::PointingHandCursor);
    }
    endCallButton_->setButtonStyle(6);
    answerCallButton_->setButtonStyle(5);
    ignoreCallButton_->setButtonStyle(6);
    localizeWithString(conversationButton_.data(), QStringLiteral("VOICE_VIEW_CONVERSATION"));
    localizeWithString(endCallButton_.data(), QStringLiteral("VOICE_END_CALL"));
    localizeWithString(answerCallButton_.data(), QStringLiteral("VOICE_ANSWER_CALL"));
    localizeWithString(ignoreCallButton_.data(), QStringLiteral("VOICE_IGNORE_CALL"));
    localizeWithString(noSoundDeviceLabel_.data(), QStringLiteral("VOICE_NO_SOUND_DEVICE"));

    // Each connection uses this as its context, so the clicks stop reaching handlers once the
    // controller is destroyed.
    QObject::connect(endCallButton_, &QAbstractButton::clicked, this, [this] { didPressEndCallButton(); });
    QObject::connect(answerCallButton_, &QAbstractButton::clicked, this, [this] { didPressAnswerCallButton(); });
    QObject::connect(ignoreCallButton_, &QAbstractButton::clicked, this, [this] { didPressIgnoreCallButton(); });
    QObject::connect(microphoneButton_, &QAbstractButton::clicked, this, [this] { didPressMicrophoneButton(); });
    QObject::connect(speakerButton_, &QAbstractButton::clicked, this, [this] { didPressSpeakerButton(); });
    QObject::connect(conversationButton_, &QAbstractButton::clicked, this, [this] { didPressConversationButton(); });

    setView(view);
    // The observers are registered only after every widget exists, because their handlers write to
    // those widgets.
    prepareNotificationObservers();
    // Shows a contact that was set before the view loaded.
    updateAvatar();
}

void VoiceCallViewController::layoutCallStateControls()
{
    View* controls = callStateControlsView_;
    // The set may already be gone when an animation or a resize calls this, so the method returns
    // early.
    if (!controls) return;
    const int width = controls->width();
    callDurationLabel_->setGeometry(0, 0, width, kDurationLabelHeight);
    // Example: 24 + 10 + 20 = 54 while calling, and 34 once the offset reaches 0. rowWidth is 96 +
    // 144 + 48 = 288, so at width 560 the microphone sits at x 136, the speaker at 208 and the
    // conversation button at 280.
    const int togglesTop = kDurationLabelHeight + kTogglesGap + static_cast<int>(drawnSpeakerOffset_);
    const int conversationWidth = kToggleSize * 3;
    const int rowWidth = 2 * kToggleSize + conversationWidth + 2 * kToggleSpacing;
    int x = (width - rowWidth) / 2;
    microphoneButton_->setGeometry(x, togglesTop, kToggleSize, kToggleSize);
    x += kToggleSize + kToggleSpacing;
    speakerButton_->setGeometry(x, togglesTop, kToggleSize, kToggleSize);
    x += kToggleSize + kToggleSpacing;
    // The 40-high conversation button is centred on the 48-high toggles, (48 - 40) / 2 = 4 lower.
    // Below them, the end button's bottom reaches 158 at offset 20 and 138 at offset 0, inside the
    // 170-high container.
    conversationButton_->setGeometry(x, togglesTop + (kToggleSize - kButtonHeight) / 2, conversationWidth,
                                     kButtonHeight);
    endCallButton_->setGeometry((width - kEndButtonWidth) / 2, togglesTop + kToggleSize + 16, kEndButtonWidth,
                                kButtonHeight);
}

void VoiceCallViewController::prepareNotificationObservers()
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Both observers deliver on the main thread, where the widgets may be touched.
    sessionObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kVoiceCallManagerSessionDidUpdate), QVariant(),
                                   NotificationDelivery::MainThread,
                                   [this](const Notification& n) { handleSessionUpdate(n); }));
    preferencesCallObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kDidPressPreferencesVoiceCallButton), QVariant(),
                                   NotificationDelivery::MainThread, [](const Notification&) {
                                       // A press on the preferences call button is only passed on
                                       // as a request to hide the voice call bubble.
                                       NotificationCenter::defaultCenter().post(
                                           QString::fromLatin1(kHideVoiceCallBubbleView));
                                   }));
}

void VoiceCallViewController::handleSessionUpdate(const Notification& notification)
{
    if (!isFromSharedManager(notification)) return;
    const QVariant value = notification.userInfo.value(QString::fromLatin1(VoiceCallManagerNotificationSessionKey));
    // A missing session key gives a null session, which is logged and otherwise ignored.
    const VoiceCallSessionPtr session = value.isValid() ? value.value<VoiceCallSessionPtr>() : nullptr;
    if (!session) {
        appLog(QStringLiteral("WARNING: Voice call manager updated without a session"));
        return;
    }
    switch (session->status()) {
    case VoiceCallSession::VoiceCallStatusIncoming:
        // The pane calls receiveVoiceCall.
        break;
    case VoiceCallSession::VoiceCallStatusCalling:
        noteCall(session);
        attemptVoiceCall();
        break;
    case VoiceCallSession::VoiceCallStatusInProgress:
        noteCall(session);
        beginVoiceCall(session);
        break;
    default:
        // Any other status acts only once the session reports it is finished.
        if (session->isFinished()) endVoiceCall();
        break;
    }
}

void VoiceCallViewController::setContact(ContactModelPtr contact)
{
    contact_ = std::move(contact);
    // Before the view loads there is no image view to update; loadView picks the contact up then.
    if (isViewLoaded()) updateAvatar();
}

void VoiceCallViewController::updateAvatar()
{
    if (avatarImageView_) avatarImageView_->setImage(callAvatarForContact(contact_));
}

void VoiceCallViewController::noteCall(const VoiceCallSessionPtr& session)
{
    // A repeated update for the same call id does nothing, so toggles the user changed during the
    // call are not reset.
    if (!session || shownCallID_ == session->callID()) return;
    shownCallID_ = session->callID();
    if (noSoundDeviceLabel_) noSoundDeviceLabel_->hide();
    resetToggles();
}

void VoiceCallViewController::resetToggles()
{
    // The sound levels outlive a call; a call muted at its end would otherwise start the
    // next one muted while the toggles said otherwise.
    if (microphoneButton_) microphoneButton_->setState(1);
    if (speakerButton_) speakerButton_->setState(1);
    // A manager that refuses an unmute only causes a log line; the toggles stay on.
    sendToVoiceCallManager("Unmuting the microphone", [](VoiceCallManager& manager) { manager.unmuteInputVolume(); });
    sendToVoiceCallManager("Unmuting the speaker", [](VoiceCallManager& manager) { manager.unmuteSoundVolume(); });
}

void VoiceCallViewController::showControls(View* controls)
{
    View* container = controlsContainerView_;
    if (!container || !controls) return;
    // The keyboard stays on the call screen when its controls change (answering a call).
    const bool hadFocus = keepFocusOnScreen();
    // Any other set is hidden and unparented, so only one set is ever a child of the container;
    // isShowingCallControls relies on that.
    for (View* each : {callStateControlsView_.data(), incomingCallControlsView_.data()}) {
        if (each && each != controls && each->parentWidget() == container) {
            each->hide();
            each->setParent(nullptr);
        }
    }
    if (controls->parentWidget() != container) {
        controls->setParent(container);
        // Constraints are added only when the set is first placed in the container; the geometry
        // set just below gives it its size at once.
        constrainToFitSuperviewWithEdgeInsets(controls, QMargins());
    }
    controls->setGeometry(container->rect());
    controls->show();
    // The pane's keys follow the controls shown: a call coming in is answered or ignored; from
    // a call going on, Escape goes back to the conversation and the call goes on.
    PaneKeys* keys = controls == incomingCallControlsView_
                         ? PaneKeys::install(view(), answerCallButton_, ignoreCallButton_, answerCallButton_)
                         : PaneKeys::install(view(), nullptr, conversationButton_, microphoneButton_);
    // Focus moves to the new controls only if the screen already had it, so focus elsewhere in the
    // window is left alone.
    if (hadFocus) PaneKeys::focusShownPane(keys->pane());
}

bool VoiceCallViewController::keepFocusOnScreen()
{
    const QWidget* focus = QApplication::focusWidget();
    // Returns false when the focus lies outside this screen, leaving it where it is.
    if (!focus || (focus != view() && !view()->isAncestorOf(focus))) return false;
    // On the screen itself while its controls go, rather than wherever the window would move
    // it from a hidden control.
    view()->setFocus(Qt::OtherFocusReason);
    return true;
}

bool VoiceCallViewController::isShowingCallControls() const
{
    // The call controls count as shown exactly while their set is a child of the container.
    return callStateControlsView_ && controlsContainerView_
           && callStateControlsView_->parentWidget() == controlsContainerView_.data();
}

void VoiceCallViewController::receiveVoiceCall()
{
    // Loads the view if it has not been loaded yet, so the outlets exist before use.
    view();
    noteCall(sharedVoiceCallManager()->currentSession());
    showControls(incomingCallControlsView_);
    callingNameLabel_->setCallText(QStringLiteral("VOICE_RECEIVING_CALL"), contact_);
}

void VoiceCallViewController::attemptVoiceCall()
{
    view();
    // The set is swapped only when needed, so repeated Calling updates do not move the focus or
    // the keys again.
    if (!isShowingCallControls()) showControls(callStateControlsView_);
    callingNameLabel_->setCallText(QStringLiteral("VOICE_SENDING_CALL"), contact_);
    // Not animated: the row jumps down and the clock is hidden at once, ready for beginVoiceCall
    // to animate both.
    setSpeakerOffset(kCallingSpeakerOffset, false);
    setDurationLabelAlpha(0.0, false);
}

void VoiceCallViewController::beginVoiceCall(const VoiceCallSessionPtr& session)
{
    view();
    // A repeated in-progress report starts the clock again from the new start time.
    callTimer_.stop();
    // The label is reset before it shows, so the previous call's time is never seen.
    callDurationLabel_->setText(QStringLiteral("00:00"));
    if (!isShowingCallControls()) showControls(callStateControlsView_);
    callingNameLabel_->setCallText(QStringLiteral("VOICE_ON_CALL"), contact_);

    VoiceCallSessionPtr source = session ? session : sharedVoiceCallManager()->currentSession();
    noSoundDeviceLabel_->setVisible(source && source->hasNoSoundDevice());
    // The session's own start time is preferred; without one, the clock's current time is used and
    // the clock counts from 00:00.
    const QDateTime start = source && source->startTimestamp() ? *source->startTimestamp() : clock_.currentTime();
    // The tick holds only a guarded pointer, so a tick after the label is deleted does nothing.
    QPointer<QLabel> label = callDurationLabel_;
    callTimer_.start(clock_, start, [label](const QString& text) {
        if (label) label->setText(text);
    });
    // The toggles move up to their place and the clock fades in, both over animationDuration (250
    // ms by default).
    setSpeakerOffset(0.0, true);
    setDurationLabelAlpha(1.0, true);
}

void VoiceCallViewController::updateCallTime()
{
    // Refreshes the clock on demand, outside the tick, but only while the timer runs.
    if (callDurationLabel_ && callTimer_.isRunning()) callDurationLabel_->setText(callTimer_.currentText());
}

void VoiceCallViewController::endVoiceCall()
{
    callTimer_.stop();
    if (noSoundDeviceLabel_) noSoundDeviceLabel_->hide();
    // The agent may give the next call the same id: it must still start unmuted.
    shownCallID_.reset();
    View* container = controlsContainerView_;
    if (!container) return;
    // The pane that shows the screen hands the keyboard on from here.
    keepFocusOnScreen();
    // Both sets leave the container, which then stays empty until the next showControls.
    for (View* each : {callStateControlsView_.data(), incomingCallControlsView_.data()}) {
        if (each && each->parentWidget() == container) {
            each->hide();
            each->setParent(nullptr);
        }
    }
}

void VoiceCallViewController::setSpeakerOffset(double offset, bool animated)
{
    // A running animation is stopped first; it was started with DeleteWhenStopped, so stopping
    // also deletes it.
    if (speakerAnimation_) speakerAnimation_->stop();
    // The constraint holds its final value at once; only the drawn position moves.
    speakerButtonTopLayoutContraint_ = offset;
    // When not animated, or with a duration of zero or less, the row jumps to its place with a
    // single layout pass.
    if (!animated || clock_.animationDuration.count() <= 0) {
        drawnSpeakerOffset_ = offset;
        layoutCallStateControls();
        return;
    }
    auto* animation = new QVariantAnimation(this);
    speakerAnimation_ = animation;
    animation->setDuration(static_cast<int>(clock_.animationDuration.count()));
    // The animation starts from the drawn offset, so an interrupted move continues from where the
    // row is drawn instead of jumping.
    animation->setStartValue(drawnSpeakerOffset_);
    animation->setEndValue(offset);
    QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        drawnSpeakerOffset_ = value.toDouble();
        layoutCallStateControls();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void VoiceCallViewController::setDurationLabelAlpha(double alpha, bool animated)
{
    if (alphaAnimation_) alphaAnimation_->stop();
    // The cast relies on the graphics effect being the opacity effect that loadView installed;
    // without a label or an effect nothing changes.
    auto* effect = callDurationLabel_ ? static_cast<QGraphicsOpacityEffect*>(callDurationLabel_->graphicsEffect())
                                      : nullptr;
    if (!effect) return;
    if (!animated || clock_.animationDuration.count() <= 0) {
        callDurationLabelAlpha_ = alpha;
        effect->setOpacity(alpha);
        return;
    }
    auto* animation = new QVariantAnimation(this);
    alphaAnimation_ = animation;
    animation->setDuration(static_cast<int>(clock_.animationDuration.count()));
    // The fade starts from the current alpha, so a reversed fade continues smoothly.
    animation->setStartValue(callDurationLabelAlpha_);
    animation->setEndValue(alpha);
    QPointer<QGraphicsOpacityEffect> target = effect;
    QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this, target](const QVariant& value) {
        callDurationLabelAlpha_ = value.toDouble();
        if (target) target->setOpacity(callDurationLabelAlpha_);
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void VoiceCallViewController::didPressEndCallButton()
{
    sendToVoiceCallManager("Ending the call", [](VoiceCallManager& manager) { manager.stopCurrentVoiceCall(); });
}

void VoiceCallViewController::didPressAnswerCallButton()
{
    sendToVoiceCallManager("Answering the call", [](VoiceCallManager& manager) { manager.answerIncomingVoiceCall(); });
}

void VoiceCallViewController::didPressIgnoreCallButton()
{
    sendToVoiceCallManager("Ignoring the call", [](VoiceCallManager& manager) { manager.ignoreIncomingVoiceCall(); });
}

void VoiceCallViewController::didPressMicrophoneButton()
{
    // The state is read when the click is handled. State 1 sends an unmute and any other state
    // sends a mute; a missing button counts as off.
    const bool on = microphoneButton_ && microphoneButton_->cell().buttonState() == 1;
    sendToVoiceCallManager("Switching the microphone", [on](VoiceCallManager& manager) {
        if (on)
            manager.unmuteInputVolume();
        else
            manager.muteInputVolume();
    });
}

void VoiceCallViewController::didPressSpeakerButton()
{
    const bool on = speakerButton_ && speakerButton_->cell().buttonState() == 1;
    sendToVoiceCallManager("Switching the speaker", [on](VoiceCallManager& manager) {
        if (on)
            manager.unmuteSoundVolume();
        else
            manager.muteSoundVolume();
    });
}

void VoiceCallViewController::didPressConversationButton()
{
    // The call screen itself does not move anywhere; whoever observes this notification shows the
    // conversation.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidRequestToViewConversation));
}
