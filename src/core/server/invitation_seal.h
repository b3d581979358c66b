#pragma once

#include "core/foundation/key_handle.h"

#include <cstddef>
#include <string>
#include <string_view>

struct user_certificate;

// An invitation asks another user to become a contact. It is sealed twice to the
// invitee's key: the inner layer from the inviter's own secret key (proving who made it),
// the outer one from a fresh ephemeral key (hiding who made it from everyone but the
// invitee). Inside, a bencoded dictionary repeats both keys, binding it to the pair.
//
// Sealed: ephemeral public key (32) | outer blob from the ephemeral key, whose plaintext
// is: inviter public key (32) | inner blob from the inviter, whose plaintext is the payload.

// One opened invitation as the core hands it on.
struct invitation {
    std::string identity;  // the inviter's verified identity; empty when none
    public_key_t public_key;
    std::string message;
    bool verified = false;  // exactly when identity is not empty
};

// The fields of a payload; the key copies are wiped when it goes.
struct invitation_payload {
    std::string from;         // 32 bytes, the inviter
    std::string to;           // 32 bytes, the invitee
    std::string certificate;  // the inviter's serialised certificate; empty when none
    std::string message;

    invitation_payload() = default;
    invitation_payload(const invitation_payload&) = delete;
    invitation_payload& operator=(const invitation_payload&) = delete;
    ~invitation_payload();
};

inline constexpr std::size_t invitation_payload_capacity = 1024;
inline constexpr std::size_t invitation_certificate_capacity = 361;
inline constexpr std::size_t sealed_invitation_overhead = 144;

// The canonical dictionary {"cert", "from", "msg", "to"}; "cert" only when the
// certificate has an identity. Throws std::length_error("invitation too large") when it
// does not fit its buffer.
std::string write_invitation_payload(const unsigned char* from, const unsigned char* to,
                                     const user_certificate& certificate, std::string_view message);

// The dictionary form; bytes after the dictionary are ignored. False when it is not one.
bool parse_invitation_payload(std::string_view bytes, invitation_payload& out);
// The older binary form: from (32) | to (32) | certificate length (2, big-endian) |
// certificate | message.
bool parse_legacy_invitation_payload(std::string_view bytes, invitation_payload& out);

// Throws std::length_error when the payload is too large, std::invalid_argument when the
// invitee key cannot be encrypted to.
std::string seal_invitation(const public_key_t& inviter_public, const secret_key_t& inviter_secret,
                            const unsigned char* invitee_public, const user_certificate& certificate,
                            std::string_view message);

// True when the invitation was sealed to the own key and everything inside checks out;
// only then are the outputs set. The sealed bytes are consumed. A certificate counts only
// when the registration server signed it and it names the inviter's key; one that does not
// fails the whole invitation.
bool open_invitation(std::string& sealed, const public_key_t& own_public, const secret_key_t& own_secret,
                     public_key_t& inviter, std::string& identity, std::string& message);

// 0 when opened (the record filled), 7 otherwise (the record untouched). The text form is
// lower-case hexadecimal.
int unbox_invitation(std::string_view sealed_hex, const public_key_t& own_public, const secret_key_t& own_secret,
                     invitation& out);
int unbox_invitation_bytes(std::string sealed, const public_key_t& own_public, const secret_key_t& own_secret,
                           invitation& out);
