/*
 * Helpers for contact-list tests: they build keyed contacts with a nickname, presence and
 * invitation state, switch presence, flatten an adapter's rows into readable lines, and record
 * every row list the adapter delivers. Presence is set as a new model whose status string is
 * "open" or "closed".
 */
#pragma once

#include "Models/contact_model.h"
#include "Models/presence_model.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_object_value_adapter.h"

#include "app/support/app_wait.h"
#include "app/support/model_keys.h"

#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

namespace tavlo::test {

// Each call takes a fresh public key, so contacts never collide; an offline contact is left with
// no presence rather than "closed".
inline ContactModelPtr keyed_contact(const QString& nickname, bool online = false, bool pending = false,
                                     const std::optional<QString>& identity = std::nullopt)
{
    auto contact = ContactModel::modelForPublicKey(fresh_public_key());
    contact->setNickname(nickname);
    contact->setIdentity(identity);
    contact->setHasPendingInvitation(pending);
    if (online) {
        auto presence = std::make_shared<PresenceModel>();
        presence->setStatusWithString(QStringLiteral("open"));
        contact->setPresence(presence);
    }
    return contact;
}

// Replaces the presence with a new model rather than editing the current one.
inline void set_online(const ContactModelPtr& contact, bool online)
{
    auto presence = std::make_shared<PresenceModel>();
    presence->setStatusWithString(online ? QStringLiteral("open") : QStringLiteral("closed"));
    contact->setPresence(presence);
}

// What a row list reads like: headers as "#TITLE", contacts by display name.
inline QStringList describe(const ContactListObjectValues& rows)
{
    QStringList lines;
    for (const auto& row : rows) {
        // A header reads "#" plus its title; a contact without a display name gives an empty line,
        // and a row with neither gives "?".
        if (row->isMetaObjectValue()) lines.append(QLatin1Char('#') + row->title());
        else lines.append(row->contact() ? row->contact()->displayName().value_or(QString()) : QStringLiteral("?"));
    }
    return lines;
}

// Records every list the adapter hands over, with whether it came from the indexing pass.
class RecordingAdapterDelegate : public ContactListObjectValueAdapterDelegate {
public:
    struct Call {
        bool indexed;
        ContactListObjectValues rows;
    };
    // Indexing-pass lists are flagged true, updates false, in arrival order.
    void adapterDidIndex(ContactListObjectValueAdapter*, const ContactListObjectValues& rows) override
    {
        calls.push_back({true, rows});
    }
    void adapterDidUpdate(ContactListObjectValueAdapter*, const ContactListObjectValues& rows) override
    {
        calls.push_back({false, rows});
    }
    std::vector<Call> calls;  // main thread
};

}  // namespace tavlo::test
