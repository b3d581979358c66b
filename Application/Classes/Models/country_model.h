#pragma once

#include <QJsonObject>
#include <QString>

#include <memory>

// One country of the pop-up lists: the name shown, the international calling code as
// decimal digits without "+", and the two-letter region code (the default region for
// phone numbers and the name of the flag image). Missing texts are null.
class CountryModel {
public:
    CountryModel() = default;
    CountryModel(QString name, QString code, QString flag);

    QString name() const { return name_; }
    QString code() const { return code_; }
    QString flag() const { return flag_; }
    void setName(const QString& name) { name_ = name; }
    void setCode(const QString& code) { code_ = code; }
    void setFlag(const QString& flag) { flag_ = flag; }

    // The archive under the keys "name", "code" and "flag"; a key whose text is null is
    // left out and reads back as null.
    QJsonObject encodeWithCoder() const;
    static std::shared_ptr<CountryModel> initWithCoder(const QJsonObject& archive);

private:
    QString name_;
    QString code_;
    QString flag_;
};

using CountryModelPtr = std::shared_ptr<CountryModel>;
