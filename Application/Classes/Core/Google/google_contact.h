#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

#include "Models/country_model.h"

// One value of a list field of an address-book entry (an organisation's name, an e-mail
// address, a phone number's text) with the flag the address book sets on the primary one.
struct GoogleContactField {
    QString value;
    bool primary = false;
};

struct GoogleContactUserDefinedField {
    QString key;
    QString value;
};

// Where an entry's picture is. The ETag is null when the entry has no picture of its own.
struct GoogleContactPhotoLink {
    QUrl url;
    QString etag;
};

// One entry of the user's Google address book, as the program reads it.
class GoogleContact {
public:
    // The entry's resource name ("people/c123"); its last component names the entry.
    QString identifier;
    // The entry's version, sent back with updates.
    QString etag;
    QString fullName;
    std::vector<GoogleContactField> organizations;
    std::vector<GoogleContactField> emailAddresses;
    std::vector<GoogleContactField> phoneNumbers;
    std::optional<GoogleContactPhotoLink> photoLink;
    std::vector<GoogleContactUserDefinedField> userDefinedFields;

    // The first field flagged primary, or null.
    const GoogleContactField* primaryOrganization() const;
    const GoogleContactField* primaryEmailAddress() const;
    const GoogleContactField* primaryPhoneNumber() const;
    // The photo link's ETag; null when there is no picture.
    QString photoLinkETag() const;

    // The part of the identifier after its last "/".
    QString usableIdentifier() const;

    static bool isStringUsableForDisplay(const QString& text);
    // No usable full name, and more than one organisation or a primary one.
    bool isOrganization() const;
    bool shouldDisplay() const { return isOrganization(); }
    // The full name; else null for an organisation; else the usable e-mail address; else the
    // usable phone number; else null.
    QString displayName() const;
    // The primary value when usable, else the first when usable, else null.
    QString usableEmail() const;
    QString usablePhoneNumber() const;

    // The full name, the valid e-mail addresses and the valid phone numbers, in the entry's
    // order, joined with blanks and lower-cased.
    QString searchKey() const;
    // "email:" identities of every address, then "phone:" identities of every number in
    // E.164 form for the country; a number that has no such form gives "phone:" alone.
    // A null country with phone numbers throws std::invalid_argument.
    QStringList identitiesWithCountryForLocalization(const CountryModelPtr& country) const;
};

using GoogleContactPtr = std::shared_ptr<GoogleContact>;

// The whole address book as one fetch returned it.
struct GoogleContactsFeed {
    std::vector<GoogleContactPtr> entries;
};

using GoogleContactsFeedPtr = std::shared_ptr<const GoogleContactsFeed>;
