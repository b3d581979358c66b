/*
 * Tests four Core helpers with table-driven cases: building and parsing identity texts, checking
 * and localising phone numbers and checking them live while typing, checking public keys with and
 * without a nickname, and building alert errors. Each row goes through the static function under
 * test, and the row's text or reason is streamed into the failure message so a failing row can be
 * found. The live-check test gives every row a fresh formatter and recording delegate, so delegate
 * calls never carry over between rows. The tests share no state.
 */
#include "Core/alert_manager.h"
#include "Core/identity_formatter.h"
#include "Core/phone_number_formatter.h"
#include "Core/public_key_validator.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The building rows show the whole text is lowercased, including non-ASCII letters, and prefixed
// by type: "MiXeD" of unknown type becomes plain "mixed", and an empty email text still gets
// "email:".
TEST(IdentityFormatter, BuildsAndTakesApartIdentityTexts)
{
    struct Case {
        QString text;
        IdentityType type;
        QString identity;
    };
    const Case building[] = {
        {"Some.One@Example.COM", IdentityTypeEmail, "email:some.one@example.com"},
        {"+16502530000", IdentityTypePhoneNumber, "phone:+16502530000"},
        {"MiXeD", IdentityTypeUnknown, "mixed"},
        {QString::fromUtf8("ÄNNE@EXAMPLE.DE"), IdentityTypeEmail, QString::fromUtf8("email:änne@example.de")},
        {"", IdentityTypeEmail, "email:"},
    };
    for (const auto& c : building)
        EXPECT_EQ(IdentityFormatter::identityFromContactInformation(c.text, c.type), c.identity) << c.text.toStdString();

    // Each row fixes, for one identity text, the type read from it, what identityFromIdentity
    // leaves, and what contactInformationFromIdentity leaves.
    struct Parts {
        QString identity;
        IdentityType type;
        QString fromIdentity;
        QString contactInformation;
    };
    // The type is read only from an exact lowercase prefix at the start, so "Email:" counts as
    // unknown, and contactInformationFromIdentity then returns the text unchanged; in "my
    // phone:+1650" the cut takes "my pho".
    const Parts parts[] = {
        {"email:a@example.com", IdentityTypeEmail, "a@example.com", "a@example.com"},
        {"phone:+16502530000", IdentityTypePhoneNumber, "+16502530000", "+16502530000"},
        // "phone:" in the middle: no type, and only identityFromIdentity cuts six characters.
        {"my phone:+1650", IdentityTypeUnknown, "ne:+1650", "my phone:+1650"},
        {"Email:a@example.com", IdentityTypeUnknown, "Email:a@example.com", "Email:a@example.com"},
        {"plain text", IdentityTypeUnknown, "plain text", "plain text"},
        {"", IdentityTypeUnknown, "", ""},
    };
    // Running every reader on every row pins the three functions against each other, not just
    // singly.
    for (const auto& p : parts) {
        EXPECT_EQ(IdentityFormatter::identityTypeFromIdentity(p.identity), p.type) << p.identity.toStdString();
        EXPECT_EQ(IdentityFormatter::identityFromIdentity(p.identity), p.fromIdentity) << p.identity.toStdString();
        EXPECT_EQ(IdentityFormatter::contactInformationFromIdentity(p.identity), p.contactInformation)
            << p.identity.toStdString();
    }
}

