// Writes the country list of the application ("Country Codes") as a JSON array of
// {"name", "code", "flag"}: one entry per region of the phone-number library whose calling
// code the chat core accepts and whose territory Qt can name, sorted by name.
//
// Usage: tavlo_generate_country_codes OUTPUT

#include <QCollator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Core/Formatters/phone_numbers.h"
#include "core/server/identity_normalisation.h"

namespace {

// One output entry: Qt's territory name, the calling code as decimal text and the region code,
// which is written as "flag".
struct Country {
    QString name;
    QString code;
    QString flag;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::vector<Country> countries;
    for (const auto& region : tavlo::phone_numbers::supportedRegions()) {
        const QString flag = QString::fromStdString(region.code);
        // A region whose calling code the core does not accept is skipped with a note on standard
        // error; the run goes on.
        if (!calling_codes.count(region.callingCode)) {
            std::fprintf(stderr, "country list: %s left out, the core refuses its calling code %d\n",
                         region.code.c_str(), region.callingCode);
            continue;
        }
        // codeToTerritory returns AnyTerritory for a code Qt does not know, and such a region is
        // skipped.
        const QLocale::Territory territory = QLocale::codeToTerritory(flag);
        if (territory == QLocale::AnyTerritory) {
            std::fprintf(stderr, "country list: %s left out, Qt has no name for it\n", region.code.c_str());
            continue;
        }
        countries.push_back({QLocale::territoryToString(territory), QString::number(region.callingCode), flag});
    }
    // A fixed United States English collator, so the order does not depend on the locale of the
    // machine that builds.
    QCollator collator{QLocale(QLocale::English, QLocale::UnitedStates)};
    std::sort(countries.begin(), countries.end(), [&](const Country& a, const Country& b) {
        const int order = collator.compare(a.name, b.name);
        // Equal names fall back to the region code, so the comparison is strict and the order is
        // the same on every run, even though std::sort is not stable.
        return order != 0 ? order < 0 : a.flag < b.flag;
    });
    // A list without "United States" is treated as broken: nothing is written and the exit code is
    // 1.
    if (std::none_of(countries.begin(), countries.end(),
                     [](const Country& c) { return c.name == QLatin1String("United States"); })) {
        std::fprintf(stderr, "country list: no \"United States\" among %zu countries\n", countries.size());
        return 1;
    }

    QJsonArray list;
    for (const Country& country : countries)
        list.append(QJsonObject{{"name", country.name}, {"code", country.code}, {"flag", country.flag}});
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed run
    // leaves an earlier list as it was.
    QSaveFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(list).toJson(QJsonDocument::Indented)) < 0 ||
        !out.commit()) {
        std::fprintf(stderr, "country list: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
