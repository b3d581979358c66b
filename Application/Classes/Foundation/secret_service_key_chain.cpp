// The keychain's Secret Service backend; libsecret stays in this one file.
#include <libsecret/secret.h>

#include <string>

#include "Foundation/app_log.h"
#include "Foundation/key_chain.h"

namespace {

constexpr const char* itemLabel = "Tavlo";

// Built once. Its single string attribute "name" carries the key, so lookups, stores and clears
// all match items by that attribute.
const SecretSchema* itemSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "org.tavlo.Keychain";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &schema;
}

// Frees the GError it is given, so callers must not use or free it afterwards.
void logFailure(const char* action, GError* error)
{
    QString line = QStringLiteral("ERROR: Secret Service: %1").arg(QString::fromUtf8(action));
    if (error) {
        line += QStringLiteral(": ") + QString::fromUtf8(error->message);
        g_error_free(error);
    }
    appLog(line);
}

}  // namespace

std::optional<QString> SecretServiceKeyChain::stringForKey(const QString& key)
{
    const std::string name = key.toStdString();
    GError* error = nullptr;
    // The nonpageable lookup returns the secret in memory that libsecret keeps out of swap; it
    // must be released with secret_password_free.
    gchar* text = secret_password_lookup_nonpageable_sync(itemSchema(), nullptr, &error, "name", name.c_str(), nullptr);
    if (error) {
        if (text) secret_password_free(text);
        logFailure("cannot read a keychain item", error);
        return std::nullopt;
    }
    // No error and no text means no item is stored under the name. The caller gets the same
    // nullopt it gets on a failure.
    if (!text) return std::nullopt;
    QString value = QString::fromUtf8(text);
    secret_password_free(text);
    return value;
}

bool SecretServiceKeyChain::setString(const QString& value, const QString& key)
{
    const std::string name = key.toStdString();
    const QByteArray text = value.toUtf8();
    GError* error = nullptr;
    // Storing replaces the item with the same attributes.
    const gboolean stored = secret_password_store_sync(itemSchema(), SECRET_COLLECTION_DEFAULT, itemLabel,
                                                       text.constData(), nullptr, &error, "name", name.c_str(), nullptr);
    // A false result that comes without a GError is logged without a message.
    if (error || !stored) {
        logFailure("cannot store a keychain item", error);
        return false;
    }
    return true;
}

bool SecretServiceKeyChain::removeItemForKey(const QString& key)
{
    const std::string name = key.toStdString();
    GError* error = nullptr;
    // The returned flag says whether anything was removed and is ignored. A missing item therefore
    // gives true, and only an error gives false.
    secret_password_clear_sync(itemSchema(), nullptr, &error, "name", name.c_str(), nullptr);
    if (error) {
        logFailure("cannot remove a keychain item", error);
        return false;
    }
    return true;
}
