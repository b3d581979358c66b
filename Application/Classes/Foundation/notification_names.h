#pragma once

// Notification names and user-info keys, declared once for the whole application. Each
// constant's value is its own name; the macro makes that impossible to get wrong.
#define TAVLO_STRING_CONSTANT(name) inline constexpr const char name[] = #name;

// Events of the SIP user agent, posted by its event listener on the reporting thread.
TAVLO_STRING_CONSTANT(kDidReceiveNotification)
TAVLO_STRING_CONSTANT(kDidRegisterUser)
TAVLO_STRING_CONSTANT(kDidSubscribeToContact)
TAVLO_STRING_CONSTANT(kDidSendMessageConfirmed)
TAVLO_STRING_CONSTANT(kDidReceiveMessage)
// Declared beside the others; nothing posts it.
TAVLO_STRING_CONSTANT(kDidReceiveUserStatus)

// User-info keys of those events.
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationPresenceListKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationResponseCodeKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationMessageIDKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationToUserKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationFromUserKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationMessageKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationImageUUIDKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationImageEnckeyKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationImageSizeKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationTimestampKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationTimeoutKey)
// Declared beside the others; nothing writes it.
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationCustomIDKey)
// Used by the SIP client service only as a key of its own argument dictionaries.
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationCallIDKey)

// Posted by the SIP client service on its thread after every start: whether the core runs
// (its start code, 0 when it runs), the port it listens on (0 when none), whether the user
// agent runs, and the core's code for the agent's port (0 taken; else the agent was stopped).
TAVLO_STRING_CONSTANT(kDidStartCommunicator)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationCommunicatorStatusKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationCommunicatorPortKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationAgentRunningKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationAgentPortStatusKey)
// Contacts: presence changes of one contact, the contact list's selection and the deletion
// of a contact replaced by the contact of an invitation.
TAVLO_STRING_CONSTANT(kPresenceDidChangeForContact)
TAVLO_STRING_CONSTANT(kDidSelectContactFromList)
TAVLO_STRING_CONSTANT(ContactListNotificationSelectedContactKey)
TAVLO_STRING_CONSTANT(kShouldDeleteContact)
TAVLO_STRING_CONSTANT(DeletedContactsKey)
// The contacts manager read its list from the store, with the list under the key: posted on
// the main thread, no object, also when a store that could not be read at first opens later.
TAVLO_STRING_CONSTANT(kDidLoadContacts)
TAVLO_STRING_CONSTANT(ContactsManagerLoadedContactsKey)

// Google sign-in and the address book, posted by GDataService on the main thread with the
// service as the object.
TAVLO_STRING_CONSTANT(kDidAuthenticateWithGoogle)
TAVLO_STRING_CONSTANT(kDidCancelAuthenticationWithGoogle)
TAVLO_STRING_CONSTANT(kDidFailToAuthenticateWithGoogle)
TAVLO_STRING_CONSTANT(kDidGetGoogleContacts)
TAVLO_STRING_CONSTANT(kDidFailToGetGoogleContacts)
TAVLO_STRING_CONSTANT(GDataServiceNotificationAuthenticationKey)
TAVLO_STRING_CONSTANT(GDataServiceNotificationErrorKey)
TAVLO_STRING_CONSTANT(GDataServiceNotificationContactsFeedKey)
// Pictures of Google contacts, posted by ContactImageDownloader with itself as the object.
TAVLO_STRING_CONSTANT(kDidGetImageForGoogleContact)
TAVLO_STRING_CONSTANT(kDidFailToGetImageForGoogleContact)
TAVLO_STRING_CONSTANT(ContactImageDownloaderNotificationImageKey)
TAVLO_STRING_CONSTANT(ContactImageDownloaderNotificationContactKey)
TAVLO_STRING_CONSTANT(ContactImageDownloaderNotificationErrorKey)

// Desktop notices: what the user did with one, posted by NotificationManager on the main
// thread with no object; and the user-info keys of the notices themselves.
TAVLO_STRING_CONSTANT(kDidReceiveMessageNotificationForConversationKey)
TAVLO_STRING_CONSTANT(kDidAcceptInviteForReceivedNotification)
TAVLO_STRING_CONSTANT(kDidRejectInviteForReceivedNotification)
TAVLO_STRING_CONSTANT(NotificationCenterNotificationIdentifier)
TAVLO_STRING_CONSTANT(NotificationCenterNotificationType)
TAVLO_STRING_CONSTANT(NotificationCenterReceivedMessageConversationKey)
TAVLO_STRING_CONSTANT(NotificationCenterReceivedInvitePublicKey)
TAVLO_STRING_CONSTANT(NotificationCenterAcceptedInvitePublicKey)

