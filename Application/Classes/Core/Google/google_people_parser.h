#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

#include "Core/Google/google_contact.h"

// One page of the People API's list of the user's connections.
struct GooglePeoplePage {
    std::vector<GoogleContactPtr> entries;
    // Null on the last page.
    QString nextPageToken;
};

// The fields the program asks the People API for.
inline constexpr const char GooglePeoplePersonFields[] = "names,organizations,emailAddresses,phoneNumbers,photos,userDefined";

// The page in the body, or nullopt when the body is not a JSON object whose connections are
// a list of objects. Fields of the wrong type read as missing.
std::optional<GooglePeoplePage> parseGooglePeoplePage(const QByteArray& body);

// The People API's form of an entry's user-defined fields, for updates.
QByteArray userDefinedUpdateBody(const GoogleContact& entry);
