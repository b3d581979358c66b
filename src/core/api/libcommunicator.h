#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The one door from the application into the chat core: plain functions that take and
// return values, never call back and never hand out an object of the core. Failures come
// back as the small result codes below; no exception leaves these functions.
//
// Two groups: the calls with a handle (create, start, stop and release the running core,
// and its setters) and the calls without one, which need no running core and do their
// work on the caller's thread (users, settings, sign-up, verification, finding users).

namespace libcommunicator {

enum connectivity_state : int {
    UNKNOWN = 0,
    ONLINE = 1,
    OFFLINE = 2,
    CHANGED = 3,
};

}  // namespace libcommunicator

// Result codes of the whole interface.
enum communicator_result : int {
    communicator_ok = 0,
    communicator_not_found = 2,             // not running, unknown user, not among the results
    communicator_already = 3,               // already running, user already exists
    communicator_failed = 4,                // the settings file or another step failed (logged)
    communicator_request_failed = 5,        // socket not bindable; server refused or unreachable
    communicator_invalid_argument = 6,      // invalid identity, code, index or picture argument
    communicator_reply_failure = 7,         // unsealing, import or reply failure
    communicator_verification_failed = 8,   // refused at the server, or certificate did not verify
    communicator_lookup_failed = -255,      // a lookup of several identities failed in transfer
    communicator_picture_unopened = -1,     // a picture did not open with its key
};

// The handle of a running core: a record the caller owns, filled by the handle calls.
struct velmora_communicator_impl;
struct velmora_communicator {
    velmora_communicator_impl* impl = nullptr;
};

// ---- Calls without a handle -------------------------------------------------------------

// A user who summoned the identity just verified.
struct communicator_summoner {
    std::string public_key;  // 64 lower-case hexadecimal digits
    std::string nickname;
    std::string identity;    // may be empty
};

// Users and settings (settings.dat). The application's user is "default_user".
std::vector<std::string> communicator_all_users();
// 0 made; 3 exists already; 5 no key pair; 4 failure.
int communicator_create_user(const std::string& name);
// 0, or 4 on a failure (an index outside 0-11 included). Storing index 3, the
// onboarding state, also sends the onboarding event.
int communicator_set_int_setting(int index, int value);
// 0, or 4 on a failure (an index outside 0-8 included).
int communicator_set_string_setting(int index, const std::string& value);
// The value, or 4 on a failure: a stored 4 reads the same.
int communicator_get_int_setting(int index);
// The text, or "" on a failure.
std::string communicator_get_string_setting(int index);
// The user's public key as 64 lower-case hexadecimal digits, "" for an unknown user.
std::string communicator_public_key_for_user(const std::string& user);
// The identities verified for the user.
std::vector<std::string> communicator_user_identities(const std::string& user);

// A user's secret key and identities in the export encoding: secret material. The bytes
// stay valid until the next export on the same thread; copy them, then overwrite them
// with zeros. (null, 0) for an unknown user or a failure.
struct communicator_bytes {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
};
communicator_bytes communicator_export_user(const std::string& user);
// Makes or replaces the user from the export encoding: 0 imported; 7 refused (nothing
// changed); 4 failure.
int communicator_import_user(const std::string& encoded, const std::string& user);

// Registration. Identities are "phone:+<number>" or "email:<address>"; separators and
// case are normalised before anything is sent.
// 0 a code is on its way; 5 refused or unreachable; 6 invalid identity.
int communicator_sign_up(const std::string& identity);
// Proves the identity with the code the user received (upper-cased in place) and stores
// the certificate. 0 verified (summoners appended); 2 unknown user; 4 settings failure;
// 5 unreachable; 6 invalid identity or code; 8 refused, or a certificate that is not
// for this user and identity (nothing stored).
int communicator_verify_identity(const std::string& identity, std::string& code,
                                 std::vector<communicator_summoner>& summoners, const std::string& user);

// Finding users by identity, without handing the identity to the server.
// The found public key (64 hex digits), or "".
std::string communicator_find_user(const std::string& identity);
// 0 found; 2 not registered; 5 failed; 6 invalid identity; 7 no results.
int communicator_find_user_with_key(const std::string& identity, std::string& out);
// One result per identity, in order, "" where none. One identity: as
// communicator_find_user_with_key; several: 0, 2 (some unanswered), 6, or the failing
// status (-255 for a failed transfer).
int communicator_find_users(const std::vector<std::string>& identities, std::vector<std::string>& out);
std::vector<std::string> communicator_find_users_list(const std::vector<std::string>& identities);

// Reads a certificate given as hexadecimal text (replaced by its bytes): its public key
// (64 hex digits) and identity are set whatever the outcome; true when the registration
// server signed it.
bool communicator_verify_user_certificate(std::string& certificate, std::string& key_out,
                                          std::string& identity_out);

// Sends the rating of the last call to the statistics endpoints and waits for them:
// 0 sent; 2 not sent (refused, unreachable, statistics off, or not a number).
int communicator_report_call_rating(const std::string& rating);
