#include "Core/Google/google_service_configuration.h"

#include "Core/Foundation/user_defaults.h"

GoogleServiceConfiguration GoogleServiceConfiguration::fromUserDefaults(const UserDefaults& defaults)
{
    GoogleServiceConfiguration configuration;
    auto text = [&defaults](const char* key) { return defaults.stringForKey(QLatin1String(key)); };
    if (auto value = text(GoogleClientIdentifierDefaultsKey)) configuration.clientIdentifier = value->trimmed();
    if (auto value = text(GoogleClientSecretDefaultsKey)) configuration.clientSecret = value->trimmed();
    if (auto value = text(GoogleAuthorizationURLDefaultsKey); value && !value->isEmpty())
        configuration.authorizationUrl = QUrl(*value);
    if (auto value = text(GoogleTokenURLDefaultsKey); value && !value->isEmpty())
        configuration.accessTokenUrl = QUrl(*value);
    if (auto value = text(GoogleAPIOriginDefaultsKey); value && !value->isEmpty()) configuration.apiOrigin = QUrl(*value);
    return configuration;
}
