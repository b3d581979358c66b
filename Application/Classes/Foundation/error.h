#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

// A failure as the application passes it around: its component's domain, a code (the core
// interface's or the user agent's result code, or the component's own), and details.
// Operations hand it over as std::optional<Error>, empty meaning success.
struct Error {
    QString domain;
    std::int64_t code = 0;
    QVariantMap userInfo;

    bool operator==(const Error&) const = default;
};

using OptionalError = std::optional<Error>;

// A result code turned into an error of the domain: 0 is success (no error), every other
// value, negative ones included, an error with exactly that code.
OptionalError errorWithResponseCode(const QString& domain, std::int64_t code);

// The components' error domains.
inline constexpr const char SIPClientServiceErrorDomain[] = "com.velmora.tavlo.SIPClientServiceErrorDomain";
inline constexpr const char CommunicatorServiceErrorDomain[] = "com.velmora.tavlo.CommunicatorServiceErrorDomain";
inline constexpr const char ContactsCoordinatorErrorDomain[] = "com.velmora.tavlo.ContactsCoordinatorError";
inline constexpr const char MessageCoordinatorErrorDomain[] = "com.velmora.tavlo.MessageCoordinatorError";
