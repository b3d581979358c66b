// Gallery pages of the call screens: the call screen in each state, the overlay of an
// incoming call, the call bubble in each state, the toolbar's call button and the rating pane.
#include "gallery_pages.h"

#include "Core/voice_call_manager.h"
#include "Models/contact_model.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/button_cell.h"
#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/rate_call_view_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_bubble_view.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_button.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_overlay_window_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_view_controller.h"

#include <QHBoxLayout>
#include <QPainter>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// Installs an idle call manager whose contact lookup returns a null contact for any key.
void useSilentCallManager()
{
    VoiceCallManager::Options options;
    options.userName = [] { return QStringLiteral("default_user"); };
    options.contactForPublicKey = [](const QString&) { return ContactModelPtr(); };
    useIdleVoiceCallManager(options);
}

// A single fixed instant, built once, so every clock and start time on these pages is measured
// from the same moment.
const QDateTime& galleryNow()
{
    static const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    return now;
}

// The clock always reads galleryNow, and animations take zero time, so each capture shows the
// final state of any transition.
CallClock galleryClock()
{
    CallClock clock;
    clock.now = [] { return galleryNow(); };
    clock.animationDuration = 0ms;
    return clock;
}

// Created once and kept for all pages; later calls return the same contact with its nickname.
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
    // Unlike galleryContact, no nickname is set.
    static const ContactModelPtr contact = ContactModel::modelForPublicKey(std::optional<QString>(
        QStringLiteral("72f66a0b3c1d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5b818")));
    return contact;
}

// A call 1 minute 23 seconds in.
VoiceCallSessionPtr sessionInProgress()
{
    // Starts 83 seconds before galleryNow. Because galleryClock reads that same instant, the
    // elapsed time is always 83 s, shown as 1:23.
    return VoiceCallSession::sessionWithContact(galleryContact(), 1, VoiceCallSession::VoiceCallStatusInProgress, true)
        ->withStartTimestamp(galleryNow().addSecs(-83));
}

enum class ScreenState { Calling, Incoming, InProgress, Ended, NoSoundDevice };

// Reaches each state through the same calls in order. A call is attempted, then begun with the
// session, then ended; an incoming call only receives. The call manager is cleared after each
// capture so pages do not share one.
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
    case ScreenState::NoSoundDevice:
        screen.attemptVoiceCall();
        // The same session as the in-progress case, marked as having no sound device.
        screen.beginVoiceCall(sessionInProgress()->withNoSoundDevice());
        break;
    }
    const QPixmap shot = captureWidget(*screen.view());
    VoiceCallManager::replaceSharedManager(nullptr);
    return shot;
}

QPixmap overlay()
{
    useSilentCallManager();
    // Builds the overlay window for the gallery contact. The window is closed after capture before
    // the manager is cleared.
    auto controller = VoiceCallOverlayWindowController::controllerWithContact(galleryContact());
    const QPixmap shot = captureWidget(*controller->window());
    controller->close();
    VoiceCallManager::replaceSharedManager(nullptr);
    return shot;
}

enum class BubbleState { Sending, Receiving, OnCall, Ended };

// The 40 extra pixels are 20 on each side: the bubble is moved to (20, 20) on a background 40
// wider and 40 taller than the bubble's default size.
QPixmap bubble(BubbleState state, const ContactModelPtr& contact = galleryContact())
{
    useSilentCallManager();
    // The bubble on the main window's white, as it sits below the toolbar.
    View background;
    background.resize(VoiceCallBubbleView::defaultWidth + 40, VoiceCallBubbleView::defaultHeight + 40);
    // The bubble is parented to the background, so it is deleted with it.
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
    // The conversation toolbar's green, darkened by 0.05.
    toolbar.setBackgroundColor(
        ColorExtensions::darkenColorByValue(ColorExtensions::colorWithHex(QStringLiteral("#77BE36")), 0.05f));
    auto* row = new QHBoxLayout(&toolbar);
    row->setContentsMargins(20, 8, 20, 8);
    row->setSpacing(30);
    // One button for each of status values 1, 2 and 3. Each is fixed to its size hint so the
    // layout does not stretch it.
    for (std::int64_t status : {1, 2, 3}) {
        auto* button = new VoiceCallButton(&toolbar);
        button->setFixedSize(button->sizeHint());
        button->setStatus(status);
        row->addWidget(button);
    }
    // A 200 by 47 strip. Each button is placed by the layout's 20-pixel side margins and 30-pixel
    // spacing.
    toolbar.resize(200, 47);
    return captureWidget(toolbar);
}

