/*
 * Copies a ContactModel's stored fields into a Contact row value. Each getter takes the model's
 * lock on its own, so the copy is taken field by field and not as one locked snapshot.
 */
#include "Models/contact.h"

#include "Models/contact_model.h"

void Contact::fillWithModel(const ContactModel* model)
{
    if (!model) return;
    googleIdentifier = model->googleIdentifier();
    googlePhotoLinkETag = model->googlePhotoLinkETag();
    identity = model->identity();
    nickname = model->nickname();
    publicKey = model->publicKey();
    hasPendingInvitation = model->hasPendingInvitation();
    isBlocked = model->isBlocked();
    wasSentInvitation = model->wasSentInvitation();
    didSummonMe = model->didSummonMe();
    summonedIdentity = model->summonedIdentity();
    isConnected = model->isConnected();
}
