/*
 * Fills MainWindowPanes in two ways: one with the real pane controllers and call bubble, the other
 * with bare named views and hooks that do nothing. In the standard set, each hook casts the
 * ViewController or QWidget it receives to the class that the matching factory of the same set
 * builds. Hooks must therefore only be given objects made by that set's factories. The placeholder
 * set needs none of the pane classes, so the window can be assembled without them.
 */
#include "UserInterface/MainWindow/main_window_panes.h"

#include "UserInterface/Base/view.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_split_view_pane_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_list_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_split_view_pane_view_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_bubble_view.h"

namespace {

// An empty pane standing for a pane built elsewhere; its view bears that pane's class name.
class PlaceholderPane : public ViewController {
public:
    explicit PlaceholderPane(QString name) : name_(std::move(name)) {}

protected:
    // The view is built on demand as a bare View sized 600x700 and named after the class it stands
    // for, so a test can find it by object name.
    void loadView() override
    {
        auto* view = new View();
        view->setObjectName(name_);
        view->resize(600, 700);
        setView(view);
    }

private:
    QString name_;
};

// The name is turned into a QString before capture, so the factory does not keep the char pointer.
// Each call of the factory makes a fresh PlaceholderPane.
MainWindowPanes::PaneFactory placeholder(const char* name)
{
    const QString className = QString::fromLatin1(name);
    return [className] { return std::make_shared<PlaceholderPane>(className); };
}

}  // namespace

MainWindowPanes MainWindowPanes::placeholderPanes()
{
    MainWindowPanes panes;
    panes.makeConversationPane = placeholder("ConversationSplitViewPaneViewController");
    // Always 0, whatever pane it is given.
    panes.conversationDisplayState = [](ViewController&) { return 0; };
    panes.makePreferencesPane = placeholder("PreferencesSplitViewPaneViewController");
    panes.makeContactList = placeholder("ContactListViewController");
    panes.makePreferencesList = placeholder("PreferencesListViewController");
    // The bubble is made as a child of parent and handed back as a plain pointer; its dark grey
    // background makes it visible where the real bubble would be.
    panes.makeVoiceCallBubbleView = [](QWidget* parent) -> QWidget* {
        auto* bubble = new View(parent);
        bubble->setObjectName(QStringLiteral("voiceCallBubbleView"));
        bubble->setBackgroundColor(QColor(QStringLiteral("#4A4A4A")));
        return bubble;
    };
    // These hooks ignore the bubble and the contact, so call changes leave the placeholder bubble
    // as it is.
    panes.prepareForReceivingCallFromContact = [](QWidget&, const ContactModelPtr&) {};
    panes.prepareForSendingCallToContact = [](QWidget&, const ContactModelPtr&) {};
    panes.prepareForStartingCall = [](QWidget&, const VoiceCallSessionPtr&) {};
    panes.prepareForEndingCall = [](QWidget&) {};
    return panes;
}

MainWindowPanes MainWindowPanes::standardPanes()
{
    MainWindowPanes panes;
    panes.makeConversationPane = [] { return std::make_shared<ConversationSplitViewPaneViewController>(); };
    // The pane must have come from makeConversationPane of this set, because it is cast to the
    // conversation controller without a check.
    panes.conversationDisplayState = [](ViewController& pane) {
        return static_cast<ConversationSplitViewPaneViewController&>(pane).displayState();
    };
    panes.makePreferencesPane = [] { return std::make_shared<PreferencesSplitViewPaneViewController>(); };
    panes.makeContactList = [] { return std::make_shared<ContactListViewController>(); };
    panes.makePreferencesList = [] { return std::make_shared<PreferencesListViewController>(); };
    // The caller receives a raw pointer to a widget whose parent is `parent`.
    panes.makeVoiceCallBubbleView = [](QWidget* parent) -> QWidget* { return new VoiceCallBubbleView(parent); };
    // This hook and the three below cast the bubble to VoiceCallBubbleView, so they must only be
    // given a bubble from makeVoiceCallBubbleView of this set.
    panes.prepareForReceivingCallFromContact = [](QWidget& bubble, const ContactModelPtr& contact) {
        static_cast<VoiceCallBubbleView&>(bubble).prepareForReceivingCallFromContact(contact);
    };
    panes.prepareForSendingCallToContact = [](QWidget& bubble, const ContactModelPtr& contact) {
        static_cast<VoiceCallBubbleView&>(bubble).prepareForSendingCallToContact(contact);
    };
    panes.prepareForStartingCall = [](QWidget& bubble, const VoiceCallSessionPtr& session) {
        static_cast<VoiceCallBubbleView&>(bubble).prepareForStartingCall(session);
    };
    panes.prepareForEndingCall = [](QWidget& bubble) { static_cast<VoiceCallBubbleView&>(bubble).prepareForEndingCall(); };
    return panes;
}
