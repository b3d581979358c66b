#pragma once

#include "Models/memoized_model.h"
#include "Models/presence_model.h"

#include <QMetaType>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

struct Contact;
class ContactModel;
using ContactModelPtr = std::shared_ptr<ContactModel>;

// One person of the user's contact list, shared by every part of the application: one live
// object per public key, or per identity text for a summoned person who has not answered
// yet (a placeholder). The stored fields mirror the store's Contact row; presence and the
// derived values live in memory only. Contacts have no value equality: lists compare them
// by object.
//
// Fields are read and written from the main thread and from the presence handler's queue,
// so each access takes the contact's own lock.
class ContactModel final : public Memoized<ContactModel>,
                           public PresenceModelDelegate,
                           public std::enable_shared_from_this<ContactModel> {
public:
    // The contact of the key, made and stored under it when new; none for no key.
    static ContactModelPtr modelForPublicKey(const std::optional<QString>& publicKey);
    // The same for a person known by identity text only.
    static ContactModelPtr modelForIdentity(const std::optional<QString>& identity);
    // Look-ups that never create. findModelForIdentity finds only contacts without key.
    static ContactModelPtr findModelForPublicKey(const QString& publicKey);
    static ContactModelPtr findModelForIdentity(const QString& identity);
    // Always a new placeholder stored under the identity, replacing any before it; the
    // nickname is the identity without its "email:" or "phone:" prefix.
    static ContactModelPtr modelForSummonedIdentity(const QString& identity);
    // The shared contact of a stored row, its stored fields refreshed from the row; none
    // for a row with neither public key nor identity.
    static ContactModelPtr modelForEntity(const Contact& row);
    // The same for a row a fetch read: a contact whose own changes are not all written yet
    // keeps them, because the row is older than they are.
    static ContactModelPtr modelForFetchedEntity(const Contact& row);

    // The contact of the key (or a new placeholder for the identity) with the Google entry's
    // picture tag, identifier and name; nothing else is set. Entry is the Google contact
    // entry, taken as a template so the models need not link the Google import.
    template <typename Entry>
    static ContactModelPtr modelForPublicKey(const QString& publicKey, const Entry& entry)
    {
        if (publicKey.isEmpty()) return nullptr;
        ContactModelPtr contact = modelForPublicKey(std::optional<QString>(publicKey));
        if (contact) contact->takeGoogleEntry(entry.photoLinkETag(), entry.usableIdentifier(), entry.displayName());
        return contact;
    }
    template <typename Entry>
    static ContactModelPtr modelForSummonedIdentity(const QString& identity, const Entry& entry)
    {
        ContactModelPtr contact = modelForSummonedIdentity(identity);
        if (contact) contact->takeGoogleEntry(entry.photoLinkETag(), entry.usableIdentifier(), entry.displayName());
        return contact;
    }
    // The contact of an invitation's key, marked as inviting us with the invitation's identity,
    // name and summons.
    template <typename Invitation>
    static ContactModelPtr modelForInvitation(const Invitation& invitation)
    {
        if (invitation.publicKey.isEmpty()) return nullptr;
        ContactModelPtr contact = modelForPublicKey(std::optional<QString>(invitation.publicKey));
        if (contact)
            contact->takeInvitation(invitation.identity, invitation.customMessage, invitation.didSummon,
                                    invitation.summonedIdentity);
        return contact;
    }

    static MemoizedTable<ContactModel>& memoizedModels();

    // Takes the contact out of the table: under its public key when it has one.
    void forget() override;

    std::optional<QString> googlePhotoLinkETag() const;
    void setGooglePhotoLinkETag(const std::optional<QString>& value);
    std::optional<QString> googleIdentifier() const;
    void setGoogleIdentifier(const std::optional<QString>& value);
    std::optional<QString> nickname() const;
    void setNickname(const std::optional<QString>& value);
    // Fixed at creation: a contact that later gets a key is a different model.
    std::optional<QString> publicKey() const;
    std::optional<QString> identity() const;
    void setIdentity(const std::optional<QString>& value);
    bool isBlocked() const;
    void setIsBlocked(bool value);
    bool hasPendingInvitation() const;
    void setHasPendingInvitation(bool value);
    bool wasSentInvitation() const;
    void setWasSentInvitation(bool value);
    bool didSummonMe() const;
    void setDidSummonMe(bool value);
    std::optional<QString> summonedIdentity() const;
    void setSummonedIdentity(const std::optional<QString>& value);
    bool isConnected() const;
    void setIsConnected(bool value);

    std::shared_ptr<PresenceModel> presence() const;
    // Posts "kPresenceDidChangeForContact" when a presence comes or goes, or its status
    // differs from the one before.
    void setPresence(std::shared_ptr<PresenceModel> presence);

    // The name shown for the contact: nickname, else the identity without prefix, else the
    // public key. Worked out once and kept, so later changes do not alter it.
    std::optional<QString> displayName() const;
    bool isOnline() const;
    // No identity, or an empty one.
    bool isIncognito() const;
    // How the contact was added, for the usage counters: 3 no identity, 1 e-mail, 2 phone,
    // 0 anything else (the empty identity included).
    std::int64_t trackType() const;

    // The presence delegate's call: posts the change, whatever the status.
    void presence(const PresenceModel& presence, std::int64_t status) override;
    void postStatusChangeNotification();

    // The key the contact is stored under: its public key, else its identity.
    std::optional<QString> memoKey() const;

    // Stamps of the stored fields' last change; a row read from the store replaces them only
    // once every change up to the last stamp written has reached it.
    std::uint64_t changeStamp() const;
    void markWritten(std::uint64_t stamp);

private:
    // Null texts become unset fields.
    void takeGoogleEntry(const QString& photoLinkETag, const QString& usableIdentifier, const QString& displayName);
    void takeInvitation(const QString& identity, const QString& customMessage, bool didSummon,
                        const QString& summonedIdentity);
    struct Key {};

public:
    // Only the constructors above make contacts (the tag is private).
    ContactModel(Key, std::optional<QString> publicKey, std::optional<QString> identity);

private:
    static ContactModelPtr make(const std::optional<QString>& publicKey, const std::optional<QString>& identity);
    static ContactModelPtr modelForRow(const Contact& row, bool keepUnwrittenChanges);
    void setFromRow(const Contact& row, bool keepUnwrittenChanges);

    mutable std::mutex mutex_;
    std::optional<QString> googlePhotoLinkETag_;
    std::optional<QString> googleIdentifier_;
    std::optional<QString> nickname_;
    const std::optional<QString> publicKey_;
    std::optional<QString> identity_;
    bool isBlocked_ = false;
    bool hasPendingInvitation_ = false;
    bool wasSentInvitation_ = false;
    bool didSummonMe_ = false;
    std::optional<QString> summonedIdentity_;
    bool isConnected_ = false;
    std::uint64_t changedAt_ = 0;
    std::uint64_t writtenAt_ = 0;
    std::shared_ptr<PresenceModel> presence_;
    mutable std::optional<QString> displayName_;
};

Q_DECLARE_METATYPE(ContactModelPtr)
