#include "Core/country_manager.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <utility>

#include "Foundation/shared_instance.h"
#include "application_resources.h"

namespace {

SharedInstance<CountryManager>& sharedSlot()
{
    static SharedInstance<CountryManager> slot([] { return std::make_shared<CountryManager>(); });
    return slot;
}

}  // namespace

QString CountryManager::countryCodesResourcePath() { return tavlo::resources::countryCodesPath(); }

std::shared_ptr<CountryManager> CountryManager::sharedInstance() { return sharedSlot().get(); }

void CountryManager::replaceSharedInstance(std::shared_ptr<CountryManager> manager)
{
    sharedSlot().replace(std::move(manager));
}

CountryManager::CountryManager(QString resourcePath) : resourcePath_(std::move(resourcePath))
{
    populateDataFromPropertyList();
}

void CountryManager::populateDataFromPropertyList()
{
    QList<CountryModelPtr> countries;
    QStringList names;
    CountryModelPtr defaultCountry;
    QFile file(resourcePath_);
    if (file.open(QIODevice::ReadOnly)) {
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        for (const QJsonValue& element : document.array()) {
            const CountryModelPtr country = CountryModel::initWithCoder(element.toObject());
            countries.append(country);
            names.append(country->name());
            if (country->name() == QLatin1String("United States")) defaultCountry = country;
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    countries_ = std::move(countries);
    countryNames_ = std::move(names);
    defaultCountry_ = std::move(defaultCountry);
}

QList<CountryModelPtr> CountryManager::countries() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return countries_;
}

QStringList CountryManager::countryNames() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return countryNames_;
}

CountryModelPtr CountryManager::defaultCountry() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return defaultCountry_;
}

void CountryManager::setCountries(const QList<CountryModelPtr>& countries)
{
    std::lock_guard<std::mutex> guard(mutex_);
    countries_ = countries;
}

void CountryManager::setCountryNames(const QStringList& names)
{
    std::lock_guard<std::mutex> guard(mutex_);
    countryNames_ = names;
}

void CountryManager::setDefaultCountry(const CountryModelPtr& country)
{
    std::lock_guard<std::mutex> guard(mutex_);
    defaultCountry_ = country;
}
