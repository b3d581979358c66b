#pragma once

class ConversationMessagesViewController;
class QListView;

// The transcript's keyboard: the list takes the focus from Tab and starts on the newest
// message in view; the arrow, page, Home and End keys go from message to message (date rows
// are passed by), and up past the first message loaded they bring older pages (Home, all of
// them); Return or Space on a whisper not yet opened opens it, and on a failed message that
// can go again sends it again, as a click does.
void installTranscriptKeys(ConversationMessagesViewController* transcript, QListView* list);
