/*
 * Keeps the settings key in the desktop's Secret Service through libsecret's synchronous calls,
 * finding the item by a schema whose one attribute, description, has a fixed value. load reads and
 * hex-decodes the item, and add stores one only when load finds none. secret_service_available
 * checks beforehand, without starting a bus, that the session bus has the service or can start it.
 * Failures become key_store_error through fail, and plain-text copies of the key are zeroed after
 * use.
 */
#include "core/platform/secret_service_key_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/foundation/hex.h"

namespace {

constexpr const char* secret_service_bus_name = "org.freedesktop.secrets";
constexpr const char* item_label = "Tavlo";
constexpr const char* item_description = "Encryption Key";

const SecretSchema* settings_key_schema()
{
    // Built once on first use; value-initialising leaves the other attribute slots zeroed, which
    // ends the attribute list.
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "org.tavlo.SettingsKey";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"description", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &schema;
}

// Frees the GError it is given, so callers hand over ownership; a null error leaves just the
// action in the message.
[[noreturn]] void fail(const char* action, GError* error)
{
    std::string message = std::string("Secret Service: ") + action;
    if (error) {
        message += ": ";
        message += error->message;
        g_error_free(error);
    }
    throw key_store_error(message);
}

// Calls a method of the bus daemon itself; null on any failure.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type)
{
    // GIO checks the reply against reply_type, with a 5000 ms timeout; no GError is asked for, so
    // the cause of a failure is dropped.
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
}

// Answers without connecting, so g_bus_get_sync is reached only when a bus address is set or the
// per-user socket exists.
bool session_bus_configured()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    // The per-user bus of systemd sessions, which GIO also finds on its own.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    const std::string socket_path = std::string(runtime) + "/bus";
    // Only a socket counts; a plain file named bus does not.
    return ::stat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::optional<secret_key_t> secret_service_key_store::load()
{
    GError* error = nullptr;
    // The nonpageable variant returns the digits in memory kept from swap, released with
    // secret_password_free.
    gchar* text = secret_password_lookup_nonpageable_sync(settings_key_schema(), nullptr, &error,
                                                          "description", item_description, nullptr);
    if (error) {
        if (text) secret_password_free(text);
        fail("cannot read the settings key", error);
    }
    // No error and no text means there is no such item, which is not a failure.
    if (!text) return std::nullopt;

    const std::size_t length = std::strlen(text);
    std::optional<std::string> bytes;
    // Only exactly 64 characters are decoded; any other length leaves bytes empty and is rejected
    // below. 64 digits decode to 32 bytes, which must also equal secret_key_t::size().
    if (length == 64) bytes = hex_decode(std::string_view(text, length));
    secret_password_free(text);
    if (!bytes || bytes->size() != secret_key_t::size()) {
        // A decoded buffer of the wrong size is still wiped before throwing.
        if (bytes) sodium_memzero(bytes->data(), bytes->size());
        throw key_store_error(
            "Secret Service: the \"Encryption Key\" item does not hold 64 lower-case hexadecimal digits");
    }
    secret_key_t key = secret_key_t::from_bytes(bytes->data());
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

bool secret_service_key_store::add(const secret_key_t& key)
{
    // Storing replaces an item with the same attributes, so look first.
    if (load()) return false;
    std::string text = hex_encode(key.data(), key.size());
    GError* error = nullptr;
    // Goes into the default collection, labelled item_label, with the same description attribute
    // that load matches.
    const gboolean stored = secret_password_store_sync(settings_key_schema(), SECRET_COLLECTION_DEFAULT,
                                                       item_label, text.c_str(), nullptr, &error,
                                                       "description", item_description, nullptr);
    // Wiped before fail can throw, so the hex text does not outlive the call.
    sodium_memzero(text.data(), text.size());
    if (error || !stored) fail("cannot store the settings key", error);
    return true;
}

bool secret_service_available()
{
    if (!session_bus_configured()) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    bool available = false;
    // A running owner is checked first; the call consumes g_variant_new's floating reference.
    if (GVariant* reply = call_bus(bus, "NameHasOwner", g_variant_new("(s)", secret_service_bus_name), "(b)")) {
        gboolean has_owner = FALSE;
        g_variant_get(reply, "(b)", &has_owner);
        available = has_owner;
        g_variant_unref(reply);
    }
    if (!available) {
        // Otherwise, a service that the bus can start on demand also counts.
        if (GVariant* reply = call_bus(bus, "ListActivatableNames", nullptr, "(as)")) {
            GVariantIter* names = nullptr;
            g_variant_get(reply, "(as)", &names);
            const gchar* name = nullptr;
            while (g_variant_iter_loop(names, "&s", &name)) {
                if (std::strcmp(name, secret_service_bus_name) == 0) available = true;
            }
            g_variant_iter_free(names);
            g_variant_unref(reply);
        }
    }
    // Drops the reference g_bus_get_sync returned.
    g_object_unref(bus);
    return available;
}
