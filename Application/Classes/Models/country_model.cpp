/*
 * Writes a country's three texts to a JSON archive and reads them back into a new shared model.
 * Text that is missing or not a string reads back as null, so a null field survives a round trip.
 */
#include "Models/country_model.h"

#include <utility>

namespace {

// Gives a null QString, not an empty one, for a missing key or a non-string value such as a
// number.
QString textForKey(const QJsonObject& archive, const char* key)
{
    const QJsonValue value = archive.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

}  // namespace

CountryModel::CountryModel(QString name, QString code, QString flag)
    : name_(std::move(name)), code_(std::move(code)), flag_(std::move(flag))
{
}

QJsonObject CountryModel::encodeWithCoder() const
{
    QJsonObject archive;
    // Only null texts are left out; an empty but non-null text is still written under its key.
    if (!name_.isNull()) archive.insert(QStringLiteral("name"), name_);
    if (!code_.isNull()) archive.insert(QStringLiteral("code"), code_);
    if (!flag_.isNull()) archive.insert(QStringLiteral("flag"), flag_);
    return archive;
}

std::shared_ptr<CountryModel> CountryModel::initWithCoder(const QJsonObject& archive)
{
    return std::make_shared<CountryModel>(textForKey(archive, "name"), textForKey(archive, "code"),
                                          textForKey(archive, "flag"));
}
