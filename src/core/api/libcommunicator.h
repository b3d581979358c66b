#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/connectivity_state.h"

// The one door from the application into the chat core: plain functions that take and
// return values, never call back and never hand out an object of the core. Failures come
// back as the small result codes below; no exception leaves these functions.
//
// Two groups: the calls with a handle (create, start, stop and release the running core,
// and its setters) and the calls without one, which need no running core and do their
// work on the caller's thread (users, settings, sign-up, verification, finding users,
// invitations, pictures, the call rating).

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
    communicator_port_held_by_another = 9,  // another user of the machine holds the port
    communicator_lookup_failed = -255,      // a lookup of several identities failed in transfer
    communicator_picture_unopened = -1,     // a picture did not open with its key
};

// The handle of a running core: a record the caller owns, filled by the handle calls.
struct velmora_communicator_impl;
struct velmora_communicator {
    velmora_communicator_impl* impl = nullptr;
};

// ---- Calls with a handle ----------------------------------------------------------------
// Create, start, stop and release block the caller; the setters and the counters only
// queue work on the core's thread.

// Builds the core on the caller's thread. When it cannot be built the failure is logged and
// the handle stays empty; start on an empty handle then returns 4.
void communicator_create(velmora_communicator* handle);
void communicator_new(velmora_communicator* handle);
// 0 running; 3 already running (also after a start that returned 5, until stop); 5 a socket
// could not be bound; 4 the core could not start otherwise, or it was stopped before (a
// stopped core is not started again: release it and create a new one).
int communicator_start(velmora_communicator* handle, int sip_port, int run_locally);
// 0 stopped (after the graceful shutdown, at most about 30 s); 2 not running. Run locally, the
// stopped core still holds its SIP port against other users until it is released, so that an
// agent still waiting for answers from that port hears no one else: release it once the agent
// has stopped.
int communicator_stop(velmora_communicator* handle);
// Stops a running core first; the caller frees the handle record afterwards.
void communicator_destroy(velmora_communicator* handle);
void communicator_release(velmora_communicator* handle);

// state: 0 UNKNOWN, 1 ONLINE, 2 OFFLINE, 3 CHANGED; other values are ignored.
void communicator_set_connectivity(velmora_communicator* handle, int state);
void communicator_set_long_announce_intervals(velmora_communicator* handle, bool long_intervals);
// The loopback SIP socket's port; 0 when it is not bound.
int communicator_listening_port(velmora_communicator* handle);
// Names the agent: run locally, the core takes loopback SIP from nothing but the port named
// here, that of the program's own agent on 127.0.0.1 (shared with SO_REUSEPORT, as the agent
// holds it), and drops whatever came before; so name it before the agent sends anything.
// While named, the core holds the port against other users too. 0 withdraws it, as the
// agent's REGISTER with Expires 0 does: nothing counts until a port is named again. Returns
// once the core has done it: 0 done (listening on all addresses, where the agent's REGISTER
// names it, nothing is done); 2 not running; 4 the core did not get to it; 6 not a port;
// 9 another user holds the port, or this one without sharing it (nothing counts).
int communicator_set_agent_port(velmora_communicator* handle, int port);
// Adds a DHT bootstrap router on port 6881.
void communicator_add_router(velmora_communicator* handle, const std::string& host);
void communicator_set_external_port(velmora_communicator* handle, int port);
void communicator_set_dht_rate_limit(velmora_communicator* handle, int limit);
// 0 stored; 6 below 30 seconds; 4 the settings file failed. The handle is not used.
int communicator_set_relay_ping_period(velmora_communicator* handle, int seconds);
void communicator_set_relay_only(velmora_communicator* handle, bool relay_only);
// The counters are copied before the call returns.
void communicator_send_application_statistics(velmora_communicator* handle, const long long* counters, int count);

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
// The public keys (64 lower-case hexadecimal digits) of the contacts the core keeps for the
// user (its friends, and those it has messages waiting for but the user did not leave), as
// its contact file held them when last written whole; empty for an unknown user, a
// missing or unreadable file.
std::vector<std::string> communicator_user_contacts(const std::string& user);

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

// ---- Invitations ------------------------------------------------------------------------

// Invitations through the core interface: calls without a handle, on the caller's
// thread, with the result codes of libcommunicator.h. settings.dat is closed before the
// registration server is asked.

// One invitation received.
struct communicator_invitation {
    std::string identity;    // the inviter's verified identity; empty when none
    std::string public_key;  // the inviter's key, 64 lower-case hexadecimal digits
    std::string message;
    bool verified = false;   // exactly when identity is not empty
};

// Invites the holder of invitee_key (64 hexadecimal digits), filed under the invitee's
// identity when one is given, else under the key. 0 sent; 2 unknown user; 4 failure (an
// oversized invitation included); 5 refused or unreachable; 6 invalid key or identity.
// With a 5, *unreachable (when given) tells the two apart: true when no server answered at
// all (no address, connection refused, time-out, TLS failure), so that the invitation may
// be sent again later; false when a server answered with a refusal.
int communicator_invite(const std::string& user, const std::string& invitee_key, const std::string& invitee_identity,
                        bool* unreachable = nullptr);
// The same with a message, proving user_identity (one of the user's verified identities)
// with its certificate; an empty user_identity sends none. 2 also when the user does not
// have that identity.
int communicator_invite_with_identity(const std::string& user, const std::string& user_identity,
                                      const std::string& invitee_key, const std::string& invitee_identity,
                                      const std::string& message, bool* unreachable = nullptr);

// The invitations new since the last poll, for the user's identities and key, in the
// order received. Empty for an unknown user.
std::vector<communicator_invitation> communicator_poll_invitations(const std::string& user);

// Opens one invitation given as lower-case hexadecimal text. 0 opened (out filled);
// 2 unknown user; 7 not for this user or not authentic (out untouched).
int communicator_unbox_invitation(const std::string& sealed, communicator_invitation& out, const std::string& user);

// ---- Pictures ---------------------------------------------------------------------------

// Pictures through the core interface: calls without a handle, on the caller's thread,
// with the result codes of libcommunicator.h. Several fetches may run at once. Sizes
// over 32 MiB (a negative int turned into a size among them) are refused with 6 before
// anything is set aside for them. Identifiers are 1 to 128 of [A-Za-z0-9._-], not
// starting with a dot and without ".."; others are refused.

// Seals the picture with a fresh key (key_out, 64 lower-case hexadecimal digits) and
// uploads it. 0 uploaded (identifier_out set); 6 too large; 7 a reply without a
// well-formed identifier (identifier_out emptied); 4 a caught failure; else the libcurl
// code of the transfer (identifier_out untouched).
int communicator_upload_image(const std::uint8_t* data, std::size_t length, std::string& key_out,
                              std::string& identifier_out);

// Opens the picture named by the identifier into the buffer, whose length must be the
// picture's size, fetching it into the cache when it is not there. 0 opened; 6 bad key,
// identifier or length; -1 it does not open with the key; 4 a caught failure; else the
// libcurl code of the download.
int communicator_get_image(const std::string& key, const std::string& identifier, std::uint8_t* buffer,
                           std::size_t length);

// The cached sealed bytes of the identifier, or "" when not cached.
std::string communicator_image_cache_get(const std::string& identifier);
// Caches sealed bytes under the identifier unless it is cached already.
void communicator_image_cache_put(const std::string& identifier, const std::uint8_t* data, std::size_t length);