// The rows pin the rule: 6 to 15 ASCII digits, one optional leading plus, and spaces, parentheses
// and hyphens as separators; a period, a letter, full-width digits or a trailing line break fail
// the whole text.
TEST(PhoneNumberFormatter, AcceptsSixToFifteenDigitsWithAnOptionalPlus)
{
    const struct {
        QString text;
        bool valid;
        const char* why;
    } cases[] = {
        {"(650) 253-0000", true, "national form with separators"},
        {"+1 (650) 253-0000", true, "international form with separators"},
        {"+12345678901234", true, "a plus and 14 digits"},
        {"+1 (234) 567 890-12345", true, "15 digits written with separators (E.164's longest)"},
        {"123456789012345", true, "15 digits"},
        {"1234567890123456", false, "16 digits"},
        {"123456", true, "6 digits"},
        {"12345", false, "5 digits"},
        {"650.253.0000", false, "periods between the digits"},
        {"++16502530000", false, "two plus signs"},
        {"1650253000+", false, "a plus at the end"},
        {"650 253 000a", false, "a letter"},
        {"6502530000\n", false, "a trailing line break"},
        {QString::fromUtf8("６５０２５３００００"), false, "full-width digits"},
        {"", false, "nothing"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PhoneNumberFormatter::stringIsValidPhoneNumber(c.text), c.valid) << c.why;
}

// A number starting with a plus ignores the country, so "+44 20 7946 0018" with the US gives
// "+442079460018"; a national number needs the country's region, so under "Nowhere", whose region
// is a null string, it gives a null QString.
TEST(PhoneNumberFormatter, LocalisesToE164WithTheCountrysRegion)
{
    const auto us = std::make_shared<CountryModel>("United States", "1", "US");
    const auto gb = std::make_shared<CountryModel>("United Kingdom", "44", "GB");
    const auto de = std::make_shared<CountryModel>("Germany", "49", "DE");
    const auto nowhere = std::make_shared<CountryModel>("Nowhere", "0", QString());
    const struct {
        QString number;
        CountryModelPtr country;
        QString e164;  // null: cannot be localised
    } cases[] = {
        {"(650) 253-0000", us, "+16502530000"},
        {"650-253-0000", us, "+16502530000"},
        {"+44 20 7946 0018", us, "+442079460018"},
        {"020 7946 0018", gb, "+442079460018"},
        {"030 123456", de, "+4930123456"},
        {"+1 650 253 0000", nowhere, "+16502530000"},
        {"650 253 0000", nowhere, QString()},
        {"not a number", us, QString()},
        {"", us, QString()},
        {"+", us, QString()},
    };
    // Every row has a country, so the failure message can read its name.
    for (const auto& c : cases)
        EXPECT_EQ(PhoneNumberFormatter::localizePhoneNumber(c.number, c.country), c.e164)
            << c.number.toStdString() << " in " << c.country->name().toStdString();
}

// Only null arguments throw: a null QString throws here, while the empty string "" in the
// localising test returns a null QString instead, so the check is on nullness, not on emptiness.
TEST(PhoneNumberFormatter, RefusesAMissingNumberOrCountry)
{
    const auto us = std::make_shared<CountryModel>("United States", "1", "US");
    try {
        PhoneNumberFormatter::localizePhoneNumber(QString(), us);
        ADD_FAILURE() << "no exception for a missing number";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Phone number argument cannot be nil.");
    }
    try {
        PhoneNumberFormatter::localizePhoneNumber(QStringLiteral("6502530000"), nullptr);
        ADD_FAILURE() << "no exception for a missing country";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Country argument cannot be nil.");
    }
}

// Records each callback as a pair of the proposed text and the text to validate, converted to
// std::string so rows can compare them with plain literals.
class RecordingDelegate : public PhoneNumberFormatterDelegate {
public:
    void phoneNumberFormatter(PhoneNumberFormatter&, const QString& proposed, const QString& validate) override
    {
        calls.push_back({proposed.toStdString(), validate.toStdString()});
    }
    std::vector<std::pair<std::string, std::string>> calls;
};

// The rows pin the live check: deleting is always accepted; typing a letter or a lone plus is
// refused; the delegate gets the proposed text and a form without separators, e.g. "(650) 253"
// gives "650253", and is not told when the original already had 15 or more characters, unless the
// field is cleared.
TEST(PhoneNumberFormatter, LiveCheckKeepsTypingToDigitsAndAlwaysAllowsDeleting)
{
    const struct {
        QString original;
        QString proposed;
        bool accepted;
        // What the delegate hears: nothing, or the text to validate.
        const char* toValidate;
    } cases[] = {
        {"", "6", true, "6"},
        {"(650) 25", "(650) 253", true, "650253"},
        {"", "+", false, ""},
        {"650", "650a", false, "650"},
        {"12345678901234", "123456789012345", true, "123456789012345"},  // the 15th digit
        {"(650) 253-00000", "(650) 253-000001", true, nullptr},  // the old text had 15 characters: not told
        {"1234567890123", "12345678901234", true, "12345678901234"},
        {"123456789012345", "1234567890123456", false, nullptr},  // a 16th digit
        {"123456789012345", "12345678901234", true, nullptr},  // deleting from a long text: not told
        {"650a", "650", true, "650"},
        {"+1650", "+165", true, "+165"},  // deleting is always fine, even with a plus left
        {"123456789012345", "", true, ""},  // cleared: told even after a long text
        {"65", "6 5", true, "65"},
    };
    for (const auto& c : cases) {
        // A new formatter and delegate per row keep the call count at exactly zero or one.
        PhoneNumberFormatter formatter;
        const auto delegate = std::make_shared<RecordingDelegate>();
        formatter.setDelegate(delegate);
        EXPECT_EQ(formatter.isPartialStringValid(c.proposed, c.original), c.accepted)
            << c.original.toStdString() << " -> " << c.proposed.toStdString();
        // A null toValidate means the delegate must not be called at all; otherwise the proposed
        // text must reach it unchanged as the first argument.
        if (c.toValidate) {
            ASSERT_EQ(delegate->calls.size(), 1u) << c.original.toStdString() << " -> " << c.proposed.toStdString();
            EXPECT_EQ(delegate->calls[0].first, c.proposed.toStdString());
            EXPECT_EQ(delegate->calls[0].second, c.toValidate);
        } else {
            EXPECT_TRUE(delegate->calls.empty()) << c.original.toStdString() << " -> " << c.proposed.toStdString();
        }
    }
    // Without a delegate the check still runs and accepts a first digit typed into a null
    // original.
    PhoneNumberFormatter withoutDelegate;
    EXPECT_TRUE(withoutDelegate.isPartialStringValid(QStringLiteral("1"), QString()));
}

// A key is exactly 64 hex digits of either case; with a nickname it is key, comma, then a nickname
// that is not empty, not just a blank, not ending in a blank and under 129 bytes, so no row passes
// both checks.
TEST(PublicKeyValidator, ChecksKeysAloneAndWithANickname)
{
    const QString key = QStringLiteral("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789");
    // Guards the derived rows: left(63) and the appended "0" only give 63 and 65 digits if the
    // base has 64.
    ASSERT_EQ(key.size(), 64);
    const struct {
        QString text;
        bool key;
        bool keyWithNickname;
        const char* why;
    } cases[] = {
        {key, true, false, "64 digits of either case"},
        {key.left(63), false, false, "63 digits"},
        {key + "0", false, false, "65 digits"},
        {key.left(63) + "g", false, false, "a letter that is no digit"},
        {key + "\n", false, false, "a trailing line break"},
        {key + ",Ann", false, true, "key, comma, nickname"},
        {key + ",", false, false, "nothing after the comma"},
        {key + ", ", false, false, "a blank after the comma"},
        {key + ";Ann", false, false, "a semicolon"},
        {key + ",Ann ", false, false, "a nickname ending in a blank"},
        {key + "," + QString(129, QLatin1Char('a')), false, false, "a nickname of 129 bytes"},
        {key.left(63) + "x,Ann", false, false, "a bad key with a nickname"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PublicKeyValidator::stringIsValidPublicKey(c.text), c.key) << c.why;
        EXPECT_EQ(PublicKeyValidator::stringIsValidPublicKeyWithNickname(c.text), c.keyWithNickname) << c.why;
    }
}

// The name passed in becomes the error's domain unchanged, with code 1 and no user info.
TEST(AlertManager, AnErrorForThePaneCarriesTheKeyAsItsDomain)
{
    const Error error = AlertManager::errorWithName(QStringLiteral("E_USER_CREATION_FAILED"));
    EXPECT_EQ(error.domain.toStdString(), "E_USER_CREATION_FAILED");
    EXPECT_EQ(error.code, 1);
    EXPECT_TRUE(error.userInfo.isEmpty());
}

}  // namespace