// Presence of several contacts applied at once, posted by PresenceManager with itself as
// the object, from the main thread.
TAVLO_STRING_CONSTANT(kPresenceDidChangeForContacts)
TAVLO_STRING_CONSTANT(PresenceManagerNotificationUpdatedContactsKey)
// Invitations and summons, posted by InviteManager with itself as the object (except
// kShouldDeleteContact), on the main thread.
TAVLO_STRING_CONSTANT(kDidReceiveInvitations)
TAVLO_STRING_CONSTANT(InviteManagerNotificationInvitationsKey)
TAVLO_STRING_CONSTANT(InviteManagerNotificationPendingContactsKey)
TAVLO_STRING_CONSTANT(kDidAutoAddContact)
TAVLO_STRING_CONSTANT(InviteManagerAutoAddedContactKey)
TAVLO_STRING_CONSTANT(kDidSummonContacts)
TAVLO_STRING_CONSTANT(SummonedContactsKey)
// The one voice call: posted by VoiceCallManager on the main thread after every change of
// its session, with the manager as object and the session snapshot under the key (no user
// info when there is no session).
TAVLO_STRING_CONSTANT(kVoiceCallManagerSessionDidUpdate)
TAVLO_STRING_CONSTANT(VoiceCallManagerNotificationSessionKey)
// Conversations: the conversation service, the message store and the conversation models
// post these on the main thread; the main window posts the two conversation-view names.
TAVLO_STRING_CONSTANT(kStatusDidChangeForMessage)
TAVLO_STRING_CONSTANT(ConversationsManagerNotificationMessageKey)
TAVLO_STRING_CONSTANT(kDidDeleteAllConversations)
// The stored conversations read again once the store opens after it could not be read, under
// ConversationsManagerNotificationConversationsKey, with the conversation service as object.
TAVLO_STRING_CONSTANT(kDidReloadConversations)
TAVLO_STRING_CONSTANT(ConversationsManagerNotificationConversationsKey)
TAVLO_STRING_CONSTANT(kDidGetWhisperMessage)
TAVLO_STRING_CONSTANT(WhisperMessageConversationKey)
TAVLO_STRING_CONSTANT(WhisperMessageKey)
TAVLO_STRING_CONSTANT(kDidSendNewMessagesForConversation)
TAVLO_STRING_CONSTANT(kDidReceiveNewMessagesForConversation)
TAVLO_STRING_CONSTANT(kDidRemoveMessagesFromConversation)
TAVLO_STRING_CONSTANT(ConversationModelNotificationMessagesKey)
TAVLO_STRING_CONSTANT(kConversationWasStarted)
TAVLO_STRING_CONSTANT(kConversationWasEnded)
TAVLO_STRING_CONSTANT(ConversationModelNotificationConversationKey)
TAVLO_STRING_CONSTANT(kConversationDidUpdateMessageCount)
TAVLO_STRING_CONSTANT(kConversationDidUpdateUnreadMessageCount)
TAVLO_STRING_CONSTANT(kDidShowConversationView)
TAVLO_STRING_CONSTANT(kDidHideConversationView)
// The preferences, on the main thread with no object: the list posts the chosen entry
// (under the key), the nickname pane a saved nickname (no user info).
TAVLO_STRING_CONSTANT(kDidSelectPreferenceFromList)
TAVLO_STRING_CONSTANT(PreferencesListNotificationSelectedPreferenceControllerKey)
TAVLO_STRING_CONSTANT(kUserDidUpdateNickname)
// The user manager, on the main thread with no object and no user info: the core told a
// public key of the user other than the one held.
TAVLO_STRING_CONSTANT(kUserDidUpdatePublicKey)
// The main window and its panes, on the main thread with no object and no user info: every
// resize of the main window; showing or hiding its call bubble; returning to the call from
// the preferences.
TAVLO_STRING_CONSTANT(kDidResizeApplicationWindow)
TAVLO_STRING_CONSTANT(kShowVoiceCallBubbleView)
TAVLO_STRING_CONSTANT(kHideVoiceCallBubbleView)
TAVLO_STRING_CONSTANT(kDidPressPreferencesVoiceCallButton)
// The conversation pane's toolbar asks for a call (with the contact) or for the caller's row in
// the contact list; the compose box asks for its height. Main thread, object nil or the toolbar.
// Escape asks for the screen of the call under way (with its contact), which never places one.
TAVLO_STRING_CONSTANT(kDidRequestToVoiceCallContact)
TAVLO_STRING_CONSTANT(kDidRequestToShowVoiceCall)
TAVLO_STRING_CONSTANT(VoiceCallManagerContactKey)
TAVLO_STRING_CONSTANT(kDidRequestToSelectContactInList)
TAVLO_STRING_CONSTANT(kResizeComposeMessageView)
TAVLO_STRING_CONSTANT(ResizeMessageViewWithHeightKey)
// The call screens, on the main thread with no object: the call screen asks for the
// conversation back; the rating pane says it is done.
TAVLO_STRING_CONSTANT(kDidRequestToViewConversation)
TAVLO_STRING_CONSTANT(kDidCompleteRateVoiceCall)
// The transcript: the recent-conversations list's selection (with its search results) and a
// whisper activated in its cell.
TAVLO_STRING_CONSTANT(kDidSelectConversationFromList)
TAVLO_STRING_CONSTANT(ConversationListNotificationSelectedConversationKey)
TAVLO_STRING_CONSTANT(ConversationListNotificationSearchResultsKey)
TAVLO_STRING_CONSTANT(kDidActivateWhisperMessage)
// The first-run window ends: posted by its panes on the main thread, no object, no user info.
TAVLO_STRING_CONSTANT(kDidCompleteOnboarding)
