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
// (its start code, 0 when it runs), the port it listens on (0 when none) and whether the
// user agent runs.
TAVLO_STRING_CONSTANT(kDidStartCommunicator)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationCommunicatorStatusKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationCommunicatorPortKey)
TAVLO_STRING_CONSTANT(SIPClientServiceNotificationAgentRunningKey)
// Contacts: presence changes of one contact, the contact list's selection and the deletion
// of a contact replaced by the contact of an invitation.
TAVLO_STRING_CONSTANT(kPresenceDidChangeForContact)
TAVLO_STRING_CONSTANT(kDidSelectContactFromList)
TAVLO_STRING_CONSTANT(ContactListNotificationSelectedContactKey)
TAVLO_STRING_CONSTANT(kShouldDeleteContact)
TAVLO_STRING_CONSTANT(DeletedContactsKey)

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
