/*
 * Checks the values GoogleContact derives from its fields and the parsing of People API pages with
 * parseGooglePeoplePage. The display-name table sets up one entry per row through a lambda. It
 * expects a full name first, then an e-mail address, then a phone number, with a primary one
 * chosen over the first unless the primary is empty. Some organisation rows expect isOrganization
 * with a null display name. Parser tests feed built or literal JSON bodies and expect either a
 * page of entries with an optional next-page token or no page at all.
 */
#include "Core/Google/google_contact.h"
#include "Core/Google/google_people_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/google/people_reply.h"

namespace {

// A null string prints as "<null>", so expectations can tell a null result from an empty one.
std::string text(const QString& value) { return value.isNull() ? "<null>" : value.toStdString(); }

TEST(GoogleContactEntry, DisplayNameAndOrganisationFollowTheEntrysFields)
{
    struct Case {
        const char* name;
        std::function<void(GoogleContact&)> arrange;
        const char* displayName;
        bool isOrganization;
    };
    const std::vector<Case> cases = {
        {"empty full name and one primary organisation",
         [](GoogleContact& c) {
             // An empty full name counts as absent, and one primary organisation makes the entry
             // an organisation even though an e-mail address exists.
             c.fullName = QStringLiteral("");
             c.organizations = {{QStringLiteral("Acme"), true}};
             c.emailAddresses = {{QStringLiteral("desk@acme.example"), true}};
         },
         "<null>", true},
        {"empty primary e-mail address falls back to the first",
         [](GoogleContact& c) {
             c.fullName = QStringLiteral("");
             c.emailAddresses = {{QStringLiteral("first@example.com"), false}, {QStringLiteral(""), true}};
         },
         "first@example.com", false},
        {"two organisations without a primary one",
         [](GoogleContact& c) { c.organizations = {{QStringLiteral("Acme"), false}, {QStringLiteral("Initech"), false}}; },
         "<null>", true},
        {"one organisation that is not primary",
         [](GoogleContact& c) {
             c.organizations = {{QStringLiteral("Acme"), false}};
             c.phoneNumbers = {{QStringLiteral("555 0100"), false}};
         },
         "555 0100", false},
        {"a full name wins over a primary organisation",
         [](GoogleContact& c) {
             c.fullName = QStringLiteral("Ada Lovelace");
             c.organizations = {{QStringLiteral("Acme"), true}};
         },
         "Ada Lovelace", false},
        {"the primary phone number before the first",
         [](GoogleContact& c) { c.phoneNumbers = {{QStringLiteral("111"), false}, {QStringLiteral("222"), true}}; },
         "222", false},
        {"an empty primary phone number falls back to the first",
         [](GoogleContact& c) { c.phoneNumbers = {{QStringLiteral("111"), false}, {QStringLiteral(""), true}}; },
         "111", false},
        {"a full name that draws nothing falls back to the e-mail address",
         [](GoogleContact& c) {
             // The full name consists only of characters that render nothing visible, so it is
             // treated as absent.
             c.fullName = QString::fromUcs4(U"\u2800\u0301");
             c.emailAddresses = {{QStringLiteral("ann@example.com"), true}};
         },
         "ann@example.com", false},
        {"nothing usable", [](GoogleContact&) {}, "<null>", false},
    };
    for (const auto& c : cases) {
        GoogleContact entry;
        c.arrange(entry);
        EXPECT_EQ(text(entry.displayName()), c.displayName) << c.name;
        EXPECT_EQ(entry.isOrganization(), c.isOrganization) << c.name;
        // In every row shouldDisplay is expected to equal isOrganization.
        EXPECT_EQ(entry.shouldDisplay(), c.isOrganization) << c.name;
    }
}

TEST(GoogleContactEntry, UsableIdentifierIsThePartAfterTheLastSlash)
{
    // Each identifier keeps what follows its last slash, and one with no slash is kept whole.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"people/c8214730172", "c8214730172"},
        {"http://www.google.com/m8/feeds/contacts/user%40example.com/base/7a2f9c", "7a2f9c"},
        {"plain", "plain"},
    };
    for (const auto& [identifier, expected] : cases) {
        GoogleContact entry;
        entry.identifier = QString::fromLatin1(identifier);
        EXPECT_EQ(text(entry.usableIdentifier()), expected) << identifier;
    }
}

