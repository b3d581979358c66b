/*
 * Keeps one shared ContactModel per public key, or per identity text for a contact without a key,
 * in a static memo table. Row values read from the store are folded into these objects by
 * modelForEntity and modelForFetchedEntity. Every setter stamps the contact from one process-wide
 * counter, and markWritten records the stamps the store has written. A fetched row is applied only
 * when no newer change is still waiting to be written. Each field access takes the contact's
 * mutex, and notifications are posted only after that lock is released.
 */
#include "Models/contact_model.h"

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Models/contact.h"

#include <QVariant>

#include <algorithm>
#include <atomic>

namespace {

// Both prefixes are six characters long, so contactInformation strips either one with a single
// length.
const QLatin1String kEmailPrefix("email:");
const QLatin1String kPhonePrefix("phone:");

// The identity's type as the identity formatter names it: 1 e-mail, 2 phone, 0 other.
std::int64_t identityType(const QString& identity)
{
    if (identity.startsWith(kEmailPrefix)) return 1;
    if (identity.startsWith(kPhonePrefix)) return 2;
    return 0;
}

// The identity without its type prefix; any other text unchanged.
QString contactInformation(const QString& identity)
{
    // "phone:123" gives "123", and a text with neither prefix comes back unchanged.
    if (identityType(identity) != 0) return identity.mid(kEmailPrefix.size());
    return identity;
}

std::uint64_t nextChangeStamp()
{
    // One counter shared by all contacts, starting from 0, so the first stamp is 1 and each later
    // one is larger than any before it.
    static std::atomic<std::uint64_t> clock{0};
    return ++clock;
}

}  // namespace

// Key is a private tag, so only make() can build contacts, and each one is owned by a shared_ptr
// as shared_from_this needs.
ContactModel::ContactModel(Key, std::optional<QString> publicKey, std::optional<QString> identity)
    : publicKey_(std::move(publicKey)), identity_(std::move(identity))
{
}

MemoizedTable<ContactModel>& ContactModel::memoizedModels()
{
    static MemoizedTable<ContactModel> table;
    return table;
}

ContactModelPtr ContactModel::make(const std::optional<QString>& publicKey, const std::optional<QString>& identity)
{
    return std::make_shared<ContactModel>(Key{}, publicKey, identity);
}

ContactModelPtr ContactModel::modelForPublicKey(const std::optional<QString>& publicKey)
{
    if (!publicKey) return nullptr;
    // The maker gives a new contact only its key; every other field starts unset or false.
    return memoizedModels().objectForID(*publicKey, [&] { return make(publicKey, std::nullopt); });
}

ContactModelPtr ContactModel::modelForIdentity(const std::optional<QString>& identity)
{
    if (!identity) return nullptr;
    return memoizedModels().objectForID(*identity, [&] { return make(std::nullopt, identity); });
}

ContactModelPtr ContactModel::findModelForPublicKey(const QString& publicKey)
{
    return modelForID(publicKey);
}

ContactModelPtr ContactModel::findModelForIdentity(const QString& identity)
{
    auto found = modelForID(identity);
    // Keys and identity texts cannot collide, but a keyed contact is never found this way.
    if (found && found->publicKey()) return nullptr;
    return found;
}

ContactModelPtr ContactModel::modelForSummonedIdentity(const QString& identity)
{
    // Always a new object, which memoizeModel puts under the identity in place of any contact
    // stored there before.
    auto contact = make(std::nullopt, identity);
    // The nickname is set only for an identity with an "email:" or "phone:" prefix; other texts
    // leave it unset.
    if (identityType(identity) != 0) contact->setNickname(contactInformation(identity));
    // These setters stamp changedAt_ past writtenAt_, so a fetched row cannot overwrite the
    // placeholder until its fields are marked written.
    contact->setWasSentInvitation(true);
    memoizeModel(contact, identity);
    return contact;
}

ContactModelPtr ContactModel::modelForEntity(const Contact& row)
{
    return modelForRow(row, false);
}

ContactModelPtr ContactModel::modelForFetchedEntity(const Contact& row)
{
    return modelForRow(row, true);
}

ContactModelPtr ContactModel::modelForRow(const Contact& row, bool keepUnwrittenChanges)
{
    ContactModelPtr contact;
    // The public key wins: a row with both a key and an identity maps to the keyed contact, and a
    // row with neither gives null.
    if (row.publicKey)
        contact = modelForPublicKey(row.publicKey);
    else if (row.identity)
        contact = modelForIdentity(row.identity);
    if (contact) contact->setFromRow(row, keepUnwrittenChanges);
    return contact;
}

// Copies every stored field except the public key, which is const. It does not touch changedAt_,
// so taking a row does not count as an unwritten change.
void ContactModel::setFromRow(const Contact& row, bool keepUnwrittenChanges)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // A fetched row read before a change of ours was written would undo that change (a
    // presence update on its queue, say); what memory holds is then the newer of the two.
    if (keepUnwrittenChanges && changedAt_ > writtenAt_) return;
    googlePhotoLinkETag_ = row.googlePhotoLinkETag;
    googleIdentifier_ = row.googleIdentifier;
    identity_ = row.identity;
    nickname_ = row.nickname;
    isBlocked_ = row.isBlocked;
    hasPendingInvitation_ = row.hasPendingInvitation;
    wasSentInvitation_ = row.wasSentInvitation;
    didSummonMe_ = row.didSummonMe;
    summonedIdentity_ = row.summonedIdentity;
    isConnected_ = row.isConnected;
}

std::uint64_t ContactModel::changeStamp() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return changedAt_;
}

void ContactModel::markWritten(std::uint64_t stamp)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // The max keeps a late report of an older write from lowering the mark: markWritten(9)
    // followed by markWritten(7) leaves 9.
    writtenAt_ = std::max(writtenAt_, stamp);
}

