#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>

// The kind of an identity text: "email:..." or "phone:...".
enum IdentityType : std::uint32_t {
    IdentityTypeUnknown = 0,
    IdentityTypeEmail = 1,
    IdentityTypePhoneNumber = 2,
};

// One identity of the local user, with whether its verification code was accepted. Held
// by shared pointer: two models are the same identity only when they are the same object.
class IdentityModel {
public:
    IdentityModel() = default;
    IdentityModel(QString stringValue, bool isVerified, IdentityType type);

    QString stringValue() const { return stringValue_; }
    bool isVerified() const { return isVerified_; }
    IdentityType type() const { return type_; }
    void setStringValue(const QString& value) { stringValue_ = value; }
    void setIsVerified(bool verified) { isVerified_ = verified; }
    void setType(IdentityType type) { type_ = type; }

    // The archive under the keys "stringValue", "isVerified" and "type"; missing keys read
    // back as null, false and 0.
    QJsonObject encodeWithCoder() const;
    static std::shared_ptr<IdentityModel> initWithCoder(const QJsonObject& archive);

private:
    QString stringValue_;
    bool isVerified_ = false;
    IdentityType type_ = IdentityTypeUnknown;
};

using IdentityModelPtr = std::shared_ptr<IdentityModel>;