TEST(GoogleContactEntry, SearchKeyLeavesOutInvalidAddressesAndNumbers)
{
    GoogleContact entry;
    entry.fullName = QStringLiteral("Ada Lovelace");
    entry.emailAddresses = {{QStringLiteral("not an address"), true}};
    entry.phoneNumbers = {{QStringLiteral("+1 (202) 555-0143"), true}, {QStringLiteral("12.34.56"), false}};
    // An invalid address and a malformed number are left out; the name is lowercased and the valid
    // number is kept as written, separated by single spaces.
    EXPECT_EQ(text(entry.searchKey()), "ada lovelace +1 (202) 555-0143");

    entry.emailAddresses.push_back({QStringLiteral("Ada@Example.COM"), false});
    // A valid address, lowercased, goes between the name and the numbers even though it is not
    // primary.
    EXPECT_EQ(text(entry.searchKey()), "ada lovelace ada@example.com +1 (202) 555-0143");
}

TEST(GoogleContactEntry, IdentitiesListAddressesThenNumbersInTheCountrysForm)
{
    GoogleContact entry;
    entry.emailAddresses = {{QStringLiteral("Ada@Example.COM"), false}, {QString(), true}};
    entry.phoneNumbers = {{QStringLiteral("(202) 555-0143"), true}, {QStringLiteral("not a number"), false}};
    const auto us = std::make_shared<CountryModel>(QStringLiteral("United States"), QStringLiteral("1"), QStringLiteral("US"));
    // With the US model, whose calling code is "1", "(202) 555-0143" becomes "+12025550143"; the
    // null address adds no entry.
    const QStringList identities = entry.identitiesWithCountryForLocalization(us);
    EXPECT_EQ(identities, (QStringList{QStringLiteral("email:ada@example.com"), QStringLiteral("phone:+12025550143"),
                                       QStringLiteral("phone:")}));
}

TEST(GooglePeopleParser, ReadsEveryFieldTheProgramUses)
{
    // The reply built here holds two people starting at number 7 and the next-page token "next".
    const QByteArray body = tavlo::test::peopleReply(7, 2, QStringLiteral("next"), QStringLiteral("https://photos.example/p.png"));
    const auto page = parseGooglePeoplePage(body);
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->entries.size(), 2u);
    EXPECT_EQ(text(page->nextPageToken), "next");
    const GoogleContact& first = *page->entries[0];
    EXPECT_EQ(text(first.usableIdentifier()), "c7");
    EXPECT_EQ(text(first.fullName), "Person Number 7");
    ASSERT_NE(first.primaryEmailAddress(), nullptr);
    EXPECT_EQ(text(first.primaryEmailAddress()->value), "person7@example.com");
    EXPECT_EQ(text(first.usablePhoneNumber()), "(555) 010-0007");
    EXPECT_EQ(first.organizations.size(), 1u);
    // The single organisation is not marked primary, so there is no primary organisation.
    EXPECT_EQ(first.primaryOrganization(), nullptr);
    EXPECT_EQ(text(first.photoLinkETag()), "photo-etag-7");
    EXPECT_EQ(first.photoLink->url, QUrl(QStringLiteral("https://photos.example/p.png")));
}

TEST(GooglePeopleParser, ADefaultPictureIsNoPictureAndUserFieldsAreRead)
{
    // The first person has a default photo and a user-defined field; the second has only a
    // resource name.
    const QByteArray body = R"({"connections":[{"resourceName":"people/c1","photos":[{"url":"https://p.example/a","default":true}],
        "userDefined":[{"key":"com.velmora.tavlo.publickey","value":"ab"}]},{"resourceName":"people/c2"}]})";
    const auto page = parseGooglePeoplePage(body);
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->entries.size(), 2u);
    // A default photo yields an empty photo etag, while a person with no photos has no photoLink
    // at all.
    EXPECT_TRUE(page->entries[0]->photoLinkETag().isEmpty());
    ASSERT_EQ(page->entries[0]->userDefinedFields.size(), 1u);
    EXPECT_EQ(text(page->entries[0]->userDefinedFields[0].value), "ab");
    EXPECT_FALSE(page->entries[1]->photoLink.has_value());
    // A reply without a next-page token leaves it null rather than empty.
    EXPECT_TRUE(page->nextPageToken.isNull());
}

TEST(GooglePeopleParser, RefusesWhatIsNotAListOfPeople)
{
    // Empty or non-JSON text, a top-level array, connections that are not an array, and an array
    // holding a non-object are all refused.
    const std::vector<QByteArray> bodies = {"", "not json", "[]", R"({"connections":{}})", R"({"connections":[1]})",
                                            R"({"connections":[{"names":[]},"x"]})"};
    for (const auto& body : bodies) EXPECT_FALSE(parseGooglePeoplePage(body).has_value()) << body.toStdString();

    // An object without connections parses as a page with no entries.
    const auto empty = parseGooglePeoplePage(R"({"totalPeople":0})");
    ASSERT_TRUE(empty.has_value()) << "an address book without connections is an empty page";
    EXPECT_TRUE(empty->entries.empty());
}

}  // namespace
