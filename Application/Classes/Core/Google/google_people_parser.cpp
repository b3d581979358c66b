/*
 * Turns a People API connections page from JSON into contact entries and the next page token, and
 * builds the JSON body for an update of an entry's user-defined fields. A page is rejected as a
 * whole when the document is not an object, when "connections" is present but not an array, or
 * when any person is not an object. Fields that are missing within a person become empty values
 * rather than failures. The photo link gets a version tag for change detection.
 */
#include "Core/Google/google_people_parser.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

bool isPrimary(const QJsonObject& item)
{
    // A missing metadata object or primary key reads as false.
    return item.value(QLatin1String("metadata")).toObject().value(QLatin1String("primary")).toBool();
}

std::vector<GoogleContactField> fieldsOf(const QJsonObject& person, QLatin1String list, QLatin1String valueKey)
{
    std::vector<GoogleContactField> fields;
    const QJsonArray items = person.value(list).toArray();
    fields.reserve(static_cast<std::size_t>(items.size()));
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        // An item that is not an object still yields a field, with an empty value and no primary
        // flag, so the count matches the JSON list.
        fields.push_back({item.value(valueKey).toString(), isPrimary(item)});
    }
    return fields;
}

QJsonObject primaryOrFirst(const QJsonArray& items)
{
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        if (isPrimary(item)) return item;
    }
    // An empty list gives an empty object, whose lookups then read as empty strings.
    return items.isEmpty() ? QJsonObject() : items.first().toObject();
}

std::optional<GoogleContactPhotoLink> photoLinkOf(const QJsonObject& person)
{
    const QJsonObject photo = primaryOrFirst(person.value(QLatin1String("photos")).toArray());
    const QString url = photo.value(QLatin1String("url")).toString();
    if (url.isEmpty()) return std::nullopt;
    GoogleContactPhotoLink link{QUrl(url), {}};
    // A default picture is the initial the address book draws, not the contact's own.
    if (photo.value(QLatin1String("default")).toBool()) return link;
    link.etag = photo.value(QLatin1String("metadata")).toObject().value(QLatin1String("source")).toObject()
                    .value(QLatin1String("etag")).toString();
    // The link itself changes with the picture, so it versions it when the source gives no tag.
    if (link.etag.isEmpty())
        link.etag = QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
    return link;
}

GoogleContactPtr entryOf(const QJsonObject& person)
{
    auto entry = std::make_shared<GoogleContact>();
    entry->identifier = person.value(QLatin1String("resourceName")).toString();
    entry->etag = person.value(QLatin1String("etag")).toString();
    const QJsonArray names = person.value(QLatin1String("names")).toArray();
    // With no names the full name stays null rather than empty.
    if (!names.isEmpty()) entry->fullName = primaryOrFirst(names).value(QLatin1String("displayName")).toString();
    entry->organizations = fieldsOf(person, QLatin1String("organizations"), QLatin1String("name"));
    entry->emailAddresses = fieldsOf(person, QLatin1String("emailAddresses"), QLatin1String("value"));
    entry->phoneNumbers = fieldsOf(person, QLatin1String("phoneNumbers"), QLatin1String("value"));
    entry->photoLink = photoLinkOf(person);
    for (const QJsonValue& value : person.value(QLatin1String("userDefined")).toArray()) {
        const QJsonObject item = value.toObject();
        entry->userDefinedFields.push_back(
            {item.value(QLatin1String("key")).toString(), item.value(QLatin1String("value")).toString()});
    }
    return entry;
}

}  // namespace

std::optional<GooglePeoplePage> parseGooglePeoplePage(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject root = document.object();

    GooglePeoplePage page;
    const QJsonValue connections = root.value(QLatin1String("connections"));
    // A page without "connections" is accepted as an empty page, as for an account with no
    // contacts.
    if (!connections.isUndefined()) {
        if (!connections.isArray()) return std::nullopt;
        const QJsonArray people = connections.toArray();
        page.entries.reserve(static_cast<std::size_t>(people.size()));
        for (const QJsonValue& person : people) {
            // One non-object person rejects the whole page rather than being skipped.
            if (!person.isObject()) return std::nullopt;
            page.entries.push_back(entryOf(person.toObject()));
        }
    }
    const QString next = root.value(QLatin1String("nextPageToken")).toString();
    // The token is set only when non-empty, so an empty token ends the paging in fetchPage.
    if (!next.isEmpty()) page.nextPageToken = next;
    return page;
}

QByteArray userDefinedUpdateBody(const GoogleContact& entry)
{
    QJsonArray fields;
    for (const auto& field : entry.userDefinedFields)
        fields.append(QJsonObject{{QLatin1String("key"), field.key}, {QLatin1String("value"), field.value}});
    QJsonObject body{{QLatin1String("userDefined"), fields}};
    // The etag is sent only when known; QJsonObject sorts its keys, so an entry with one field
    // gives {"etag":"e","userDefined":[{"key":"k","value":"v"}]}, and an entry with no fields
    // sends an empty list.
    if (!entry.etag.isEmpty()) body.insert(QLatin1String("etag"), entry.etag);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}
