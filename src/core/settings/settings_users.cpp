// The users of the settings file: lookups, certificates, export and import.
#include <sodium.h>

#include <stdexcept>

#include "core/foundation/byte_order.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/log.h"
#include "core/settings/current_user.h"
#include "core/settings/masked_identity.h"
#include "core/settings/settings_file.h"

namespace {

// Both prefixes are six characters, so one size strips either.
constexpr std::size_t id_prefix_size = 6;  // "phone:" or "email:"
// Kind byte of the export encoding; import treats any byte other than kind_email as a phone id.
constexpr std::uint8_t kind_email = 0;
constexpr std::uint8_t kind_phone = 1;

// Names that cannot key a user: empty, holding a zero byte (loading cuts names there) or equal to
// a settings list key in the same dictionary.
bool reserved_user_name(const std::string& name)
{
    return name.empty() || name.find('\0') != std::string::npos || name == "settings_int" ||
           name == "settings_str";
}

user_key_pair key_pair_of(const settings_user& user)
{
    return user_key_pair{user.secret_key, user.public_key};
}

// An all-zero secret key counts as no key; such a user yields no key pair and takes no
// certificate.
bool has_key(const settings_user& user)
{
    return !sodium_is_zero(user.secret_key.data(), user.secret_key.size());
}

}  // namespace

// Names come out in the map's sorted order.
std::vector<std::string> settings_file::user_names()
{
    load();
    std::vector<std::string> names;
    for (const auto& [name, user] : data_.users) names.push_back(name);
    return names;
}

// Exact match first. Only a request for default_user in a store of exactly one user renames: the
// node is moved to the new key without copying the user, the store is marked changed and the
// cached current user, now stale, is dropped.
settings_user* settings_file::find_user_entry(std::string& name)
{
    load();
    auto it = data_.users.find(name);
    if (it != data_.users.end()) return &it->second;
    if (name != default_user_name || data_.users.size() != 1) return nullptr;
    // The only user, stored under another name, answers to "default_user" from now on.
    auto node = data_.users.extract(data_.users.begin());
    node.key() = default_user_name;
    it = data_.users.insert(std::move(node)).position;
    changed_ = true;
    forget_current_user();
    return &it->second;
}

const settings_user* settings_file::find_user(std::string& name)
{
    settings_user* user = find_user_entry(name);
    // Remembered under the name asked for, which after a rename is default_user.
    if (user) remember_current_user(directory_, name, *user);
    return user;
}

std::optional<user_key_pair> settings_file::keys_for_user(std::string& name, bool no_create)
{
    // The process's current-user copy answers first, so a hit returns without loading the store.
    if (auto cached = current_user_copy(get_configuration_directory(), name)) return key_pair_of(*cached);

    if (const settings_user* user = find_user(name)) {
        // A stored user with a zero key gives nothing rather than a fresh key.
        if (has_key(*user)) return key_pair_of(*user);
        return std::nullopt;
    }
    if (no_create) return std::nullopt;
    // An unknown name never gets the keys of the user that is there.
    if (data_.users.count(default_user_name) != 0) return std::nullopt;

    // Reached only for a store without default_user; e.g. an empty store asked for "bob" gains
    // default_user with a new key pair, name becomes default_user and users_made_ makes save
    // refresh the backup too.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    settings_user user;
    randombytes_buf(user.secret_key.data(), user.secret_key.size());
    crypto_scalarmult_base(user.public_key.data(), user.secret_key.data());
    name = default_user_name;
    auto it = data_.users.emplace(name, std::move(user)).first;
    changed_ = true;
    users_made_ = true;
    remember_current_user(directory_, name, it->second);
    return key_pair_of(it->second);
}

std::optional<user_key_pair> settings_file::lookup_keys(const std::string& name)
{
    // keys_for_user may rewrite its argument, so it gets a copy; with no_create set it never makes
    // a user, though find_user may still rename the only one.
    std::string copy = name;
    return keys_for_user(copy, true);
}

std::vector<user_identity> settings_file::identities_for_user(std::string& name)
{
    if (auto cached = current_user_copy(get_configuration_directory(), name)) return cached->identities;
    if (const settings_user* user = find_user(name)) return user->identities;
    return {};
}

// The identities are a copy, so the match is returned by value; the empty record has an empty id.
user_identity settings_file::identity_for_user(std::string& name, const std::string& id)
{
    for (auto& identity : identities_for_user(name)) {
        if (identity.id == id) return identity;
    }
    return user_identity{};
}

std::vector<std::string> settings_file::identity_names_for_user(std::string& name)
{
    std::vector<std::string> names;
    for (const auto& identity : identities_for_user(name)) names.push_back(identity.id);
    return names;
}

bool settings_file::remove_user(std::string& name)
{
    if (!find_user_entry(name)) return false;
    // Erases under the requested name, which after a rename is the entry just renamed: in a store
    // holding only alice, removing default_user removes alice.
    data_.users.erase(name);
    changed_ = true;
    forget_current_user();
    return true;
}

