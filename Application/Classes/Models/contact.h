#pragma once

#include <QString>

#include <cstdint>
#include <optional>

class ContactModel;

// One row of the store's Contact entity: the stored fields of a ContactModel, as a plain
// value that crosses between the store thread and the main thread. A placeholder's row has
// no public key; absent texts are stored as NULL, distinct from empty ones.
struct Contact {
    std::optional<QString> googlePhotoLinkETag;
    std::optional<QString> googleIdentifier;
    std::optional<QString> nickname;
    std::optional<QString> publicKey;
    std::optional<QString> identity;
    bool isBlocked = false;
    bool hasPendingInvitation = false;
    bool wasSentInvitation = false;
    bool didSummonMe = false;
    std::optional<QString> summonedIdentity;
    bool isConnected = false;

    // Sets every attribute from the model; a null model changes nothing.
    void fillWithModel(const ContactModel* model);

    bool operator==(const Contact&) const = default;
};

// A stored row with the store's row number, which names it within the store thread.
struct ContactEntity {
    std::int64_t rowID = 0;
    Contact contact;
};
