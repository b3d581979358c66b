/*
 * Builds the standard pane pieces. Each factory makes a new controller or button and wraps the
 * calls the pane needs in small hooks. The hooks hold only a weak pointer, or a QPointer for the
 * button, so calling a hook after its object is gone does nothing or returns a default, and a
 * stored hook never keeps its object alive.
 */
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_pane_parts.h"

#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_view_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/rate_call_view_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_button.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_view_controller.h"
#include "Foundation/language_manager.h"

#include <QPointer>

namespace ConversationPaneParts {

Factories standardFactories()
{
    Factories parts;
    parts.makeTranscript = [] {
        auto transcript = std::make_shared<ConversationMessagesViewController>();
        // The hook captures a weak pointer so it does not extend the transcript's life; once the
        // last shared owner lets go, the hook returns null.
        std::weak_ptr<ConversationMessagesViewController> weak = transcript;
        return Transcript{transcript, [weak]() -> ContactModelPtr {
                              auto strong = weak.lock();
                              return strong ? strong->contact() : nullptr;
                          }};
    };
    parts.makeCallScreen = [] {
        auto screen = std::make_shared<VoiceCallViewController>();
        std::weak_ptr<VoiceCallViewController> weak = screen;
        return CallScreen{screen,
                          [weak](const ContactModelPtr& contact) {
                              // Calls made after the call screen is destroyed are dropped.
                              if (auto strong = weak.lock()) strong->setContact(contact);
                          },
                          [weak] {
                              if (auto strong = weak.lock()) strong->receiveVoiceCall();
                          }};
    };
    parts.makeRateCall = [](const VoiceCallSessionPtr& session) -> std::shared_ptr<ViewController> {
        return RateCallViewController::controllerWithSession(session);
    };
    parts.makeCallButton = [](QWidget* parent) {
        // The button is parented to the toolbar widget passed in, which owns and deletes it.
        auto* button = new VoiceCallButton(parent);
        button->setObjectName(QStringLiteral("voiceCallButton"));
        button->setToolTip(LanguageManager::stringForKey(QStringLiteral("VOICE_CALL_TIP")));
        CallButton part;
        part.button = button;
        // Reports 0 (unknown) once the parent has deleted the button, because the QPointer then
        // reads as null.
        part.status = [button = QPointer<VoiceCallButton>(button)] { return button ? static_cast<int>(button->status()) : 0; };
        part.setStatus = [button = QPointer<VoiceCallButton>(button)](int value) {
            if (button) button->setStatus(value);
        };
        return part;
    };
    return parts;
}

}  // namespace ConversationPaneParts
