/*
 * Implements the invitation calls on the caller's thread. Each one reads the user's key pair, plus
 * the identity certificate when one is to be proven, from a settings_file that lives only inside
 * an inner block. It then asks the registration server through curl_download, or opens a sealed
 * invitation locally. to_interface turns each result into a communicator_invitation, hex-encoding
 * the key and marking it verified exactly when it carries an identity. Exceptions are caught and
 * logged: invite then returns 4, unbox returns 7, and poll returns what it had collected.
 */
#include "core/api/libcommunicator.h"

#include "core/api/libcommunicator.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/server/curl_download.h"
#include "core/server/identity_normalisation.h"
#include "core/server/invitation_client.h"
#include "core/server/invitation_seal.h"
#include "core/settings/masked_identity.h"
#include "core/settings/settings_file.h"

#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>

namespace {

communicator_invitation to_interface(invitation&& in)
{
    communicator_invitation out;
    out.identity = std::move(in.identity);
    // Each raw key byte becomes two hexadecimal digits.
    out.public_key = hex_encode(in.public_key.data(), in.public_key.size());
    out.message = std::move(in.message);
    out.verified = !out.identity.empty();
    return out;
}

// The chat user's keys, with `name` left as the settings know the user; logs a user
// that is not there.
std::optional<user_key_pair> keys_of(settings_file& settings, const std::string& user, std::string& name)
{
    // name is handed to keys_for_user, which may rewrite it; callers use that form for later
    // lookups.
    name = user;
    std::optional<user_key_pair> keys = settings.keys_for_user(name, true);
    if (!keys) log_error("cannot find chat user %s", user.c_str());
    return keys;
}

// The user's record of the identity as stored, which is its canonical form.
user_identity find_identity(settings_file& settings, std::string& user, const std::string& identity)
{
    user_identity record = settings.identity_for_user(user, identity);
    std::string canonical = identity;
    // The text is first tried as given; only when that finds nothing and normalize_identity
    // succeeds is the canonical form tried.
    if (record.id.empty() && normalize_identity(canonical)) record = settings.identity_for_user(user, canonical);
    return record;
}

int invite(const std::string& user, const std::string& user_identity_text, const std::string& invitee_key,
           const std::string& invitee_identity, const std::string& message, bool* unreachable)
{
    // Cleared first, so every outcome other than a request failure leaves it false.
    if (unreachable) *unreachable = false;
    try {
        curl_download http;
        std::optional<user_key_pair> keys;
        user_identity identity;
        {
            // The inner block ends the settings_file before any network request.
            settings_file settings;
            std::string name;
            keys = keys_of(settings, user, name);
            if (!keys) return communicator_not_found;
            // An empty text leaves identity default-constructed, so no identity is proven.
            if (!user_identity_text.empty()) {
                identity = find_identity(settings, name, user_identity_text);
                if (identity.id.empty()) {
                    log_error("cannot find user id %s for user %s", masked_identity(user_identity_text).c_str(),
                              user.c_str());
                    return communicator_not_found;
                }
            }
        }
        // keys was copied out of the block, so it outlives the settings_file.
        const int result = send_invitation(http, invitee_key, invitee_identity, keys->public_key,
                                           keys->secret_key, identity.certificate, message);
        // No status line came back: nobody answered, as opposed to a server saying no.
        if (result == communicator_request_failed && unreachable) *unreachable = http.last_status() == 0;
        return result;
    } catch (const boost::system::system_error& e) {
        log_error("invite error: (%d) %s", e.code().value(), e.code().message().c_str());
    } catch (const std::exception& e) {
        log_error("invite error: %s", e.what());
    }
    // Reached only after a caught exception.
    return communicator_failed;
}

}  // namespace

int communicator_invite(const std::string& user, const std::string& invitee_key, const std::string& invitee_identity,
                        bool* unreachable)
{
    // The plain invite sends neither an identity proof nor a message.
    return invite(user, "", invitee_key, invitee_identity, "", unreachable);
}

int communicator_invite_with_identity(const std::string& user, const std::string& user_identity,
                                      const std::string& invitee_key, const std::string& invitee_identity,
                                      const std::string& message, bool* unreachable)
{
    return invite(user, user_identity, invitee_key, invitee_identity, message, unreachable);
}

std::vector<communicator_invitation> communicator_poll_invitations(const std::string& user)
{
    std::vector<invitation> found;
    try {
        curl_download http;
        std::optional<user_key_pair> keys;
        std::vector<std::string> identities;
        {
            settings_file settings;
            std::string name;
            keys = keys_of(settings, user, name);
            if (!keys) return {};
            // The identities are read under the name that keys_of settled on.
            identities = settings.identity_names_for_user(name);
        }
        // found is declared outside the try, so what it holds survives a throw from here.
        const int result = poll_invite(http, std::move(identities), keys->public_key, keys->secret_key, found);
        // A nonzero result is only logged; the invitations collected are still returned.
        if (result != 0) log_error("poll_invite returned %d", result);
    } catch (const boost::system::system_error& e) {
        log_error("poll_invite error: (%d) %s", e.code().value(), e.code().message().c_str());
    } catch (const std::exception& e) {
        log_error("poll_invite error: %s", e.what());
    }
    // What was opened before a failure is handed on all the same: invites.dat already
    // counts it as met, so the next poll would skip it.
    try {
        // The conversion has its own try, so a failure here yields an empty list instead of an
        // escaping exception.
        std::vector<communicator_invitation> out;
        out.reserve(found.size());
        for (invitation& i : found) out.push_back(to_interface(std::move(i)));
        return out;
    } catch (const std::exception& e) {
        log_error("poll_invite error: %s", e.what());
    }
    return {};
}

int communicator_unbox_invitation(const std::string& sealed, communicator_invitation& out, const std::string& user)
{
    try {
        std::optional<user_key_pair> keys;
        {
            settings_file settings;
            std::string name;
            keys = keys_of(settings, user, name);
        }
        if (!keys) return communicator_not_found;
        invitation opened;
        // A nonzero code is passed back unchanged and out is not assigned, so out changes only on
        // success.
        const int result = unbox_invitation(sealed, keys->public_key, keys->secret_key, opened);
        if (result != 0) {
            log_error("unbox_invitation returned %d", result);
            return result;
        }
        out = to_interface(std::move(opened));
        return communicator_ok;
    } catch (const boost::system::system_error& e) {
        log_error("unbox_invitation error: (%d) %s", e.code().value(), e.code().message().c_str());
    } catch (const std::exception& e) {
        log_error("unbox_invitation error: %s", e.what());
    }
    // Any exception maps to 7, not 4.
    return communicator_reply_failure;
}