// The keyboard's ring as the controls draw it, on the dark call screen (the microphone and
// the end button) and on the green bar (the call button); a page cannot hold the focus, so
// the rings are drawn over the captured controls.
QPixmap focusRings()
{
    // Builds the same screen as the in-progress page, then paints rings over its capture.
    useSilentCallManager();
    VoiceCallViewController screen;
    screen.setCallClock(galleryClock());
    screen.setContact(galleryContact());
    screen.view()->resize(600, 460);
    screen.attemptVoiceCall();
    screen.beginVoiceCall(sessionInProgress());
    QPixmap dark = captureWidget(*screen.view());
    {
        QPainter painter(&dark);
        for (QWidget* control : {static_cast<QWidget*>(screen.microphoneButton()), static_cast<QWidget*>(screen.endCallButton())}) {
            // Maps the control's origin into the screen view's coordinates, so the ring lands
            // where the control appears in the capture.
            const QRect at(control->mapTo(screen.view(), QPoint(0, 0)), control->size());
            const bool round = control == screen.microphoneButton();
            // The microphone gets a radius of half its height, a circle. The end button uses its
            // cell's corner radius.
            drawFocusRing(painter, QRectF(at), round ? at.height() / 2.0 : screen.endCallButton()->cell().cornerRadius());
        }
    }
    // The manager is cleared before the green strip is built; callButtons does not install one.
    VoiceCallManager::replaceSharedManager(nullptr);
    QPixmap green = callButtons();
    {
        QPainter painter(&green);
        // A spare button gives the same size as the fixed-size buttons in the strip. The first one
        // sits at the 20-pixel left margin, centred vertically in the captured strip.
        const QSize size = VoiceCallButton().sizeHint();
        const QRectF first(20, (green.height() - size.height()) / 2.0, size.width(), size.height());
        drawFocusRing(painter, first, size.height() / 2.0);
    }
    // Stacks the dark screen above the green strip with a 10-pixel gap on white. The page takes
    // the dark capture's width, so the narrower strip leaves white to its right.
    QPixmap page(dark.width(), dark.height() + green.height() + 10);
    page.fill(Qt::white);
    QPainter painter(&page);
    painter.drawPixmap(0, 0, dark);
    painter.drawPixmap(0, dark.height() + 10, green);
    return page;
}

QPixmap ratingPane()
{
    // A completed call with the gallery contact, so the pane has a session to rate.
    auto pane = RateCallViewController::controllerWithSession(VoiceCallSession::sessionWithContact(
        galleryContact(), 1, VoiceCallSession::VoiceCallStatusCompleted, true));
    pane->view()->resize(600, 460);
    // Presses the good-quality option, so the page shows a choice already made.
    pane->didSelectRateCallOption(pane->goodQualityButton());
    return captureWidget(*pane->view());
}

// Sixteen pages. The "-key" variants use the contact with no nickname.
std::vector<GalleryPage> voiceCallPages()
{
    return {
        {QStringLiteral("call-screen-calling"), [] { return callScreen(ScreenState::Calling); }},
        {QStringLiteral("call-screen-incoming"), [] { return callScreen(ScreenState::Incoming); }},
        {QStringLiteral("call-screen-in-progress"), [] { return callScreen(ScreenState::InProgress); }},
        {QStringLiteral("call-screen-ended"), [] { return callScreen(ScreenState::Ended); }},
        {QStringLiteral("call-screen-no-sound-device"), [] { return callScreen(ScreenState::NoSoundDevice); }},
        {QStringLiteral("call-focus-rings"), [] { return focusRings(); }},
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

// Registers these pages under "voice_call".
const GalleryRegistration registration("voice_call", &voiceCallPages);

}  // namespace
