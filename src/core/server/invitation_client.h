#pragma once

#include "core/foundation/key_handle.h"
#include "core/server/invitation_seal.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class curl_download_i;
struct user_certificate;

// The registration server is the mailbox of invitations, and it only ever sees hashes:
// an invitation is filed under the first 8 bytes of the SHA-1 of the invitee's identity
// (or raw public key), and a poll asks for the first 16 bits of such a digest. Which of
// the returned invitations are ours is decided here, by whether they open.

// Requests for one identity stop after this many pages, whatever the server says.
inline constexpr std::size_t invite_poll_page_limit = 100;

// A time stamp from the server is used only in this form: 1 to 64 of [A-Za-z0-9._:-].
bool valid_invite_time_stamp(std::string_view text);

// Seals the invitation and posts it. 0 taken by the server; 5 the post failed or was
// refused; 6 the invitee key is not 64 hexadecimal digits or the identity is invalid
// (nothing is sent). Throws std::length_error("invitation too large") when the message
// and certificate do not fit.
int send_invitation(curl_download_i& http, const std::string& invitee_key_hex, const std::string& invitee_identity,
                    const public_key_t& own_public, const secret_key_t& own_secret,
                    const user_certificate& certificate, const std::string& message);

// Asks for the invitations of each identity and then of the public key, appending those
// that open and were not met by the previous poll. Each entry starts from the time stamp
// stored by the last poll; the last stamp received is stored. Returns 0; exceptions of
// what it calls leave it after invites.dat has been saved.
int poll_invite(curl_download_i& http, std::vector<std::string> identities, const public_key_t& own_public,
                const secret_key_t& own_secret, std::vector<invitation>& out);
