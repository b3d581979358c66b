#pragma once

#include "Foundation/notification_center.h"
#include "Models/contact_model.h"
#include "Models/conversation_model.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_pane_parts.h"

#include <QLabel>
#include <QPointer>

#include <functional>
#include <vector>

// The conversation pane's toolbar: the shown contact's picture, name and incognito mark and
// the call button, whose status follows the contact's presence and the call. Main thread.
class ConversationSplitViewToolbarViewController : public ViewController {
public:
    // The call button comes from the factory (the toolbar's view is its parent).
    explicit ConversationSplitViewToolbarViewController(
        std::function<ConversationPaneParts::CallButton(QWidget*)> makeCallButton = {});
    ~ConversationSplitViewToolbarViewController() override;

    ContactModelPtr contact() const { return contact_; }
    // Follows the presence of the new contact only.
    void setContact(const ContactModelPtr& contact);

    AvatarImageView* avatar() const { return avatar_.data(); }
    QLabel* ingocnitoIcon() const { return ingocnitoIcon_.data(); }
    QLabel* nameLabel() const { return nameLabel_.data(); }
    QAbstractButton* voiceCallButton() const { return voiceCallButton_.button; }
    // The call button's status (0 unknown, 1 offline, 2 online, 3 in session).
    int voiceCallButtonStatus() const;

    void handleContact(const ContactModelPtr& contact);
    void handleConversation(const ConversationModelPtr& conversation);
    void handleSession(const VoiceCallSessionPtr& session);
    void updateNameLabel();
    void updateAvatar();
    void updateVoiceCallButton();
    void didPressVoiceChatButton();

protected:
    void loadView() override;

private:
    void prepareNotificationObservers();

    std::function<ConversationPaneParts::CallButton(QWidget*)> makeCallButton_;
    ContactModelPtr contact_;
    QPointer<AvatarImageView> avatar_;
    QPointer<QLabel> ingocnitoIcon_;
    QPointer<QLabel> nameLabel_;
    ConversationPaneParts::CallButton voiceCallButton_;
    std::vector<ScopedNotificationObserver> observers_;
    ScopedNotificationObserver presenceObserver_;
};