void ContactModel::forget()
{
    const auto key = memoKey();
    // The key is read under the lock, and the table entry is removed after the lock is released.
    if (key) unmemoizeModelWithID(*key);
}

std::optional<QString> ContactModel::memoKey() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return publicKey_ ? publicKey_ : identity_;
}

// Getters return a copy made under the lock. Setters also take a fresh stamp, which holds back
// fetched rows until the change is marked written.
#define TAVLO_CONTACT_FIELD(Type, getter, setter, member) \
    Type ContactModel::getter() const                     \
    {                                                     \
        std::lock_guard<std::mutex> guard(mutex_);        \
        return member;                                    \
    }                                                     \
    void ContactModel::setter(const Type& value)          \
    {                                                     \
        std::lock_guard<std::mutex> guard(mutex_);        \
        member = value;                                   \
        changedAt_ = nextChangeStamp();                   \
    }

TAVLO_CONTACT_FIELD(std::optional<QString>, googlePhotoLinkETag, setGooglePhotoLinkETag, googlePhotoLinkETag_)
TAVLO_CONTACT_FIELD(std::optional<QString>, googleIdentifier, setGoogleIdentifier, googleIdentifier_)
TAVLO_CONTACT_FIELD(std::optional<QString>, nickname, setNickname, nickname_)
TAVLO_CONTACT_FIELD(std::optional<QString>, identity, setIdentity, identity_)
TAVLO_CONTACT_FIELD(std::optional<QString>, summonedIdentity, setSummonedIdentity, summonedIdentity_)

#undef TAVLO_CONTACT_FIELD

#define TAVLO_CONTACT_FLAG(getter, setter, member) \
    bool ContactModel::getter() const              \
    {                                              \
        std::lock_guard<std::mutex> guard(mutex_); \
        return member;                             \
    }                                              \
    void ContactModel::setter(bool value)          \
    {                                              \
        std::lock_guard<std::mutex> guard(mutex_); \
        member = value;                            \
        changedAt_ = nextChangeStamp();            \
    }

TAVLO_CONTACT_FLAG(isBlocked, setIsBlocked, isBlocked_)
TAVLO_CONTACT_FLAG(hasPendingInvitation, setHasPendingInvitation, hasPendingInvitation_)
TAVLO_CONTACT_FLAG(wasSentInvitation, setWasSentInvitation, wasSentInvitation_)
TAVLO_CONTACT_FLAG(didSummonMe, setDidSummonMe, didSummonMe_)
TAVLO_CONTACT_FLAG(isConnected, setIsConnected, isConnected_)

#undef TAVLO_CONTACT_FLAG

std::optional<QString> ContactModel::publicKey() const
{
    // No lock is taken, because publicKey_ is const after construction.
    return publicKey_;
}

std::shared_ptr<PresenceModel> ContactModel::presence() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return presence_;
}

void ContactModel::setPresence(std::shared_ptr<PresenceModel> presence)
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Going from no presence to no presence changes nothing and posts nothing.
        if (!presence_ && !presence) return;
        if (presence_ && presence)
            changed = presence_->status() != presence->status();
        else
            changed = true;
        presence_ = std::move(presence);
    }
    // Posted outside the lock, so observers can call back into this contact without blocking on
    // its non-recursive mutex.
    if (changed) postStatusChangeNotification();
}

std::optional<QString> ContactModel::displayName() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Only a name that was found is cached. When the nickname, identity and key are all unset, the
    // result is nullopt and it is worked out again on the next call.
    if (displayName_) return displayName_;
    std::optional<QString> name;
    // An empty nickname falls through to the identity, and an empty identity falls through to the
    // public key.
    if (nickname_ && !nickname_->isEmpty())
        name = nickname_;
    else if (identity_ && !identity_->isEmpty())
        name = contactInformation(*identity_);
    else
        name = publicKey_;
    displayName_ = name;
    return name;
}

bool ContactModel::isOnline() const
{
    const auto current = presence();
    return current && current->status() == 1;
}

bool ContactModel::isIncognito() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return !identity_ || identity_->isEmpty();
}

std::int64_t ContactModel::trackType() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // A missing identity gives 3; an empty one gives identityType("") and so 0.
    if (!identity_) return 3;
    return identityType(*identity_);
}

void ContactModel::presence(const PresenceModel&, std::int64_t)
{
    postStatusChangeNotification();
}

void ContactModel::postStatusChangeNotification()
{
    // The contact itself is the notification's object.
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kPresenceDidChangeForContact),
                                             QVariant::fromValue(shared_from_this()));
}

namespace {

std::optional<QString> unlessNull(const QString& text)
{
    // QString() becomes nullopt, while an empty but non-null "" stays a present, empty value.
    return text.isNull() ? std::nullopt : std::optional<QString>(text);
}

}  // namespace

void ContactModel::takeGoogleEntry(const QString& photoLinkETag, const QString& usableIdentifier,
                                   const QString& displayName)
{
    // Each setter stamps separately, so the three fields count as three changes.
    setGooglePhotoLinkETag(unlessNull(photoLinkETag));
    setGoogleIdentifier(unlessNull(usableIdentifier));
    setNickname(unlessNull(displayName));
}

void ContactModel::takeInvitation(const QString& identity, const QString& customMessage, bool didSummon,
                                  const QString& summonedIdentity)
{
    setIdentity(unlessNull(identity));
    // The invitation's custom message becomes the nickname.
    setNickname(unlessNull(customMessage));
    setDidSummonMe(didSummon);
    setSummonedIdentity(unlessNull(summonedIdentity));
    setHasPendingInvitation(true);
}
