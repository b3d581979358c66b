#pragma once

#include "Models/contact_model.h"
#include "UserInterface/Base/view_controller.h"

#include <QWidget>

#include <functional>
#include <memory>

// The panes of the main window that are built elsewhere: the conversation pane, the
// preferences pane, the contact list, the preferences list and the call bubble. The window
// and the sidebar make them only through these factories and reach them only through these
// hooks, so tests can hand in stand-ins.
struct MainWindowPanes {
    using PaneFactory = std::function<std::shared_ptr<ViewController>()>;

    // Right pane 0 and its content: 0 the transcript, 1 the call screen, 2 the rating.
    PaneFactory makeConversationPane;
    std::function<int(ViewController& conversationPane)> conversationDisplayState;
    // Right pane 1.
    PaneFactory makePreferencesPane;
    // The sidebar's two lists; the contact list is the root of the sidebar's stack.
    PaneFactory makeContactList;
    PaneFactory makePreferencesList;

    // The call bubble, made as a child of the window's content.
    std::function<QWidget*(QWidget* parent)> makeVoiceCallBubbleView;
    std::function<void(QWidget& bubble, const ContactModelPtr& contact)> prepareForReceivingCallFromContact;
    std::function<void(QWidget& bubble, const ContactModelPtr& contact)> prepareForSendingCallToContact;
    std::function<void(QWidget& bubble)> prepareForStartingCall;
    std::function<void(QWidget& bubble)> prepareForEndingCall;

    // What the program uses.
    static MainWindowPanes standardPanes();
    // Empty panes named after the classes they stand for, a dark bubble, hooks that do
    // nothing and a display state of 0.
    static MainWindowPanes placeholderPanes();
};
