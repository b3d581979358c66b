#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

#include "Models/country_model.h"

// The countries of the pop-up lists, loaded once from the application's resource
// "Country Codes" (a JSON array of objects with the texts "name", "code" and "flag"), in
// the resource's order. The resource is made at build time from the phone-number
// library's regions and the toolkit's territory names.
class CountryManager {
public:
    // The resource built into the application.
    static QString countryCodesResourcePath();

    // The one manager, loaded from the built-in resource on first use; replaceable by tests.
    static std::shared_ptr<CountryManager> sharedInstance();
    static void replaceSharedInstance(std::shared_ptr<CountryManager> manager);

    // Loads the list at once from the resource at the path.
    explicit CountryManager(QString resourcePath = countryCodesResourcePath());

    // Reads the resource and fills the lists. A missing or unreadable resource leaves them
    // empty and no default country; nothing is reported.
    void populateDataFromPropertyList();

    QList<CountryModelPtr> countries() const;
    QStringList countryNames() const;
    // The country named exactly "United States"; null when the list has none.
    CountryModelPtr defaultCountry() const;
    void setCountries(const QList<CountryModelPtr>& countries);
    void setCountryNames(const QStringList& names);
    void setDefaultCountry(const CountryModelPtr& country);

private:
    mutable std::mutex mutex_;
    QString resourcePath_;
    QList<CountryModelPtr> countries_;
    QStringList countryNames_;
    CountryModelPtr defaultCountry_;
};
