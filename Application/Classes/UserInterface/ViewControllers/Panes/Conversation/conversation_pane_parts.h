#pragma once

#include "Models/contact_model.h"
#include "Models/voice_call_session.h"

#include <QAbstractButton>

#include <functional>
#include <memory>

class ViewController;
class QWidget;

// The pieces of the conversation pane that other panes provide: the transcript, the call
// screen, the rating screen and the toolbar's call button. The pane reaches them only
// through these factories and hooks, so each can be swapped without the pane changing.
namespace ConversationPaneParts {

// The transcript of the open conversation.
struct Transcript {
    std::shared_ptr<ViewController> controller;
    // The contact of the conversation it shows, or none.
    std::function<ContactModelPtr()> contact;
};

// The call screen.
struct CallScreen {
    std::shared_ptr<ViewController> controller;
    std::function<void(const ContactModelPtr&)> setContact;
    std::function<void()> receiveVoiceCall;
};

// The toolbar's call button; its widget belongs to the parent it was made in.
struct CallButton {
    QAbstractButton* button = nullptr;
    // Statuses: 0 unknown, 1 offline, 2 online, 3 in session.
    std::function<void(int)> setStatus;
    std::function<int()> status;
};

struct Factories {
    std::function<Transcript()> makeTranscript;
    std::function<CallScreen()> makeCallScreen;
    // The rating screen of one completed call; it ends with "kDidCompleteRateVoiceCall".
    std::function<std::shared_ptr<ViewController>(const VoiceCallSessionPtr&)> makeRateCall;
    std::function<CallButton(QWidget* parent)> makeCallButton;
};

// The program's pieces. Every entry is set.
Factories standardFactories();

}  // namespace ConversationPaneParts
