#pragma once

// Names the conversation pane shares with the main window, the call screens and the recent
// conversations, which declare them for the whole application; kept here under a namespace
// of their own so that both declarations can stand side by side. The values are the names.
namespace ConversationPaneNotifications {

inline constexpr const char kDidSelectConversationFromList[] = "kDidSelectConversationFromList";
inline constexpr const char ConversationListNotificationSelectedConversationKey[] =
    "ConversationListNotificationSelectedConversationKey";
inline constexpr const char kShowVoiceCallBubbleView[] = "kShowVoiceCallBubbleView";
inline constexpr const char kHideVoiceCallBubbleView[] = "kHideVoiceCallBubbleView";
inline constexpr const char kDidCompleteRateVoiceCall[] = "kDidCompleteRateVoiceCall";
inline constexpr const char kDidRequestToViewConversation[] = "kDidRequestToViewConversation";

}  // namespace ConversationPaneNotifications
