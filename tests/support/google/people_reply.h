/*
 * Builds People API JSON for tests. samplePerson makes one contact whose fields all come from its
 * index, optionally with a photo. peopleReply puts a run of consecutive indexes into one compact
 * connections page, with a next-page token when one is given. Because every field carries the
 * index, a test can match each imported contact back to the index that made it.
 */
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace tavlo::test {

// One person of a People API reply with a name, an organisation, two e-mail addresses, two
// phone numbers and a photo.
inline QJsonObject samplePerson(int index, const QString& photoUrl = QString())
{
    const QString n = QString::number(index);
    // Metadata holding only the primary flag. The name, first e-mail and first phone are marked
    // primary; the organisation and second entries are not.
    auto primary = [](bool yes) { return QJsonObject{{QStringLiteral("primary"), yes}}; };
    QJsonObject person{
        {QStringLiteral("resourceName"), QStringLiteral("people/c") + n},
        {QStringLiteral("etag"), QStringLiteral("%EgcBAgkLLjc9GgQBAgUHIgx") + n},
        {QStringLiteral("names"), QJsonArray{QJsonObject{{QStringLiteral("metadata"), primary(true)},
                                                         {QStringLiteral("displayName"), QStringLiteral("Person Number ") + n},
                                                         {QStringLiteral("givenName"), QStringLiteral("Person")}}}},
        {QStringLiteral("organizations"), QJsonArray{QJsonObject{{QStringLiteral("metadata"), primary(false)},
                                                                 {QStringLiteral("name"), QStringLiteral("Company ") + n}}}},
        {QStringLiteral("emailAddresses"),
         QJsonArray{QJsonObject{{QStringLiteral("metadata"), primary(true)}, {QStringLiteral("value"), QStringLiteral("person") + n + QStringLiteral("@example.com")}},
                    QJsonObject{{QStringLiteral("metadata"), primary(false)}, {QStringLiteral("value"), QStringLiteral("work") + n + QStringLiteral("@example.org")}}}},
        {QStringLiteral("phoneNumbers"),
         QJsonArray{QJsonObject{{QStringLiteral("metadata"), primary(true)}, {QStringLiteral("value"), QStringLiteral("(555) 010-") + n.rightJustified(4, QLatin1Char('0'))}},
                    QJsonObject{{QStringLiteral("metadata"), primary(false)}, {QStringLiteral("value"), QStringLiteral("+44 20 7946 ") + n.rightJustified(4, QLatin1Char('0'))}}}},
    };
    // An empty URL leaves out the "photos" key entirely rather than giving an empty array.
    if (!photoUrl.isEmpty()) {
        // A single primary photo whose source is of type CONTACT, with an etag taken from the
        // index.
        person.insert(QStringLiteral("photos"),
                      QJsonArray{QJsonObject{{QStringLiteral("metadata"),
                                              QJsonObject{{QStringLiteral("primary"), true},
                                                          {QStringLiteral("source"), QJsonObject{{QStringLiteral("type"), QStringLiteral("CONTACT")},
                                                                                                 {QStringLiteral("etag"), QStringLiteral("photo-etag-") + n}}}}},
                                             {QStringLiteral("url"), photoUrl}}});
    }
    // Every person has one name, one organisation, two e-mail addresses and two phone numbers.
    return person;
}

// A connections page of count people starting at first, with the next page's token when given.
inline QByteArray peopleReply(int first, int count, const QString& nextPageToken = QString(), const QString& photoUrl = QString())
{
    QJsonArray connections;
    // Covers indexes first through first+count-1. For example, first 3 and count 2 gives people 3
    // and 4.
    for (int i = first; i < first + count; ++i) connections.append(samplePerson(i, photoUrl));
    // totalPeople is this page's count, not the size of the whole list.
    QJsonObject root{{QStringLiteral("connections"), connections}, {QStringLiteral("totalPeople"), count}};
    // With no token the key is left out, which is how the People API marks the last page.
    if (!nextPageToken.isEmpty()) root.insert(QStringLiteral("nextPageToken"), nextPageToken);
    // Compact form, with no whitespace between tokens.
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

}  // namespace tavlo::test
