/*
 * Tests CountryManager on both its built-in list and list files written to a temporary folder. The
 * built-in test checks every entry: a unique name, a unique two-letter region, a numeric calling
 * code the core accepts, and a code the phone formatter keeps. The file tests check that file
 * order is kept, that the default is the last entry named exactly "United States", and that a
 * missing or malformed file gives empty lists and no default.
 */
#include "Core/country_manager.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <string>

#include "Core/phone_number_formatter.h"
#include "core/server/identity_normalisation.h"
#include "support/temp_dir.h"

namespace {

using tavlo::test::temp_dir;

// Always writes to the same file name in the folder. A failed open is reported but the path is
// still returned.
QString writeResource(const temp_dir& dir, const QByteArray& content)
{
    const QString path = QString::fromStdString(dir.str() + "/Country Codes.json");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
}

TEST(CountryManager, TheBuiltInListHoldsCountriesTheCoreAccepts)
{
    CountryManager manager;
    const auto countries = manager.countries();
    // More than 200 entries is taken as proof that the list comes from the library's full set of
    // regions, not a short hand-made one.
    ASSERT_GT(countries.size(), 200) << "the list is made from the phone-number library's regions";
    ASSERT_EQ(manager.countryNames().size(), countries.size());

    const auto us = manager.defaultCountry();
    ASSERT_NE(us, nullptr);
    EXPECT_EQ(us->name().toStdString(), "United States");
    EXPECT_EQ(us->code().toStdString(), "1");
    EXPECT_EQ(us->flag().toStdString(), "US");

    // Each region code must be exactly two capital letters, for example "GB".
    const QRegularExpression region(QStringLiteral("^[A-Z]{2}$"));
    QSet<QString> names;
    QSet<QString> flags;
    for (qsizetype i = 0; i < countries.size(); ++i) {
        const auto& country = countries[i];
        const std::string name = country->name().toStdString();
        EXPECT_EQ(manager.countryNames()[i], country->name());
        EXPECT_FALSE(country->name().isEmpty());
        EXPECT_TRUE(region.match(country->flag()).hasMatch()) << name << ": " << country->flag().toStdString();
        bool numeric = false;
        const int code = country->code().toInt(&numeric);
        EXPECT_TRUE(numeric) << name;
        // calling_codes is the core's set of accepted codes, so each listed country must be one
        // the core will take.
        EXPECT_TRUE(calling_codes.count(code)) << name << ": the core refuses the calling code " << code;
        EXPECT_FALSE(names.contains(country->name())) << name << " twice";
        EXPECT_FALSE(flags.contains(country->flag())) << name << " shares its region";
        names.insert(country->name());
        flags.insert(country->flag());
        // A "+" number of the country's own calling code is kept whatever its region.
        const QString number = QStringLiteral("+%1 555 0100").arg(code);
        // For example, in "+44 555 0100" with GB the "+44" must survive. If the formatter changed
        // the prefix, the region would be one the library does not know.
        EXPECT_TRUE(PhoneNumberFormatter::localizePhoneNumber(number, country).startsWith(
            QStringLiteral("+%1").arg(code)))
            << name << ": the phone-number library does not know the region " << country->flag().toStdString();
    }
    // Spot-checks a few major regions to make sure none is filtered out.
    for (const char* expected : {"GB", "DE", "FR", "IN", "JP", "BR", "CA"})
        EXPECT_TRUE(flags.contains(QLatin1String(expected))) << expected << " is missing";
}

TEST(CountryManager, KeepsTheResourcesOrderAndFindsTheDefaultByExactName)
{
    temp_dir dir;
    // Shows that matching is case-sensitive ("united states" is not the default), that a missing
    // "flag" is allowed, and that there are two exact "United States" entries.
    const QString path = writeResource(dir, R"([
        {"name": "Zambia", "code": "260", "flag": "ZM"},
        {"name": "united states", "code": "1", "flag": "XX"},
        {"name": "United States", "code": "1", "flag": "US"},
        {"name": "Albania", "code": "355"},
        {"name": "United States", "code": "1", "flag": "U2"}
    ])");
    CountryManager manager(path);
    const auto countries = manager.countries();
    ASSERT_EQ(countries.size(), 5);
    EXPECT_EQ(manager.countryNames(),
              QStringList({"Zambia", "united states", "United States", "Albania", "United States"}));
    EXPECT_EQ(countries[0]->code().toStdString(), "260");
    // Albania has no "flag" key, so its flag is a null QString, not an empty one.
    EXPECT_TRUE(countries[3]->flag().isNull()) << "a missing entry reads as nothing";
    ASSERT_NE(manager.defaultCountry(), nullptr);
    // Index 4 wins over index 2, so the search keeps the last exact match and does not stop at the
    // first.
    EXPECT_EQ(manager.defaultCountry(), countries[4]) << "the last element named exactly \"United States\" wins";
}

TEST(CountryManager, AMissingOrUnreadableResourceLeavesTheListsEmpty)
{
    temp_dir dir;
    // One path that does not exist and one file holding malformed JSON: both failures must end the
    // same way.
    const QString paths[] = {
        QString::fromStdString(dir.str() + "/missing.json"),
        writeResource(dir, "{not json"),
    };
    for (const QString& path : paths) {
        CountryManager manager(path);
        EXPECT_TRUE(manager.countries().isEmpty()) << path.toStdString();
        EXPECT_TRUE(manager.countryNames().isEmpty()) << path.toStdString();
        EXPECT_EQ(manager.defaultCountry(), nullptr) << path.toStdString();
    }
}

}  // namespace
