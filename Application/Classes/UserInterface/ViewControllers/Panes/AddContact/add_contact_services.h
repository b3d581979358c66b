#pragma once

#include "Foundation/completion_handlers.h"
#include "Core/Google/google_contact.h"
#include "Core/contacts_manager.h"
#include "Core/invite_manager.h"
#include "Models/contact_model.h"
#include "Models/country_model.h"

#include <QImage>
#include <QList>
#include <QStringList>

#include <functional>

// What adding a contact asks of the managers, one function each, so a test can answer in
// their place. The standard set calls the shared managers; every handler runs on the main
// queue.
struct AddContactServices {
    std::function<void(const QStringList& identities, CommunicatorServiceHandlerWithPublicKeys handler)>
        findPublicKeysWithIdentities;
    // The key registered for one identity, "" where none; the error (code 5) when no
    // registration server answered, so the person's absence is not taken for granted.
    std::function<void(const QString& identity, std::function<void(const QString& key, const OptionalError& error)> handler)>
        lookUpPublicKeyWithIdentity;
    // Whether the user's Google contacts can be searched here (the import is set up).
    std::function<bool()> googleContactsAreSearchable;
    std::function<void(const QString& publicKey, InviteManagerHandlerWithError handler)> inviteInviteeWithPublicKey;
    // Whether the invitation to the key waits for a registration server to answer.
    std::function<bool(const QString& publicKey)> invitationIsKept;
    // Not during onboarding.
    std::function<void(const ContactModelPtr& contact, ContactsManagerHandlerWithContact handler)> addContact;
    // Not summoned, not during onboarding.
    std::function<void(const QList<ContactModelPtr>& contacts, ContactsManagerHandlerWithContacts handler)> addContacts;
    std::function<void(const QList<ContactModelPtr>& contacts)> subscribeToContacts;
    std::function<void(std::int32_t userType)> setUserType;
    // The local user's country; null when there is none.
    std::function<CountryModelPtr()> userCountry;
    // The local user's public key; empty when there is none yet.
    std::function<QString()> userPublicKey;
    std::function<void(const QImage& image, const GoogleContact& entry)> cacheImage;
    // The Google contacts the picker offers.
    std::function<GoogleContactsFeedPtr()> googleContactsFeed;

    static AddContactServices standard();
    static AddContactServices& shared();
    static void reset();
};
