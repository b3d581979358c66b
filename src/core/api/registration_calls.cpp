// The calls without a handle that talk to the registration server.
#include "core/api/libcommunicator.h"

#include "core/foundation/core_config.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/server/curl_download.h"
#include "core/server/curl_download_pipelined.h"
#include "core/server/regserver_client.h"
#include "core/settings/masked_identity.h"
#include "core/settings/settings_file.h"
#include "core/settings/user_certificate.h"

#include <boost/system/system_error.hpp>

#include <cctype>
#include <exception>
#include <optional>

namespace {

// Nothing may leave the interface as an exception; a transfer that throws (out of
// memory, say) reads as a failed request.
template <typename Result, typename Work>
Result no_throw(Result on_failure, Work&& work)
{
    // Only std::exception is caught. Each caller chooses its own failure value, such as
    // communicator_request_failed for single requests and communicator_lookup_failed for the
    // pipelined batch.
    try {
        return work();
    } catch (const std::exception& e) {
        log_error("request error: %s", e.what());
    }
    return on_failure;
}

}  // namespace

int communicator_sign_up(const std::string& identity)
{
    return no_throw(static_cast<int>(communicator_request_failed), [&] {
        curl_download http;
        return regserver_signup(http, identity);
    });
}

int communicator_verify_identity(const std::string& identity, std::string& code,
                                 std::vector<communicator_summoner>& summoners, const std::string& user)
{
    try {
        curl_download http;
        std::string name = user;
        std::optional<user_key_pair> keys;
        {
            // settings.dat stays closed while the server is asked.
            settings_file settings;
            // name is a copy because keys_for_user takes it by non-const reference and may rewrite
            // it; the possibly rewritten name is what add_certificate and the log line use later.
            keys = settings.keys_for_user(name, false);
        }
        // Without a key pair for the user, the server is never asked.
        if (!keys) {
            log_error("Unknown user for verification");
            return communicator_not_found;
        }
        // The code is upper-cased in place, so the caller's string comes back changed; for
        // example, "ab1c" becomes "AB1C". Each byte goes through unsigned char because
        // std::toupper is undefined for negative char values.
        for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

        user_certificate certificate;
        std::vector<summoner> found;
        std::string sent_identity;
        // sent_identity receives the identity as it went to the server, and from here on it, not
        // identity, is stored and logged.
        const int result =
            regserver_auth(http, identity, code, keys->public_key.data(), certificate, found, &sent_identity);
        // Any nonzero server result is returned as is, before settings.dat is opened a second
        // time.
        if (result != 0) return result;

        bool stored = false;
        {
            settings_file settings;
            // Also checks that the certificate names this user's key and this identity.
            stored = settings.add_certificate(name, sent_identity, certificate);
            // Commit runs only when the certificate was accepted, so a refused certificate leaves
            // settings.dat unchanged.
            if (stored) settings.commit();
        }
        if (!stored) {
            log_error("The ID signature verification failed for user: %s, ID: %s", name.c_str(),
                      masked_identity(sent_identity).c_str());
            return communicator_verification_failed;
        }
        // Summoners are appended to whatever the vector already held, with each key hex-encoded,
        // and only after the certificate has been committed.
        for (const summoner& s : found) summoners.push_back({hex_encode(s.key), s.nickname, s.identity});
        return communicator_ok;
    } catch (const boost::system::system_error& e) {
        log_error("verify error: (%d) %s", e.code().value(), e.code().message().c_str());
    } catch (const std::exception& e) {
        log_error("verify file error: %s", e.what());
    }
    return communicator_failed;
}

int communicator_find_user_with_key(const std::string& identity, std::string& out)
{
    return no_throw(static_cast<int>(communicator_request_failed), [&] {
        curl_download http;
        return regserver_find(http, identity, out);
    });
}

std::string communicator_find_user(const std::string& identity)
{
    std::string found;
    // The result code is discarded, so any failure reads as an empty string.
    communicator_find_user_with_key(identity, found);
    return found;
}

int communicator_find_users(const std::vector<std::string>& identities, std::vector<std::string>& out)
{
    // A single identity skips the pipelined batch and uses the plain lookup, with out resized to
    // exactly one entry. Zero identities still take the batch path.
    if (identities.size() == 1) {
        out.resize(1);
        return communicator_find_user_with_key(identities[0], out[0]);
    }
    return no_throw(static_cast<int>(communicator_lookup_failed), [&] {
        curl_download_pipelined batch;
        return regserver_multi_find(batch, identities, out);
    });
}

std::vector<std::string> communicator_find_users_list(const std::vector<std::string>& identities)
{
    std::vector<std::string> out;
    communicator_find_users(identities, out);
    return out;
}

bool communicator_verify_user_certificate(std::string& certificate, std::string& key_out, std::string& identity_out)
{
    // certificate is replaced in place by its decoded bytes, or emptied when it is not valid hex,
    // so the caller's string changes either way.
    const auto bytes = hex_decode(certificate);
    certificate = bytes ? *bytes : std::string();
    user_certificate parsed;
    if (!parsed.parse(reinterpret_cast<const std::uint8_t*>(certificate.data()), certificate.size())) {
        key_out.clear();
        identity_out.clear();
        log_error("tried to verify an invalid user certificate");
        return false;
    }
    // Key and identity are filled before the signature check. A bad signature therefore returns
    // false with both still holding the parsed values, unlike the parse failure above, which
    // clears them.
    identity_out = parsed.identity;
    key_out = hex_encode(parsed.public_key.data(), parsed.public_key.size());
    if (!parsed.verify(current_core_config().certificate_signing_key.data())) {
        log_error("tried to verify an invalid user certificate");
        return false;
    }
    return true;
}
