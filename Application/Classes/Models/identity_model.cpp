/*
 * Turns an identity's text, verified flag and type into a JSON archive and back into a new shared
 * model. Values that are missing or of the wrong JSON kind read back as null, false and
 * IdentityTypeUnknown.
 */
#include "Models/identity_model.h"

#include <utility>

IdentityModel::IdentityModel(QString stringValue, bool isVerified, IdentityType type)
    : stringValue_(std::move(stringValue)), isVerified_(isVerified), type_(type)
{
}

QJsonObject IdentityModel::encodeWithCoder() const
{
    QJsonObject archive;
    if (!stringValue_.isNull()) archive.insert(QStringLiteral("stringValue"), stringValue_);
    // The flag and the type are always written, even at their defaults, unlike the text.
    archive.insert(QStringLiteral("isVerified"), isVerified_);
    archive.insert(QStringLiteral("type"), static_cast<qint64>(type_));
    return archive;
}

std::shared_ptr<IdentityModel> IdentityModel::initWithCoder(const QJsonObject& archive)
{
    const QJsonValue text = archive.value(QStringLiteral("stringValue"));
    const QJsonValue verified = archive.value(QStringLiteral("isVerified"));
    const QJsonValue type = archive.value(QStringLiteral("type"));
    // A type that is missing or not a number reads as 0, which is IdentityTypeUnknown.
    const qint64 typeNumber = type.isDouble() ? type.toInteger() : 0;
    // Only numbers that fit the enum's 32-bit base are cast. A number outside that range, such as
    // -1, becomes IdentityTypeUnknown. An unnamed number within it, such as 7, is kept as it is.
    return std::make_shared<IdentityModel>(
        text.isString() ? text.toString() : QString(), verified.isBool() && verified.toBool(),
        typeNumber >= 0 && typeNumber <= 0xFFFFFFFF ? static_cast<IdentityType>(typeNumber) : IdentityTypeUnknown);
}