// Checks in order: a non-empty id, a signature under a signing key of the right length, an owner
// with a key, and a certificate naming that owner's public key and this id. An unknown name falls
// to default_user when one exists.
bool settings_file::add_certificate(std::string& name, const std::string& id, const user_certificate& certificate)
{
    if (id.empty()) return false;
    load();
    const std::string& signing_key = data_.strings[static_cast<int>(string_setting::certificate_signing_key)];
    if (signing_key.size() != crypto_sign_PUBLICKEYBYTES ||
        !certificate.verify(reinterpret_cast<const std::uint8_t*>(signing_key.data()))) {
        log_error("tried to add invalid user certificate");
        return false;
    }
    if (data_.users.count(name) == 0 && data_.users.count(default_user_name) != 0) name = default_user_name;
    auto it = data_.users.find(name);
    if (it == data_.users.end() || !has_key(it->second)) {
        log_error("tried to add a certificate for %s, who has no keys", masked_identity(id).c_str());
        return false;
    }
    settings_user& user = it->second;
    if (!(certificate.public_key == user.public_key) || certificate.identity != id) {
        log_error("tried to add a certificate of another key or identity for %s", masked_identity(id).c_str());
        return false;
    }
    bool known = false;
    for (const auto& identity : user.identities) known = known || identity.id == id;
    // An id already held keeps its old certificate, yet the store is still marked changed.
    if (!known) user.identities.push_back(user_identity{id, certificate});
    changed_ = true;
    forget_current_user();
    return true;
}

secure_bytes settings_file::export_user(const std::string& name)
{
    const std::optional<user_key_pair> keys = lookup_keys(name);
    if (!keys) {
        log_error("Unable to find keys for %s to export.\n", name.c_str());
        return {};
    }
    std::string user_name = name;
    const std::vector<user_identity> identities = identities_for_user(user_name);

    secure_bytes out;
    out.append(keys->secret_key.data(), keys->secret_key.size());
    out.push_back(0);  // the count, set below
    std::size_t count = 0;
    for (const auto& identity : identities) {
        const std::string& id = identity.id;
        const bool email = id.rfind("email:", 0) == 0;
        const bool phone = id.rfind("phone:", 0) == 0;
        const std::size_t text_size = id.size() - (email || phone ? id_prefix_size : 0);
        // The encoding holds one length byte per text and one count byte per user.
        if (!(email || phone) || text_size == 0 || text_size > 255 || count == 255) {
            log_error("not exporting the id %s", masked_identity(id).c_str());
            continue;
        }
        out.push_back(email ? kind_email : kind_phone);
        out.push_back(static_cast<std::uint8_t>(text_size));
        out.append(id.data() + id_prefix_size, text_size);
        out.append(identity.certificate.signature.data(), identity.certificate.signature.size());
        std::uint8_t number[8];
        std::uint8_t* cursor = number;
        write_u64_be(&cursor, identity.certificate.number);
        out.append(number, sizeof number);
        ++count;
    }
    // The count byte sits right after the 32-byte secret key and counts only the identities
    // written, never the skipped ones.
    out[32] = static_cast<std::uint8_t>(count);
    return out;
}

// Reads records back to back until the input ends; the reader throws std::out_of_range when a
// field runs past the end, caught as a cut-short encoding.
bool settings_file::import_user(const std::uint8_t* bytes, std::size_t length, std::string& name)
{
    if (!bytes || length == 0) return false;
    load();
    const std::string& signing_key = data_.strings[static_cast<int>(string_setting::certificate_signing_key)];
    if (signing_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
    const auto* signer = reinterpret_cast<const std::uint8_t*>(signing_key.data());

    // Everything is read and checked before the store changes.
    std::vector<settings_user> records;
    byte_reader reader(bytes, length);
    try {
        while (reader.remaining() > 0) {
            settings_user user;
            reader.read_bytes(user.secret_key.data(), user.secret_key.size());
            if (!has_key(user)) {
                log_error("import refused: the secret key is zero");
                return false;
            }
            crypto_scalarmult_base(user.public_key.data(), user.secret_key.data());
            const std::size_t count = reader.read_u8();
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t kind = reader.read_u8();
                const std::size_t text_size = reader.read_u8();
                const std::string_view text = reader.take(text_size);
                user_identity identity;
                identity.id = std::string(kind != kind_email ? "phone:" : "email:") + std::string(text);
                reader.read_bytes(identity.certificate.signature.data(), identity.certificate.signature.size());
                identity.certificate.number = reader.read_u64_be();
                // The certificate's key and identity are rebuilt from the derived public key and
                // the decoded id, so verify fails unless the signature binds both to this secret
                // key.
                identity.certificate.public_key = user.public_key;
                identity.certificate.identity = identity.id;
                if (!identity.certificate.verify(signer)) {
                    log_error("import refused: the certificate of %s does not verify",
                              masked_identity(identity.id).c_str());
                    return false;
                }
                user.identities.push_back(std::move(identity));
            }
            records.push_back(std::move(user));
        }
    } catch (const std::out_of_range&) {
        log_error("import refused: the encoding is cut short");
        return false;
    }

    // Applied to a copy of the map and assigned only after every target name passes, so a refused
    // name leaves the store unchanged.
    auto users = data_.users;
    std::string target = name;
    for (auto& record : records) {
        // While the copy holds fewer than two users the record goes to default_user: importing
        // into a store holding only default_user replaces it, while a store with alice and bob
        // keeps the given name.
        if (users.size() < 2) target = default_user_name;
        if (reserved_user_name(target)) {
            log_error("import refused: \"%s\" cannot be a user name", target.c_str());
            return false;
        }
        users[target] = std::move(record);
    }
    data_.users = std::move(users);
    // name reports where the last record went; users_made_ makes save refresh the backup with the
    // imported user.
    name = target;
    changed_ = true;
    users_made_ = true;
    forget_current_user();
    return true;
}
