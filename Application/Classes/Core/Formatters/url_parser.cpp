/*
 * Builds query strings onto a base text and reads single parameters back out of a URL, with
 * form-style encoding: letters and digits kept, blanks as "+", and every other UTF-8 byte
 * percent-escaped.
 */
#include "Core/Formatters/url_parser.h"

#include <QByteArray>
#include <QStringList>

QUrl URLParser::urlForBaseURL(const QString& base, const Parameters& parameters)
{
    QString text = base;
    bool first = true;
    for (const auto& [name, value] : parameters) {
        text += QLatin1Char(first ? '?' : '&') + name + QLatin1Char('=') + stringByEncodingURLFormat(value);
        first = false;
    }
    return QUrl(text);
}

QString URLParser::extractURLParameter(const QString& name, const QUrl& url)
{
    const QString text = url.toString(QUrl::FullyEncoded);
    qsizetype mark = text.lastIndexOf(QLatin1Char('?'));
    if (mark < 0) mark = text.lastIndexOf(QLatin1Char('#'));
    if (mark < 0) return {};
    const QStringList pieces = text.mid(mark + 1).split(QLatin1Char('&'));
    for (const QString& piece : pieces) {
        const QStringList parts = piece.split(QLatin1Char('='));
        // A piece like "k=a=b" splits into three parts and is skipped, and so is a bare "k".
        if (parts.size() == 2 && parts[0] == name) return stringByDecodingURLFormat(parts[1]);
    }
    return {};
}

QString URLParser::stringByEncodingURLFormat(const QString& text)
{
    static const char digits[] = "0123456789abcdef";
    QString encoded;
    for (const char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) {
            encoded += QLatin1Char(c);
        } else if (byte == ' ') {
            encoded += QLatin1Char('+');
        } else {
            encoded += QLatin1Char('%');
            // The high nibble comes first. For example, "é" is the UTF-8 bytes C3 A9 and becomes
            // "%c3%a9".
            encoded += QLatin1Char(digits[byte >> 4]);
            encoded += QLatin1Char(digits[byte & 0xF]);
        }
    }
    return encoded;
}

QString URLParser::stringByDecodingURLFormat(const QString& text)
{
    QString withBlanks = text;
    // Blanks are restored before percent decoding, so an escaped "%2B" still comes back as a plus.
    withBlanks.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QString::fromUtf8(QByteArray::fromPercentEncoding(withBlanks.toUtf8()));
}
