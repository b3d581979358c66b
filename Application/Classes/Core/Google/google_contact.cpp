/*
 * Derives display and search data from one address-book entry's list fields. Each list's primary
 * value is the first one flagged primary. Display choices fall back from the full name to the
 * e-mail address and then to the phone number, and an entry without a usable name but with
 * organisation data shows nothing. Search keys and identity lists are built from the valid or
 * non-null addresses and numbers, in the entry's order.
 */
#include "Core/Google/google_contact.h"

#include "Core/Formatters/email_formatter.h"
#include "Core/Formatters/peer_text_formatter.h"
#include "Core/identity_formatter.h"
#include "Core/phone_number_formatter.h"

namespace {

const GoogleContactField* primaryOf(const std::vector<GoogleContactField>& fields)
{
    for (const auto& field : fields) {
        // Returns the first flagged field, or nullptr for an empty list or one where none is
        // flagged.
        if (field.primary) return &field;
    }
    return nullptr;
}

QString usableOf(const std::vector<GoogleContactField>& fields, const GoogleContactField* primary)
{
    if (primary && GoogleContact::isStringUsableForDisplay(primary->value)) return primary->value;
    // Only the front is tried as a fallback, so ["  ", "a@b"] with no primary gives null even
    // though the second value is usable.
    if (!fields.empty() && GoogleContact::isStringUsableForDisplay(fields.front().value)) return fields.front().value;
    return {};
}

}  // namespace

const GoogleContactField* GoogleContact::primaryOrganization() const { return primaryOf(organizations); }
const GoogleContactField* GoogleContact::primaryEmailAddress() const { return primaryOf(emailAddresses); }
const GoogleContactField* GoogleContact::primaryPhoneNumber() const { return primaryOf(phoneNumbers); }

QString GoogleContact::photoLinkETag() const { return photoLink ? photoLink->etag : QString(); }

QString GoogleContact::usableIdentifier() const
{
    if (identifier.isNull()) return {};
    // "people/c123" gives "c123"; a string without "/" comes back whole, and an empty but non-null
    // identifier stays empty.
    return identifier.section(QLatin1Char('/'), -1);
}

bool GoogleContact::isStringUsableForDisplay(const QString& text) { return PeerTextFormatter::hasVisibleCharacter(text); }

bool GoogleContact::isOrganization() const
{
    if (isStringUsableForDisplay(fullName)) return false;
    // Two organisations with none flagged count as an organisation; a single unflagged
    // organisation does not.
    return organizations.size() > 1 || primaryOrganization() != nullptr;
}

QString GoogleContact::displayName() const
{
    if (isStringUsableForDisplay(fullName)) return fullName;
    // An organisation gets no display name even when it has a usable e-mail address or phone
    // number.
    if (isOrganization()) return {};
    const QString email = usableEmail();
    if (isStringUsableForDisplay(email)) return email;
    const QString phone = usablePhoneNumber();
    if (isStringUsableForDisplay(phone)) return phone;
    return {};
}

QString GoogleContact::usableEmail() const { return usableOf(emailAddresses, primaryEmailAddress()); }

QString GoogleContact::usablePhoneNumber() const { return usableOf(phoneNumbers, primaryPhoneNumber()); }

QString GoogleContact::searchKey() const
{
    QStringList parts;
    // The full name is included whenever it is non-empty, even if it has no visible character,
    // whereas addresses and numbers must pass validation.
    if (!fullName.isEmpty()) parts << fullName;
    for (const auto& email : emailAddresses) {
        if (EmailFormatter::stringIsValidEmailAddress(email.value)) parts << email.value;
    }
    for (const auto& phone : phoneNumbers) {
        if (PhoneNumberFormatter::stringIsValidPhoneNumber(phone.value)) parts << phone.value;
    }
    return parts.join(QLatin1Char(' ')).toLower();
}

QStringList GoogleContact::identitiesWithCountryForLocalization(const CountryModelPtr& country) const
{
    QStringList identities;
    for (const auto& email : emailAddresses) {
        // Only null values are skipped; an empty but non-null value is still turned into an
        // identity.
        if (email.value.isNull()) continue;
        identities << IdentityFormatter::identityFromContactInformation(email.value, IdentityTypeEmail);
    }
    for (const auto& phone : phoneNumbers) {
        if (phone.value.isNull()) continue;
        identities << IdentityFormatter::identityFromContactInformation(
            PhoneNumberFormatter::localizePhoneNumber(phone.value, country), IdentityTypePhoneNumber);
    }
    return identities;
}
