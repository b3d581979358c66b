#pragma once

#include "Foundation/notification_center.h"
#include "Models/contact_model.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/split_view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_pane_parts.h"

#include <QPointer>

#include <memory>
#include <vector>

class ConversationSplitViewToolbarViewController;
class MessageViewController;

// The right-hand side of the main window while contacts are shown: a toolbar 47 high, the
// content (the transcript, the call screen or the rating of the last call) and the compose
// box below it. It chooses the content as contacts are selected and as the call changes,
// and asks the window to show or hide the call bubble. Main thread only.
class ConversationSplitViewPaneViewController : public ViewController {
public:
    // What is shown as content.
    static constexpr int DisplayStateConversation = 0;
    static constexpr int DisplayStateVoiceCall = 1;
    static constexpr int DisplayStateRateCall = 2;

    static constexpr double ToolbarHeight = 47.0;

    // Makes the toolbar, transcript, compose-box and call-screen controllers.
    ConversationSplitViewPaneViewController();
    explicit ConversationSplitViewPaneViewController(ConversationPaneParts::Factories parts);
    ~ConversationSplitViewPaneViewController() override;

    int displayState() const { return displayState_; }
    bool isDisplayed() const { return isDisplayed_; }
    double proposedComposeMessageViewHeight() const { return proposedComposeMessageViewHeight_; }

    SplitView* splitView() const { return splitView_.data(); }
    const std::shared_ptr<ConversationSplitViewToolbarViewController>& toolbarViewController() const
    {
        return toolbarViewController_;
    }
    const std::shared_ptr<ViewController>& conversationMessagesViewController() const
    {
        return conversationMessagesViewController_.controller;
    }
    const std::shared_ptr<MessageViewController>& composeMessageViewController() const
    {
        return composeMessageViewController_;
    }
    const std::shared_ptr<ViewController>& voiceChatViewController() const { return voiceChatViewController_.controller; }
    // None until the first rating.
    const std::shared_ptr<ViewController>& rateCallViewController() const { return rateCallViewController_; }

    void handleDisplayViewForContact(const ContactModelPtr& contact);
    void displayConversationView();
    void displayVoiceCallViewWithContact(const ContactModelPtr& contact);
    void displayRateCallViewWithSession(const VoiceCallSessionPtr& session);
    void handleVoiceCallSession(const VoiceCallSessionPtr& session);
    void handleRequestToVoiceCallContact(const ContactModelPtr& contact);
    void requestToShowVoiceCallBubbleViewIfNecessary();
    void requestToHideVoiceCallBubbleView();
    void didReceiveResizeMessageViewWithHeightNotification(const Notification& notification);
    void resizeMessageViewToNewHeight(double height);
    void redrawSplitView();

    // The divider limits of the split view (divider 0 under the toolbar, 1 above the compose
    // box; index 2 bounds the compose box's height). Other indexes log and answer 0.
    double constrainMinCoordinate(double proposed, int dividerIndex) const;
    double constrainMaxCoordinate(double proposed, int dividerIndex) const;

protected:
    void loadView() override;

private:
    void prepareNotificationObservers();
    void showContent(QWidget* content);
    // After showContent: the keyboard goes to the preferred control, else into the content,
    // when it was in what the content replaced.
    void focusContent(QWidget* content, QWidget* preferred = nullptr);
    void observe(const char* name, NotificationCenter::Block block);

    ConversationPaneParts::Factories parts_;
    int displayState_ = DisplayStateConversation;
    bool isDisplayed_ = false;
    bool keyboardFollowsContent_ = false;
    // The control of the conversation the keyboard left for a call's screen: it goes back
    // there when the conversation shows again.
    QPointer<QWidget> focusInConversation_;
    double proposedComposeMessageViewHeight_ = 0.0;
    QPointer<SplitView> splitView_;
    std::shared_ptr<ConversationSplitViewToolbarViewController> toolbarViewController_;
    ConversationPaneParts::Transcript conversationMessagesViewController_;
    std::shared_ptr<MessageViewController> composeMessageViewController_;
    ConversationPaneParts::CallScreen voiceChatViewController_;
    std::shared_ptr<ViewController> rateCallViewController_;
    std::vector<ScopedNotificationObserver> observers_;
};
