#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

// Query strings of URLs: building one from parameters and reading one parameter back.
class URLParser {
public:
    using Parameters = QList<QPair<QString, QString>>;

    // The base, then "?" before the first and "&" before every other parameter: the name as
    // it is, "=" and the value encoded.
    static QUrl urlForBaseURL(const QString& base, const Parameters& parameters);
    // The value of the first "name=value" piece of the query (after the last "?", or
    // without one after the last "#"), decoded; a null text when there is none.
    static QString extractURLParameter(const QString& name, const QUrl& url);
    // ASCII letters and digits stay, a blank becomes "+", every other byte of the UTF-8
    // text becomes "%" and two lower-case hexadecimal digits.
    static QString stringByEncodingURLFormat(const QString& text);
    // "+" becomes a blank, then percent escapes are read as UTF-8.
    static QString stringByDecodingURLFormat(const QString& text);
};
