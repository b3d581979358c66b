/*
 * Builds the Google import's settings from the user defaults and, on request, widens the
 * process-wide TLS trust with a PEM file of certificate authorities. fromUserDefaults only reads
 * settings. trustCertificateAuthorities replaces the default SSL configuration, so only requests
 * made after it see the added authorities.
 */
#include "Core/Google/google_service_configuration.h"

#include <QSslConfiguration>

#include "Foundation/app_log.h"
#include "Foundation/user_defaults.h"

GoogleServiceConfiguration GoogleServiceConfiguration::fromUserDefaults(const UserDefaults& defaults)
{
    GoogleServiceConfiguration configuration;
    auto text = [&defaults](const char* key) { return defaults.stringForKey(QLatin1String(key)); };
    // The identifier, secret and file name are trimmed. The three URLs instead keep their built-in
    // defaults when the setting is absent or empty, and are taken untrimmed.
    if (auto value = text(GoogleClientIdentifierDefaultsKey)) configuration.clientIdentifier = value->trimmed();
    if (auto value = text(GoogleClientSecretDefaultsKey)) configuration.clientSecret = value->trimmed();
    if (auto value = text(GoogleAuthorizationURLDefaultsKey); value && !value->isEmpty())
        configuration.authorizationUrl = QUrl(*value);
    if (auto value = text(GoogleTokenURLDefaultsKey); value && !value->isEmpty())
        configuration.accessTokenUrl = QUrl(*value);
    if (auto value = text(GoogleAPIOriginDefaultsKey); value && !value->isEmpty()) configuration.apiOrigin = QUrl(*value);
    if (auto value = text(GoogleCertificateAuthoritiesFileDefaultsKey)) configuration.certificateAuthoritiesFile = value->trimmed();
    return configuration;
}

bool GoogleServiceConfiguration::trustCertificateAuthorities() const
{
    // When no file is named there is nothing to add, and that counts as success.
    if (certificateAuthoritiesFile.isEmpty()) return true;
    const QList<QSslCertificate> added = QSslCertificate::fromPath(certificateAuthoritiesFile, QSsl::Pem);
    if (added.isEmpty()) {
        appLog(QStringLiteral("WARNING: No certificate in the Google certificate authorities file %1").arg(certificateAuthoritiesFile));
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // A set list ends the loading of the system's authorities on demand: they go in whole.
    QList<QSslCertificate> trusted = tls.caCertificates();
    // The current list comes first, then the system's, then the file's. Duplicates are skipped, so
    // a second call adds nothing.
    for (const QList<QSslCertificate>& more : {QSslConfiguration::systemCaCertificates(), added})
        for (const QSslCertificate& certificate : more)
            if (!trusted.contains(certificate)) trusted.append(certificate);
    tls.setCaCertificates(trusted);
    QSslConfiguration::setDefaultConfiguration(tls);
    return true;
}
