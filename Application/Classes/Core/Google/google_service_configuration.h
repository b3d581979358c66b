#pragma once

#include <chrono>

#include <QString>
#include <QUrl>

class UserDefaults;

// Settings of the Google import. The client identifier and secret are the ones Google
// issues for this program; they are never part of the sources, and an empty identifier
// turns the import off.
inline constexpr const char GoogleClientIdentifierDefaultsKey[] = "com.velmora.tavlo.defaults.googleClientIdentifier";
inline constexpr const char GoogleClientSecretDefaultsKey[] = "com.velmora.tavlo.defaults.googleClientSecret";
inline constexpr const char GoogleAuthorizationURLDefaultsKey[] = "com.velmora.tavlo.defaults.googleAuthorizationURL";
inline constexpr const char GoogleTokenURLDefaultsKey[] = "com.velmora.tavlo.defaults.googleTokenURL";
inline constexpr const char GoogleAPIOriginDefaultsKey[] = "com.velmora.tavlo.defaults.googleAPIOrigin";
// A PEM file of certificate authorities trusted besides the system's, for endpoints moved
// to a host the system does not vouch for.
inline constexpr const char GoogleCertificateAuthoritiesFileDefaultsKey[] =
    "com.velmora.tavlo.defaults.googleCertificateAuthoritiesFile";

// The settings above belong to the installation, not to the user: the first-run wipe and the
// application's reset keep them, or the import would be off from the first run on.
inline constexpr const char* GoogleServiceConfigurationDefaultsKeys[] = {
    GoogleClientIdentifierDefaultsKey, GoogleClientSecretDefaultsKey, GoogleAuthorizationURLDefaultsKey,
    GoogleTokenURLDefaultsKey,         GoogleAPIOriginDefaultsKey,    GoogleCertificateAuthoritiesFileDefaultsKey,
};

// What the sign-in asks for: the e-mail address and the address book.
inline constexpr const char GoogleOAuthScopes[] = "email https://www.googleapis.com/auth/contacts";

struct GoogleServiceConfiguration {
    QString clientIdentifier;
    QString clientSecret;
    QUrl authorizationUrl{QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth")};
    QUrl accessTokenUrl{QStringLiteral("https://oauth2.googleapis.com/token")};
    // The only origin that ever sees the access token.
    QUrl apiOrigin{QStringLiteral("https://people.googleapis.com")};
    QString certificateAuthoritiesFile;
    // How long a sign-in may wait for the browser to come back before it ends as failed.
    std::chrono::milliseconds signInTimeout{std::chrono::minutes(5)};

    // Adds the certificates of certificateAuthoritiesFile to those the process's TLS
    // clients trust (the sign-in's, the feed's and the photos' requests all take the
    // process's defaults). False when the file is named but gives no certificate.
    bool trustCertificateAuthorities() const;

    // The defaults above, overridden by the settings that are present.
    static GoogleServiceConfiguration fromUserDefaults(const UserDefaults& defaults);
};

// The error domain of the Google import and its codes.
inline constexpr const char GDataServiceErrorDomain[] = "com.velmora.tavlo.GDataServiceErrorDomain";
enum GDataServiceErrorCode : int {
    GDataServiceErrorClientIdentifierMissing = 1,
    GDataServiceErrorNotAuthorized = 2,
    GDataServiceErrorNetwork = 3,
    GDataServiceErrorHTTPStatus = 4,
    GDataServiceErrorMalformedReply = 5,
    GDataServiceErrorOffOrigin = 6,
    GDataServiceErrorNotAnImage = 7,
    GDataServiceErrorAuthentication = 8,
    GDataServiceErrorSignInTimedOut = 9,
};
