#pragma once

#include "Core/Foundation/notification_names.h"

// Names the transcript posts or observes beyond those every part shares: the
// recent-conversations list's selection, the main window's resizes and a whisper activated
// in its cell. In a namespace of their own, so they never collide with the shared list.
namespace TranscriptNotificationNames {
TAVLO_STRING_CONSTANT(kDidSelectConversationFromList)
TAVLO_STRING_CONSTANT(ConversationListNotificationSelectedConversationKey)
TAVLO_STRING_CONSTANT(ConversationListNotificationSearchResultsKey)
TAVLO_STRING_CONSTANT(kDidResizeApplicationWindow)
TAVLO_STRING_CONSTANT(kDidActivateWhisperMessage)
}  // namespace TranscriptNotificationNames
