// Gallery pages of the call screens: the call screen in each state, the overlay of an
// incoming call, the call bubble in each state, the toolbar's call button and the rating pane.
#include "gallery_pages.h"

#include "Core/voice_call_manager.h"
#include "Models/contact_model.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/rate_call_view_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_bubble_view.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_button.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_overlay_window_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_view_controller.h"

#include <QHBoxLayout>

#include <chrono>

namespace {

using namespace std::chrono_literals;

void useSilentCallManager()
{
    VoiceCallManager::Options options;
    options.userName = [] { return QStringLiteral("default_user"); };
    options.contactForPublicKey = [](const QString&) { return ContactModelPtr(); };
    useIdleVoiceCallManager(options);
}

const QDateTime& galleryNow()
{
    static const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    return now;
}

CallClock galleryClock()
{
    CallClock clock;
    clock.now = [] { return galleryNow(); };
    clock.animationDuration = 0ms;
    return clock;
}

ContactModelPtr galleryContact()
{
    static const ContactModelPtr contact = [] {
        ContactModelPtr made = ContactModel::modelForPublicKey(std::optional<QString>(QStringLiteral(
            "5a17c0ffee5a17c0ffee5a17c0ffee5a17c0ffee5a17c0ffee5a17c0ffee5a17")));
        made->setNickname(QStringLiteral("Ada Lovelace"));
        return made;
    }();
    return contact;
}

// A contact added by key, named by its 64 digits.
ContactModelPtr keyedContact()
{
    static const ContactModelPtr contact = ContactModel::modelForPublicKey(std::optional<QString>(
        QStringLiteral("72f66a0b3c1d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5b818")));
    return contact;
}

// A call 1 minute 23 seconds in.
VoiceCallSessionPtr sessionInProgress()
{
    return VoiceCallSession::sessionWithContact(galleryContact(), 1, VoiceCallSession::VoiceCallStatusInProgress, true)
        ->withStartTimestamp(galleryNow().addSecs(-83));
}

enum class ScreenState { Calling, Incoming, InProgress, Ended };

QPixmap callScreen(ScreenState state, const ContactModelPtr& contact = galleryContact())
{
    useSilentCallManager();
    VoiceCallViewController screen;
    screen.setCallClock(galleryClock());
    screen.setContact(contact);
    screen.view()->resize(600, 460);
    switch (state) {
    case ScreenState::Calling:
        screen.attemptVoiceCall();
        break;
    case ScreenState::Incoming:
        screen.receiveVoiceCall();
        break;
    case ScreenState::InProgress:
        screen.attemptVoiceCall();
        screen.beginVoiceCall(sessionInProgress());
        break;
    case ScreenState::Ended:
        screen.attemptVoiceCall();
        screen.beginVoiceCall(sessionInProgress());
        screen.endVoiceCall();
        break;
    }
    const QPixmap shot = captureWidget(*screen.view());
    VoiceCallManager::replaceSharedManager(nullptr);
    return shot;
}

QPixmap overlay()
{
    useSilentCallManager();
    auto controller = VoiceCallOverlayWindowController::controllerWithContact(galleryContact());
    const QPixmap shot = captureWidget(*controller->window());
    controller->close();
    VoiceCallManager::replaceSharedManager(nullptr);
    return shot;
}

enum class BubbleState { Sending, Receiving, OnCall, Ended };

QPixmap bubble(BubbleState state, const ContactModelPtr& contact = galleryContact())
{
    useSilentCallManager();
    // The bubble on the main window's white, as it sits below the toolbar.
    View background;
    background.resize(VoiceCallBubbleView::defaultWidth + 40, VoiceCallBubbleView::defaultHeight + 40);
    auto* bubbleView = new VoiceCallBubbleView(&background);
    bubbleView->setCallClock(galleryClock());
    bubbleView->move(20, 20);
    switch (state) {
    case BubbleState::Sending:
        bubbleView->prepareForSendingCallToContact(contact);
        break;
    case BubbleState::Receiving:
        bubbleView->prepareForReceivingCallFromContact(contact);
        break;
    case BubbleState::OnCall:
        bubbleView->prepareForSendingCallToContact(contact);
        bubbleView->prepareForStartingCall(sessionInProgress());
        break;
    case BubbleState::Ended:
        bubbleView->prepareForSendingCallToContact(contact);
        bubbleView->prepareForStartingCall(sessionInProgress());
        bubbleView->prepareForEndingCall();
        break;
    }
    const QPixmap shot = captureWidget(background);
    VoiceCallManager::replaceSharedManager(nullptr);
    return shot;
}

// The call button in each status, on the conversation toolbar's green.
QPixmap callButtons()
{
    View toolbar;
    toolbar.setBackgroundColor(
        ColorExtensions::darkenColorByValue(ColorExtensions::colorWithHex(QStringLiteral("#77BE36")), 0.05f));
    auto* row = new QHBoxLayout(&toolbar);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(30);
    for (std::int64_t status : {1, 2, 3}) {
        auto* button = new VoiceCallButton(&toolbar);
        button->setFixedSize(button->sizeHint());
        button->setStatus(status);
        row->addWidget(button);
    }
    toolbar.resize(200, 47);
    return captureWidget(toolbar);
}

QPixmap ratingPane()
{
    auto pane = RateCallViewController::controllerWithSession(VoiceCallSession::sessionWithContact(
        galleryContact(), 1, VoiceCallSession::VoiceCallStatusCompleted, true));
    pane->view()->resize(600, 460);
    pane->didSelectRateCallOption(pane->goodQualityButton());
    return captureWidget(*pane->view());
}

std::vector<GalleryPage> voiceCallPages()
{
    return {
        {QStringLiteral("call-screen-calling"), [] { return callScreen(ScreenState::Calling); }},
        {QStringLiteral("call-screen-incoming"), [] { return callScreen(ScreenState::Incoming); }},
        {QStringLiteral("call-screen-in-progress"), [] { return callScreen(ScreenState::InProgress); }},
        {QStringLiteral("call-screen-ended"), [] { return callScreen(ScreenState::Ended); }},
        {QStringLiteral("call-screen-incoming-key"), [] { return callScreen(ScreenState::Incoming, keyedContact()); }},
        {QStringLiteral("call-overlay"), [] { return overlay(); }},
        {QStringLiteral("call-bubble-sending"), [] { return bubble(BubbleState::Sending); }},
        {QStringLiteral("call-bubble-receiving"), [] { return bubble(BubbleState::Receiving); }},
        {QStringLiteral("call-bubble-on-call"), [] { return bubble(BubbleState::OnCall); }},
        {QStringLiteral("call-bubble-ended"), [] { return bubble(BubbleState::Ended); }},
        {QStringLiteral("call-bubble-receiving-key"), [] { return bubble(BubbleState::Receiving, keyedContact()); }},
        {QStringLiteral("call-bubble-on-call-key"), [] { return bubble(BubbleState::OnCall, keyedContact()); }},
        {QStringLiteral("call-button"), [] { return callButtons(); }},
        {QStringLiteral("call-rating"), [] { return ratingPane(); }},
    };
}

const GalleryRegistration registration("voice_call", &voiceCallPages);

}  // namespace
