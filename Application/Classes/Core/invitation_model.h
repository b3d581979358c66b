#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// One invitation or summons as the core hands it on: a polled sealed invitation
// (didSummon false), or a summoner reported when the user verified an identity (didSummon
// true, summonedIdentity set). A plain value, so it crosses from the service thread as is.
struct InvitationModel {
    bool isVerified = false;
    bool didSummon = false;
    // The inviter's identity ("phone:" or "email:" form); null when the invitation had none.
    QString identity;
    // The inviter's public key, 64 hexadecimal digits.
    QString publicKey;
    // The inviter's message, which is the inviter's nickname.
    QString customMessage;
    // For a summons: the user's own identity that was summoned.
    QString summonedIdentity;

    bool operator==(const InvitationModel&) const = default;
};

using InvitationModels = QList<InvitationModel>;

Q_DECLARE_METATYPE(InvitationModel)
