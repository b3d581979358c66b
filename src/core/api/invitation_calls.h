#pragma once

#include <string>
#include <vector>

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
int communicator_invite(const std::string& user, const std::string& invitee_key, const std::string& invitee_identity);
// The same with a message, proving user_identity (one of the user's verified identities)
// with its certificate; an empty user_identity sends none. 2 also when the user does not
// have that identity.
int communicator_invite_with_identity(const std::string& user, const std::string& user_identity,
                                      const std::string& invitee_key, const std::string& invitee_identity,
                                      const std::string& message);

// The invitations new since the last poll, for the user's identities and key, in the
// order received. Empty for an unknown user.
std::vector<communicator_invitation> communicator_poll_invitations(const std::string& user);

// Opens one invitation given as lower-case hexadecimal text. 0 opened (out filled);
// 2 unknown user; 7 not for this user or not authentic (out untouched).
int communicator_unbox_invitation(const std::string& sealed, communicator_invitation& out, const std::string& user);
